#include "tools/mic/pipewire_client.h"

#include "tools/settings/settings.h"

#include <pipewire/impl-module.h>
#include <pipewire/client.h>
#include <pipewire/module.h>
#include <pipewire/extensions/metadata.h>
#include <pipewire/extensions/profiler.h>
#include <pipewire/pipewire.h>
#include <spa/param/profiler.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>
#include <spa/pod/iter.h>
#include <spa/pod/parser.h>
#include <spa/utils/json.h>
#include <spa/utils/result.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace mic {

struct PipeWire::Impl {
    pw_main_loop* mainLoop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_registry* registry = nullptr;
    spa_hook coreListener{};
    spa_hook registryListener{};
    int pendingSeq = -1;
    bool synced = false;
    bool broken = false;
    std::string brokenReason;
    std::map<uint32_t, NodeEntry> nodes;
    std::map<uint32_t, std::string> metadata;  // id -> metadata.name
    std::map<uint32_t, PortEntry> ports;
    std::map<uint32_t, LinkEntry> links;

    // The "default" metadata, bound for its properties.
    pw_proxy* defaults = nullptr;
    spa_hook defaultsListener{};
    std::map<std::string, std::string> defaultProps;
    std::map<uint32_t, std::string> moduleNames;  // id -> module.name
    std::vector<uint32_t> profilers;              // the daemon's profiler globals
    pw_impl_module* profilerModule = nullptr;     // its protocol in this context, loaded when first asked
    std::map<std::string, std::string> clientProperties;  // ours, given before connecting

    pw_impl_module* module = nullptr;
    spa_hook moduleListener{};
    bool moduleGone = false;

    pw_proxy* watched = nullptr;
    spa_hook watchedListener{};
    std::string prefix;
    std::function<void(const Controls&)> onChange;

    // A node bound for its full properties.
    pw_proxy* probe = nullptr;
    spa_hook probeListener{};
    std::map<std::string, std::string> probeProps;
    bool probeDone = false;

    struct Callback {
        std::function<void()> f;
        spa_source* source = nullptr;
    };
    std::vector<std::unique_ptr<Callback>> signals;
    std::unique_ptr<Callback> input;
    std::vector<std::unique_ptr<Callback>> readers;

    static void onSignalEvent(void* data, int) { static_cast<Callback*>(data)->f(); }
    static void onInputEvent(void* data, int, uint32_t) { static_cast<Callback*>(data)->f(); }

