// The VST3 plug-in through the project's own VST3 host, on every target: the
// factory and the interfaces it hands out, the parameters as a host lists
// them, the same samples as the VST 2.x library of this build, the state
// chunk crossing formats, the factory presets as a program list, and what
// hosts get wrong (calls out of order, broken streams, odd buffers).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "effect/factory_presets.h"
#include "effect/gate_effect.h"
#include "effect/gravemaw.h"
#include "lv2/ports.h"
#include "testhost/lv2_host.h"
#include "testhost/vst3_host.h"
#include "tests/support/reference_render.h"

namespace {

using namespace vst3;
using reference::Plan;
using reference::Setting;
using reference::Stereo;
using testhost::ParamChanges;
using testhost::Vst3Instance;

constexpr size_t kFrames = 12000;
const char* const kEffect = "Gravemaw";
const char* const kGate = "Gravemaw Gate";
const std::vector<std::string> kNames = {"Output", "Voice", "Possession", "Mix", "Throat",
                                         "Horde",  "Crypt", "Rasp",       "Bypass"};

const testhost::Vst3Library& lib() { return testhost::vst3UnderTest(); }

// A setting as a host sends it: Voice as its list's entry k of eleven
// steps, everything else the normalized value of the text typed for it.
void queueSettings(Vst3Instance& fx, const std::vector<Setting>& settings, ParamChanges& changes) {
    for (const Setting& s : settings) {
        double v = 0.0;
        if (s.param == reference::kVoiceParam) {
            v = static_cast<double>(s.plain / reference::kLastVoice);
        } else {
            char text[48];
            std::snprintf(text, sizeof text, "%.9g", static_cast<double>(s.plain));
            ASSERT_TRUE(fx.valueOf(static_cast<ParamID>(s.param), text, v)) << text;
        }
        ASSERT_TRUE(changes.add(static_cast<ParamID>(s.param), 0, v));
    }
}

struct Options {
    bool inPlace = false;
    bool mono = false;  // a mono input bus fed with the left side
};

// The plan's blocks through an instance set up and switched on here.
Stereo render(Vst3Instance& fx, const Plan& plan, const Stereo& in, Options o = {}) {
    Stereo work = in;
    Stereo out{std::vector<float>(in.l.size(), 9.0f), std::vector<float>(in.r.size(), 9.0f)};
    Stereo& dst = o.inPlace ? work : out;
    ParamChanges changes;
    int32_t b = 0;
    for (size_t pos = 0; pos < in.l.size(); pos += static_cast<size_t>(plan.block), ++b) {
        changes.clear();
        if (b == 0) queueSettings(fx, plan.settings, changes);
        if (plan.changeBlock != 0 && b == plan.changeBlock) queueSettings(fx, plan.change, changes);
        const int32_t n = static_cast<int32_t>(std::min(in.l.size() - pos, static_cast<size_t>(plan.block)));
        EXPECT_EQ(fx.process(work.l.data() + pos, o.mono ? nullptr : work.r.data() + pos, dst.l.data() + pos,
                             dst.r.data() + pos, n, &changes),
                  kResultOk);
    }
    return dst;
}

Stereo vst3Render(const Plan& plan, const Stereo& in, Options o = {}) {
    Vst3Instance fx(lib(), kEffect);
    EXPECT_TRUE(fx.ok());
    if (!fx.ok()) return {};
    if (o.mono) {
        SpeakerArrangement ins = kSpeakerMono, outs = kSpeakerStereo;
        EXPECT_EQ(fx.processor->vtbl->setBusArrangements(fx.processor, &ins, 1, &outs, 1), kResultTrue);
    }
    EXPECT_EQ(fx.setup(plan.rate, plan.block), kResultOk);
    EXPECT_EQ(fx.activate(true), kResultOk);
    return render(fx, plan, in, o);
}

// The VST 2.x library's chunk for these settings.
std::vector<uint8_t> vstChunk(const std::vector<Setting>& settings) {
    testhost::HostScript host;
    host.record = false;
    testhost::Instance fx(testhost::pluginUnderTest(), &host);
    reference::applyVst(fx, settings);
    return fx.getChunk();
}

// A component handler that counts restart requests.
struct Handler {
    const IComponentHandlerVtbl* vtbl;
    int restarts = 0;
    int32_t lastFlags = 0;
    int refs = 0;
};
tresult handlerQuery(void*, const TUID, void** obj) {
    *obj = nullptr;
    return kNoInterface;
}
uint32_t handlerAddRef(void* h) { return static_cast<uint32_t>(++static_cast<Handler*>(h)->refs); }
uint32_t handlerRelease(void* h) { return static_cast<uint32_t>(--static_cast<Handler*>(h)->refs); }
tresult handlerEdit(void*, ParamID) { return kResultOk; }
tresult handlerPerform(void*, ParamID, ParamValue) { return kResultOk; }
tresult handlerRestart(void* h, int32_t flags) {
    static_cast<Handler*>(h)->restarts++;
    static_cast<Handler*>(h)->lastFlags = flags;
    return kResultOk;
}
const IComponentHandlerVtbl kHandlerVtbl = {handlerQuery, handlerAddRef, handlerRelease, handlerEdit,
                                            handlerPerform, handlerEdit,  handlerRestart};

// ---------------------------------------------------------------- factory

TEST(Vst3Factory, TwoClassesAndOnlyTheEntryPoints) {
    ASSERT_TRUE(lib().ok()) << lib().error();
    for (const char* s : {"GetPluginFactory", "ModuleEntry", "ModuleExit"}) EXPECT_NE(lib().symbol(s), nullptr) << s;
    EXPECT_EQ(lib().symbol("VSTPluginMain"), nullptr);
    IPluginFactory* f = lib().factory();
    PFactoryInfo fi{};
    ASSERT_EQ(f->vtbl->getFactoryInfo(f, &fi), kResultOk);
    EXPECT_STREQ(fi.vendor, "Hollowquill");
    ASSERT_EQ(f->vtbl->countClasses(f), 2);
    const auto effect = std::make_unique<gravemaw::Gravemaw>();
    const auto gate = std::make_unique<gravemaw::GateEffect>();
    const char* names[2] = {effect->descriptor().name, gate->descriptor().name};
    PClassInfo first{};
    for (int32_t i = 0; i < 2; ++i) {
        PClassInfo a{};
        PClassInfo2 b{};
        PClassInfoW w{};
        ASSERT_EQ(f->vtbl->getClassInfo(f, i, &a), kResultOk);
        ASSERT_EQ(f->vtbl->getClassInfo2(f, i, &b), kResultOk);
        ASSERT_EQ(f->vtbl->getClassInfoUnicode(f, i, &w), kResultOk);
        EXPECT_STREQ(a.name, names[i]);
        EXPECT_STREQ(a.category, "Audio Module Class");
        EXPECT_STREQ(b.name, names[i]);
        EXPECT_EQ(testhost::fromUtf16(w.name, 64), names[i]);
        EXPECT_STREQ(b.vendor, "Hollowquill");
        EXPECT_EQ(std::string(b.subCategories).rfind("Fx", 0), 0u) << b.subCategories;
        EXPECT_EQ(std::memcmp(a.cid, b.cid, 16), 0);
        EXPECT_EQ(std::memcmp(a.cid, w.cid, 16), 0);
        if (i == 0) {
            first = a;
        } else {
            EXPECT_NE(std::memcmp(first.cid, a.cid, 16), 0) << "each class its own id";
        }
    }
    PClassInfo none{};
    EXPECT_EQ(f->vtbl->getClassInfo(f, 2, &none), kInvalidArgument);
    EXPECT_EQ(f->vtbl->getClassInfo(f, -1, &none), kInvalidArgument);

    // An unknown class or interface gives nothing.
    void* obj = &none;
    TUID unknown = {1, 2, 3};
    EXPECT_NE(f->vtbl->createInstance(f, unknown, iid::IComponent.bytes, &obj), kResultOk);
    EXPECT_EQ(obj, nullptr);
    obj = &none;
    EXPECT_EQ(f->vtbl->createInstance(f, first.cid, iid::IHostApplication.bytes, &obj), kNoInterface);
    EXPECT_EQ(obj, nullptr);
    EXPECT_EQ(f->vtbl->createInstance(f, first.cid, iid::IComponent.bytes, nullptr), kInvalidArgument);
}

// The single-component form: the component hands out its processor, its
// controller and its unit information; anything else is kNoInterface.
TEST(Vst3Factory, OneObjectAnswersForEveryInterfaceItHas) {
    for (const char* name : {kEffect, kGate}) {
        SCOPED_TRACE(name);
        Vst3Instance fx(lib(), name);
        ASSERT_TRUE(fx.ok());
        ASSERT_NE(fx.units, nullptr);
        auto* unknown = reinterpret_cast<FUnknown*>(fx.controller);
        for (const Uid& id : {iid::FUnknown, iid::IPluginBase, iid::IComponent, iid::IAudioProcessor,
                              iid::IEditController, iid::IUnitInfo}) {
            void* obj = nullptr;
            EXPECT_EQ(unknown->vtbl->queryInterface(unknown, id.bytes, &obj), kResultOk);
            ASSERT_NE(obj, nullptr);
            static_cast<FUnknown*>(obj)->vtbl->release(obj);
        }
        const Uid madeUp = makeUid(0x12345678, 0x9ABCDEF0, 0x0FEDCBA9, 0x87654321);
        for (const Uid& id : {iid::IEditController2, iid::IConnectionPoint, iid::IProcessContextRequirements,
                              iid::IBStream, madeUp}) {
            void* obj = &fx;
            EXPECT_EQ(unknown->vtbl->queryInterface(unknown, id.bytes, &obj), kNoInterface);
            EXPECT_EQ(obj, nullptr);
        }
        EXPECT_EQ(unknown->vtbl->queryInterface(unknown, iid::IComponent.bytes, nullptr), kInvalidArgument);
        TUID controllerClass{};
        EXPECT_NE(fx.component->vtbl->getControllerClassId(fx.component, controllerClass), kResultOk)
            << "no controller class of its own";
        // Four references are held by the instance here; one more and back.
        EXPECT_EQ(unknown->vtbl->addRef(unknown), 5u);
        EXPECT_EQ(unknown->vtbl->release(unknown), 4u);
    }
}

// ---------------------------------------------------------------- parameters

TEST(Vst3Params, NineWithVoiceAListBypassFlaggedAndTheProgram) {
    Vst3Instance fx(lib(), kEffect);
    ASSERT_TRUE(fx.ok());
    const auto table = std::make_unique<gravemaw::Gravemaw>();
    ASSERT_EQ(fx.numParams(), 10) << "the nine and the program";
    for (int32_t i = 0; i < 9; ++i) {
        SCOPED_TRACE(kNames[static_cast<size_t>(i)]);
        const ParameterInfo p = fx.paramInfo(i);
        EXPECT_EQ(p.id, static_cast<ParamID>(i));
        EXPECT_EQ(testhost::fromUtf16(p.title), kNames[static_cast<size_t>(i)]);
        EXPECT_EQ(p.unitId, kRootUnitId);
        EXPECT_NE(p.flags & kCanAutomate, 0);
        EXPECT_EQ(p.flags & kIsList, i == 1 ? kIsList : 0);
        EXPECT_EQ(p.flags & kIsBypass, i == 8 ? kIsBypass : 0);
        EXPECT_EQ(p.stepCount, i == 1 ? 11 : (i >= 7 ? 1 : 0));
        EXPECT_EQ(testhost::fromUtf16(p.units), i == 1 || i >= 7 ? "" : "%");
        const ovra::ParamInfo& d = table->param(i);
        EXPECT_EQ(p.defaultNormalizedValue, static_cast<double>(d.toNormalized(d.defaultValue)));
        EXPECT_EQ(fx.normalized(static_cast<ParamID>(i)), p.defaultNormalizedValue);
    }
    // Voice: its twelve names at the list's steps, and back.
    const ovra::ParamInfo& voice = table->param(1);
    for (int32_t k = 0; k < 12; ++k) {
        const double n = k / 11.0;
        EXPECT_EQ(fx.text(1, n), voice.choices[static_cast<size_t>(k)]);
        double back = -1.0;
        ASSERT_TRUE(fx.valueOf(1, voice.choices[static_cast<size_t>(k)].c_str(), back));
        EXPECT_EQ(fx.controller->vtbl->normalizedParamToPlain(fx.controller, 1, back), k);
        EXPECT_EQ(fx.controller->vtbl->plainParamToNormalized(fx.controller, 1, k), back);
    }
    const ParameterInfo program = fx.paramInfo(9);
    EXPECT_EQ(program.flags & kIsProgramChange, kIsProgramChange);
    EXPECT_EQ(program.stepCount, 4);
    EXPECT_EQ(program.unitId, kRootUnitId);
    ParameterInfo none{};
    EXPECT_EQ(fx.controller->vtbl->getParameterInfo(fx.controller, 10, &none), kInvalidArgument);
    EXPECT_EQ(fx.controller->vtbl->getParameterInfo(fx.controller, -1, &none), kInvalidArgument);

    // Text to value through the framework's one rule; the value itself stays.
    struct Case {
        ParamID id;
        const char* text;
        bool taken;
        double normalized;
    };
    const Case cases[] = {
        {1, "Ferryman", true, static_cast<double>(voice.toNormalized(2.0f))},
        {1, "ferryman", false, 0.0},
        {2, "40", true, static_cast<double>(table->param(2).toNormalized(40.0f))},
        {2, "  12.5 %", true, static_cast<double>(table->param(2).toNormalized(12.5f))},
        {2, "loud", false, 0.0},
        {8, "1", true, 1.0},
        {9, gravemaw::kFactoryPresets[3].name, true, 0.75},
        {42, "1", false, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        double v = -7.0;
        EXPECT_EQ(fx.valueOf(c.id, c.text, v), c.taken);
        if (c.taken) {
            EXPECT_EQ(v, c.normalized);
        }
    }
    EXPECT_EQ(fx.normalized(1), 0.0) << "a text query changes nothing";
    EXPECT_EQ(fx.text(2, 0.4), table->param(2).toText(40.0f));
    EXPECT_EQ(fx.text(42, 0.4), "<refused>");

    Vst3Instance gate(lib(), kGate);
    ASSERT_TRUE(gate.ok());
    ASSERT_EQ(gate.numParams(), gravemaw::kNumGateParams) << "no program without presets";
    for (int32_t i = 0; i < gate.numParams(); ++i) EXPECT_EQ(gate.paramInfo(i).flags & (kIsBypass | kIsList), 0);
    EXPECT_EQ(gate.paramInfo(0).stepCount, 1);
}

// ---------------------------------------------------------------- samples

TEST(Vst3Plugin, SamplesEqualTheVstLibrary) {
    ASSERT_TRUE(lib().ok()) << lib().error();
    const Stereo in = reference::voiceLikeInput(kFrames, 44100.0);
    for (const Plan& plan : reference::standardPlans()) {
        SCOPED_TRACE(plan.what);
        const Stereo vst = reference::vstRender(plan, in);
        EXPECT_EQ(reference::firstDifference(vst3Render(plan, in), vst), -1);
        EXPECT_EQ(reference::firstDifference(vst3Render(plan, in, {true, false}), vst), -1) << "in place";
    }
    // A mono input bus: the one channel feeds both sides, as the VST 2.x
    // library does with the same buffer on both inputs.
    const Plan mono{"The Legion, mono in", 48000.0, 256, {{1, 3.0f}}, 0, {}};
    Stereo both = in;
    both.r = both.l;
    EXPECT_EQ(reference::firstDifference(vst3Render(mono, in, {false, true}), reference::vstRender(mono, both)), -1);
}

// A state saved in one format loads in the other: the VST3 stream holds the
// VST 2.x chunk byte for byte, and a chunk from either renders the same.
TEST(Vst3Plugin, StateCrossesFormats) {
    const std::vector<Setting> settings = {{1, 9.0f}, {2, 70.0f}, {6, 55.0f}, {7, 0.0f}};
    const std::vector<uint8_t> vst = vstChunk(settings);
    ASSERT_FALSE(vst.empty());

    Vst3Instance typed(lib(), kEffect);
    ASSERT_TRUE(typed.ok());
    ParamChanges changes;
    queueSettings(typed, settings, changes);
    ASSERT_EQ(typed.setup(48000.0, 256), kResultOk);
    ASSERT_EQ(typed.activate(true), kResultOk);
    std::vector<float> buf(256);
    typed.process(buf.data(), buf.data(), buf.data(), buf.data(), 256, &changes);
    EXPECT_EQ(typed.state(), vst) << "the VST3 state is the VST 2.x chunk";

    // Loaded from the VST 2.x chunk, in pieces of every size a host's stream
    // may hand out, it renders what the VST 2.x library renders.
    const Stereo in = reference::voiceLikeInput(6000, 48000.0);
    const Plan plan{"from the chunk", 48000.0, 256, {}, 0, {}};
    const Plan typedPlan{"typed", 48000.0, 256, settings, 0, {}};
    const Stereo expected = reference::vstRender(typedPlan, in);
    for (const size_t piece : {size_t{0}, size_t{1}, size_t{7}}) {
        Vst3Instance fx(lib(), kEffect);
        ASSERT_EQ(fx.setState(vst, piece), kResultOk) << piece;
        ASSERT_EQ(fx.setup(plan.rate, plan.block), kResultOk);
        ASSERT_EQ(fx.activate(true), kResultOk);
        EXPECT_EQ(reference::firstDifference(render(fx, plan, in), expected), -1) << piece;
    }

    // A host's own file goes on past the chunk: exactly the chunk is read.
    std::vector<uint8_t> longer = vst;
    for (const char b : {'C', 'o', 'n', 't', '\0', '\0', '\0', '\0'}) longer.push_back(static_cast<uint8_t>(b));
    testhost::MemoryStream s(longer);
    Vst3Instance fx(lib(), kEffect);
    EXPECT_EQ(fx.component->vtbl->setState(fx.component, s.stream()), kResultOk);
    EXPECT_EQ(s.pos, vst.size());
    EXPECT_EQ(fx.state(), vst);
}

// The five factory presets: the unit's program list as hosts read it, and
// chosen through the program parameter in a block or on the controller.
TEST(Vst3Plugin, FactoryPresetsAsAProgramList) {
    Vst3Instance fx(lib(), kEffect);
    ASSERT_TRUE(fx.ok());
    IUnitInfo* u = fx.units;
    ASSERT_EQ(u->vtbl->getUnitCount(u), 1);
    UnitInfo unit{};
    ASSERT_EQ(u->vtbl->getUnitInfo(u, 0, &unit), kResultOk);
    EXPECT_EQ(unit.id, kRootUnitId);
    EXPECT_EQ(unit.parentUnitId, kNoParentUnitId);
    ASSERT_EQ(u->vtbl->getProgramListCount(u), 1);
    ProgramListInfo list{};
    ASSERT_EQ(u->vtbl->getProgramListInfo(u, 0, &list), kResultOk);
    EXPECT_EQ(list.id, unit.programListId);
    ASSERT_EQ(list.programCount, static_cast<int32_t>(gravemaw::kNumFactoryPresets));
    for (int32_t k = 0; k < list.programCount; ++k) {
        String128 name{};
        ASSERT_EQ(u->vtbl->getProgramName(u, list.id, k, name), kResultOk);
        EXPECT_EQ(testhost::fromUtf16(name), gravemaw::kFactoryPresets[k].name);
        EXPECT_EQ(fx.text(9, k / 4.0), gravemaw::kFactoryPresets[k].name);
    }
    String128 name{};
    EXPECT_NE(u->vtbl->getProgramName(u, list.id, 5, name), kResultOk);
    EXPECT_NE(u->vtbl->getProgramName(u, list.id + 1, 0, name), kResultOk);

    // Preset 2 in a block: the block already runs with its values, every
    // other value at its default, and the block's own values over it, as
    // the VST 2.x library runs them typed; the block hands the values back
    // to the host.
    const Stereo in = reference::voiceLikeInput(6000, 44100.0);
    const gravemaw::FactoryPreset& p = gravemaw::kFactoryPresets[2];
    std::vector<Setting> typed;
    for (size_t i = 0; i < p.numValues; ++i) typed.push_back({p.values[i].param, p.values[i].plain});
    const Plan plan{"preset", 44100.0, 256, {{2, 10.0f}, {6, 99.0f}}, 0, {}};
    typed.insert(typed.end(), plan.settings.begin(), plan.settings.end());
    ASSERT_EQ(fx.setup(plan.rate, plan.block), kResultOk);
    ASSERT_EQ(fx.activate(true), kResultOk);
    Stereo out{std::vector<float>(in.l.size()), std::vector<float>(in.r.size())};
    ParamChanges changes;
    for (size_t pos = 0; pos < in.l.size(); pos += 256) {
        changes.clear();
        if (pos == 0) {
            queueSettings(fx, plan.settings, changes);  // the program's queue comes after them
            changes.add(9, 0, 0.5);
        }
        const int32_t n = static_cast<int32_t>(std::min<size_t>(256, in.l.size() - pos));
        fx.process(const_cast<float*>(in.l.data() + pos), const_cast<float*>(in.r.data() + pos), out.l.data() + pos,
                   out.r.data() + pos, n, &changes);
        const ParamChanges& told = fx.outputChanges();
        if (pos == 0) {
            ASSERT_EQ(told.count, 9);
            for (int32_t i = 0; i < 9; ++i) {
                EXPECT_EQ(told.queues[i].id, static_cast<ParamID>(i));
                ASSERT_EQ(told.queues[i].count, 1);
                EXPECT_EQ(told.queues[i].values[0], fx.normalized(static_cast<ParamID>(i)));
            }
        } else {
            EXPECT_EQ(told.count, 0) << "only the block that chose the preset";
        }
    }
    EXPECT_EQ(fx.normalized(9), 0.5);
    EXPECT_EQ(reference::firstDifference(out, reference::vstRender({"typed", 44100.0, 256, typed, 0, {}}, in)), -1);

    // On the controller: the values change at once, and the host is not
    // called back from within its own call.
    Handler handler{&kHandlerVtbl};
    ASSERT_EQ(fx.controller->vtbl->setComponentHandler(fx.controller,
                                                       reinterpret_cast<IComponentHandler*>(&handler)),
              kResultOk);
    EXPECT_EQ(handler.refs, 1);
    ASSERT_EQ(fx.controller->vtbl->setParamNormalized(fx.controller, 9, 1.0), kResultOk);
    EXPECT_EQ(handler.restarts, 0);
    EXPECT_EQ(fx.normalized(1), 1.0) << "Frostmourne";
    ASSERT_EQ(fx.controller->vtbl->setComponentHandler(fx.controller, nullptr), kResultOk);
    EXPECT_EQ(handler.refs, 0);
}

TEST(Vst3Plugin, LatencyNoneTailTheCryptEchosRingOut) {
    Vst3Instance fx(lib(), kEffect);
    ASSERT_TRUE(fx.ok());
    ASSERT_EQ(fx.setup(48000.0, 512), kResultOk);
    IAudioProcessor* p = fx.processor;
    EXPECT_EQ(p->vtbl->getLatencySamples(p), 0u);
    const uint32_t atDefault = p->vtbl->getTailSamples(p);
    EXPECT_GT(atDefault, 48000u / 2) << "the echo rings for seconds";
    EXPECT_LT(atDefault, 60u * 48000u);
    ASSERT_EQ(fx.controller->vtbl->setParamNormalized(fx.controller, 6, 1.0), kResultOk);
    EXPECT_EQ(p->vtbl->getTailSamples(p), 60u * 48000u) << "at most a minute";
    ASSERT_EQ(fx.controller->vtbl->setParamNormalized(fx.controller, 6, 0.0), kResultOk);
    const uint32_t dry = p->vtbl->getTailSamples(p);
    EXPECT_LT(dry, atDefault);
    ASSERT_EQ(fx.controller->vtbl->setParamNormalized(fx.controller, 8, 1.0), kResultOk);
    EXPECT_EQ(p->vtbl->getTailSamples(p), kNoTail) << "bypassed";

    Vst3Instance gate(lib(), kGate);
    EXPECT_EQ(gate.processor->vtbl->getLatencySamples(gate.processor), 0u);
    EXPECT_EQ(gate.processor->vtbl->getTailSamples(gate.processor), kNoTail);

    // Buses: stereo in and out; a mono input taken, nothing else.
    EXPECT_EQ(fx.component->vtbl->getBusCount(fx.component, kMediaAudio, kInput), 1);
    EXPECT_EQ(fx.component->vtbl->getBusCount(fx.component, kMediaAudio, kOutput), 1);
    EXPECT_EQ(fx.component->vtbl->getBusCount(fx.component, kMediaEvent, kInput), 0);
    BusInfo bus{};
    ASSERT_EQ(fx.component->vtbl->getBusInfo(fx.component, kMediaAudio, kOutput, 0, &bus), kResultOk);
    EXPECT_EQ(bus.channelCount, 2);
    struct Case {
        std::vector<SpeakerArrangement> ins, outs;
        bool taken;
    };
    const SpeakerArrangement surround = 0x3F;
    const Case cases[] = {
        {{kSpeakerStereo}, {kSpeakerStereo}, true}, {{kSpeakerMono}, {kSpeakerStereo}, true},
        {{kSpeakerMono}, {kSpeakerMono}, false},    {{surround}, {surround}, false},
        {{kSpeakerStereo, kSpeakerStereo}, {kSpeakerStereo}, false}, {{}, {kSpeakerStereo}, false},
    };
    for (const Case& c : cases) {
        std::vector<SpeakerArrangement> ins = c.ins, outs = c.outs;
        const tresult r = p->vtbl->setBusArrangements(p, ins.empty() ? nullptr : ins.data(),
                                                      static_cast<int32_t>(ins.size()), outs.data(),
                                                      static_cast<int32_t>(outs.size()));
        EXPECT_EQ(r == kResultTrue, c.taken) << ins.size() << " " << (ins.empty() ? 0 : ins[0]);
        SpeakerArrangement now = 0;
        ASSERT_EQ(p->vtbl->getBusArrangement(p, kInput, 0, &now), kResultOk);
        if (c.taken) {
            EXPECT_EQ(now, c.ins[0]);
        }
        ASSERT_EQ(fx.component->vtbl->getBusInfo(fx.component, kMediaAudio, kInput, 0, &bus), kResultOk);
        EXPECT_EQ(bus.channelCount, now == kSpeakerMono ? 1 : 2);
    }
}

// ---------------------------------------------------------------- the gate

// The gate through VST3 gives the LV2 gate's samples.
TEST(Vst3Gate, SameSamplesAsTheLv2Gate) {
    ASSERT_TRUE(testhost::lv2UnderTest().ok()) << testhost::lv2UnderTest().error();
    Stereo in = reference::voiceLikeInput(24000, 48000.0);
    for (size_t i = 0; i < in.l.size(); ++i) {
        const float pause = (i / 6000) % 3 == 2 ? 0.002f : 1.0f;
        in.l[i] *= pause;
        in.r[i] *= pause;
    }
    float controls[lv2port::gate::kNumControls] = {1, -30, 6, 20, 40};
    testhost::Lv2Instance lv2(testhost::lv2UnderTest(), lv2port::gate::kUri, 48000.0);
    ASSERT_TRUE(lv2.ok());
    for (uint32_t i = 0; i < lv2port::gate::kNumControls; ++i) lv2.connect(i, &controls[i]);
    lv2.activate();
    Stereo expected{std::vector<float>(in.l.size()), std::vector<float>(in.r.size())};
    Stereo out = expected;

    Vst3Instance fx(lib(), kGate);
    ASSERT_TRUE(fx.ok());
    ASSERT_EQ(fx.setup(48000.0, 300), kResultOk);
    ASSERT_EQ(fx.activate(true), kResultOk);
    ParamChanges changes;
    for (uint32_t i = 0; i < lv2port::gate::kNumControls; ++i) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", static_cast<double>(controls[i]));
        double v = 0.0;
        ASSERT_TRUE(fx.valueOf(i, text, v)) << text;
        changes.add(i, 0, v);
    }
    for (size_t pos = 0; pos < in.l.size(); pos += 300) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(300, in.l.size() - pos));
        lv2.connect(lv2port::gate::kInputLeft, in.l.data() + pos);
        lv2.connect(lv2port::gate::kInputRight, in.r.data() + pos);
        lv2.connect(lv2port::gate::kOutputLeft, expected.l.data() + pos);
        lv2.connect(lv2port::gate::kOutputRight, expected.r.data() + pos);
        lv2.run(n);
        fx.process(in.l.data() + pos, in.r.data() + pos, out.l.data() + pos, out.r.data() + pos,
                   static_cast<int32_t>(n), pos == 0 ? &changes : nullptr);
    }
    EXPECT_NE(reference::firstDifference(expected, in), -1) << "the gate closed in the pauses";
    EXPECT_EQ(reference::firstDifference(out, expected), -1);
}

