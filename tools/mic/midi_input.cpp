#include "tools/mic/midi_input.h"

#include <pipewire/filter.h>
#include <pipewire/pipewire.h>
#include <spa/control/control.h>
#include <spa/pod/iter.h>
#include <spa/utils/ringbuffer.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "tools/settings/settings.h"

namespace mic {

// The ring between the filter's data thread (the only writer) and the loop
// (the only reader): a power of two, far more than a cycle's MIDI at any
// rate a cable carries (31 250 baud is about 3 bytes a millisecond).
constexpr uint32_t kRingBytes = 1u << 16;

struct MidiInput::Impl {
    pw_loop* loop = nullptr;
    pw_filter* filter = nullptr;
    void* port = nullptr;
    spa_hook listener{};
    spa_source* wake = nullptr;
    spa_ringbuffer ring{};
    uint8_t bytes[kRingBytes] = {};
    std::atomic<uint64_t> dropped{0};
    std::function<void(const std::vector<uint8_t>&)> onBytes;
    std::vector<uint8_t> taken;

    // The data thread: no allocation, no lock; one wake-up a cycle at most.
    static void onProcess(void* data, spa_io_position*) {
        auto* self = static_cast<Impl*>(data);
        pw_buffer* b = pw_filter_dequeue_buffer(self->port);
        if (b == nullptr) return;
        bool wrote = false;
        spa_data& d = b->buffer->datas[0];
        if (d.data != nullptr && d.chunk != nullptr) {
            auto* pod = static_cast<spa_pod*>(spa_pod_from_data(d.data, d.maxsize, d.chunk->offset, d.chunk->size));
            if (pod != nullptr && spa_pod_is_sequence(pod)) {
                spa_pod_control* c = nullptr;
                SPA_POD_SEQUENCE_FOREACH(reinterpret_cast<spa_pod_sequence*>(pod), c) {
                    if (c->type != SPA_CONTROL_Midi) continue;
                    const uint32_t size = SPA_POD_BODY_SIZE(&c->value);
                    uint32_t index = 0;
                    const int32_t filled = spa_ringbuffer_get_write_index(&self->ring, &index);
                    if (size == 0) continue;
                    if (filled < 0 || size > kRingBytes - static_cast<uint32_t>(filled)) {
                        self->dropped.fetch_add(1, std::memory_order_relaxed);
                        continue;
                    }
                    spa_ringbuffer_write_data(&self->ring, self->bytes, kRingBytes, index & (kRingBytes - 1),
                                              SPA_POD_BODY(&c->value), size);
                    spa_ringbuffer_write_update(&self->ring, static_cast<int32_t>(index + size));
                    wrote = true;
                }
            }
        }
        pw_filter_queue_buffer(self->port, b);
        if (wrote) pw_loop_signal_event(self->loop, self->wake);
    }

