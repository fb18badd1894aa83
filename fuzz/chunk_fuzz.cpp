// State chunk loader: arbitrary bytes through the load request (opcode 24).
// A refused chunk changes no value cell; an accepted one, saved and loaded
// again, gives the same cells bit for bit, and saving twice gives the same
// bytes.
#include "fuzz/fuzz_support.h"

namespace {

struct Fixture {
    fuzz::Effect effect;
    std::vector<uint8_t> defaults = effect.saveChunk();
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture f;
    fuzz::Effect& e = f.effect;
    // Every input starts from the default state.
    FUZZ_CHECK(e.loadChunk(f.defaults.data(), f.defaults.size(), static_cast<intptr_t>(f.defaults.size())) == 1);

    const std::vector<uint32_t> before = e.cells();
    const intptr_t accepted = e.loadChunk(data, size, static_cast<intptr_t>(size));
    FUZZ_CHECK(accepted == 0 || accepted == 1);
    const std::vector<uint32_t> loaded = e.cells();
    if (accepted == 0) {
        FUZZ_CHECK(loaded == before);
        return 0;
    }
    for (uint32_t bits : loaded) {
        float v;
        std::memcpy(&v, &bits, 4);
        FUZZ_CHECK(v >= 0.0f && v <= 1.0f);
    }

    const std::vector<uint8_t> saved = e.saveChunk();
    FUZZ_CHECK(e.loadChunk(f.defaults.data(), f.defaults.size(), static_cast<intptr_t>(f.defaults.size())) == 1);
    FUZZ_CHECK(e.loadChunk(saved.data(), saved.size(), static_cast<intptr_t>(saved.size())) == 1);
    FUZZ_CHECK(e.cells() == loaded);
    FUZZ_CHECK(e.saveChunk() == saved);
    return 0;
}
