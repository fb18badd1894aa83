// The CLAP way in: arbitrary sequences of blocks with event lists (any
// space, type, size, time, id and value), flushes, state streams of any
// bytes in any pieces, text conversions into host buffers of any capacity,
// activations at any rate and length, resets, port configurations and
// preset loads by any key, on
// both plug-ins of the binary. Texts stay inside their buffers and end in a
// NUL; audio stays finite and inside its buffers; a refused state changes
// nothing and an accepted one comes back the same; a block outside
// activation is refused without a write.
#include <cstdint>
#include <cstring>
#include <vector>

#include "clap/clap_abi.h"
#include "fuzz/fuzz_support.h"

extern "C" const clap::PluginEntry clap_entry;

namespace {

const clap::Host kHost = {clap::kVersion, nullptr, "fuzz", "", "", "", nullptr, nullptr, nullptr, nullptr};

// Events laid out as a host lays them out, each in a block of its stated
// size (at least a header), so that a read past a record's end shows.
struct Events {
    std::vector<std::vector<uint64_t>> records;
    clap::InputEvents list{this, size, get};
    static uint32_t size(const clap::InputEvents* l) {
        return static_cast<uint32_t>(static_cast<const Events*>(l->ctx)->records.size());
    }
    static const clap::EventHeader* get(const clap::InputEvents* l, uint32_t i) {
        const auto* self = static_cast<const Events*>(l->ctx);
        return i < self->records.size() ? reinterpret_cast<const clap::EventHeader*>(self->records[i].data()) : nullptr;
    }
};

double pickValue(fuzz::Reader& in) {
    static const double kValues[] = {0.0, 1.0, 11.0, 100.0, -1.0, 1e300, -1e300, 0.5, 3.0, 1e-310};
    const uint8_t b = in.byte();
    if (b % 16 < 10) return kValues[b % 16];
    if (b % 16 == 10) return __builtin_nan("");
    if (b % 16 == 11) return __builtin_inf();
    const uint64_t bits = static_cast<uint64_t>(in.u32()) | (static_cast<uint64_t>(in.u32()) << 32);
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}

void readEvents(fuzz::Reader& in, Events& ev, uint32_t frames) {
    ev.records.clear();
    const uint8_t n = in.byte() % 12;
    for (uint8_t k = 0; k < n; ++k) {
        clap::EventParamValue e{};
        const uint8_t shape = in.byte();
        e.header.size = shape % 8 == 0 ? sizeof(clap::EventHeader) + (in.byte() % 48) : sizeof e;
        e.header.time = shape % 5 == 0 ? in.u32() : (frames != 0 ? in.byte() % (frames + 1) : 0);
        e.header.spaceId = shape % 11 == 0 ? static_cast<uint16_t>(in.byte()) : clap::kCoreEventSpace;
        e.header.type = shape % 7 == 0 ? static_cast<uint16_t>(in.byte() % 16) : clap::kEventParamValue;
        e.paramId = shape % 13 == 0 ? in.u32() : in.byte() % 12;
        e.value = pickValue(in);
        std::vector<uint64_t> record((e.header.size + 7) / 8, 0);
        std::memcpy(record.data(), &e, e.header.size < sizeof e ? e.header.size : sizeof e);
        ev.records.push_back(std::move(record));
    }
}

struct Stream {
    const std::vector<uint8_t>* bytes;
    size_t pos, piece, failAt;
    static int64_t read(const clap::InputStream* s, void* buffer, uint64_t size) {
        auto* r = static_cast<Stream*>(s->ctx);
        if (r->pos >= r->failAt) return -1;
        size_t n = r->bytes->size() - r->pos;
        if (n > size) n = static_cast<size_t>(size);
        if (n > r->piece) n = r->piece;
        if (n != 0) std::memcpy(buffer, r->bytes->data() + r->pos, n);
        r->pos += n;
        return static_cast<int64_t>(n);
    }
};

int64_t appendBytes(const clap::OutputStream* s, const void* buffer, uint64_t size) {
    auto* out = static_cast<std::vector<uint8_t>*>(s->ctx);
    const auto* b = static_cast<const uint8_t*>(buffer);
    out->insert(out->end(), b, b + size);
    return static_cast<int64_t>(size);
}

class Plugin {
public:
    explicit Plugin(const char* id) {
        const auto* factory = static_cast<const clap::PluginFactory*>(clap_entry.getFactory(clap::kPluginFactoryId));
        FUZZ_CHECK(factory != nullptr);
        p_ = factory->createPlugin(factory, &kHost, id);
        FUZZ_CHECK(p_ != nullptr && p_->init(p_));
        params_ = static_cast<const clap::PluginParams*>(p_->getExtension(p_, clap::kExtParams));
        state_ = static_cast<const clap::PluginState*>(p_->getExtension(p_, clap::kExtState));
        configs_ = static_cast<const clap::PluginAudioPortsConfig*>(p_->getExtension(p_, clap::kExtAudioPortsConfig));
        FUZZ_CHECK(params_ != nullptr && state_ != nullptr && configs_ != nullptr);
    }
    ~Plugin() {
        if (active_) p_->deactivate(p_);
        p_->destroy(p_);
    }
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    std::vector<uint8_t> save() {
        std::vector<uint8_t> out;
        clap::OutputStream s{&out, appendBytes};
        FUZZ_CHECK(state_->save(p_, &s));
        return out;
    }
    bool load(const std::vector<uint8_t>& bytes, size_t piece, size_t failAt) {
        Stream r{&bytes, 0, piece, failAt};
        clap::InputStream s{&r, Stream::read};
        return state_->load(p_, &s);
    }

