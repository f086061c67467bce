/*
 * Keeps two small files in the configuration folder, the setting and a crash marker, and derives
 * the reported status from a setting and the launch state. The marker stores the host facts as
 * text and counts only while check_unsafe_marker builds the identical text for the current host.
 * Unusable files do not stop the caller: the setting falls back to auto, the marker to no crash.
 * Both files are written through write_atomically.
 */
#include "gpu_rendering/gpu_rendering.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "logging/log.hpp"
#include "util/os_error.hpp"
#include "util/private_file.hpp"
#include "util/text.hpp"

namespace zelvo::gpu_rendering {

namespace fs = std::filesystem;

namespace {

// Lines as the marker comparison counts them: each ends at "\n" (a "\r"
// before it is not part of the line); a missing last newline adds no empty
// line.
std::vector<std::string_view> marker_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // Without a newline the rest of the text is the line, and a "\r" at its end stays: "a\r\nb\r"
    // gives "a" and "b\r".
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// Lines are paired by position up to the end of the shorter text, so "nvidia=none" stored against
// "nvidia=610" gives "nvidia=none -> nvidia=610". When no pair differs, as with an empty or
// cut-off marker or one that differs only in line endings, the result is "unreadable".
std::string mismatch_detail(std::string_view stored, std::string_view expected) {
  const auto a = marker_lines(stored);
  const auto b = marker_lines(expected);
  std::string detail;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (a[i] == b[i]) continue;
    if (!detail.empty()) detail += ", ";
    detail += fmt::format("{} -> {}", a[i], b[i]);
  }
  return detail.empty() ? "unreadable" : detail;
}

}  // namespace

std::string_view to_string(GpuRendering setting) {
  switch (setting) {
    case GpuRendering::Auto: return "auto";
    case GpuRendering::On: return "on";
    case GpuRendering::Off: return "off";
  }
  return "auto";
}

std::optional<GpuRendering> parse_text_form(std::string_view text) {
  if (text == "auto") return GpuRendering::Auto;
  if (text == "on") return GpuRendering::On;
  if (text == "off") return GpuRendering::Off;
  return std::nullopt;
}

GpuRendering read_setting(const fs::path& folder) {
  const fs::path path = folder / kSettingFile;
  auto read = util::read_file_if_present(path);
  // A successful read with no content object means there is no file; that is the normal state
  // before the first save, so it gives auto without a warning.
  if (read && !*read) return GpuRendering::Auto;
  std::string error;
  if (!read) {
    error = read.error();
  } else if (!util::is_valid_utf8(**read)) {
    error = "stream did not contain valid UTF-8";
  }
  if (!error.empty()) {
    log::warn(kLogTarget, "Could not read GPU rendering setting {}: {}", path.string(), error);
    return GpuRendering::Auto;
  }
  // " ON\n" reads as On, and the newline that save_setting appends is trimmed here. An empty file
  // matches nothing and ends in the warning below.
  if (auto setting = parse_text_form(util::to_lower_ascii(util::trim_unicode_ws(**read)))) return *setting;
  log::warn(kLogTarget, "Ignoring invalid GPU rendering setting {}", path.string());
  return GpuRendering::Auto;
}

Status write_atomically(const fs::path& path, std::string_view bytes) {
  // A bare file name has no parent, and a root path is its own parent; both are refused before any
  // folder is created.
  if (!path.has_parent_path() || path.parent_path() == path) return err("no parent folder");
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return err(util::os_error_text(ec));
  util::PrivateWriteOptions options;
  // The rename replaces whatever stands at the path, a link included; the
  // file is a preference, readable like its neighbours.
  options.link_at_target = util::LinkAtTarget::Replace;
  options.mode = 0644;
  return util::write_private_file(path, bytes, options);
}

// The result is compared byte for byte with the stored marker, so a change to the wording or order
// of these lines makes existing markers mismatch and be dropped at the next check.
std::string unsafe_marker_text(const HostFacts& host) {
  return fmt::format("webkit={}.{}.{}\nnvidia={}\nsession={}\nreason={}\n", host.webkit[0], host.webkit[1],
                     host.webkit[2], host.nvidia_version_line.value_or("none"),
                     host.wayland_session ? "wayland" : "x11", "error71");
}

MarkerCheck check_unsafe_marker(const fs::path& folder, const HostFacts& host) {
  MarkerCheck out;
  const fs::path path = folder / kUnsafeMarkerFile;
  auto read = util::read_file_if_present(path);
  // A missing, unreadable or non-UTF-8 marker counts as no crash, gives no notice and is left on
  // disk; only readable text that differs is removed.
  if (!read || !*read || !util::is_valid_utf8(**read)) return out;
  const std::string expected = unsafe_marker_text(host);
  if (**read == expected) {
    out.crashed = true;
    return out;
  }
  // The host changed (driver, WebKit, session): the old crash says nothing
  // about it any more.
  ::unlink(path.c_str());
  out.notice = fmt::format("GPU rendering fallback flag cleared: {}", mismatch_detail(**read, expected));
  return out;
}

Status record_gpu_rendering_unsafe(const fs::path& folder, const HostFacts& host) {
  return write_atomically(folder / kUnsafeMarkerFile, unsafe_marker_text(host));
}

GpuRenderingStatus status(const LaunchState& launch, GpuRendering setting) {
  const bool cleared = launch.fallback_cleared.load();
  GpuRenderingStatus out;
  out.setting = setting;
  // After a launch with the fallback active, saving even the launched setting again asks for a
  // restart, because the running renderer still follows the fallback. Without a fallback only the
  // value matters: launched with on, saving off asks for a restart, and saving on again withdraws
  // it.
  out.restart_required = (cleared && launch.fallback) || setting != launch.launched_setting;
  out.fallback_active = launch.fallback && !cleared;
  out.env_override = launch.env_override;
  out.old_webkit_warning = launch.old_webkit_warning;
  out.old_driver_warning = launch.old_driver_warning;
  return out;
}

}  // namespace zelvo::gpu_rendering
