#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "browser_proxy/engine.hpp"
#include "test_env.hpp"

namespace {

namespace bp = zelvo::browser_proxy;

// The child's exit status when the desktop's proxy schemas or GNOME's
// proxy resolver module are not installed.
constexpr int kNoDesktopResolver = 77;

// GIO picks its settings backend and proxy resolver once per process, from
// the environment: the test runs in a child of its own.
TEST(DesktopResolver, RoutesFollowTheDesktopsProxySetting) {
  const int status = zt::run_in_child([] {
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("GIO_USE_PROXY_RESOLVER", "gnome", 1);
    ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    g_autoptr(GSettingsSchema) schema =
        g_settings_schema_source_lookup(g_settings_schema_source_get_default(), "org.gnome.system.proxy", TRUE);
    if (!schema || std::string_view(G_OBJECT_TYPE_NAME(g_proxy_resolver_get_default())) != "GProxyResolverGnome") {
      std::fflush(nullptr);
      ::_exit(kNoDesktopResolver);
    }
    g_autoptr(GSettings) proxy = g_settings_new("org.gnome.system.proxy");
    g_autoptr(GSettings) https = g_settings_new("org.gnome.system.proxy.https");
    g_autoptr(GSettings) socks = g_settings_new("org.gnome.system.proxy.socks");
    g_settings_set_string(proxy, "mode", "manual");
    const char* ignored[] = {"intranet.example", nullptr};
    g_settings_set_strv(proxy, "ignore-hosts", ignored);
    g_settings_set_string(https, "host", "proxy.example");
    g_settings_set_int(https, "port", 3128);
    g_settings_set_string(socks, "host", "");

    const auto resolver = bp::gio_desktop_resolver();
    auto describe = [&](const char* uri) {
      std::string out;
      const auto routes = bp::pac::routes(resolver, uri);
      if (!routes) return std::string("no answer");
      for (const auto& route : *routes) out += bp::describe(route) + ";";
      return out;
    };
    EXPECT_EQ(describe("https://example.com/"), "http proxy.example:3128;");
    EXPECT_EQ(describe("https://intranet.example/"), "direct;");

    g_settings_set_string(proxy, "mode", "none");
    EXPECT_EQ(describe("https://example.com/"), "direct;");
  });
  if (status == kNoDesktopResolver) {
    GTEST_SKIP() << "GNOME's proxy resolver is not installed (scripts/setup installs glib-networking and "
                    "gsettings-desktop-schemas)";
  }
  EXPECT_EQ(status, 0);
}

}  // namespace