    ~Impl() {
        pw_loop* l = mainLoop != nullptr ? pw_main_loop_get_loop(mainLoop) : nullptr;
        if (input != nullptr && l != nullptr) pw_loop_destroy_source(l, input->source);
        for (auto& s : signals)
            if (l != nullptr) pw_loop_destroy_source(l, s->source);
        for (auto& r : readers)
            if (l != nullptr) pw_loop_destroy_source(l, r->source);
        dropWatch();
        dropProbe();
        if (defaults != nullptr) {
            spa_hook_remove(&defaultsListener);
            pw_proxy_destroy(defaults);
        }
        if (profilerModule != nullptr) pw_impl_module_destroy(profilerModule);
        if (module != nullptr) {
            spa_hook_remove(&moduleListener);
            pw_impl_module_destroy(module);
            module = nullptr;
        }
        if (registry != nullptr) {
            spa_hook_remove(&registryListener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
        }
        if (core != nullptr) {
            spa_hook_remove(&coreListener);
            pw_core_disconnect(core);
        }
        if (context != nullptr) pw_context_destroy(context);
        if (mainLoop != nullptr) pw_main_loop_destroy(mainLoop);
        pw_deinit();
    }

    void dropWatch() {
        if (watched == nullptr) return;
        spa_hook_remove(&watchedListener);
        pw_proxy_destroy(watched);
        watched = nullptr;
    }
    void dropProbe() {
        if (probe == nullptr) return;
        spa_hook_remove(&probeListener);
        pw_proxy_destroy(probe);
        probe = nullptr;
    }

    static std::string prop(const spa_dict* props, const char* key) {
        const char* v = props != nullptr ? spa_dict_lookup(props, key) : nullptr;
        return v != nullptr ? v : "";
    }
    static uint32_t idProp(const spa_dict* props, const char* key) {
        const std::string v = prop(props, key);
        char* end = nullptr;
        const unsigned long n = std::strtoul(v.c_str(), &end, 10);
        return v.empty() || *end != '\0' || n > UINT32_MAX ? 0 : static_cast<uint32_t>(n);
    }

    // ---- metadata
    static int onMetadataProperty(void* data, uint32_t subject, const char* key, const char*, const char* value) {
        auto* self = static_cast<Impl*>(data);
        if (subject != PW_ID_CORE) return 0;
        if (key == nullptr) {
            self->defaultProps.clear();
        } else if (value == nullptr) {
            self->defaultProps.erase(key);
        } else {
            self->defaultProps[key] = value;
        }
        return 0;
    }

    // ---- core
    static void onCoreDone(void* data, uint32_t id, int seq) {
        auto* self = static_cast<Impl*>(data);
        if (id == PW_ID_CORE && seq == self->pendingSeq) self->synced = true;
    }
    static void onCoreError(void* data, uint32_t id, int, int res, const char* message) {
        auto* self = static_cast<Impl*>(data);
        if (id == PW_ID_CORE && res == -EPIPE) {
            self->broken = true;
            self->brokenReason = "the connection to PipeWire broke";
        } else if (id == PW_ID_CORE && !self->broken) {
            self->broken = true;
            self->brokenReason = std::string("PipeWire: ") + (message != nullptr ? message : spa_strerror(res));
        }
    }

    // ---- registry
    static void onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
        auto* self = static_cast<Impl*>(data);
        if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
            NodeEntry n;
            n.id = id;
            n.name = prop(props, PW_KEY_NODE_NAME);
            n.description = prop(props, PW_KEY_NODE_DESCRIPTION);
            n.mediaClass = prop(props, PW_KEY_MEDIA_CLASS);
            n.serial = prop(props, PW_KEY_OBJECT_SERIAL);
            self->nodes[id] = n;
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
            self->metadata[id] = prop(props, PW_KEY_METADATA_NAME);
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
            PortEntry p;
            p.id = id;
            p.node = idProp(props, PW_KEY_NODE_ID);
            p.output = prop(props, PW_KEY_PORT_DIRECTION) == "out";
            p.monitor = prop(props, PW_KEY_PORT_MONITOR) == "true";
            p.name = prop(props, PW_KEY_PORT_NAME);
            p.channel = prop(props, PW_KEY_AUDIO_CHANNEL);
            p.dsp = prop(props, PW_KEY_FORMAT_DSP);
            p.alias = prop(props, PW_KEY_PORT_ALIAS);
            self->ports[id] = p;
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
            LinkEntry l;
            l.id = id;
            l.outputNode = idProp(props, PW_KEY_LINK_OUTPUT_NODE);
            l.outputPort = idProp(props, PW_KEY_LINK_OUTPUT_PORT);
            l.inputNode = idProp(props, PW_KEY_LINK_INPUT_NODE);
            l.inputPort = idProp(props, PW_KEY_LINK_INPUT_PORT);
            self->links[id] = l;
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Module) == 0) {
            self->moduleNames[id] = prop(props, PW_KEY_MODULE_NAME);
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Profiler) == 0) {
            self->profilers.push_back(id);
        }
    }
    static void onGlobalRemove(void* data, uint32_t id) {
        auto* self = static_cast<Impl*>(data);
        self->nodes.erase(id);
        self->metadata.erase(id);
        self->ports.erase(id);
        self->links.erase(id);
        self->moduleNames.erase(id);
        for (size_t i = 0; i < self->profilers.size(); ++i)
            if (self->profilers[i] == id) self->profilers.erase(self->profilers.begin() + static_cast<long>(i));
    }

    // ---- module
    static void onModuleDestroy(void* data) {
        auto* self = static_cast<Impl*>(data);
        spa_hook_remove(&self->moduleListener);
        self->module = nullptr;
        self->moduleGone = true;
    }

    // ---- probe
    static void onProbeInfo(void* data, const pw_node_info* info) {
        auto* self = static_cast<Impl*>(data);
        if (info->props != nullptr) {
            const spa_dict_item* item;
            spa_dict_for_each(item, info->props) self->probeProps[item->key] = item->value != nullptr ? item->value : "";
        }
        self->probeDone = true;
    }

    // ---- watched node
    static void onParam(void* data, int, uint32_t id, uint32_t, uint32_t, const spa_pod* param) {
        auto* self = static_cast<Impl*>(data);
        if (id != SPA_PARAM_Props || param == nullptr || !spa_pod_is_object_type(param, SPA_TYPE_OBJECT_Props)) return;
        const spa_pod_prop* p = spa_pod_find_prop(param, nullptr, SPA_PROP_params);
        if (p == nullptr || !spa_pod_is_struct(&p->value)) return;
        Controls found;
        spa_pod_parser prs;
        spa_pod_frame f;
        spa_pod_parser_pod(&prs, &p->value);
        if (spa_pod_parser_push_struct(&prs, &f) < 0) return;
        while (true) {
            const char* key = nullptr;
            if (spa_pod_parser_get_string(&prs, &key) < 0) break;
            spa_pod* value = nullptr;
            if (spa_pod_parser_get_pod(&prs, &value) < 0 || value == nullptr) break;
            float v = 0.0f;
            int32_t i = 0;
            double d = 0.0;
            bool b = false;
            if (spa_pod_get_float(value, &v) == 0) {
            } else if (spa_pod_get_int(value, &i) == 0) {
                v = static_cast<float>(i);
            } else if (spa_pod_get_double(value, &d) == 0) {
                v = static_cast<float>(d);
            } else if (spa_pod_get_bool(value, &b) == 0) {
                v = b ? 1.0f : 0.0f;
            } else {
                continue;
            }
            if (std::strncmp(key, self->prefix.c_str(), self->prefix.size()) == 0) found.emplace_back(key, v);
        }
        if (!found.empty() && self->onChange) self->onChange(found);
    }
};

