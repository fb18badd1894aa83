// Chain D: the cheapest chain of Debian's LV2 effects that gives a sound like
// Gravemaw's, hosted in-process through lilv. Per channel the swh AM pitch
// shifter an octave down (swh-lv2), then one stereo Calf filter, a 24 dB
// low-pass at 3 kHz (calf-plugins), then per channel the Zam automatic
// saturator and the Zam delay at 250 ms with feedback 0.3 and dry/wet 0.33
// (zam-plugins); every other control at its default.
//
// The host gives what an LV2 host gives: a URID map and unmap, the options
// (block lengths and sample rate) and the bounded block length promise; an
// effect that requires anything else is refused by name. Atom ports get an
// empty input sequence and an output sequence with room, reset before every
// run; control outputs (latency, meters) get a place to write.
#pragma once

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/urid/urid.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace gravemaw::bench {

// The effects of the chain, with the Debian package each comes from.
struct ChainEffect {
    const char* uri;
    const char* package;
};
inline constexpr ChainEffect kPitchShifter{"http://plugin.org.uk/swh-plugins/amPitchshift", "swh-lv2"};
inline constexpr ChainEffect kFilter{"http://calf.sourceforge.net/plugins/Filter", "calf-plugins"};
inline constexpr ChainEffect kSaturator{"urn:zamaudio:ZamAutoSat", "zam-plugins"};
inline constexpr ChainEffect kDelay{"urn:zamaudio:ZamDelay", "zam-plugins"};

// The host features one chain shares: a URID map over a table of URIs,
// the options at the chain's rate and block length, bounded block length.
class Lv2HostFeatures {
public:
    Lv2HostFeatures(float rate, int32_t block) : rate_(rate), block_(block) {
        map_.handle = this;
        map_.map = [](LV2_URID_Map_Handle h, const char* uri) { return static_cast<Lv2HostFeatures*>(h)->map(uri); };
        unmap_.handle = this;
        unmap_.unmap = [](LV2_URID_Unmap_Handle h, LV2_URID urid) {
            return static_cast<Lv2HostFeatures*>(h)->unmap(urid);
        };
        const LV2_URID intType = map(LV2_ATOM__Int);
        const LV2_URID floatType = map(LV2_ATOM__Float);
        options_[0] = {LV2_OPTIONS_INSTANCE, 0, map(LV2_BUF_SIZE__minBlockLength), sizeof(int32_t), intType, &one_};
        options_[1] = {LV2_OPTIONS_INSTANCE, 0, map(LV2_BUF_SIZE__maxBlockLength), sizeof(int32_t), intType, &block_};
        options_[2] = {LV2_OPTIONS_INSTANCE, 0, map(LV2_BUF_SIZE__nominalBlockLength), sizeof(int32_t), intType,
                       &block_};
        options_[3] = {LV2_OPTIONS_INSTANCE, 0, map(LV2_PARAMETERS__sampleRate), sizeof(float), floatType, &rate_};
        options_[4] = {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr};
        features_[0] = {LV2_URID__map, &map_};
        features_[1] = {LV2_URID__unmap, &unmap_};
        features_[2] = {LV2_OPTIONS__options, options_};
        features_[3] = {LV2_BUF_SIZE__boundedBlockLength, nullptr};
        for (size_t i = 0; i < kFeatures; ++i) list_[i] = &features_[i];
        list_[kFeatures] = nullptr;
    }
    Lv2HostFeatures(const Lv2HostFeatures&) = delete;
    Lv2HostFeatures& operator=(const Lv2HostFeatures&) = delete;

    const LV2_Feature* const* list() const { return list_; }
    bool provides(const char* uri) const {
        for (const LV2_Feature& f : features_)
            if (std::strcmp(f.URI, uri) == 0) return true;
        return false;
    }
    // Called while effects are instantiated, never while they run.
    LV2_URID map(const char* uri) {
        for (size_t i = 0; i < uris_.size(); ++i)
            if (uris_[i] == uri) return static_cast<LV2_URID>(i + 1);
        uris_.emplace_back(uri);
        return static_cast<LV2_URID>(uris_.size());
    }
    const char* unmap(LV2_URID urid) const {
        return urid >= 1 && urid <= uris_.size() ? uris_[urid - 1].c_str() : nullptr;
    }

private:
    static constexpr size_t kFeatures = 4;
    float rate_;
    int32_t block_;
    int32_t one_ = 1;
    std::deque<std::string> uris_;  // a deque: what unmap returned stays where it is
    LV2_URID_Map map_{};
    LV2_URID_Unmap unmap_{};
    LV2_Options_Option options_[5]{};
    LV2_Feature features_[kFeatures]{};
    const LV2_Feature* list_[kFeatures + 1]{};
};

class Lv2Chain {
public:
    Lv2Chain() = default;
    Lv2Chain(const Lv2Chain&) = delete;
    Lv2Chain& operator=(const Lv2Chain&) = delete;
    ~Lv2Chain() {
        for (Stage& s : stages_) {
            if (active_) lilv_instance_deactivate(s.instance);
            lilv_instance_free(s.instance);
        }
        if (world_ != nullptr) lilv_world_free(world_);
    }

    // Finds the effects on LV2_PATH (the system's folders when unset),
    // instantiates and wires the chain for blocks of up to `block` frames and
    // activates it; prints each effect's settings when `show` is set. False,
    // with the reason on stderr, when an effect is missing (`missingPackage`
    // then names the package to install) or cannot be hosted.
    bool build(float rate, int32_t block, bool show) {
        features_ = std::make_unique<Lv2HostFeatures>(rate, block);
        for (auto& channel : bufs_)
            for (auto& buf : channel) buf.assign(static_cast<size_t>(block), 0.0f);
        world_ = lilv_world_new();
        lilv_world_load_all(world_);
        for (const ChainEffect* e : {&kPitchShifter, &kFilter, &kSaturator, &kDelay})
            if (find(*e) == nullptr) {
                std::fprintf(stderr, "chain D: %s is not installed: install the Debian package %s\n", e->uri,
                             e->package);
                missingPackage_ = e->package;
                return false;
            }
        stages_.reserve(7);
        show_ = show;
        bool ok = true;
        for (int ch = 0; ch < 2 && ok; ++ch) {
            ok = add(kPitchShifter, {bufs_[ch][kIn].data()}, {bufs_[ch][kShifted].data()}, {{"pitch", 0.5f}}, rate);
            show_ = false;
        }
        show_ = show;
        ok = ok && add(kFilter, {bufs_[0][kShifted].data(), bufs_[1][kShifted].data()},
                       {bufs_[0][kFiltered].data(), bufs_[1][kFiltered].data()}, {{"mode", 1.0f}, {"freq", 3000.0f}},
                       rate);
        for (int ch = 0; ch < 2 && ok; ++ch) {
            ok = add(kSaturator, {bufs_[ch][kFiltered].data()}, {bufs_[ch][kShaped].data()}, {}, rate) &&
                 add(kDelay, {bufs_[ch][kShaped].data()}, {bufs_[ch][kOut].data()},
                     {{"time", 250.0f}, {"feedb", 0.3f}, {"drywet", 0.33f}}, rate);
            show_ = false;
        }
        if (!ok) return false;
        for (Stage& s : stages_) lilv_instance_activate(s.instance);
        active_ = true;
        return true;
    }

    // The package that holds the effect build() did not find, or null.
    const char* missingPackage() const { return missingPackage_; }

    // One block of n frames (at most the block build() was given) through
    // the chain; the outputs in left() and right().
    void run(const float* inL, const float* inR, int32_t n) {
        std::memcpy(bufs_[0][kIn].data(), inL, sizeof(float) * static_cast<size_t>(n));
        std::memcpy(bufs_[1][kIn].data(), inR, sizeof(float) * static_cast<size_t>(n));
        for (Stage& s : stages_) {
            for (AtomPort& a : s.atomOutputs) resetOutputSequence(a);
            lilv_instance_run(s.instance, static_cast<uint32_t>(n));
        }
    }

    const float* left() const { return bufs_[0][kOut].data(); }
    const float* right() const { return bufs_[1][kOut].data(); }

private:
    enum Buffer { kIn, kShifted, kFiltered, kShaped, kOut, kBuffers };
    static constexpr size_t kAtomCapacity = 8192;

    struct AtomPort {
        std::vector<uint64_t> storage;  // 8-byte aligned, as atoms are
        LV2_Atom_Sequence* sequence() { return reinterpret_cast<LV2_Atom_Sequence*>(storage.data()); }
    };
    struct Stage {
        LilvInstance* instance = nullptr;
        std::vector<float> controls;
        std::vector<AtomPort> atomInputs, atomOutputs;
    };

    void resetOutputSequence(AtomPort& a) {
        LV2_Atom_Sequence* seq = a.sequence();
        seq->atom.size = static_cast<uint32_t>(kAtomCapacity - sizeof(LV2_Atom));
        seq->atom.type = chunkType_;
    }

    const LilvPlugin* find(const ChainEffect& e) {
        LilvNode* uri = lilv_new_uri(world_, e.uri);
        const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world_), uri);
        lilv_node_free(uri);
        return plugin;
    }

    bool isA(const LilvPlugin* plugin, const LilvPort* port, const char* classUri) {
        LilvNode* c = lilv_new_uri(world_, classUri);
        const bool is = lilv_port_is_a(plugin, port, c);
        lilv_node_free(c);
        return is;
    }

    bool hasProperty(const LilvPlugin* plugin, const LilvPort* port, const char* propertyUri) {
        LilvNode* c = lilv_new_uri(world_, propertyUri);
        const bool has = lilv_port_has_property(plugin, port, c);
        lilv_node_free(c);
        return has;
    }

    // One instance of `e`, its audio ports wired in order to `ins` and
    // `outs`, its controls at their defaults but for `overrides` (symbol,
    // value), every one of which must name an input control.
    bool add(const ChainEffect& e, std::vector<float*> ins, std::vector<float*> outs,
             const std::vector<std::pair<const char*, float>>& overrides, float rate) {
        const LilvPlugin* plugin = find(e);
        bool ok = true;
        LilvNodes* required = lilv_plugin_get_required_features(plugin);
        LILV_FOREACH (nodes, i, required) {
            const char* feature = lilv_node_as_uri(lilv_nodes_get(required, i));
            if (!features_->provides(feature)) {
                std::fprintf(stderr, "chain D: %s requires %s, which this host does not provide\n", e.uri, feature);
                ok = false;
            }
        }
        lilv_nodes_free(required);
        if (!ok) return false;
        Stage& s = stages_.emplace_back();
        s.instance = lilv_plugin_instantiate(plugin, static_cast<double>(rate), features_->list());
        if (s.instance == nullptr) {
            stages_.pop_back();
            std::fprintf(stderr, "chain D: %s could not be instantiated\n", e.uri);
            return false;
        }
        const uint32_t ports = lilv_plugin_get_num_ports(plugin);
        std::vector<float> mins(ports), maxs(ports), defaults(ports);
        lilv_plugin_get_port_ranges_float(plugin, mins.data(), maxs.data(), defaults.data());
        s.controls.assign(ports, 0.0f);
        // Reserved up front: the ports hold pointers into these.
        s.atomInputs.reserve(ports);
        s.atomOutputs.reserve(ports);
        size_t in = 0, out = 0, used = 0;
        if (show_) std::printf("  %-46s", e.uri);
        for (uint32_t p = 0; p < ports; ++p) {
            const LilvPort* port = lilv_plugin_get_port_by_index(plugin, p);
            const char* symbol = lilv_node_as_string(lilv_port_get_symbol(plugin, port));
            const bool input = isA(plugin, port, LV2_CORE__InputPort);
            if (isA(plugin, port, LV2_CORE__AudioPort)) {
                std::vector<float*>& side = input ? ins : outs;
                size_t& next = input ? in : out;
                if (next == side.size()) {
                    std::fprintf(stderr, "chain D: %s has more audio ports than the chain wires\n", e.uri);
                    return false;
                }
                lilv_instance_connect_port(s.instance, p, side[next++]);
            } else if (isA(plugin, port, LV2_CORE__ControlPort)) {
                float v = !std::isnan(defaults[p]) ? defaults[p] : !std::isnan(mins[p]) ? mins[p] : 0.0f;
                if (input)
                    for (const auto& o : overrides)
                        if (std::strcmp(symbol, o.first) == 0) {
                            v = o.second;
                            ++used;
                        }
                s.controls[p] = v;
                lilv_instance_connect_port(s.instance, p, &s.controls[p]);
                if (input && show_) std::printf(" [%s = %g]", symbol, static_cast<double>(v));
            } else if (isA(plugin, port, LV2_ATOM__AtomPort)) {
                AtomPort& a = (input ? s.atomInputs : s.atomOutputs).emplace_back();
                a.storage.assign(kAtomCapacity / sizeof(uint64_t), 0);
                LV2_Atom_Sequence* seq = a.sequence();
                if (input) {  // empty: no events
                    seq->atom.size = sizeof(LV2_Atom_Sequence_Body);
                    seq->atom.type = features_->map(LV2_ATOM__Sequence);
                } else {
                    chunkType_ = features_->map(LV2_ATOM__Chunk);
                    resetOutputSequence(a);
                }
                lilv_instance_connect_port(s.instance, p, seq);
            } else if (!hasProperty(plugin, port, LV2_CORE__connectionOptional)) {
                std::fprintf(stderr, "chain D: %s: port %s is of a kind this host does not wire\n", e.uri, symbol);
                return false;
            }
        }
        if (show_) std::printf("\n");
        if (in != ins.size() || out != outs.size()) {
            std::fprintf(stderr, "chain D: %s has fewer audio ports than the chain wires\n", e.uri);
            return false;
        }
        if (used != overrides.size()) {
            std::fprintf(stderr, "chain D: %s lacks one of the input controls the chain sets\n", e.uri);
            return false;
        }
        return true;
    }

    std::unique_ptr<Lv2HostFeatures> features_;
    LilvWorld* world_ = nullptr;
    LV2_URID chunkType_ = 0;
    bool show_ = false;
    bool active_ = false;
    const char* missingPackage_ = nullptr;
    std::vector<float> bufs_[2][kBuffers];
    std::vector<Stage> stages_;
};

}  // namespace gravemaw::bench
