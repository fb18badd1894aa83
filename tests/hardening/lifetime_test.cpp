// Thousands of instance lifetimes, through both ways in: create, switch on,
// process a few blocks, save and load the state (VST 2.x), close. Nothing may leak and the heap in use must
// not grow from cycle to cycle. Under the address sanitizer the leak checker
// runs after the cycles; elsewhere the allocator's own count of bytes in use
// is compared (exact when the suite switches its per-thread cache off).
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <functional>

#include "lv2/ports.h"
#include "tests/hardening/hardening_support.h"
#include "testhost/clap_host.h"
#include "testhost/lv2_host.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// The sanitizer runtime's count of bytes handed out and not yet freed.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#ifndef GRAVEMAW_LIFETIME_CYCLES
#define GRAVEMAW_LIFETIME_CYCLES 10000
#endif

namespace {

// Bytes the process holds from the allocator right now.
size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

// Resident set size in bytes.
size_t residentBytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    unsigned long pages = 0, resident = 0;
    const int n = std::fscanf(f, "%lu %lu", &pages, &resident);
    std::fclose(f);
    return n == 2 ? resident * 4096ul : 0;
}

void cycle(const testhost::Library& lib, testhost::HostScript& script, uint32_t k) {
    testhost::Instance fx(lib, &script);
    ASSERT_TRUE(fx.ok());
    fx.setSampleRate(k % 3 == 0 ? 96000.0f : 48000.0f);
    fx.setBlockSize(256);
    fx.switchOn();
    constexpr size_t kFrames = 256;
    std::vector<float> inL(kFrames), inR(kFrames), outL(kFrames), outR(kFrames);
    hardening::fillLoud(inL.data(), kFrames, k, 0.8f);
    hardening::fillLoud(inR.data(), kFrames, k + 1, 0.8f);
    fx.setParameter(1, static_cast<float>(k % 12) / 11.0f);
    for (int block = 0; block < 3; ++block) {
        float* ins[2] = {inL.data(), inR.data()};
        float* outs[2] = {outL.data(), outR.data()};
        fx.processReplacing(ins, outs, static_cast<int32_t>(kFrames));
    }
    ASSERT_TRUE(std::isfinite(outL[kFrames - 1]));
    const std::vector<uint8_t> chunk = fx.getChunk();
    ASSERT_EQ(147u, chunk.size());
    ASSERT_TRUE(fx.setChunk(chunk));
    ASSERT_TRUE(fx.setText(2, "40"));
    fx.close();
}

void lv2Cycle(const testhost::Lv2Library& lib, uint32_t k) {
    testhost::Lv2Instance fx(lib, lv2port::kPluginUri, k % 3 == 0 ? 96000.0 : 48000.0);
    ASSERT_TRUE(fx.ok());
    constexpr size_t kFrames = 256;
    std::vector<float> inL(kFrames), inR(kFrames), outL(kFrames), outR(kFrames);
    hardening::fillLoud(inL.data(), kFrames, k, 0.8f);
    hardening::fillLoud(inR.data(), kFrames, k + 1, 0.8f);
    float controls[lv2port::kNumControls] = {100, static_cast<float>(k % 12), 40, 95, 60, 46, 33, 1, 0};
    for (uint32_t i = 0; i < lv2port::kNumControls; ++i) fx.connect(i, &controls[i]);
    fx.connect(lv2port::kInputLeft, inL.data());
    fx.connect(lv2port::kInputRight, inR.data());
    fx.connect(lv2port::kOutputLeft, outL.data());
    fx.connect(lv2port::kOutputRight, outR.data());
    fx.activate();
    for (int block = 0; block < 3; ++block) fx.run(static_cast<uint32_t>(kFrames));
    ASSERT_TRUE(std::isfinite(outL[kFrames - 1]));

    // The gate in front of it, as the microphone's graph runs both.
    testhost::Lv2Instance gate(lib, lv2port::gate::kUri, k % 3 == 0 ? 96000.0 : 48000.0);
    ASSERT_TRUE(gate.ok());
    float gateControls[lv2port::gate::kNumControls] = {1, -30.0f - static_cast<float>(k % 30), 6, 20, 40};
    for (uint32_t i = 0; i < lv2port::gate::kNumControls; ++i) gate.connect(i, &gateControls[i]);
    gate.connect(lv2port::gate::kInputLeft, inL.data());
    gate.connect(lv2port::gate::kInputRight, inR.data());
    gate.connect(lv2port::gate::kOutputLeft, outL.data());
    gate.connect(lv2port::gate::kOutputRight, outR.data());
    gate.activate();
    for (int block = 0; block < 3; ++block) gate.run(static_cast<uint32_t>(kFrames));
    ASSERT_TRUE(std::isfinite(outL[kFrames - 1]));
}

