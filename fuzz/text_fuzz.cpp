// Text entry: the fuzzer's text through opcode 27 for every parameter. A
// refused text leaves the cell as it was, an accepted one leaves it in 0..1;
// the display text fits its buffer, and for every parameter that takes text
// in its display form, the display text entered again shows the same.
#include "fuzz/fuzz_support.h"

namespace {

constexpr size_t kParamTextMax = 31;

struct Fixture {
    fuzz::Effect effect;
    std::vector<uint8_t> defaults = effect.saveChunk();
};

std::string display(fuzz::Effect& e, int32_t index) {
    fuzz::Guarded buf(kParamTextMax + 1);
    e.dispatch(vst::op::GetParamDisplay, index, 0, buf.body());
    FUZZ_CHECK(buf.guardsIntact());
    FUZZ_CHECK(buf.terminated());
    return std::string(buf.text());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture f;
    fuzz::Effect& e = f.effect;
    FUZZ_CHECK(e.loadChunk(f.defaults.data(), f.defaults.size(), static_cast<intptr_t>(f.defaults.size())) == 1);

    // The host hands over a terminated text, in a block of exactly its size.
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    const ovra::Instance& instance = e.instance();

    for (int32_t index = -1; index <= e.record()->numParams; ++index) {
        const std::vector<uint32_t> before = e.cells();
        char* copy = static_cast<char*>(std::malloc(text.size()));
        std::memcpy(copy, text.data(), text.size());
        const intptr_t r = e.dispatch(vst::op::String2Parameter, index, 0, copy);
        std::free(copy);
        const std::vector<uint32_t> after = e.cells();
        if (!instance.validParam(index)) {
            FUZZ_CHECK(r == 0 && after == before);
            continue;
        }
        FUZZ_CHECK(r == 0 || r == 1);
        if (r == 0) FUZZ_CHECK(after == before);
        const float v = e.record()->getParameter(e.record(), index);
        FUZZ_CHECK(v >= 0.0f && v <= 1.0f);

        // Toggles show On and Off but take numbers: no round trip for them.
        const std::string shown = display(e, index);
        if (instance.param(index).kind == ovra::ParamKind::Toggle) continue;
        FUZZ_CHECK(e.dispatch(vst::op::String2Parameter, index, 0, const_cast<char*>(shown.c_str())) == 1);
        FUZZ_CHECK(display(e, index) == shown);
    }
    FUZZ_CHECK(e.dispatch(vst::op::String2Parameter, 0, 0, nullptr) == 0);
    return 0;
}
