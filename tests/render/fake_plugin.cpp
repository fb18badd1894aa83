// Stand-ins for broken plug-in libraries: built once with an entry point
// that refuses to create an effect (a failed host check), once without one.
#ifdef FAKE_PLUGIN_WITH_ENTRY
extern "C" __attribute__((visibility("default"))) void* VSTPluginMain(void* /*host*/) { return nullptr; }
#else
extern "C" __attribute__((visibility("default"))) int notAPlugin() { return 0; }
#endif