// ---------------------------------------------------------------- what hosts get wrong

// Calls out of order and odd buffers: no crash, silence where nothing can
// be processed, nothing written where there is nowhere to write.
TEST(Vst3Hostile, OutOfOrderCallsAndOddBuffers) {
    const size_t n = 512;
    Stereo in = reference::voiceLikeInput(n, 44100.0);
    std::vector<float> outL(n, 7.0f), outR(n, 7.0f);
    const std::vector<float> zeros(n, 0.0f);

    Vst3Instance fx(lib(), kEffect);
    ASSERT_TRUE(fx.ok());
    // Before setup and switch-on, and switched on without processing.
    EXPECT_EQ(fx.process(in.l.data(), in.r.data(), outL.data(), outR.data(), 512), kNotInitialized);
    EXPECT_EQ(outL, zeros);
    EXPECT_EQ(outR, zeros);
    EXPECT_EQ(fx.processor->vtbl->setProcessing(fx.processor, 1), kNotInitialized);
    ASSERT_EQ(fx.setup(44100.0, 128), kResultOk);
    ASSERT_EQ(fx.component->vtbl->setActive(fx.component, 1), kResultOk);
    std::fill(outL.begin(), outL.end(), 7.0f);
    EXPECT_EQ(fx.process(in.l.data(), in.r.data(), outL.data(), outR.data(), 512), kNotInitialized);
    EXPECT_EQ(outL, zeros);
    // Settings for the switched-on instance are refused.
    EXPECT_EQ(fx.setup(48000.0, 128), kResultFalse);
    ASSERT_EQ(fx.processor->vtbl->setProcessing(fx.processor, 1), kResultOk);

    // 64-bit samples are not offered and not taken.
    EXPECT_EQ(fx.processor->vtbl->canProcessSampleSize(fx.processor, kSample64), kResultFalse);
    EXPECT_EQ(fx.processor->vtbl->canProcessSampleSize(fx.processor, kSample32), kResultTrue);

    float* ins[2] = {in.l.data(), in.r.data()};
    float* outs[2] = {outL.data(), outR.data()};
    float* halfOuts[2] = {nullptr, outR.data()};
    float* noOuts[2] = {nullptr, nullptr};
    struct Case {
        const char* what;
        int32_t sampleSize, numSamples, numInputs, numOutputs;
        bool inputBus, outputBus;
        float** inChannels;
        float** outChannels;
        int32_t outChannelCount;
        tresult result;
        bool silent;  // both outputs zero afterwards
    };
    const Case cases[] = {
        {"no output bus", kSample32, 64, 1, 0, true, false, ins, outs, 2, kInvalidArgument, false},
        {"null outputs", kSample32, 64, 1, 1, true, false, ins, outs, 2, kInvalidArgument, false},
        {"null channel array", kSample32, 64, 1, 1, true, true, ins, nullptr, 2, kInvalidArgument, false},
        {"no channel pointers", kSample32, 64, 1, 1, true, true, ins, noOuts, 2, kInvalidArgument, false},
        {"zero channels", kSample32, 64, 1, 1, true, true, ins, outs, 0, kInvalidArgument, false},
        {"64-bit samples", kSample64, 64, 1, 1, true, true, ins, outs, 2, kInvalidArgument, false},
        {"no samples", kSample32, 0, 1, 1, true, true, ins, outs, 2, kResultOk, false},
        {"negative samples", kSample32, -5, 1, 1, true, true, ins, outs, 2, kResultOk, false},
        {"no input bus", kSample32, 512, 0, 1, false, true, nullptr, outs, 2, kResultOk, true},
        {"null inputs", kSample32, 512, 1, 1, false, true, nullptr, outs, 2, kResultOk, true},
        {"one output pointer", kSample32, 512, 1, 1, true, true, ins, halfOuts, 2, kResultOk, false},
    };
    // Silence in, after a reset, gives silence out.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fx.activate(false);
        fx.activate(true);
        std::fill(outL.begin(), outL.end(), 7.0f);
        std::fill(outR.begin(), outR.end(), 7.0f);
        AudioBusBuffers inBus{};
        inBus.numChannels = 2;
        inBus.channelBuffers32 = c.inChannels;
        AudioBusBuffers outBus{};
        outBus.numChannels = c.outChannelCount;
        outBus.channelBuffers32 = c.outChannels;
        ProcessData d{};
        d.symbolicSampleSize = c.sampleSize;
        d.numSamples = c.numSamples;
        d.numInputs = c.numInputs;
        d.numOutputs = c.numOutputs;
        d.inputs = c.inputBus ? &inBus : nullptr;
        d.outputs = c.outputBus ? &outBus : nullptr;
        EXPECT_EQ(fx.processData(d), c.result);
        if (c.silent) {
            EXPECT_EQ(outL, zeros);
            EXPECT_EQ(outR, zeros);
        } else if (c.result != kResultOk || c.numSamples <= 0) {
            EXPECT_EQ(outL[0], 7.0f) << "nothing written";
        }
    }
    EXPECT_EQ(fx.processor->vtbl->process(fx.processor, nullptr), kInvalidArgument);

    // A block larger than announced runs as the VST 2.x library runs it.
    const Stereo longer = reference::voiceLikeInput(8192, 44100.0);
    const Plan big{"blocks of 2048, 128 announced", 44100.0, 2048, {{1, 6.0f}}, 0, {}};
    Vst3Instance small(lib(), kEffect);
    ASSERT_EQ(small.setup(44100.0, 128), kResultOk);
    ASSERT_EQ(small.activate(true), kResultOk);
    EXPECT_EQ(reference::firstDifference(render(small, big, longer), reference::vstRender(big, longer)), -1);

    // Unknown parameter ids in a block, on the controller: ignored, refused.
    ParamChanges odd;
    odd.add(9999, 0, 0.5);
    odd.add(1, 0, std::nan(""));
    odd.add(2, 0, 7.5);
    fx.process(in.l.data(), in.r.data(), outL.data(), outR.data(), 64, &odd);
    EXPECT_EQ(fx.normalized(1), 0.0) << "NaN ignored";
    EXPECT_EQ(fx.normalized(2), 1.0) << "clamped";
    EXPECT_EQ(fx.controller->vtbl->setParamNormalized(fx.controller, 9999, 0.5), kInvalidArgument);
}