    // The loop: everything in the ring, in order.
    static void onWake(void* data, uint64_t) {
        auto* self = static_cast<Impl*>(data);
        self->taken.clear();
        uint32_t index = 0;
        int32_t avail = 0;
        while ((avail = spa_ringbuffer_get_read_index(&self->ring, &index)) > 0) {
            const size_t at = self->taken.size();
            self->taken.resize(at + static_cast<size_t>(avail));
            spa_ringbuffer_read_data(&self->ring, self->bytes, kRingBytes, index & (kRingBytes - 1),
                                     self->taken.data() + at, static_cast<uint32_t>(avail));
            spa_ringbuffer_read_update(&self->ring, static_cast<int32_t>(index + static_cast<uint32_t>(avail)));
        }
        if (!self->taken.empty() && self->onBytes) self->onBytes(self->taken);
    }
};

namespace {

const pw_filter_events* filterEvents() {
    static pw_filter_events e = [] {
        pw_filter_events ev{};
        ev.version = PW_VERSION_FILTER_EVENTS;
        ev.process = &MidiInput::Impl::onProcess;
        return ev;
    }();
    return &e;
}

bool isMidiOutput(const PortEntry& p) { return p.output && p.dsp.find("midi") != std::string::npos; }

}  // namespace

std::unique_ptr<MidiInput> MidiInput::open(PipeWire& pw, const std::string& nodeName, const std::string& description,
                                           std::function<void(const std::vector<uint8_t>&)> onBytes,
                                           std::string& error) {
    std::unique_ptr<MidiInput> in(new MidiInput);
    in->impl_ = std::make_unique<Impl>();
    Impl& m = *in->impl_;
    m.loop = pw.loop();
    m.onBytes = std::move(onBytes);
    spa_ringbuffer_init(&m.ring);
    m.wake = pw_loop_add_event(m.loop, &Impl::onWake, &m);
    if (m.wake == nullptr) {
        error = std::string("cannot make the MIDI input's wake-up: ") + std::strerror(errno);
        return nullptr;
    }
    // A connection of its own (pw_filter_new_simple makes one on this loop):
    // its data thread is not the one the microphone's audio runs on.
    m.filter = pw_filter_new_simple(
        m.loop, nodeName.c_str(),
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Midi", PW_KEY_MEDIA_CATEGORY, "Filter", PW_KEY_MEDIA_ROLE, "DSP",
                          PW_KEY_NODE_NAME, nodeName.c_str(), PW_KEY_NODE_DESCRIPTION, description.c_str(),
                          PW_KEY_NODE_WANT_DRIVER, "true", nullptr),
        filterEvents(), &m);
    if (m.filter == nullptr) {
        error = std::string("cannot make the MIDI input's node: ") + std::strerror(errno);
        return nullptr;
    }
    m.port = pw_filter_add_port(m.filter, PW_DIRECTION_INPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
                                pw_properties_new(PW_KEY_FORMAT_DSP, "8 bit raw midi", PW_KEY_PORT_NAME, "midi_in",
                                                  nullptr),
                                nullptr, 0);
    if (m.port == nullptr || pw_filter_connect(m.filter, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0) < 0) {
        error = std::string("cannot open the MIDI input's port: ") + std::strerror(errno);
        return nullptr;
    }
    return in;
}

MidiInput::~MidiInput() {
    if (impl_ == nullptr) return;
    if (impl_->filter != nullptr) pw_filter_destroy(impl_->filter);
    if (impl_->wake != nullptr) pw_loop_destroy_source(impl_->loop, impl_->wake);
}

uint64_t MidiInput::dropped() const { return impl_->dropped.load(std::memory_order_relaxed); }

std::vector<uint32_t> MidiSources::matching(const PipeWire& pw, const std::string& ownNode) const {
    std::vector<uint32_t> out;
    for (const auto& [id, p] : pw.ports()) {
        if (!isMidiOutput(p)) continue;
        const auto n = pw.nodes().find(p.node);
        if (n == pw.nodes().end() || n->second.name == ownNode) continue;
        const NodeEntry& node = n->second;
        const bool named = source.empty()
                               ? node.mediaClass == "Midi/Bridge"
                               : node.name == source || settings::iequals(node.description, source) ||
                                     node.name + ":" + p.name == source || p.name == source ||
                                     (!p.alias.empty() && settings::iequals(p.alias, source));
        if (named) out.push_back(id);
    }
    return out;
}

std::string MidiSources::all(const PipeWire& pw, const std::string& ownNode) {
    std::string s;
    for (const auto& [id, p] : pw.ports()) {
        if (!isMidiOutput(p)) continue;
        const auto n = pw.nodes().find(p.node);
        if (n == pw.nodes().end() || n->second.name == ownNode) continue;
        s += (s.empty() ? "" : ", ") + settings::quoted(n->second.name + ":" + p.name);
        if (!p.alias.empty()) s += " (" + settings::quoted(p.alias) + ")";
    }
    return s;
}

uint32_t midiInputPort(const PipeWire& pw, const std::string& ownNode) {
    for (const auto& [id, p] : pw.ports()) {
        const auto n = pw.nodes().find(p.node);
        if (!p.output && n != pw.nodes().end() && n->second.name == ownNode) return id;
    }
    return 0;
}

std::vector<uint32_t> unlinkedMidiSources(const PipeWire& pw, const MidiSources& sources, const std::string& ownNode) {
    std::vector<uint32_t> out;
    const uint32_t input = midiInputPort(pw, ownNode);
    if (input == 0) return out;
    for (const uint32_t port : sources.matching(pw, ownNode)) {
        bool linked = false;
        for (const auto& [id, l] : pw.links())
            if (l.outputPort == port && l.inputPort == input) linked = true;
        if (!linked) out.push_back(port);
    }
    return out;
}

}  // namespace mic
