// Host calls that may overlap a block, run against one on other threads:
// parameter writes, text entry, program switches, and state loads with the
// reset request they make; through CLAP, the main thread's value and text
// queries and state saves and loads beside blocks carrying parameter events. The audio thread checks every block; the thread
// sanitizer build checks that nothing of this is a data race.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "testhost/clap_host.h"
#include "testhost/vst3_host.h"
#include "tests/hardening/hardening_support.h"

namespace {

double testSeconds() {
    const char* env = std::getenv("GRAVEMAW_THREAD_SECONDS");
    const double s = env != nullptr ? std::atof(env) : 2.0;
    return s > 0.0 ? s : 2.0;
}

uint32_t next(uint32_t& s) {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
}

TEST(Threads, HostCallsOverlappingBlocks) {
    const testhost::Library lib(testhost::defaultPluginPath());
    ASSERT_TRUE(lib.ok()) << lib.error();
    testhost::HostScript script;
    script.record = false;
    testhost::Instance fx(lib, &script);
    ASSERT_TRUE(fx.ok());
    fx.setSampleRate(48000.0f);
    fx.setBlockSize(256);
    fx.switchOn();

    // Chunks to load, taken before any thread starts.
    std::vector<std::vector<uint8_t>> chunks;
    for (int v = 0; v < 4; ++v) {
        fx.setParameter(1, static_cast<float>(v * 3) / 11.0f);
        fx.setParameter(5, static_cast<float>(v) / 4.0f);
        chunks.push_back(fx.getChunk());
    }

    std::atomic<bool> stop{false};
    std::atomic<long> blocks{0}, writes{0}, texts{0}, switches{0}, loads{0};
    std::atomic<bool> bad{false};
    const vst::AEffect* effect = fx.effect();

    std::thread audio([&] {
        constexpr size_t kFrames = 256;
        std::vector<float> inL(kFrames), inR(kFrames), outL(kFrames), outR(kFrames);
        uint32_t seed = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            hardening::fillLoud(inL.data(), kFrames, seed, 0.9f);
            hardening::fillLoud(inR.data(), kFrames, seed + 1, 0.9f);
            ++seed;
            float* ins[2] = {inL.data(), inR.data()};
            float* outs[2] = {outL.data(), outR.data()};
            effect->processReplacing(const_cast<vst::AEffect*>(effect), ins, outs, static_cast<int32_t>(kFrames));
            // Input below the limit and Output at most 1: every sample within 0.995.
            for (size_t i = 0; i < kFrames; ++i)
                if (!std::isfinite(outL[i]) || !std::isfinite(outR[i]) || std::fabs(outL[i]) > 0.995f ||
                    std::fabs(outR[i]) > 0.995f)
                    bad.store(true);
            blocks.fetch_add(1, std::memory_order_relaxed);
        }
    });
    std::thread parameters([&] {
        uint32_t s = 1;
        while (!stop.load(std::memory_order_relaxed)) {
            const int32_t index = static_cast<int32_t>(next(s) % 9);
            effect->setParameter(const_cast<vst::AEffect*>(effect), index, static_cast<float>(next(s) % 1001) / 1000.0f);
            const float back = effect->getParameter(const_cast<vst::AEffect*>(effect), index);
            if (!(back >= 0.0f && back <= 1.0f)) bad.store(true);
            writes.fetch_add(1, std::memory_order_relaxed);
        }
    });
    std::thread textEntry([&] {
        static const char* const kTexts[] = {"50", "100", "0", "Ferryman", "The Void", "1", "12.5%", "x"};
        uint32_t s = 2;
        while (!stop.load(std::memory_order_relaxed)) {
            const int32_t index = static_cast<int32_t>(next(s) % 9);
            fx.setText(index, kTexts[next(s) % 8]);
            texts.fetch_add(1, std::memory_order_relaxed);
        }
    });
    std::thread programsAndState([&] {
        uint32_t s = 3;
        while (!stop.load(std::memory_order_relaxed)) {
            if (next(s) % 2 == 0) {
                fx.dispatch(vst::op::SetProgram, 0, static_cast<intptr_t>(next(s) % 3) - 1);
                switches.fetch_add(1, std::memory_order_relaxed);
            } else {
                const std::vector<uint8_t>& chunk = chunks[next(s) % chunks.size()];
                if (!fx.setChunk(chunk)) bad.store(true);
                loads.fetch_add(1, std::memory_order_relaxed);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    std::this_thread::sleep_for(std::chrono::duration<double>(testSeconds()));
    stop.store(true);
    audio.join();
    parameters.join();
    textEntry.join();
    programsAndState.join();

    std::printf("%ld blocks, %ld parameter writes, %ld text entries, %ld program switches, %ld state loads\n",
                blocks.load(), writes.load(), texts.load(), switches.load(), loads.load());
    EXPECT_FALSE(bad.load());
    EXPECT_GT(blocks.load(), 10);
    EXPECT_GT(loads.load(), 10);
}

// A host that switches an instance on while its audio thread already runs
// the first blocks: the effect is prepared once, by one of the two, never by
// both at once (the storage of one would be freed under the other: the
// address sanitizer's build sees it), and the blocks before it are silence.
// Many fresh instances, so that the two meet. The switch-on's reset still
// meets a running block here, which no host may ask for and the thread
// sanitizer reports, so that build leaves the test out.
TEST(Threads, SwitchOnBesideTheFirstBlocks) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the switch-on's reset meets a running block on purpose";
#endif
    const testhost::Library lib(testhost::defaultPluginPath());
    ASSERT_TRUE(lib.ok()) << lib.error();
    constexpr size_t kFrames = 64;
    long rounds = 0;
    std::atomic<bool> bad{false};
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(testSeconds());
    while (rounds < 20 || std::chrono::steady_clock::now() < until) {
        testhost::Instance fx(lib, nullptr);
        ASSERT_TRUE(fx.ok());
        fx.setSampleRate(48000.0f);
        fx.setBlockSize(static_cast<int32_t>(kFrames));
        const vst::AEffect* effect = fx.effect();
        std::atomic<bool> go{false};
        std::thread audio([&] {
            std::vector<float> inL(kFrames, 0.25f), inR(kFrames, -0.25f), outL(kFrames), outR(kFrames);
            float* ins[2] = {inL.data(), inR.data()};
            float* outs[2] = {outL.data(), outR.data()};
            while (!go.load(std::memory_order_acquire)) {
            }
            for (int b = 0; b < 8; ++b) {
                effect->processReplacing(const_cast<vst::AEffect*>(effect), ins, outs, static_cast<int32_t>(kFrames));
                for (size_t i = 0; i < kFrames; ++i)
                    if (!std::isfinite(outL[i]) || !std::isfinite(outR[i])) bad.store(true);
            }
        });
        go.store(true, std::memory_order_release);
        fx.switchOn();
        audio.join();
        ++rounds;
    }
    EXPECT_FALSE(bad.load());
}

// CLAP sends parameter changes only inside blocks (or flushes outside
// them); what its main thread may do while a block runs is read values and
// texts, and save and load the state.
TEST(Threads, ClapMainThreadBesideBlocks) {
    const testhost::ClapLibrary lib(testhost::defaultClapPath());
    ASSERT_TRUE(lib.ok()) << lib.error();
    testhost::ClapInstance fx(lib, testhost::kClapEffectId);
    ASSERT_TRUE(fx.ok());
    std::vector<std::vector<uint8_t>> states;
    for (int v = 0; v < 4; ++v) {
        fx.setValue(1, v * 3);
        fx.setValue(5, v * 25);
        states.push_back(fx.saveState());
    }
    ASSERT_TRUE(fx.activate(48000.0, 1, 256));
    ASSERT_TRUE(fx.startProcessing());

    std::atomic<bool> stop{false};
    std::atomic<long> blocks{0}, queries{0}, loads{0};
    std::atomic<bool> bad{false};
    std::thread audio([&] {
        constexpr uint32_t kFrames = 256;
        std::vector<float> inL(kFrames), inR(kFrames), outL(kFrames), outR(kFrames);
        testhost::EventList events;
        uint32_t seed = 0, s = 7;
        while (!stop.load(std::memory_order_relaxed)) {
            hardening::fillLoud(inL.data(), kFrames, seed, 0.9f);
            hardening::fillLoud(inR.data(), kFrames, seed + 1, 0.9f);
            ++seed;
            events.clear();
            events.add(testhost::paramEvent(next(s) % kFrames, next(s) % 9, static_cast<double>(next(s) % 101)));
            if (fx.process(inL.data(), inR.data(), outL.data(), outR.data(), kFrames, &events) != clap::kProcessContinue)
                bad.store(true);
            for (size_t i = 0; i < kFrames; ++i)
                if (!std::isfinite(outL[i]) || !std::isfinite(outR[i]) || std::fabs(outL[i]) > 0.995f ||
                    std::fabs(outR[i]) > 0.995f)
                    bad.store(true);
            blocks.fetch_add(1, std::memory_order_relaxed);
        }
    });
    std::thread mainThread([&] {
        uint32_t s = 3;
        char text[64];
        while (!stop.load(std::memory_order_relaxed)) {
            const clap::Id id = next(s) % 9;
            double v = -1.0;
            clap::ParamInfo info{};
            if (!fx.params()->getValue(fx.plugin(), id, &v) || !fx.params()->getInfo(fx.plugin(), id, &info) ||
                !(v >= info.minValue && v <= info.maxValue) ||
                !fx.params()->valueToText(fx.plugin(), id, v, text, sizeof text))
                bad.store(true);
            queries.fetch_add(1, std::memory_order_relaxed);
            if (next(s) % 8 == 0) {
                if (fx.saveState().empty() || !fx.loadState(states[next(s) % states.size()])) bad.store(true);
                loads.fetch_add(1, std::memory_order_relaxed);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    });

    std::this_thread::sleep_for(std::chrono::duration<double>(testSeconds()));
    stop.store(true);
    audio.join();
    mainThread.join();
    std::printf("CLAP: %ld blocks, %ld value queries, %ld state saves and loads\n", blocks.load(), queries.load(),
                loads.load());
    EXPECT_FALSE(bad.load());
    EXPECT_GT(blocks.load(), 10);
    EXPECT_GT(loads.load(), 10);
}

// The VST3 way in: the host's controller calls (values, texts both ways)
// and state saves and loads on other threads while the audio thread runs
// blocks with parameter changes and factory presets in their queues.
TEST(Threads, Vst3ControllerCallsOverlappingBlocks) {
    const testhost::Vst3Library& lib = testhost::vst3UnderTest();
    ASSERT_TRUE(lib.ok()) << lib.error();
    testhost::Vst3Instance fx(lib, "Gravemaw");
    ASSERT_TRUE(fx.ok());
    ASSERT_EQ(fx.setup(48000.0, 256), vst3::kResultOk);
    std::vector<std::vector<uint8_t>> states;
    for (int v = 0; v < 4; ++v) {
        fx.controller->vtbl->setParamNormalized(fx.controller, 1, (v * 3) / 11.0);
        fx.controller->vtbl->setParamNormalized(fx.controller, 5, v / 4.0);
        states.push_back(fx.state());
    }
    ASSERT_EQ(fx.activate(true), vst3::kResultOk);

    std::atomic<bool> stop{false};
    std::atomic<long> blocks{0}, calls{0}, loads{0};
    std::atomic<bool> bad{false};
    vst3::IEditController* c = fx.controller;

    std::thread audio([&] {
        constexpr int32_t kFrames = 256;
        std::vector<float> inL(kFrames), inR(kFrames), outL(kFrames), outR(kFrames);
        testhost::ParamChanges changes;
        uint32_t seed = 0, s = 4;
        while (!stop.load(std::memory_order_relaxed)) {
            hardening::fillLoud(inL.data(), kFrames, seed, 0.9f);
            hardening::fillLoud(inR.data(), kFrames, seed + 1, 0.9f);
            ++seed;
            changes.clear();
            changes.add(next(s) % 9, 0, static_cast<double>(next(s) % 1001) / 1000.0);
            if (next(s) % 16 == 0) changes.add(9, 0, static_cast<double>(next(s) % 5) / 4.0);
            fx.process(inL.data(), inR.data(), outL.data(), outR.data(), kFrames, &changes);
            for (int32_t i = 0; i < kFrames; ++i)
                if (!std::isfinite(outL[i]) || !std::isfinite(outR[i]) || std::fabs(outL[i]) > 0.995f ||
                    std::fabs(outR[i]) > 0.995f)
                    bad.store(true);
            blocks.fetch_add(1, std::memory_order_relaxed);
        }
    });
    std::thread controller([&] {
        static const char* const kTexts[] = {"50", "100", "0", "Ferryman", "The Void", "1", "12.5%", "x"};
        uint32_t s = 5;
        while (!stop.load(std::memory_order_relaxed)) {
            const auto id = static_cast<vst3::ParamID>(next(s) % 10);
            c->vtbl->setParamNormalized(c, id, static_cast<double>(next(s) % 1001) / 1000.0);
            const double back = c->vtbl->getParamNormalized(c, id);
            if (!(back >= 0.0 && back <= 1.0)) bad.store(true);
            vst3::String128 text{};
            c->vtbl->getParamStringByValue(c, id, back, text);
            testhost::toUtf16(kTexts[next(s) % 8], text);
            double v = 0.0;
            c->vtbl->getParamValueByString(c, id, text, &v);
            calls.fetch_add(1, std::memory_order_relaxed);
        }
    });
    std::thread state([&] {
        uint32_t s = 6;
        while (!stop.load(std::memory_order_relaxed)) {
            if (next(s) % 2 == 0) {
                if (fx.state().empty()) bad.store(true);
            } else {
                if (fx.setState(states[next(s) % states.size()]) != vst3::kResultOk) bad.store(true);
                loads.fetch_add(1, std::memory_order_relaxed);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    std::this_thread::sleep_for(std::chrono::duration<double>(testSeconds()));
    stop.store(true);
    audio.join();
    controller.join();
    state.join();

    std::printf("VST3: %ld blocks, %ld controller calls, %ld state loads\n", blocks.load(), calls.load(), loads.load());
    EXPECT_FALSE(bad.load());
    EXPECT_GT(blocks.load(), 10);
    EXPECT_GT(loads.load(), 10);
}

}  // namespace