namespace {

const pw_core_events* coreEvents() {
    static pw_core_events e = [] {
        pw_core_events x{};
        x.version = PW_VERSION_CORE_EVENTS;
        x.done = &PipeWire::Impl::onCoreDone;
        x.error = &PipeWire::Impl::onCoreError;
        return x;
    }();
    return &e;
}

const pw_registry_events* registryEvents() {
    static pw_registry_events e = [] {
        pw_registry_events x{};
        x.version = PW_VERSION_REGISTRY_EVENTS;
        x.global = &PipeWire::Impl::onGlobal;
        x.global_remove = &PipeWire::Impl::onGlobalRemove;
        return x;
    }();
    return &e;
}

const pw_impl_module_events* moduleEvents() {
    static pw_impl_module_events e = [] {
        pw_impl_module_events x{};
        x.version = PW_VERSION_IMPL_MODULE_EVENTS;
        x.destroy = &PipeWire::Impl::onModuleDestroy;
        return x;
    }();
    return &e;
}

const pw_node_events* probeEvents() {
    static pw_node_events e = [] {
        pw_node_events x{};
        x.version = PW_VERSION_NODE_EVENTS;
        x.info = &PipeWire::Impl::onProbeInfo;
        return x;
    }();
    return &e;
}

const pw_metadata_events* metadataEvents() {
    static pw_metadata_events e = [] {
        pw_metadata_events x{};
        x.version = PW_VERSION_METADATA_EVENTS;
        x.property = &PipeWire::Impl::onMetadataProperty;
        return x;
    }();
    return &e;
}

// The "name" of a metadata value such as {"name":"alsa_output.pci-0000_00_1f.3.analog-stereo"}.
std::string jsonName(const std::string& value) {
    spa_json it[2];
    spa_json_init(&it[0], value.data(), value.size());
    if (spa_json_enter_object(&it[0], &it[1]) <= 0) return "";
    char key[64];
    while (spa_json_get_string(&it[1], key, sizeof key) > 0) {
        if (std::strcmp(key, "name") == 0) {
            std::string out(1024, '\0');
            const int n = spa_json_get_string(&it[1], out.data(), static_cast<int>(out.size()));
            if (n <= 0) return "";
            out.resize(std::strlen(out.c_str()));
            return out;
        }
        const char* skip = nullptr;
        if (spa_json_next(&it[1], &skip) <= 0) break;
    }
    return "";
}

const pw_node_events* watchEvents() {
    static pw_node_events e = [] {
        pw_node_events x{};
        x.version = PW_VERSION_NODE_EVENTS;
        x.param = &PipeWire::Impl::onParam;
        return x;
    }();
    return &e;
}

constexpr int kRoundtripMs = 5000;

}  // namespace

PipeWire::PipeWire() : impl_(std::make_unique<Impl>()) {
    pw_init(nullptr, nullptr);
    impl_->mainLoop = pw_main_loop_new(nullptr);
}

PipeWire::~PipeWire() = default;

pw_loop* PipeWire::loop() { return impl_->mainLoop != nullptr ? pw_main_loop_get_loop(impl_->mainLoop) : nullptr; }

