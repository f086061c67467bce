/*
 * Prepares a child's environment so that the host's libraries and programs come before the
 * bundle's. The query functions read this process's environment and return a new value, or none;
 * the functions that take a ChildCommand only record edits on it and leave this process's
 * environment unchanged. Edits take effect in the order they were recorded, so a caller that wants
 * its own value for one of these variables must set it after the scrub.
 */
#include "spawn/bundle_env.hpp"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "util/paths.hpp"

namespace zelvo::spawn {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 21> kBundleVariables = {
    "FONTCONFIG_FILE",     "GIO_MODULE_DIR",         "GIO_EXTRA_MODULES",
    "GTK_PATH",            "GTK_EXE_PREFIX",         "GTK_DATA_PREFIX",
    "GTK_IM_MODULE_FILE",  "GDK_PIXBUF_MODULE_FILE", "GSETTINGS_SCHEMA_DIR",
    "GST_PLUGIN_SYSTEM_PATH", "GST_PLUGIN_SYSTEM_PATH_1_0", "GST_PLUGIN_PATH",
    "GST_PLUGIN_PATH_1_0", "GST_PLUGIN_SCANNER",     "GST_PLUGIN_SCANNER_1_0",
    "GST_PTP_HELPER_1_0",  "GST_REGISTRY_REUSE_PLUGIN_SCANNER", "QT_PLUGIN_PATH",
    "PERLLIB",             "PYTHONHOME",             "PYTHONPATH"};

constexpr const char* kHostLibraryPath = "ZELVO_HOST_LD_LIBRARY_PATH";

// Empty entries are kept: "a::b" gives three parts and "" gives one, so join_colon can restore the
// text exactly.
std::vector<std::string> split_colon(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto colon = text.find(':', start);
    out.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) return out;
    start = colon + 1;
  }
}

std::string join_colon(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ':';
    out += parts[i];
  }
  return out;
}

bool under(const std::string& entry, const char* appdir) { return util::path_starts_with(fs::path(entry), fs::path(appdir)); }

}  // namespace

std::span<const std::string_view> portable_bundle_variables() { return kBundleVariables; }

std::optional<std::string> scrub_appimage_library_path() {
  const char* appdir = std::getenv("APPDIR");
  if (!appdir) return std::nullopt;
  const char* value = std::getenv("LD_LIBRARY_PATH");
  // A variable that is set but empty still counts as set, so the host copy is not consulted then.
  if (!value) value = std::getenv(kHostLibraryPath);
  if (!value) return std::nullopt;
  std::vector<std::string> kept;
  for (auto& entry : split_colon(value))
    if (!under(entry, appdir)) kept.push_back(std::move(entry));
  if (kept.empty()) return std::nullopt;
  return join_colon(kept);
}

std::optional<std::string> appdir_entries_demoted() {
  const char* appdir = std::getenv("APPDIR");
  const char* path = std::getenv("PATH");
  if (!appdir || !path) return std::nullopt;
  std::vector<std::string> host, bundle;
  // With APPDIR=/tmp/app, "/tmp/app/bin:/usr/bin:/bin" becomes "/usr/bin:/bin:/tmp/app/bin". Order
  // within each group is kept, and a program found only in the bundle can still be reached.
  for (auto& entry : split_colon(path)) (under(entry, appdir) ? bundle : host).push_back(std::move(entry));
  if (bundle.empty()) return std::nullopt;
  host.insert(host.end(), bundle.begin(), bundle.end());
  return join_colon(host);
}

void apply_scrubbed_appimage_library_path(ChildCommand& command) {
  command.remove_env(kHostLibraryPath);
  if (auto scrubbed = scrub_appimage_library_path())
    command.set_env("LD_LIBRARY_PATH", *scrubbed);
  else
    command.remove_env("LD_LIBRARY_PATH");
}

void scrub_appimage_python_env(ChildCommand& command) {
  if (!std::getenv("APPIMAGE")) return;
  apply_scrubbed_appimage_library_path(command);
  // None leaves PATH as it was, whereas none for the library path removes that variable.
  if (auto demoted = appdir_entries_demoted()) command.set_env("PATH", *demoted);
  for (const auto name : kBundleVariables) command.remove_env(std::string(name));
}

}  // namespace zelvo::spawn
