// A MIDI output on PipeWire for the microphone's MIDI benchmark: a filter
// node NAME with one MIDI output port "out". Each line on standard input
// sends its bytes ("B0 01 40") in the next cycle; "stream N" sends N control
// changes a second from then on, spread over every cycle ("stream 0" stops).
// It prints "ready" once the port is in the graph.
//   mic_midi_send NAME
#include <pipewire/filter.h>
#include <pipewire/pipewire.h>
#include <spa/control/control.h>
#include <spa/pod/builder.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Event {
    uint8_t bytes[3];
    uint8_t size;
};

// Lines from the loop to the data thread: one writer, one reader.
struct Sender {
    pw_main_loop* loop = nullptr;
    pw_filter* filter = nullptr;
    void* port = nullptr;
    std::array<Event, 1024> events{};
    std::atomic<uint32_t> written{0}, read{0};
    std::atomic<uint32_t> perSecond{0};
    double owed = 0.0;  // stream events not yet sent, data thread only
    uint32_t counter = 0;
    std::string line;
};

void onProcess(void* data, spa_io_position* position) {
    auto* s = static_cast<Sender*>(data);
    pw_buffer* b = pw_filter_dequeue_buffer(s->port);
    if (b == nullptr) return;
    spa_data& d = b->buffer->datas[0];
    spa_pod_builder builder;
    spa_pod_builder_init(&builder, d.data, d.maxsize);
    spa_pod_frame frame;
    spa_pod_builder_push_sequence(&builder, &frame, 0);
    for (uint32_t r = s->read.load(std::memory_order_relaxed); r != s->written.load(std::memory_order_acquire); ++r) {
        const Event& e = s->events[r % s->events.size()];
        spa_pod_builder_control(&builder, 0, SPA_CONTROL_Midi);
        spa_pod_builder_bytes(&builder, e.bytes, e.size);
        s->read.store(r + 1, std::memory_order_release);
    }
    const uint32_t rate = s->perSecond.load(std::memory_order_relaxed);
    if (rate > 0 && position != nullptr) {
        const uint64_t frames = position->clock.duration;
        const double hz = position->clock.rate.denom != 0 ? static_cast<double>(position->clock.rate.denom) : 48000.0;
        s->owed += static_cast<double>(rate) * static_cast<double>(frames) / hz;
        const uint32_t n = static_cast<uint32_t>(s->owed);
        s->owed -= n;
        for (uint32_t k = 0; k < n; ++k, ++s->counter) {
            const uint8_t msg[3] = {0xB0, static_cast<uint8_t>(1 + (s->counter % 3) * 10),
                                    static_cast<uint8_t>(s->counter % 128)};
            spa_pod_builder_control(&builder, static_cast<uint32_t>(k * frames / n), SPA_CONTROL_Midi);
            spa_pod_builder_bytes(&builder, msg, 3);
        }
    }
    spa_pod_builder_pop(&builder, &frame);
    d.chunk->offset = 0;
    d.chunk->size = builder.state.offset;
    d.chunk->stride = 1;
    pw_filter_queue_buffer(s->port, b);
}

void onStateChanged(void* data, pw_filter_state, pw_filter_state state, const char*) {
    auto* s = static_cast<Sender*>(data);
    if (state == PW_FILTER_STATE_PAUSED || state == PW_FILTER_STATE_STREAMING) {
        static bool said = false;
        if (!said) std::printf("ready\n");
        said = true;
        std::fflush(stdout);
    }
    if (state == PW_FILTER_STATE_ERROR || state == PW_FILTER_STATE_UNCONNECTED) pw_main_loop_quit(s->loop);
}

void onInput(void* data, int fd, uint32_t) {
    auto* s = static_cast<Sender*>(data);
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
        pw_main_loop_quit(s->loop);
        return;
    }
    s->line.append(buf, static_cast<size_t>(n));
    size_t nl = 0;
    while ((nl = s->line.find('\n')) != std::string::npos) {
        const std::string l = s->line.substr(0, nl);
        s->line.erase(0, nl + 1);
        if (l.rfind("stream ", 0) == 0) {
            s->perSecond.store(static_cast<uint32_t>(std::strtoul(l.c_str() + 7, nullptr, 10)));
            continue;
        }
        Event e{};
        const char* p = l.c_str();
        char* end = nullptr;
        while (e.size < 3) {
            const unsigned long v = std::strtoul(p, &end, 16);
            if (end == p) break;
            e.bytes[e.size++] = static_cast<uint8_t>(v);
            p = end;
        }
        const uint32_t w = s->written.load(std::memory_order_relaxed);
        if (e.size > 0 && w - s->read.load(std::memory_order_acquire) < s->events.size()) {
            s->events[w % s->events.size()] = e;
            s->written.store(w + 1, std::memory_order_release);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s NAME\n", argv[0]);
        return 2;
    }
    pw_init(&argc, &argv);
    Sender s;
    s.loop = pw_main_loop_new(nullptr);
    pw_filter_events events{};
    events.version = PW_VERSION_FILTER_EVENTS;
    events.process = onProcess;
    events.state_changed = onStateChanged;
    s.filter = pw_filter_new_simple(pw_main_loop_get_loop(s.loop), argv[1],
                                    pw_properties_new(PW_KEY_MEDIA_TYPE, "Midi", PW_KEY_MEDIA_CATEGORY, "Playback",
                                                      PW_KEY_MEDIA_ROLE, "DSP", PW_KEY_NODE_NAME, argv[1], nullptr),
                                    &events, &s);
    s.port = pw_filter_add_port(s.filter, PW_DIRECTION_OUTPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
                                pw_properties_new(PW_KEY_FORMAT_DSP, "8 bit raw midi", PW_KEY_PORT_NAME, "out", nullptr),
                                nullptr, 0);
    if (s.port == nullptr || pw_filter_connect(s.filter, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0) < 0) {
        std::fprintf(stderr, "%s: cannot make the MIDI output\n", argv[0]);
        return 1;
    }
    pw_loop_add_io(pw_main_loop_get_loop(s.loop), 0, SPA_IO_IN, false, onInput, &s);
    pw_main_loop_run(s.loop);
    pw_filter_destroy(s.filter);
    pw_main_loop_destroy(s.loop);
    pw_deinit();
    return 0;
}