// Both CLAP plug-ins: created, activated at a rate that changes, blocks
// with parameter events, a state saved and loaded, a preset, deactivated,
// destroyed.
void clapCycle(const testhost::ClapLibrary& lib, uint32_t k) {
    constexpr uint32_t kFrames = 256;
    std::vector<float> inL(kFrames), inR(kFrames), outL(kFrames), outR(kFrames);
    hardening::fillLoud(inL.data(), kFrames, k, 0.8f);
    hardening::fillLoud(inR.data(), kFrames, k + 1, 0.8f);
    for (const char* id : {testhost::kClapEffectId, testhost::kClapGateId}) {
        testhost::ClapInstance fx(lib, id);
        ASSERT_TRUE(fx.ok());
        ASSERT_TRUE(fx.activate(k % 3 == 0 ? 96000.0 : 48000.0, 1, kFrames));
        testhost::EventList events;
        events.add(testhost::paramEvent(k % kFrames, 1, k % 12));
        for (int block = 0; block < 3; ++block)
            fx.process(inL.data(), inR.data(), outL.data(), outR.data(), kFrames, block == 1 ? &events : nullptr);
        ASSERT_TRUE(std::isfinite(outL[kFrames - 1]));
        const std::vector<uint8_t> state = fx.saveState();
        ASSERT_TRUE(fx.loadState(state));
        if (const auto* load = fx.extension<clap::PluginPresetLoad>(clap::kExtPresetLoad)) {
            ASSERT_TRUE(load->fromLocation(fx.plugin(), clap::kPresetLocationPlugin, nullptr, "legion-horde"));
        }
        fx.deactivate();
    }
}

// Runs the cycles and checks that the heap in use and the resident size end
// where they were after a tenth of them.
void checkFlat(const std::function<void(uint32_t)>& cycleOnce) {
    constexpr uint32_t kCycles = GRAVEMAW_LIFETIME_CYCLES;
    constexpr uint32_t kWarmUp = kCycles / 10;
    size_t heapAfterWarmUp = 0, rssAfterWarmUp = 0;
    for (uint32_t k = 0; k < kCycles; ++k) {
        cycleOnce(k);
        if (::testing::Test::HasFatalFailure()) return;
        if (k + 1 == kWarmUp) {
            heapAfterWarmUp = heapInUse();
            rssAfterWarmUp = residentBytes();
        }
    }
    const size_t heapAtEnd = heapInUse();
    const size_t rssAtEnd = residentBytes();
    std::printf("%u cycles: heap in use %zu -> %zu bytes, resident %zu -> %zu KiB\n", kCycles, heapAfterWarmUp,
                heapAtEnd, rssAfterWarmUp / 1024, rssAtEnd / 1024);
    // Every cycle frees what it took: not one byte more in use at the end.
    EXPECT_LE(heapAtEnd, heapAfterWarmUp);
#if !defined(__SANITIZE_ADDRESS__) && !defined(GRAVEMAW_LIFETIME_NO_RSS)
    // Resident memory may move by what the allocator keeps cached, not more.
    // (The address sanitizer holds freed blocks back on purpose.)
    EXPECT_LE(rssAtEnd, rssAfterWarmUp + 4u * 1024u * 1024u);
#endif
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(0, __lsan_do_recoverable_leak_check()) << "the leak checker found unreleased blocks";
#endif
}

TEST(Lifetime, CyclesLeakNothingAndTheHeapStaysFlat) {
    const testhost::Library lib(testhost::defaultPluginPath());
    ASSERT_TRUE(lib.ok()) << lib.error();
    testhost::HostScript script;
    script.record = false;
    checkFlat([&](uint32_t k) { cycle(lib, script, k); });
}

TEST(Lifetime, ClapCyclesLeakNothingAndTheHeapStaysFlat) {
    const testhost::ClapLibrary lib(testhost::defaultClapPath());
    ASSERT_TRUE(lib.ok()) << lib.error();
    checkFlat([&](uint32_t k) { clapCycle(lib, k); });
}

TEST(Lifetime, Lv2CyclesLeakNothingAndTheHeapStaysFlat) {
    const testhost::Lv2Library lib(testhost::defaultLv2BundlePath());
    ASSERT_TRUE(lib.ok()) << lib.error();
    checkFlat([&](uint32_t k) { lv2Cycle(lib, k); });
}

}  // namespace
