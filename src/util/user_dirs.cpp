/*
 * Finds per-user folders from environment variables first and falls back to paths under the home
 * folder. xdg_base_dir is the hub: the download folder is read from a settings file inside the
 * configuration folder it returns, and the application folders append an identifier to its result.
 * An unknown home travels up as an empty optional and becomes an error message only in the
 * functions that return a Result. The one piece of state kept between calls is the test lookup,
 * guarded by a mutex.
 */
#include "util/user_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "util/private_file.hpp"
#include "util/text.hpp"

namespace zelvo::util {

namespace fs = std::filesystem;

namespace {

std::mutex g_lookup_mutex;
std::function<std::optional<fs::path>()> g_lookup;

std::optional<fs::path> user_db_home() {
  {
    // The replacement runs while the lock is held and the mutex is not recursive, so a lookup must
    // not call back into home_dir_opt or set another lookup.
    std::lock_guard lock(g_lookup_mutex);
    if (g_lookup) return g_lookup();
  }
  std::vector<char> buf(16384);
  struct passwd pw{};
  struct passwd* result = nullptr;
  for (;;) {
    const int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result);
    // ERANGE means the entry did not fit. The buffer doubles from 16 KiB up to 1 MiB; at that size
    // the error falls through to the check below and gives none.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // A user id without an entry gives rc 0 with a null result, so testing rc alone would not be
    // enough.
    if (rc != 0 || !result || !pw.pw_dir || !*pw.pw_dir) return std::nullopt;
    // pw_dir points into buf, so the path has to be copied out before the buffer goes away.
    return fs::path(pw.pw_dir);
  }
}

std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  fs::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<fs::path> under_home(const char* relative) {
  auto home = home_dir_opt();
  if (!home) return std::nullopt;
  return *home / relative;
}

// One line of user-dirs.dirs: XDG_DOWNLOAD_DIR="$HOME/Downloads", with
// optional white space around the name and the "=". Comments and other
// names give none.
std::optional<std::string> download_entry(std::string_view line) {
  auto skip_blanks = [&] {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  };
  skip_blanks();
  constexpr std::string_view kName = "XDG_DOWNLOAD_DIR";
  if (!line.starts_with(kName)) return std::nullopt;
  line.remove_prefix(kName.size());
  skip_blanks();
  if (line.empty() || line.front() != '=') return std::nullopt;
  line.remove_prefix(1);
  skip_blanks();
  if (line.empty() || line.front() != '"') return std::nullopt;
  line.remove_prefix(1);
  // The last quote on the line closes the value, so text after it is ignored. When only the
  // opening quote was there, nothing is found and the line gives none.
  const auto close = line.rfind('"');
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(line.substr(0, close));
}

}  // namespace

void set_user_db_home_lookup_for_tests(std::function<std::optional<fs::path>()> lookup) {
  std::lock_guard lock(g_lookup_mutex);
  g_lookup = std::move(lookup);
}

std::optional<fs::path> home_dir_opt() {
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home);
  return user_db_home();
}

Result<fs::path> home_dir() {
  if (auto h = home_dir_opt()) return *h;
  return err(kHomeUnknown);
}

std::optional<fs::path> xdg_base_dir(XdgBaseDir which) {
  switch (which) {
    case XdgBaseDir::Config:
      if (auto dir = absolute_env("XDG_CONFIG_HOME")) return dir;
      return under_home(".config");
    case XdgBaseDir::Data:
      if (auto dir = absolute_env("XDG_DATA_HOME")) return dir;
      return under_home(".local/share");
    case XdgBaseDir::Cache:
      if (auto dir = absolute_env("XDG_CACHE_HOME")) return dir;
      return under_home(".cache");
    case XdgBaseDir::State:
      if (auto dir = absolute_env("XDG_STATE_HOME")) return dir;
      return under_home(".local/state");
    case XdgBaseDir::Runtime:
      // Without a runtime folder GLib hands out the cache folder, which
      // outlives the session but is private to the user all the same.
      if (auto dir = absolute_env("XDG_RUNTIME_DIR")) return dir;
      // XDG_CACHE_HOME and then the home folder are tried in turn, so the result is none only when
      // all three sources fail.
      return xdg_base_dir(XdgBaseDir::Cache);
  }
  return std::nullopt;
}

std::optional<fs::path> user_download_dir() {
  const auto config = xdg_base_dir(XdgBaseDir::Config);
  if (!config) return std::nullopt;
  const auto text = read_file(*config / "user-dirs.dirs");
  if (!text) return std::nullopt;
  std::optional<std::string> value;
  // The last entry wins, as when the file is sourced by a shell.
  for (std::string_view rest = *text; !rest.empty();) {
    const auto end = rest.find('\n');
    // Lines that give no entry leave an earlier value in place. With no newline left, substr takes
    // the whole rest, so an unterminated last line still counts.
    if (auto entry = download_entry(rest.substr(0, end))) value = std::move(entry);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (!value) return std::nullopt;
  std::string_view text_value = *value;
  std::optional<fs::path> base;
  // "$HOME/Downloads/" becomes "/Downloads/", then "/Downloads", then "Downloads", which is joined
  // to the home folder. "$HOME" and "$HOME/" both end up empty and give the home folder itself.
  if (text_value.starts_with("$HOME")) {
    text_value.remove_prefix(5);
    // "$HOMEWORK" is not under the home folder.
    if (!text_value.empty() && text_value.front() != '/') return std::nullopt;
    base = home_dir_opt();
    if (!base) return std::nullopt;
  } else if (!text_value.starts_with('/')) {
    return std::nullopt;
  }
  while (text_value.size() > 1 && text_value.back() == '/') text_value.remove_suffix(1);
  while (!text_value.empty() && text_value.front() == '/' && base) text_value.remove_prefix(1);
  // The leading slashes had to go first: joining an absolute path with the / operator would drop
  // the home folder and keep just the right-hand side.
  if (base) return text_value.empty() ? *base : *base / fs::path(std::string(text_value));
  return fs::path(std::string(text_value));
}

Result<fs::path> download_dir_or_home() {
  if (auto dir = user_download_dir()) return *dir;
  return home_dir();
}

Result<fs::path> app_config_dir(std::string_view identifier) {
  auto dir = xdg_base_dir(XdgBaseDir::Config);
  if (!dir) return err(kHomeUnknown);
  // The identifier must be a relative path, since an absolute one would replace the folder in this
  // join.
  return *dir / identifier;
}

Result<fs::path> app_data_dir(std::string_view identifier) {
  auto dir = xdg_base_dir(XdgBaseDir::Data);
  if (!dir) return err(kHomeUnknown);
  return *dir / identifier;
}

}  // namespace zelvo::util
