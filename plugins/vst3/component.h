// The VST3 way in: one object per instance that is the component, its audio
// processor, its edit controller and its unit information at once (the
// single-component form), each interface a face of the same object over one
// ovra::Instance. The factory (factory.cpp) hands these out by class.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "framework/instance.h"
#include "vst3/vst3_abi.h"

namespace vst3room {

// One class of the factory: an effect of the framework and what the factory
// tells a host about it before any instance exists.
struct ClassEntry {
    vst3::Uid cid;
    const char* name;           // the effect's own descriptor name
    const char* subCategories;  // the host's plug-in categories, '|' between them
    ovra::Plugin* (*make)();    // null when memory runs out
    bool factoryPresets;        // the effect's factory presets as a program list
    bool ringsOut;              // the crypt echo's tail
};

int32_t numClasses();
// Null for an index out of range.
const ClassEntry* classAt(int32_t index);
// Null for a class identifier of no class here.
const ClassEntry* classOf(const char* cid);

// The interface pointer a host holds: the table first, as every interface
// is laid out, then the object behind it.
struct Component;
template <class Vtbl>
struct Face {
    const Vtbl* vtbl;
    Component* owner;
};

struct Component {
    // Plain C heap memory, as the effect object's.
    static void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size); }
    static void operator delete(void* p) noexcept { std::free(p); }

    // A new instance of the class with one reference, or null when memory
    // runs out.
    static Component* create(const ClassEntry& entry);
    // Hands out the face for `iid` with a reference added; kNoInterface
    // (and null) for an interface this object does not implement.
    vst3::tresult query(const char* iid, void** obj);
    uint32_t addRef() { return refs.fetch_add(1, std::memory_order_relaxed) + 1; }
    // Deletes the object with its last reference.
    uint32_t release();

    Face<vst3::IComponentVtbl> component;
    Face<vst3::IAudioProcessorVtbl> processor;
    Face<vst3::IEditControllerVtbl> controller;
    Face<vst3::IUnitInfoVtbl> units;

    std::atomic<uint32_t> refs{1};
    const ClassEntry* entry = nullptr;
    ovra::Instance* instance = nullptr;
    vst3::IComponentHandler* handler = nullptr;  // a reference held
    // Switched on (setActive) and processing (setProcessing): the audio
    // thread reads them, host threads change them between blocks.
    std::atomic<bool> active{false};
    std::atomic<bool> processing{false};
    std::atomic<int32_t> inputChannels{2};  // 2 stereo, 1 mono
    std::atomic<int32_t> program{0};        // the last factory preset chosen
};

}  // namespace vst3room
