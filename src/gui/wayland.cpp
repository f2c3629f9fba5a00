#include "gui/wayland.hpp"

#include <dlfcn.h>
#include <wayland-client-core.h>
#include <wayland-client-protocol.h>

#include <QGuiApplication>
#include <cstring>

namespace tarvelo::wayland {

namespace {

// libwayland-client is Qt's Wayland plugin's to load: the program takes its functions from the copy
// already loaded, and links nothing of Wayland itself.
struct Client {
    decltype(&wl_display_connect) connect = nullptr;
    decltype(&wl_display_disconnect) disconnect = nullptr;
    decltype(&wl_proxy_marshal_constructor) marshal_constructor = nullptr;
    decltype(&wl_proxy_add_listener) add_listener = nullptr;
    decltype(&wl_proxy_destroy) destroy = nullptr;
    decltype(&wl_display_roundtrip) roundtrip = nullptr;
    const wl_interface* registry_interface = nullptr;

    bool load() {
        void* lib = dlopen("libwayland-client.so.0", RTLD_NOW | RTLD_NOLOAD);
        if (!lib) return false;
        take(lib, connect, "wl_display_connect");
        take(lib, disconnect, "wl_display_disconnect");
        take(lib, marshal_constructor, "wl_proxy_marshal_constructor");
        take(lib, add_listener, "wl_proxy_add_listener");
        take(lib, destroy, "wl_proxy_destroy");
        take(lib, roundtrip, "wl_display_roundtrip");
        registry_interface = static_cast<const wl_interface*>(dlsym(lib, "wl_registry_interface"));
        // The library stays loaded as long as Qt's plugin is; this reference only counted.
        dlclose(lib);
        return connect && disconnect && marshal_constructor && add_listener && destroy && roundtrip &&
               registry_interface;
    }

private:
    template <typename F>
    static void take(void* lib, F& f, const char* name) {
        f = reinterpret_cast<F>(dlsym(lib, name));
    }
};

void on_global(void* data, wl_registry*, uint32_t, const char* interface, uint32_t) {
    if (std::strcmp(interface, "zxdg_decoration_manager_v1") == 0) *static_cast<bool*>(data) = true;
}

void on_global_remove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener registry_listener{on_global, on_global_remove};

// Lists the compositor's globals on a short connection of its own (the one Qt holds is reached only
// through its private interfaces): the same compositor offers every client the same.
bool ask_compositor() {
    Client wl;
    if (!wl.load()) return false;
    wl_display* display = wl.connect(nullptr);
    if (!display) return false;
    bool decorates = false;
    wl_proxy* registry = wl.marshal_constructor(reinterpret_cast<wl_proxy*>(display), WL_DISPLAY_GET_REGISTRY,
                                                wl.registry_interface, nullptr);
    if (registry) {
        // The listener is a table of functions, as libwayland takes it.
        wl.add_listener(
            registry,
            reinterpret_cast<void (**)(void)>(const_cast<wl_registry_listener*>(&registry_listener)),
            &decorates);
        wl.roundtrip(display);
        wl.destroy(registry);
    }
    wl.disconnect(display);
    return decorates;
}

}  // namespace

bool native() {
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

bool compositor_decorates() {
    if (!native()) return false;
    static const bool decorates = ask_compositor();
    return decorates;
}

}  // namespace tarvelo::wayland
