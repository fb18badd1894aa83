// The library's three exports: the module's entry and exit, which have
// nothing to set up, and the factory, one static object that describes both
// classes and creates their instances.
#include <cstdio>
#include <cstring>

#include "vst3/component.h"
#include "vst3/vst3_abi.h"

#ifndef GRAVEMAW_VST3_VERSION
#define GRAVEMAW_VST3_VERSION "0.0.0"
#endif

namespace {

using namespace vst3;

constexpr const char* kVendor = "Hollowquill";
constexpr const char* kCategory = "Audio Module Class";
// The interface version these declarations follow.
constexpr const char* kSdkVersion = "VST 3.7.7";

void copyText(char* dst, const char* src, size_t size) {
    std::snprintf(dst, size, "%s", src);
}

void copyText(char16_t* dst, const char* src, size_t size) {
    size_t n = 0;
    for (; src[n] != '\0' && n + 1 < size; ++n) dst[n] = static_cast<char16_t>(static_cast<unsigned char>(src[n]));
    dst[n] = 0;
}

tresult factoryQuery(void* self, const TUID iid, void** obj) {
    if (obj == nullptr) return kInvalidArgument;
    if (sameUid(iid, iid::FUnknown) || sameUid(iid, iid::IPluginFactory) || sameUid(iid, iid::IPluginFactory2) ||
        sameUid(iid, iid::IPluginFactory3)) {
        *obj = self;
        return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
}

// The factory lives as long as the library: references are not counted.
uint32_t factoryAddRef(void*) { return 1; }
uint32_t factoryRelease(void*) { return 1; }

tresult getFactoryInfo(void*, PFactoryInfo* info) {
    if (info == nullptr) return kInvalidArgument;
    std::memset(info, 0, sizeof *info);
    copyText(info->vendor, kVendor, sizeof info->vendor);
    info->flags = kFactoryUnicode;
    return kResultOk;
}

int32_t countClasses(void*) { return vst3room::numClasses(); }

template <class Info>
void fillCommon(Info* info, const vst3room::ClassEntry& e) {
    std::memset(info, 0, sizeof *info);
    std::memcpy(info->cid, e.cid.bytes, 16);
    info->cardinality = kManyInstances;
    copyText(info->category, kCategory, sizeof info->category);
}

tresult getClassInfo(void*, int32_t index, PClassInfo* info) {
    const vst3room::ClassEntry* e = vst3room::classAt(index);
    if (info == nullptr || e == nullptr) return kInvalidArgument;
    fillCommon(info, *e);
    copyText(info->name, e->name, sizeof info->name);
    return kResultOk;
}

tresult getClassInfo2(void*, int32_t index, PClassInfo2* info) {
    const vst3room::ClassEntry* e = vst3room::classAt(index);
    if (info == nullptr || e == nullptr) return kInvalidArgument;
    fillCommon(info, *e);
    copyText(info->name, e->name, sizeof info->name);
    copyText(info->subCategories, e->subCategories, sizeof info->subCategories);
    copyText(info->vendor, kVendor, sizeof info->vendor);
    copyText(info->version, GRAVEMAW_VST3_VERSION, sizeof info->version);
    copyText(info->sdkVersion, kSdkVersion, sizeof info->sdkVersion);
    return kResultOk;
}

tresult getClassInfoUnicode(void*, int32_t index, PClassInfoW* info) {
    const vst3room::ClassEntry* e = vst3room::classAt(index);
    if (info == nullptr || e == nullptr) return kInvalidArgument;
    fillCommon(info, *e);
    copyText(info->name, e->name, 64);
    copyText(info->subCategories, e->subCategories, sizeof info->subCategories);
    copyText(info->vendor, kVendor, 64);
    copyText(info->version, GRAVEMAW_VST3_VERSION, 64);
    copyText(info->sdkVersion, kSdkVersion, 64);
    return kResultOk;
}

// A new instance handed out as the interface asked for; an unknown class
// or interface gives nothing (and leaves nothing behind).
tresult createInstance(void*, FIDString cid, FIDString iid, void** obj) {
    if (obj == nullptr) return kInvalidArgument;
    *obj = nullptr;
    const vst3room::ClassEntry* e = cid != nullptr ? vst3room::classOf(cid) : nullptr;
    if (e == nullptr || iid == nullptr) return kNoInterface;
    vst3room::Component* c = vst3room::Component::create(*e);
    if (c == nullptr) return kOutOfMemory;
    const tresult r = c->query(iid, obj);
    c->release();
    return r;
}

tresult setHostContext(void*, FUnknown*) { return kResultOk; }

const IPluginFactoryVtbl kFactoryVtbl = {
    factoryQuery, factoryAddRef,  factoryRelease,      getFactoryInfo, countClasses,
    getClassInfo, createInstance, getClassInfo2,       getClassInfoUnicode, setHostContext,
};

IPluginFactory gFactory = {&kFactoryVtbl};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) vst3::IPluginFactory* GetPluginFactory() { return &gFactory; }

// The module's handle is not needed: nothing is loaded beside the library.
__attribute__((visibility("default"))) bool ModuleEntry(void*) { return true; }

__attribute__((visibility("default"))) bool ModuleExit() { return true; }

}  // extern "C"