bool PipeWire::connect(std::string& error) {
    Impl& m = *impl_;
    if (m.mainLoop == nullptr) {
        error = std::string("cannot make a PipeWire loop: ") + std::strerror(errno);
        return false;
    }
    // The configuration PipeWire's own real-time clients use: a data thread
    // with real-time priority where the system grants it.
    pw_properties* contextProps = pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr);
    for (const auto& [key, value] : m.clientProperties) pw_properties_set(contextProps, key.c_str(), value.c_str());
    m.context = pw_context_new(loop(), contextProps, 0);
    if (m.context == nullptr) {
        error = std::string("cannot make a PipeWire context: ") + std::strerror(errno);
        return false;
    }
    m.core = pw_context_connect(m.context, nullptr, 0);
    if (m.core == nullptr) {
        int e = errno;
        const char* remote = std::getenv("PIPEWIRE_REMOTE");
        const char* runtime = std::getenv("PIPEWIRE_RUNTIME_DIR");
        if (runtime == nullptr || *runtime == '\0') runtime = std::getenv("XDG_RUNTIME_DIR");
        // PipeWire goes on to other folders after a refused socket and
        // reports the last one's error: the socket's own answer tells why.
        const std::string name = remote != nullptr && *remote ? remote : "pipewire-0";
        const std::string path = name[0] == '/' || runtime == nullptr ? name : std::string(runtime) + "/" + name;
        if (const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); probe >= 0) {
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            if (path.size() < sizeof addr.sun_path) {
                std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
                if (::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
                    (errno == EACCES || errno == EPERM))
                    e = errno;
            }
            close(probe);
        }
        // PipeWire says "host is down" for a socket nobody listens on.
        const bool nobody = e == EHOSTDOWN || e == ENOENT || e == ECONNREFUSED;
        const std::string where = settings::quoted(remote != nullptr && *remote ? remote : "pipewire-0") +
                                  (runtime != nullptr && *runtime ? " in " + settings::quoted(runtime) : std::string());
        if (e == EACCES || e == EPERM) {
            error = "PipeWire's socket " + where + " may not be opened by this user (" + std::strerror(e) +
                    "): it, or its folder, belongs to another user or its permissions shut this one out; run as "
                    "the user whose PipeWire it is, or set PIPEWIRE_RUNTIME_DIR to your own runtime folder";
        } else {
            error = "no PipeWire running: nothing answers at " + where +
                    (nobody ? std::string() : std::string(" (") + std::strerror(e) + ")") +
                    "; start it (systemctl --user start pipewire wireplumber)";
        }
        return false;
    }
    pw_core_add_listener(m.core, &m.coreListener, coreEvents(), &m);
    m.registry = pw_core_get_registry(m.core, PW_VERSION_REGISTRY, 0);
    if (m.registry == nullptr) {
        error = std::string("cannot read PipeWire's registry: ") + std::strerror(errno);
        return false;
    }
    pw_registry_add_listener(m.registry, &m.registryListener, registryEvents(), &m);
    return roundtrip(error);
}

bool PipeWire::iterateUntil(const std::function<bool()>& done, int timeoutMs) {
    pw_loop* l = loop();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    pw_loop_enter(l);
    bool ok = done();
    while (!ok) {
        int wait = -1;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            wait = static_cast<int>(left.count());
        }
        const int r = pw_loop_iterate(l, wait);
        if (r < 0 && r != -EINTR) break;
        ok = done();
    }
    pw_loop_leave(l);
    return ok;
}

bool PipeWire::roundtrip(std::string& error) {
    Impl& m = *impl_;
    if (m.core == nullptr) {
        error = "not connected to PipeWire";
        return false;
    }
    m.synced = false;
    m.pendingSeq = pw_core_sync(m.core, PW_ID_CORE, 0);
    const bool ok = iterateUntil([&] { return m.synced || m.broken; }, kRoundtripMs);
    if (m.broken) {
        error = m.brokenReason;
        return false;
    }
    if (!ok) {
        error = "PipeWire did not answer within " + std::to_string(kRoundtripMs / 1000) + " s";
        return false;
    }
    return true;
}

const std::map<uint32_t, NodeEntry>& PipeWire::nodes() const { return impl_->nodes; }
const std::map<uint32_t, PortEntry>& PipeWire::ports() const { return impl_->ports; }
const std::map<uint32_t, LinkEntry>& PipeWire::links() const { return impl_->links; }