    void step(fuzz::Reader& in) {
        switch (in.byte() % 9) {
            case 0:
            case 1:
                block(in);
                break;
            case 2: {
                readEvents(in, events_, 0);
                params_->flush(p_, &events_.list, nullptr);
                break;
            }
            case 3: {
                const std::vector<uint8_t> before = save();
                const std::vector<uint8_t> bytes = in.bytes(in.byte() % 2 == 0 ? in.byte() : before.size());
                const size_t piece = 1 + in.byte() % 64;
                const size_t failAt = in.byte() % 4 == 0 ? in.byte() : SIZE_MAX;
                if (!load(bytes, piece, failAt)) {
                    FUZZ_CHECK(save() == before);
                    break;
                }
                const std::vector<uint8_t> loaded = save();
                FUZZ_CHECK(load(loaded, 4096, SIZE_MAX));
                FUZZ_CHECK(save() == loaded);
                break;
            }
            case 4: {
                const uint32_t id = in.byte() % 16 == 0 ? in.u32() : in.byte() % 12;
                const size_t capacity = in.byte() % 40;
                fuzz::Guarded text(capacity);
                const bool ok = params_->valueToText(p_, id, pickValue(in), text.text(), static_cast<uint32_t>(capacity));
                FUZZ_CHECK(text.guardsIntact());
                FUZZ_CHECK(!ok || text.terminated());
                FUZZ_CHECK(ok || text.untouched());
                std::vector<uint8_t> typed = in.bytes(in.byte() % 24);
                typed.push_back(0);
                double v = 0.0;
                if (params_->textToValue(p_, id, reinterpret_cast<const char*>(typed.data()), &v)) {
                    clap::ParamInfo info{};
                    FUZZ_CHECK(params_->getInfo(p_, id, &info));
                    FUZZ_CHECK(v >= info.minValue && v <= info.maxValue);
                }
                break;
            }
            case 5: {
                if (active_) {
                    p_->deactivate(p_);
                    active_ = false;
                }
                const double rates[] = {44100.0, 48000.0, 8000.0, 192000.0, 0.0, -1.0, 1e9, __builtin_nan("")};
                const uint32_t minFrames = in.byte() % 4;
                const uint32_t maxFrames = in.byte() % 8 == 0 ? in.u32() % 4096 : 1 + in.byte() * 4u;
                active_ = p_->activate(p_, rates[in.byte() % 8], minFrames, maxFrames);
                break;
            }
            case 6:
                p_->reset(p_);
                break;
            case 8: {
                // A real key, one that is not, or any bytes; now and then the file kind.
                const auto* load = static_cast<const clap::PluginPresetLoad*>(p_->getExtension(p_, clap::kExtPresetLoad));
                if (load == nullptr) break;
                static const char* const kKeys[] = {"abyss-deep", "legion-horde", "frostmourne-whisper", "", "abyss"};
                std::vector<uint8_t> key = in.bytes(in.byte() % 24);
                key.push_back(0);
                const uint8_t pick = in.byte();
                const char* text = pick % 8 < 5 ? kKeys[pick % 8] : reinterpret_cast<const char*>(key.data());
                const uint32_t kind = pick % 16 == 15 ? clap::kPresetLocationFile : clap::kPresetLocationPlugin;
                const bool loaded = load->fromLocation(p_, kind, nullptr, text);
                if (kind == clap::kPresetLocationFile || pick % 8 == 3 || pick % 8 == 4) FUZZ_CHECK(!loaded);
                else if (pick % 8 < 3) FUZZ_CHECK(loaded);
                break;
            }
            default: {
                const bool selected = configs_->select(p_, in.byte() % 3);
                FUZZ_CHECK(!(selected && active_));
                break;
            }
        }
    }

private:
    void block(fuzz::Reader& in) {
        const uint8_t shape = in.byte();
        const uint32_t frames = shape % 9 == 0 ? 0 : 1 + (static_cast<uint32_t>(in.byte()) << 2 | in.byte() % 4);
        fuzz::AudioBuffers audio(frames != 0 ? frames : 1);
        for (int c = 0; c < 2; ++c)
            for (uint32_t i = 0; i < frames; ++i) audio.channel(c)[i] = 0.5f * static_cast<float>(in.byte() % 5) - 1.0f;
        const bool inPlace = shape % 4 == 1;
        const bool mono = shape % 6 == 2;
        float* ins[2] = {audio.channel(0), mono ? nullptr : audio.channel(1)};
        float* outs[2] = {inPlace ? audio.channel(0) : audio.channel(2), inPlace ? audio.channel(1) : audio.channel(3)};
        clap::AudioBuffer inBuffer{ins, nullptr, mono ? 1u : 2u, 0, 0};
        clap::AudioBuffer outBuffer{outs, nullptr, 2, 0, 0};
        readEvents(in, events_, frames);
        clap::Process p{};
        p.steadyTime = -1;
        p.framesCount = frames;
        p.audioInputs = shape % 10 == 3 ? nullptr : &inBuffer;
        p.audioInputsCount = p.audioInputs != nullptr ? 1 : 0;
        p.audioOutputs = shape % 12 == 5 ? nullptr : &outBuffer;
        p.audioOutputsCount = p.audioOutputs != nullptr ? 1 : 0;
        p.inEvents = shape % 14 == 7 ? nullptr : &events_.list;
        const clap::ProcessStatus status = p_->process(p_, &p);
        FUZZ_CHECK(audio.guardsIntact());
        const bool writes = active_ && (frames == 0 || p.audioOutputs != nullptr);
        FUZZ_CHECK(status == (writes ? clap::kProcessContinue : clap::kProcessError));
        if (status != clap::kProcessContinue) {
            if (!inPlace)
                for (uint32_t i = 0; i < frames; ++i)
                    FUZZ_CHECK(test::GuardedChannel::isGuard(outs[0][i]) && test::GuardedChannel::isGuard(outs[1][i]));
            return;
        }
        for (uint32_t i = 0; i < frames; ++i) FUZZ_CHECK(std::isfinite(outs[0][i]) && std::isfinite(outs[1][i]));
    }

    const clap::Plugin* p_ = nullptr;
    const clap::PluginParams* params_ = nullptr;
    const clap::PluginState* state_ = nullptr;
    const clap::PluginAudioPortsConfig* configs_ = nullptr;
    Events events_;
    bool active_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader in(data, size);
    Plugin plugin(in.byte() % 2 == 0 ? "example.hollowquill.gravemaw" : "example.hollowquill.gravemaw.gate");
    for (int steps = 0; steps < 64 && !in.empty(); ++steps) plugin.step(in);
    return 0;
}