// Broken and foreign state streams change nothing; none crashes.
TEST(Vst3Hostile, BrokenAndForeignStateChangesNothing) {
    const std::vector<uint8_t> good = vstChunk({{1, 4.0f}, {3, 20.0f}});
    ASSERT_GT(good.size(), 16u);
    Vst3Instance fx(lib(), kEffect);
    ASSERT_TRUE(fx.ok());
    const std::vector<uint8_t> before = fx.state();
    ASSERT_FALSE(before.empty());
    // The good chunk with four bytes at `at` replaced by v (little-endian).
    auto withU32 = [&](size_t at, uint32_t v) {
        const uint8_t le[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                               static_cast<uint8_t>(v >> 24)};
        std::vector<uint8_t> b(good.begin(), good.begin() + static_cast<long>(at));
        b.insert(b.end(), le, le + 4);
        b.insert(b.end(), good.begin() + static_cast<long>(at + 4), good.end());
        return b;
    };
    // The chunk ends with the extra block's length (0).
    const std::vector<uint8_t> hugeExtra = withU32(good.size() - 4, 0x7FFFFFFFu);
    const std::vector<uint8_t> shortExtra = withU32(good.size() - 4, 9);  // nine promised, none there
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases = {
        {"empty", {}},
        {"another format's bytes", {'V', 'S', 'T', '3', 1, 0, 0, 0, 9, 9, 9, 9, 9, 9, 9, 9}},
        {"a record count past any effect's", withU32(8, 0xFFFFFFFFu)},
        {"more records than there are", withU32(8, 10)},
        {"an extra block of 2 GiB", hugeExtra},
        {"an extra block longer than the stream", shortExtra},
    };
    // Every truncation inside the records.
    for (size_t cut = 1; cut + 4 < good.size(); cut += 3)
        cases.push_back({"truncated", std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(cut))});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SCOPED_TRACE(c.bytes.size());
        EXPECT_EQ(fx.setState(c.bytes), kResultFalse);
        EXPECT_EQ(fx.state(), before);
    }
    EXPECT_EQ(fx.component->vtbl->setState(fx.component, nullptr), kInvalidArgument);
    EXPECT_EQ(fx.component->vtbl->getState(fx.component, nullptr), kInvalidArgument);

    // The gate's state names none of the effect's parameters: nothing of it
    // is taken; the effect's own loads into the gate the same way.
    Vst3Instance gate(lib(), kGate);
    ASSERT_TRUE(gate.ok());
    const std::vector<uint8_t> gateBefore = gate.state();
    fx.setState(gateBefore);
    EXPECT_EQ(fx.state(), before);
    gate.setState(good);
    EXPECT_EQ(gate.state(), gateBefore);

    // The good chunk still loads afterwards.
    EXPECT_EQ(fx.setState(good), kResultOk);
    EXPECT_EQ(fx.state(), good);
}

}  // namespace