std::string PipeWire::defaultSink() {
    Impl& m = *impl_;
    if (m.defaults == nullptr) {
        for (const auto& [id, name] : m.metadata) {
            if (name != "default") continue;
            m.defaults = static_cast<pw_proxy*>(
                pw_registry_bind(m.registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
            if (m.defaults == nullptr) return "";
            pw_proxy_add_object_listener(m.defaults, &m.defaultsListener, metadataEvents(), &m);
            std::string error;
            if (!roundtrip(error)) return "";
            break;
        }
    }
    const auto v = m.defaultProps.find("default.audio.sink");
    return v == m.defaultProps.end() ? "" : jsonName(v->second);
}

bool PipeWire::defaultsWatched() const { return impl_->defaults != nullptr; }

bool PipeWire::createLink(uint32_t outputPort, uint32_t inputPort, std::string& error) {
    Impl& m = *impl_;
    const std::string out = std::to_string(outputPort), in = std::to_string(inputPort);
    const spa_dict_item items[] = {{PW_KEY_LINK_OUTPUT_PORT, out.c_str()},
                                   {PW_KEY_LINK_INPUT_PORT, in.c_str()},
                                   {PW_KEY_OBJECT_LINGER, "true"}};
    const spa_dict props = SPA_DICT_INIT(items, 3);
    auto* link = static_cast<pw_proxy*>(
        pw_core_create_object(m.core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props, 0));
    if (link == nullptr) {
        error = std::string("cannot ask PipeWire for a link: ") + std::strerror(errno);
        return false;
    }
    // The daemon keeps a lingering link once it has made it.
    const bool ok = roundtrip(error);
    pw_proxy_destroy(link);
    return ok;
}

void PipeWire::destroyObject(uint32_t id) { pw_registry_destroy(impl_->registry, id); }

bool PipeWire::hasMetadata(const std::string& name) const {
    for (const auto& [id, n] : impl_->metadata)
        if (n == name) return true;
    return false;
}

bool PipeWire::nodeProps(uint32_t id, std::map<std::string, std::string>& props, std::string& error) {
    Impl& m = *impl_;
    m.dropProbe();
    m.probeProps.clear();
    m.probeDone = false;
    m.probe = static_cast<pw_proxy*>(pw_registry_bind(m.registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    if (m.probe == nullptr) {
        error = std::string("cannot bind node ") + std::to_string(id) + ": " + std::strerror(errno);
        return false;
    }
    pw_proxy_add_object_listener(m.probe, &m.probeListener, probeEvents(), &m);
    const bool ok = roundtrip(error) && m.probeDone;
    props = m.probeProps;
    m.dropProbe();
    if (!ok && error.empty()) error = "node " + std::to_string(id) + " is gone";
    return ok;
}

bool PipeWire::loadModule(const std::string& name, const std::string& args, std::string& error) {
    Impl& m = *impl_;
    errno = 0;
    m.module = pw_context_load_module(m.context, name.c_str(), args.c_str(), nullptr);
    if (m.module == nullptr) {
        const int e = errno != 0 ? errno : EINVAL;
        error = e == ENOENT ? name + " or what it loads was not found (" + std::strerror(e) + ")"
                            : name + " did not start: " + std::strerror(e);
        return false;
    }
    m.moduleGone = false;
    pw_impl_module_add_listener(m.module, &m.moduleListener, moduleEvents(), &m);
    return true;
}

void PipeWire::unloadModule() {
    Impl& m = *impl_;
    m.dropWatch();
    if (m.module == nullptr) return;
    spa_hook_remove(&m.moduleListener);
    pw_impl_module_destroy(m.module);
    m.module = nullptr;
}

bool PipeWire::moduleGone() const { return impl_->moduleGone; }

bool PipeWire::watchControls(uint32_t id, const std::string& prefix, std::function<void(const Controls&)> onChange,
                             std::string& error) {
    Impl& m = *impl_;
    m.dropWatch();
    m.prefix = prefix;
    m.onChange = std::move(onChange);
    m.watched = static_cast<pw_proxy*>(pw_registry_bind(m.registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    if (m.watched == nullptr) {
        error = std::string("cannot bind node ") + std::to_string(id) + ": " + std::strerror(errno);
        return false;
    }
    pw_proxy_add_object_listener(m.watched, &m.watchedListener, watchEvents(), &m);
    uint32_t ids[1] = {SPA_PARAM_Props};
    pw_node_subscribe_params(reinterpret_cast<pw_node*>(m.watched), ids, 1);
    return roundtrip(error);
}

bool PipeWire::setControls(const Controls& values, std::string& error, bool wait) {
    Impl& m = *impl_;
    if (m.watched == nullptr) {
        error = "no microphone to set";
        return false;
    }
    std::vector<uint8_t> buffer(1024 + 128 * values.size());
    spa_pod_builder b;
    spa_pod_builder_init(&b, buffer.data(), static_cast<uint32_t>(buffer.size()));
    spa_pod_frame f[2];
    spa_pod_builder_push_object(&b, &f[0], SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
    spa_pod_builder_prop(&b, SPA_PROP_params, 0);
    spa_pod_builder_push_struct(&b, &f[1]);
    for (const auto& [key, value] : values) {
        spa_pod_builder_string(&b, key.c_str());
        spa_pod_builder_float(&b, value);
    }
    spa_pod_builder_pop(&b, &f[1]);
    const spa_pod* pod = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &f[0]));
    if (pod == nullptr) {
        error = "the settings do not fit into one parameter";
        return false;
    }
    pw_node_set_param(reinterpret_cast<pw_node*>(m.watched), SPA_PARAM_Props, 0, pod);
    return !wait || roundtrip(error);
}

bool PipeWire::onSignal(int signal, std::function<void()> f) {
    auto cb = std::make_unique<Impl::Callback>();
    cb->f = std::move(f);
    cb->source = pw_loop_add_signal(loop(), signal, &Impl::onSignalEvent, cb.get());
    if (cb->source == nullptr) return false;
    impl_->signals.push_back(std::move(cb));
    return true;
}

bool PipeWire::onInput(int fd, std::function<void()> f) {
    stopInput();
    auto cb = std::make_unique<Impl::Callback>();
    cb->f = std::move(f);
    cb->source = pw_loop_add_io(loop(), fd, SPA_IO_IN | SPA_IO_HUP | SPA_IO_ERR, false, &Impl::onInputEvent, cb.get());
    if (cb->source == nullptr) return false;
    impl_->input = std::move(cb);
    return true;
}

bool PipeWire::onReadable(int fd, std::function<void()> f) {
    auto cb = std::make_unique<Impl::Callback>();
    cb->f = std::move(f);
    cb->source = pw_loop_add_io(loop(), fd, SPA_IO_IN, false, &Impl::onInputEvent, cb.get());
    if (cb->source == nullptr) return false;
    impl_->readers.push_back(std::move(cb));
    return true;
}

void PipeWire::stopInput() {
    if (impl_->input == nullptr) return;
    pw_loop_destroy_source(loop(), impl_->input->source);
    impl_->input.reset();
}

bool PipeWire::broken() const { return impl_->broken; }
const std::string& PipeWire::brokenReason() const { return impl_->brokenReason; }

// ---------------------------------------------------------------- other objects

namespace {

// One object bound for the length of a roundtrip, its first info or its
// properties collected by the events given.
struct Probe {
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    bool listening = false;
    bool done = false;
    std::string args;
    std::map<std::string, std::string> props;

    ~Probe() {
        if (proxy == nullptr) return;
        if (listening) spa_hook_remove(&listener);
        pw_proxy_destroy(proxy);
    }
    void take(const spa_dict* d) {
        if (d == nullptr) return;
        const spa_dict_item* item;
        spa_dict_for_each(item, d) props[item->key] = item->value != nullptr ? item->value : "";
    }
};

void onModuleInfo(void* data, const pw_module_info* info) {
    auto* p = static_cast<Probe*>(data);
    p->args = info->args != nullptr ? info->args : "";
    p->done = true;
}
void onClientInfo(void* data, const pw_client_info* info) {
    auto* p = static_cast<Probe*>(data);
    p->take(info->props);
    p->done = true;
}
int onMetadataProperty(void* data, uint32_t subject, const char* key, const char*, const char* value) {
    auto* p = static_cast<Probe*>(data);
    if (subject == PW_ID_CORE && key != nullptr) {
        if (value != nullptr)
            p->props[key] = value;
        else
            p->props.erase(key);
    }
    p->done = true;
    return 0;
}

template <typename Events>
Events versioned(uint32_t version) {
    Events e{};
    e.version = version;
    return e;
}
const pw_module_events* moduleInfoEvents() {
    static pw_module_events e = [] { auto x = versioned<pw_module_events>(PW_VERSION_MODULE_EVENTS); x.info = &onModuleInfo; return x; }();
    return &e;
}
const pw_client_events* clientInfoEvents() {
    static pw_client_events e = [] { auto x = versioned<pw_client_events>(PW_VERSION_CLIENT_EVENTS); x.info = &onClientInfo; return x; }();
    return &e;
}
const pw_metadata_events* probeMetadataEvents() {
    static pw_metadata_events e = [] {
        auto x = versioned<pw_metadata_events>(PW_VERSION_METADATA_EVENTS);
        x.property = &onMetadataProperty;
        return x;
    }();
    return &e;
}

// Binds global `id` into `p`, listening with `events` (none: null).
template <typename Events>
bool bindProbe(pw_registry* registry, Probe& p, uint32_t id, const char* type, uint32_t version, const Events* events,
               std::string& error) {
    p.proxy = static_cast<pw_proxy*>(pw_registry_bind(registry, id, type, version, 0));
    if (p.proxy == nullptr) {
        error = "cannot bind PipeWire's object " + std::to_string(id) + ": " + std::strerror(errno);
        return false;
    }
    if (events != nullptr) {
        pw_proxy_add_object_listener(p.proxy, &p.listener, events, &p);
        p.listening = true;
    }
    return true;
}

uint32_t metadataId(const std::map<uint32_t, std::string>& all, const std::string& name, std::string& error) {
    for (const auto& [id, n] : all)
        if (n == name) return id;
    error = "PipeWire has no \"" + name + "\" metadata (is WirePlumber running?)";
    return SPA_ID_INVALID;
}

}  // namespace

void PipeWire::setClientProperty(const std::string& key, const std::string& value) {
    impl_->clientProperties[key] = value;
}

std::vector<uint32_t> PipeWire::modules(const std::string& name) const {
    std::vector<uint32_t> out;
    for (const auto& [id, n] : impl_->moduleNames)
        if (n == name) out.push_back(id);
    return out;
}

bool PipeWire::moduleArguments(uint32_t id, std::string& args, std::string& error) {
    Probe p;
    if (!bindProbe(impl_->registry, p, id, PW_TYPE_INTERFACE_Module, PW_VERSION_MODULE, moduleInfoEvents(), error) ||
        !roundtrip(error))
        return false;
    args = p.args;
    if (!p.done) error = "module " + std::to_string(id) + " is gone";
    return p.done;
}

bool PipeWire::clientProps(uint32_t id, std::map<std::string, std::string>& props, std::string& error) {
    Probe p;
    if (!bindProbe(impl_->registry, p, id, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT, clientInfoEvents(), error) ||
        !roundtrip(error))
        return false;
    props = p.props;
    if (!p.done) error = "client " + std::to_string(id) + " is gone";
    return p.done;
}

bool PipeWire::destroyObject(uint32_t id, std::string& error) {
    Impl& m = *impl_;
    pw_registry_destroy(m.registry, id);
    if (!roundtrip(error)) return false;
    // The daemon removes the global once the object is gone.
    const bool gone = iterateUntil([&] { return m.broken || (m.moduleNames.count(id) == 0 && m.nodes.count(id) == 0); },
                                   kRoundtripMs);
    if (m.broken) {
        error = m.brokenReason;
        return false;
    }
    if (!gone) error = "PipeWire did not remove object " + std::to_string(id);
    return gone;
}

bool PipeWire::readMetadata(const std::string& name, std::map<std::string, std::string>& values, std::string& error) {
    const uint32_t id = metadataId(impl_->metadata, name, error);
    Probe p;
    if (id == SPA_ID_INVALID ||
        !bindProbe(impl_->registry, p, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, probeMetadataEvents(), error) ||
        !roundtrip(error))
        return false;
    values = p.props;
    return true;
}

bool PipeWire::setMetadata(const std::string& name, const std::string& key, const char* type, const char* value,
                           std::string& error) {
    const uint32_t id = metadataId(impl_->metadata, name, error);
    Probe p;
    if (id == SPA_ID_INVALID || !bindProbe<pw_metadata_events>(impl_->registry, p, id, PW_TYPE_INTERFACE_Metadata,
                                                                PW_VERSION_METADATA, nullptr, error))
        return false;
    pw_metadata_set_property(reinterpret_cast<pw_metadata*>(p.proxy), PW_ID_CORE, key.c_str(), type, value);
    return roundtrip(error);
}

// ---------------------------------------------------------------- the graph's clock

namespace {

// One profile: a struct of objects, one per driver that ran a cycle, each
// with the driver's clock and a block for the driver and each follower.
struct ClockSearch {
    uint32_t node = 0;
    bool found = false;
    PipeWire::GraphClock clock;

    void take(const spa_pod* pod) {
        if (found || pod == nullptr || !spa_pod_is_struct(pod)) return;
        spa_pod_parser outer;
        spa_pod_frame f;
        spa_pod_parser_pod(&outer, pod);
        if (spa_pod_parser_push_struct(&outer, &f) < 0) return;
        spa_pod* o = nullptr;
        while (!found && spa_pod_parser_get_pod(&outer, &o) >= 0 && o != nullptr) {
            if (!spa_pod_is_object_type(o, SPA_TYPE_OBJECT_Profiler)) continue;
            const auto* obj = reinterpret_cast<const spa_pod_object*>(o);
            PipeWire::GraphClock c;
            bool ours = false;
            for (const spa_pod_prop* p = spa_pod_prop_first(&obj->body); spa_pod_prop_is_inside(&obj->body, obj->pod.size, p);
                 p = spa_pod_prop_next(p)) {
                spa_pod_parser prs;
                spa_pod_parser_pod(&prs, &p->value);
                if (p->key == SPA_PROFILER_info) {
                    int64_t counter = 0;
                    float fast = 0.0f, medium = 0.0f, slow = 0.0f;
                    int32_t xruns = -1;
                    if (spa_pod_parser_get_struct(&prs, SPA_POD_Long(&counter), SPA_POD_Float(&fast), SPA_POD_Float(&medium),
                                                  SPA_POD_Float(&slow), SPA_POD_Int(&xruns)) >= 0)
                        c.xruns = xruns;
                } else if (p->key == SPA_PROFILER_clock) {
                    int32_t flags = 0, id = 0;
                    const char* name = nullptr;
                    int64_t nsec = 0, position = 0, duration = 0;
                    spa_fraction rate{0, 1};
                    if (spa_pod_parser_get_struct(&prs, SPA_POD_Int(&flags), SPA_POD_Int(&id), SPA_POD_String(&name),
                                                  SPA_POD_Long(&nsec), SPA_POD_Fraction(&rate), SPA_POD_Long(&position),
                                                  SPA_POD_Long(&duration)) >= 0) {
                        c.quantum = duration > 0 ? static_cast<uint64_t>(duration) : 0;
                        c.rate = rate.num == 1 ? rate.denom : rate.num != 0 ? rate.denom / rate.num : 0;
                    }
                } else if (p->key == SPA_PROFILER_driverBlock || p->key == SPA_PROFILER_followerBlock) {
                    int32_t id = -1;
                    const char* name = nullptr;
                    if (spa_pod_parser_get_struct(&prs, SPA_POD_Int(&id), SPA_POD_String(&name)) >= 0) {
                        if (p->key == SPA_PROFILER_driverBlock && name != nullptr) c.driver = name;
                        if (id >= 0 && static_cast<uint32_t>(id) == node) ours = true;
                    }
                }
            }
            if (ours && c.quantum > 0) {
                clock = c;
                found = true;
            }
        }
    }
};

void onProfile(void* data, const spa_pod* pod) { static_cast<ClockSearch*>(data)->take(pod); }

}  // namespace

bool PipeWire::graphClock(uint32_t node, int timeoutMs, GraphClock& out, std::string& error) {
    Impl& m = *impl_;
    if (m.profilers.empty()) {
        error = "PipeWire's daemon runs no profiler (libpipewire-module-profiler), which tells the graph's quantum";
        return false;
    }
    // The profiler's protocol comes with its module, in this context as in the daemon's.
    if (m.profilerModule == nullptr)
        m.profilerModule = pw_context_load_module(m.context, PW_EXTENSION_MODULE_PROFILER, nullptr, nullptr);
    if (m.profilerModule == nullptr) {
        error = std::string("cannot load PipeWire's profiler module: ") + std::strerror(errno);
        return false;
    }
    // Bound, the profiler reports every cycle of every driver until unbound.
    auto* proxy = static_cast<pw_proxy*>(
        pw_registry_bind(m.registry, m.profilers.front(), PW_TYPE_INTERFACE_Profiler, PW_VERSION_PROFILER, 0));
    if (proxy == nullptr) {
        error = std::string("cannot bind PipeWire's profiler: ") + std::strerror(errno);
        return false;
    }
    static const pw_profiler_events events = [] {
        pw_profiler_events e{};
        e.version = PW_VERSION_PROFILER_EVENTS;
        e.profile = &onProfile;
        return e;
    }();
    ClockSearch search;
    search.node = node;
    spa_hook listener{};
    pw_proxy_add_object_listener(proxy, &listener, &events, &search);
    iterateUntil([&] { return search.found || m.broken; }, timeoutMs);
    spa_hook_remove(&listener);
    pw_proxy_destroy(proxy);
    if (m.broken) {
        error = m.brokenReason;
        return false;
    }
    if (!search.found) {
        error = "it ran no cycle within " + std::to_string(timeoutMs) + " ms (nothing records from it)";
        return false;
    }
    out = search.clock;
    return true;
}

}  // namespace mic
