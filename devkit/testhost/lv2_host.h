// The project's own LV2 host, for the tests on every target (lilv is not
// needed, so it runs under qemu against the ARM bundles): loads a bundle's
// binary with dlopen, finds the descriptor by URI and drives an instance the
// way an LV2 host does.
#pragma once

#include <lv2/core/lv2.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testhost {

class Lv2Library {
public:
    // `bundle` is the bundle folder; the binary in it is `binary`.
    Lv2Library(const std::string& bundle, const std::string& binary = "gravemaw.so");
    ~Lv2Library();
    Lv2Library(const Lv2Library&) = delete;
    Lv2Library& operator=(const Lv2Library&) = delete;
    bool ok() const { return handle_ != nullptr; }
    const std::string& error() const { return error_; }
    const std::string& bundle() const { return bundle_; }
    // The descriptor with that URI, or null.
    const LV2_Descriptor* descriptor(const char* uri) const;

private:
    void* handle_ = nullptr;
    LV2_Descriptor_Function entry_ = nullptr;
    std::string bundle_;
    std::string error_;
};

// One instance: instantiated at a rate with no features, cleaned up by the
// destructor (deactivated first when still active).
class Lv2Instance {
public:
    Lv2Instance(const Lv2Library& lib, const char* uri, double rate);
    ~Lv2Instance();
    Lv2Instance(const Lv2Instance&) = delete;
    Lv2Instance& operator=(const Lv2Instance&) = delete;

    bool ok() const { return handle_ != nullptr; }
    void connect(uint32_t port, void* data) { d_->connect_port(handle_, port, data); }
    void activate();
    void deactivate();
    void run(uint32_t frames) { d_->run(handle_, frames); }

private:
    const LV2_Descriptor* d_ = nullptr;
    LV2_Handle handle_ = nullptr;
    bool active_ = false;
};

// The bundle built for this target (GRAVEMAW_LV2_BUNDLE env var first, then
// the path compiled in), loaded once for the whole process.
std::string defaultLv2BundlePath();
const Lv2Library& lv2UnderTest();

}  // namespace testhost
