#pragma once
// The user's GPU-rendering choice and the crash marker beside it, both in the
// app configuration folder, and what this launch decided (`LaunchState`),
// reported to the web interface as `GpuRenderingStatus`.
//
// "gpu-rendering-v1" holds "auto\n", "on\n" or "off\n"; a missing file is
// auto. "gpu-rendering-unsafe-v1" records the host on which GPU rendering
// last crashed the app at launch; while it matches the host, Wayland starts
// stay off the GPU path. A saved choice takes effect at the next start.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace zelvo::gpu_rendering {

inline constexpr std::string_view kLogTarget = "zelvo_desktop::gpu_rendering";
inline constexpr const char* kSettingFile = "gpu-rendering-v1";
inline constexpr const char* kUnsafeMarkerFile = "gpu-rendering-unsafe-v1";

enum class GpuRendering { Auto, On, Off };

// "auto", "on", "off".
std::string_view to_string(GpuRendering setting);
// Exactly one of the three text forms; anything else is none.
std::optional<GpuRendering> parse_text_form(std::string_view text);

// The setting in `folder`: a missing file is auto, silently; an unreadable
// file or one whose trimmed, lower-cased text is none of the three forms is
// auto with a warning that names the file. Never fails.
GpuRendering read_setting(const std::filesystem::path& folder);

// Writes `bytes` to `path` through a uniquely named temporary file in the
// same folder (created with its missing ancestors), renamed over the path.
// The target is untouched when anything fails. A path without a parent
// folder fails with "no parent folder".
Status write_atomically(const std::filesystem::path& path, std::string_view bytes);

// --- crash marker ---

using WebkitVersion = std::array<std::uint32_t, 3>;

// What a crash marker says about a host.
struct HostFacts {
  // The first line of the NVIDIA driver's version file, trimmed; none when
  // there is no such driver (or no such line).
  std::optional<std::string> nvidia_version_line;
  WebkitVersion webkit{};
  bool wayland_session = false;
};

// "webkit={}.{}.{}\nnvidia={}\nsession={}\nreason=error71\n".
std::string unsafe_marker_text(const HostFacts& host);

struct MarkerCheck {
  // The marker matches this host: GPU rendering crashed here before.
  bool crashed = false;
  // A marker that no longer matches was deleted; this notice says why.
  std::optional<std::string> notice;
};

// Compares the marker in `folder` with this host: absent or unreadable
// changes nothing; equal byte for byte means crashed; anything else is
// deleted with the notice "GPU rendering fallback flag cleared: {}", whose
// detail lists the differing lines as "stored -> expected" (or
// "unreadable" when no line pair differs).
MarkerCheck check_unsafe_marker(const std::filesystem::path& folder, const HostFacts& host);

// Writes the marker for `host` (the GPU crash supervisor, after a launch
// crash). The error is the write's.
Status record_gpu_rendering_unsafe(const std::filesystem::path& folder, const HostFacts& host);

// --- this launch ---

// The GPU-rendering facts of this launch; immutable but for
// `fallback_cleared`, which a saved setting sets once when the crash
// fallback was active.
struct LaunchState {
  std::optional<std::string> old_webkit_warning;
  std::optional<std::string> old_driver_warning;
  std::optional<std::string> env_override;
  bool fallback = false;
  GpuRendering launched_setting = GpuRendering::Auto;
  std::atomic<bool> fallback_cleared{false};
};

struct GpuRenderingStatus {
  GpuRendering setting = GpuRendering::Auto;
  bool restart_required = false;
  bool fallback_active = false;
  std::optional<std::string> env_override;
  std::optional<std::string> old_webkit_warning;
  std::optional<std::string> old_driver_warning;
};

// What the web interface is told for `setting` (pure).
GpuRenderingStatus status(const LaunchState& launch, GpuRendering setting);

}  // namespace zelvo::gpu_rendering
