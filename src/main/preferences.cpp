/*
 * Keeps small marker and preference files in the configuration folder and turns them into start-up
 * decisions: whether closing hides the window, whether this launch stays hidden, and whether a
 * saved layout is worth restoring. Writes make the folder first, replace the file whole and hand
 * errors back to the caller. Reads mostly fall back to a plain default instead of failing. The
 * relaunch marker is consumed by reading it, so that decision is made once per process and
 * remembered.
 */
#include "main/preferences.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "linux_gpu_supervisor/channel.hpp"
#include "logging/log.hpp"
#include "main/app_shell.hpp"
#include "util/json.hpp"
#include "util/os_error.hpp"
#include "util/private_file.hpp"
#include "util/text.hpp"

namespace zelvo::startup {

namespace {

Status create_config_dir(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  // A folder that already exists is not an error, so this can run before each write.
  if (ec)
    return err(fmt::format("Failed to create app configuration directory {}: {}", folder.string(),
                           util::os_error_text(ec)));
  return ok();
}

// Writes the whole file through a temporary sibling, so that a reader never
// sees half a value. A link at the target is replaced, never written through.
Status write_whole(const fs::path& path, std::string_view bytes, bool durable = true) {
  util::PrivateWriteOptions options;
  options.link_at_target = util::LinkAtTarget::Replace;
  options.mode = 0644;
  // Off only for a layout marker written without Flush::Yes; the other writers here keep the
  // default.
  options.durable = durable;
  return util::write_private_file(path, bytes, options);
}

}  // namespace

// --- boolean preference files ---

PreferenceRead read_bool_preference(const fs::path& path) {
  PreferenceRead out;
  auto file = util::read_file(path);
  // Only a file that does not exist leaves the result at its default. Other failures, such as
  // denied access, are reported as Unreadable with their text.
  if (!file && file.failure().is_errno(ENOENT)) return out;
  if (!file) {
    out.kind = PreferenceRead::Kind::Unreadable;
    out.error = file.error();
    return out;
  }
  if (!util::is_valid_utf8(*file)) {
    out.kind = PreferenceRead::Kind::Unreadable;
    out.error = std::string(util::kNotUtf8Text);
    return out;
  }
  // Trimming lets the "true\n" written by save_bool_preference read back as true. The match is
  // otherwise exact: "True", "1" and an empty file are all Invalid.
  const std::string_view text = util::trim_unicode_ws(*file);
  if (text == "true" || text == "false") {
    out.kind = PreferenceRead::Kind::Value;
    out.value = text == "true";
    return out;
  }
  out.kind = PreferenceRead::Kind::Invalid;
  out.error = "provided string was not `true` or `false`";
  return out;
}

bool load_close_to_tray(framework::AppHandle& app) {
  // Stays false unless the file holds a valid value, so a missing, unreadable or malformed
  // preference means that closing asks to quit.
  bool enabled = false;
  auto folder = in_app_relaunch_config_dir(app);
  if (!folder) {
    // The folder error already carries the words of this warning.
    log::warn(kShellTarget, "{}", folder.error());
  } else {
    const fs::path path = *folder / kCloseToTrayFile;
    const PreferenceRead read = read_bool_preference(path);
    switch (read.kind) {
      case PreferenceRead::Kind::Missing: break;
      case PreferenceRead::Kind::Value: enabled = read.value; break;
      case PreferenceRead::Kind::Unreadable:
        log::warn(kShellTarget, "Could not read close-to-tray preference {}: {}", path.string(), read.error);
        break;
      case PreferenceRead::Kind::Invalid:
        log::warn(kShellTarget, "Ignoring invalid close-to-tray preference {}: {}", path.string(), read.error);
        break;
    }
  }
  // Set after failures too, so that the shared state the close handler reads agrees with the
  // returned value.
  if (auto state = app.state().get<CloseToTrayState>()) state->set(enabled);
  return enabled;
}

Status save_bool_preference(const fs::path& folder, const char* file, std::string_view what, bool value) {
  ZTRY_STATUS(create_config_dir(folder));
  const fs::path path = folder / file;
  auto written = write_whole(path, value ? "true\n" : "false\n");
  if (!written) return err(fmt::format("Failed to save {} preference {}: {}", what, path.string(), written.error()));
  return ok();
}

Result<bool> set_close_to_tray(framework::AppHandle& app, bool enabled) {
  const fs::path folder = ZTRY(in_app_relaunch_config_dir(app));
  // The file is written before the state changes: if saving fails, the function returns here and
  // the running program keeps its previous setting.
  ZTRY_STATUS(save_bool_preference(folder, kCloseToTrayFile, "close-to-tray", enabled));
  if (auto state = app.state().get<CloseToTrayState>()) state->set(enabled);
  return enabled;
}

// --- in-app relaunch and hidden launch ---

std::vector<std::string> process_argv() {
  std::vector<std::string> out;
  // The kernel ends each argument with a NUL byte. For "app\0\0--x\0" the loop yields "app", ""
  // and "--x": empty arguments are kept, and the final NUL adds no extra entry because start then
  // equals the size. The program name stays in as the first entry.
  auto file = util::read_file("/proc/self/cmdline");
  if (!file) return out;
  const std::string& bytes = *file;
  std::size_t start = 0;
  while (start < bytes.size()) {
    const std::size_t end = bytes.find('\0', start);
    // Text without a closing NUL is still taken as the last argument.
    if (end == std::string::npos) {
      out.push_back(bytes.substr(start));
      break;
    }
    out.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool argv_has_hidden_flag(const std::vector<std::string>& argv) {
  for (const auto& arg : argv)
    if (arg == kHiddenFlag) return true;
  return false;
}

bool take_in_app_relaunch_marker(const fs::path& folder) {
  const fs::path path = folder / kInAppRelaunchFile;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // A failed removal is only logged; the marker was there, so this start still counts as a
  // relaunch.
  if (::unlink(path.c_str()) != 0)
    log::warn(kShellTarget, "Could not remove the in-app relaunch marker {}: {}", path.string(), util::last_os_error());
  return true;
}

Status mark_in_app_relaunch_at(const fs::path& folder, const std::vector<std::string>& argv) {
  // Only a hidden process needs to tell its successor to show the window.
  if (!argv_has_hidden_flag(argv)) return ok();
  ZTRY_STATUS(create_config_dir(folder));
  const fs::path path = folder / kInAppRelaunchFile;
  auto written = write_whole(path, kRelaunchMarker);
  if (!written) return err(fmt::format("Failed to write in-app relaunch marker {}: {}", path.string(), written.error()));
  return ok();
}

Status mark_in_app_relaunch(framework::AppHandle& app) {
  const auto argv = process_argv();
  // Tested before the folder is looked up, so a process that was not started hidden succeeds even
  // when the folder cannot be determined.
  if (!argv_has_hidden_flag(argv)) return ok();
  const fs::path folder = ZTRY(in_app_relaunch_config_dir(app));
  return mark_in_app_relaunch_at(folder, argv);
}

bool decide_launched_hidden(const std::optional<fs::path>& folder, const std::vector<std::string>& argv) {
  // Consumed at every start, so that a marker left by a process that never
  // relaunched cannot turn a later hidden start into a shown one.
  const bool relaunched = folder && take_in_app_relaunch_marker(*folder);
  if (!argv_has_hidden_flag(argv)) return false;
  // With the flag present, only a marker can turn the launch into a shown one. An unknown folder
  // counts as no marker, so the window stays hidden.
  if (!relaunched) return true;
  // A relaunch the shell started from a hidden process shows its window;
  // under the GPU crash supervisor, that counts as shown.
  linux_gpu_supervisor::send_to_supervisor(linux_gpu_supervisor::Message::Shown);
  return false;
}

// Decides on the first call and repeats that answer afterwards. The decision deletes the marker,
// so deciding again after a relaunch would find none and answer hidden instead of shown. call_once
// also makes concurrent first callers wait for the same result.
bool was_launched_hidden(framework::AppHandle& app) {
  static std::once_flag once;
  static bool hidden = false;
  std::call_once(once, [&] {
    auto folder = in_app_relaunch_config_dir(app);
    hidden = decide_launched_hidden(folder ? std::optional<fs::path>(*folder) : std::nullopt, process_argv());
  });
  return hidden;
}

// --- window layout ---

namespace app_layout {

Status write_marker(const fs::path& folder, std::string_view content, Flush flush) {
  ZTRY_STATUS(create_config_dir(folder));
  const fs::path path = folder / kLayoutMarkerFile;
  auto written = write_whole(path, content, flush == Flush::Yes);
  if (!written) return err(fmt::format("Failed to write app layout marker {}: {}", path.string(), written.error()));
  return ok();
}

bool marker_matches(const fs::path& folder, std::string_view expected) {
  auto file = util::read_file(folder / kLayoutMarkerFile);
  // Compared byte for byte without trimming, unlike the boolean preferences, so a trailing newline
  // would break the match. A file that cannot be read matches nothing.
  return file && *file == expected;
}

namespace {

bool is_i32(const nlohmann::json& v) {
  // Read as 64 bits first so that an out-of-range number is rejected rather than wrapped:
  // 2147483647 passes, 2147483648 does not.
  auto n = util::json::as_i64(v);
  return n && *n >= std::numeric_limits<std::int32_t>::min() && *n <= std::numeric_limits<std::int32_t>::max();
}

// The window-state plugin's record; every field must be there with its type.
std::optional<std::pair<std::uint32_t, std::uint32_t>> saved_size(const nlohmann::json& record) {
  if (!record.is_object()) return std::nullopt;
  auto field = [&](const char* key) -> const nlohmann::json* {
    auto it = record.find(key);
    return it == record.end() ? nullptr : &*it;
  };
  const auto* width = field("width");
  const auto* height = field("height");
  if (!width || !height) return std::nullopt;
  auto w = util::json::as_u32(*width);
  auto h = util::json::as_u32(*height);
  if (!w || !h) return std::nullopt;
  // Positions may be negative, as on a monitor left of the primary one, so they are checked as
  // signed while the sizes above must be unsigned. Their values are not used, only their validity.
  for (const char* key : {"x", "y", "prev_x", "prev_y"}) {
    const auto* v = field(key);
    if (!v || !is_i32(*v)) return std::nullopt;
  }
  for (const char* key : {"maximized", "visible", "decorated", "fullscreen"}) {
    const auto* v = field(key);
    if (!v || !v->is_boolean()) return std::nullopt;
  }
  return std::make_pair(*w, *h);
}

}  // namespace

bool should_restore_saved_layout(const fs::path& folder, std::string_view state_file_name) {
  // The reset marker is checked first and overrides whatever the state file contains.
  if (marker_matches(folder, kLayoutReset)) return false;
  auto file = util::read_file(folder / std::string(state_file_name));
  if (!file) return false;
  auto parsed = util::json::parse_strict(*file);
  if (!parsed || !parsed->is_object()) return false;
  // The file is read as a whole map: one record that does not parse makes
  // the file unusable.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> main;
  for (const auto& [label, record] : parsed->items()) {
    auto size = saved_size(record);
    if (!size) return false;
    // The loop carries on after finding the main window, because a bad record for another label
    // must still reject the file.
    if (label == kMainLabel) main = size;
  }
  if (!main) return false;
  const auto [width, height] = *main;
  // 320 x 240 is the smallest size that counts.
  if (!(width > 319 && height > 239)) return false;
  // Once this marker is present, the size limit above is the only test of the dimensions; the
  // proportion test below is skipped.
  if (marker_matches(folder, kLayoutInitialized)) return true;
  // The default window scaled evenly, within about two pixels on each side,
  // is what a fresh start would show anyway.
  const double w = static_cast<double>(width) / kDefaultWindowWidth;
  const double h = static_cast<double>(height) / kDefaultWindowHeight;
  // Compares the two scale factors, not the sizes. If the default were 1000 x 800, the tolerance
  // would be 0.002 + 0.0025 = 0.0045. A saved 1500 x 1200 gives 1.5 and 1.5, so it is not
  // restored; 1500 x 900 gives 1.5 and 1.125, a difference of 0.375, so it is.
  constexpr double kTolerance = 2.0 / kDefaultWindowWidth + 2.0 / kDefaultWindowHeight;
  return std::abs(w - h) > kTolerance;
}

}  // namespace app_layout

bool has_saved_window_state(framework::AppHandle& app) {
  auto folder = in_app_relaunch_config_dir(app);
  if (!folder) return false;
  struct stat st {};
  // Tests only that a regular file is there, following links; its content is not parsed, so true
  // does not mean that should_restore_saved_layout would accept it.
  return ::stat((*folder / kWindowStateFile).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace zelvo::startup
