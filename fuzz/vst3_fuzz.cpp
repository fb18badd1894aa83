// The VST3 way in, in-process through the library's factory: arbitrary bytes
// as a state stream read in pieces of any size, then as parameter changes in
// blocks' queues, controller calls and text queries, for the effect and the
// gate. A refused stream changes no value; an accepted one loads back to the
// same state; every value stays normalized, every text the plug-in shows is
// taken back by its text entry (the toggles' On and Off aside, which the
// entry reads as numbers), and every block's output is finite.
#include "fuzz/fuzz_support.h"
#include "effect/gate_effect.h"
#include "effect/parameters.h"
#include "testhost/vst3_host.h"

extern "C" vst3::IPluginFactory* GetPluginFactory();

namespace {

using testhost::Vst3Instance;

constexpr int32_t kBlock = 64;

struct Switched {
    Vst3Instance fx;
    std::vector<uint8_t> defaults;
    explicit Switched(const char* name) : fx(GetPluginFactory(), name) {
        FUZZ_CHECK(fx.ok());
        FUZZ_CHECK(fx.setup(48000.0, kBlock) == vst3::kResultOk);
        FUZZ_CHECK(fx.activate(true) == vst3::kResultOk);
        defaults = fx.state();
        FUZZ_CHECK(!defaults.empty());
    }
};

struct Fixture {
    Switched effect{"Gravemaw"};
    Switched gate{"Gravemaw Gate"};
    float inL[kBlock], inR[kBlock], outL[kBlock], outR[kBlock];
    Fixture() {
        for (int32_t i = 0; i < kBlock; ++i) {
            inL[i] = 0.5f * std::sin(0.07f * static_cast<float>(i));
            inR[i] = -inL[i];
        }
    }
};

double f64(fuzz::Reader& r) {
    const uint64_t bits = static_cast<uint64_t>(r.u32()) | (static_cast<uint64_t>(r.u32()) << 32);
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
}

void checkValues(Vst3Instance& fx, int32_t numParams) {
    for (int32_t i = 0; i < numParams; ++i) {
        const double n = fx.normalized(static_cast<vst3::ParamID>(i));
        FUZZ_CHECK(n >= 0.0 && n <= 1.0);
    }
}

void block(Fixture& f, Vst3Instance& fx, testhost::ParamChanges& changes, int32_t frames) {
    fx.process(f.inL, f.inR, f.outL, f.outR, frames, &changes);
    changes.clear();
    for (int32_t i = 0; i < frames; ++i) FUZZ_CHECK(std::isfinite(f.outL[i]) && std::isfinite(f.outR[i]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture f;
    fuzz::Reader r(data, size);
    const uint8_t mode = r.byte();
    Switched& s = (mode & 1) != 0 ? f.gate : f.effect;
    Vst3Instance& fx = s.fx;
    const int32_t numParams = (mode & 1) != 0 ? int32_t{gravemaw::kNumGateParams} : int32_t{gravemaw::kNumParams};
    FUZZ_CHECK(fx.setState(s.defaults) == vst3::kResultOk);

    // The state path.
    const size_t piece = (mode >> 1) & 7;
    const size_t length = static_cast<size_t>(r.byte()) | (static_cast<size_t>(r.byte()) << 8);
    const std::vector<uint8_t> bytes = r.bytes(length);
    const std::vector<uint8_t> before = fx.state();
    const vst3::tresult loaded = fx.setState(bytes, piece);
    FUZZ_CHECK(loaded == vst3::kResultOk || loaded == vst3::kResultFalse);
    const std::vector<uint8_t> after = fx.state();
    if (loaded == vst3::kResultFalse) {
        FUZZ_CHECK(after == before);
    } else {
        checkValues(fx, numParams);
        FUZZ_CHECK(fx.setState(after) == vst3::kResultOk);
        FUZZ_CHECK(fx.state() == after);
    }

    // The parameter path: ids past the last (the program, then unknown ones)
    // and any value at all, NaN and infinities included.
    testhost::ParamChanges changes;
    const int32_t ids = fx.numParams() + 2;
    while (!r.empty()) {
        const uint8_t op = r.byte();
        const auto id = static_cast<vst3::ParamID>(r.byte() % ids);
        switch (op % 4) {
            case 0: {
                const double v = f64(r);
                if (!changes.add(id, r.byte() % kBlock, v)) block(f, fx, changes, kBlock);
                break;
            }
            case 1:
                fx.controller->vtbl->setParamNormalized(fx.controller, id, f64(r));
                break;
            case 2: {
                const std::string text = fx.text(id, f64(r));
                const vst3::ParameterInfo info = fx.paramInfo(static_cast<int32_t>(id));
                const bool toggle = info.stepCount == 1 && (info.flags & vst3::kIsList) == 0;
                double back = -1.0;
                if (static_cast<int32_t>(id) < fx.numParams() && text != "<refused>" && !toggle) {
                    FUZZ_CHECK(fx.valueOf(id, text.c_str(), back));
                    FUZZ_CHECK(back >= 0.0 && back <= 1.0);
                }
                break;
            }
            default:
                block(f, fx, changes, 1 + op % kBlock);
                break;
        }
    }
    block(f, fx, changes, kBlock);
    checkValues(fx, numParams);
    return 0;
}
