#pragma once
// The user's folders, found without a display: the home folder, the XDG base
// folders by GLib's rules, the download folder that the desktop's
// user-directory settings name, and the application's own folders under
// them. Subsystem modules use these instead of asking GTK or GLib, so that
// they build and test without either.
//
// Every function reads the environment (and the user database or the
// user-directory settings file) anew on each call; none caches.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "util/result.hpp"

namespace zelvo::util {

inline constexpr const char* kHomeUnknown = "Could not determine home directory";

// HOME when set and not empty, else the user-database entry of the current
// user id; none when neither gives one.
std::optional<std::filesystem::path> home_dir_opt();
// home_dir_opt, or kHomeUnknown.
Result<std::filesystem::path> home_dir();

// Tests replace the user-database lookup (as root on CI the real one always
// finds /root). An empty function restores the real lookup.
void set_user_db_home_lookup_for_tests(std::function<std::optional<std::filesystem::path>()> lookup);

enum class XdgBaseDir {
  Config,   // XDG_CONFIG_HOME, else <home>/.config
  Data,     // XDG_DATA_HOME, else <home>/.local/share
  Cache,    // XDG_CACHE_HOME, else <home>/.cache
  State,    // XDG_STATE_HOME, else <home>/.local/state
  Runtime,  // XDG_RUNTIME_DIR, else the cache folder
};

// The variable when it holds an absolute path (a relative one is not a
// folder anybody meant, and the XDG rules ignore it), otherwise the default;
// none when the default is needed and the home folder is unknown.
std::optional<std::filesystem::path> xdg_base_dir(XdgBaseDir which);

// The download folder named by XDG_DOWNLOAD_DIR in "user-dirs.dirs" of the
// configuration folder: a value starting with "$HOME" is taken relative to
// the home folder, any other value must be absolute; trailing slashes are
// dropped. None when the file, the entry or a usable value is missing.
std::optional<std::filesystem::path> user_download_dir();

// user_download_dir, else the home folder; kHomeUnknown when neither is
// known.
Result<std::filesystem::path> download_dir_or_home();

// The application's configuration folder: the configuration folder joined
// with the application identifier (as the GTK side names it).
Result<std::filesystem::path> app_config_dir(std::string_view identifier);

// The application's local data folder: the data folder joined with the
// identifier.
Result<std::filesystem::path> app_data_dir(std::string_view identifier);

}  // namespace zelvo::util
