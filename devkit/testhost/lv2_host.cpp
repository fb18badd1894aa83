#include "testhost/lv2_host.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

namespace testhost {

Lv2Library::Lv2Library(const std::string& bundle, const std::string& binary) : bundle_(bundle) {
    if (!bundle_.empty() && bundle_.back() != '/') bundle_ += '/';
    const std::string path = bundle_ + binary;
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* e = dlerror();
        error_ = e != nullptr ? e : "cannot load " + path;
        return;
    }
    entry_ = reinterpret_cast<LV2_Descriptor_Function>(dlsym(handle_, "lv2_descriptor"));
    if (entry_ == nullptr) {
        error_ = "no lv2_descriptor in " + path;
        dlclose(handle_);
        handle_ = nullptr;
    }
}

Lv2Library::~Lv2Library() {
    if (handle_ != nullptr) dlclose(handle_);
}

const LV2_Descriptor* Lv2Library::descriptor(const char* uri) const {
    if (entry_ == nullptr) return nullptr;
    for (uint32_t i = 0;; ++i) {
        const LV2_Descriptor* d = entry_(i);
        if (d == nullptr) return nullptr;
        if (std::strcmp(d->URI, uri) == 0) return d;
    }
}

Lv2Instance::Lv2Instance(const Lv2Library& lib, const char* uri, double rate) : d_(lib.descriptor(uri)) {
    if (d_ == nullptr) return;
    static const LV2_Feature* const noFeatures[] = {nullptr};
    handle_ = d_->instantiate(d_, rate, lib.bundle().c_str(), noFeatures);
}

Lv2Instance::~Lv2Instance() {
    if (handle_ == nullptr) return;
    if (active_) deactivate();
    d_->cleanup(handle_);
}

void Lv2Instance::activate() {
    if (d_->activate != nullptr) d_->activate(handle_);
    active_ = true;
}

void Lv2Instance::deactivate() {
    if (d_->deactivate != nullptr) d_->deactivate(handle_);
    active_ = false;
}

std::string defaultLv2BundlePath() {
    if (const char* env = std::getenv("GRAVEMAW_LV2_BUNDLE"); env != nullptr && *env != '\0') return env;
#ifdef GRAVEMAW_LV2_BUNDLE_PATH
    return GRAVEMAW_LV2_BUNDLE_PATH;
#else
    return "gravemaw.lv2";
#endif
}

const Lv2Library& lv2UnderTest() {
    static const Lv2Library lib(defaultLv2BundlePath());
    return lib;
}

}  // namespace testhost
