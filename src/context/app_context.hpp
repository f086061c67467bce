#pragma once
// The application context: the one bundle of product data the shell starts
// its window framework with. Every value is compiled in; building it reads
// nothing from disk. Start-up builds it once, widens `csp` in place, then
// hands it to the framework, which only reads it afterwards.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/assets.hpp"
#include "util/result.hpp"

namespace zelvo::context {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // "yarv.2"; empty when none
  std::string build;        // build metadata after "+"; empty when none
  std::string to_string() const;
};

// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]" by the semantic-versioning rules
// (no leading zeros in numeric parts, no empty identifiers).
Result<SemanticVersion> parse_semantic_version(std::string_view text);

// Precedence by the semantic-versioning rules: the three numbers, then a
// release above its pre-releases, then the pre-release identifiers in turn
// (numeric ones by value and below alphanumeric ones, which compare in ASCII
// order; with all equal, more identifiers rank higher). Build metadata is
// ignored, so "1.0.0+a" and "1.0.0+b" are equal.
std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b);

enum class TitleBarStyle : std::uint8_t { Visible, Transparent, Overlay };

struct WindowPosition {
  double x = 0;
  double y = 0;
};

// One window of the product configuration. The members not set by the
// product keep the framework's defaults written here.
struct WindowConfig {
  std::string label;
  std::string url;  // page of the asset table the window opens ("index.html")
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  bool center = false;
  bool visible = true;
  bool decorations = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;
  bool focusable = true;
  bool drag_drop_enabled = true;
  bool shadow = true;
  bool create = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool hidden_title = false;  // other platforms only
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;  // other platforms only
  std::optional<WindowPosition> traffic_light_position;    // other platforms only
};

struct SecurityConfig {
  // The policy of the main window's pages, one line of directives joined by
  // "; ". Start-up widens it in place before the framework reads it; none
  // would mean the pages are served without a policy.
  std::optional<std::string> csp;
};

struct AppConfig {
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  bool with_global_api = true;  // pages get the shell's global script object
  bool macos_private_api = false;
  bool tray_icon = false;  // the shell makes its tray itself
};

struct BuildConfig {
  std::string dev_url;        // only for developing the web interface
  std::string frontend_dist;  // where the web interface's build lands
};

struct BundleConfig {
  std::vector<std::string> icons;
  std::string license;
};

struct DeepLinkPluginConfig {
  std::vector<std::string> desktop_schemes;
};

struct UpdaterPluginConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of the two-line minisign public-key text
  std::string windows_install_mode;
};

struct PluginConfig {
  DeepLinkPluginConfig deep_link;  // "deep-link"
  UpdaterPluginConfig updater;     // "updater"
};

struct ProductConfig {
  std::string product_name;
  std::string identifier;  // names the per-user configuration folder
  AppConfig app;
  BuildConfig build;
  BundleConfig bundle;
  PluginConfig plugins;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// A raw RGBA image, 4 bytes per pixel, rows top to bottom.
struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

struct AppContext {
  ProductConfig config;
  PackageInfo package;
  WindowIcon default_window_icon;  // for windows that set no icon of their own
  AssetTable assets;

  // The window entry with this label, or nullptr.
  const WindowConfig* window(std::string_view label) const;
  // The window labelled "main" (always present in a built context).
  const WindowConfig& main_window() const;
};

// Assembles the context around the web interface's asset table. Fails only
// when data compiled into the executable is unusable (a malformed update key
// set at build time, for example); the error says which.
Result<AppContext> build_app_context(const AssetTableData& assets);

// Answers one request of the app origin from the context's table under its
// (possibly widened) policy; see serve_asset in assets.hpp. Safe to call from
// several threads at once once start-up has finished changing the context.
Result<ServedAsset> serve_asset(const AppContext& ctx, std::string_view request_path);

// Checks an update-signing key as the updater will read it: standard Base64
// of a two-line minisign public-key text whose second line is an Ed25519
// key record.
Status validate_update_pubkey(std::string_view pubkey);

// The running build's version ("2026.10.11-yarv.2").
std::string_view app_version();

// The product configuration as JSON text, carried beside the context; the
// self-update code takes `plugins.updater.pubkey` from it.
std::string_view embedded_config_text();

}  // namespace zelvo::context
