#pragma once
// The common base of the path policy: what a local path really is. Every
// path that reaches the shell from the web interface, a drop, a dialog or
// the backend is classified here before anything is done with it. Refused:
// paths that do not exist, symbolic links (as the path itself; links among
// its parent folders are resolved), device and virtual file systems, NUL
// characters, and anything that is neither a regular file nor a folder.
//
// A classification returns the canonical path, its fingerprint (size,
// modification time, folder flag) and identity (device and inode number), a
// safe display label, kind "artifact" and the one operation "reveal"; the
// purpose rules narrow the last two.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "native_backend_lease/path_types.hpp"
#include "util/result.hpp"

namespace zelvo::native_path_policy {

namespace fs = std::filesystem;
using native_backend_lease::ClassifiedPath;

inline constexpr const char* kDevicePathRefused = "Device and virtual filesystem paths are not supported.";
inline constexpr const char* kNulPathRefused = "Path contains invalid NUL characters.";
inline constexpr const char* kPathNotAvailable = "Path is not available: {}";
inline constexpr const char* kSymlinkRefused = "Symlink paths are not supported for native intake.";
inline constexpr const char* kPathNotResolved = "Path could not be resolved: {}";
inline constexpr const char* kPathNoLongerAvailable = "Path is no longer available: {}";
inline constexpr const char* kSpecialFileRefused = "Special files are not supported.";
inline constexpr const char* kFallbackLabel = "Selected path";
inline constexpr std::size_t kDisplayLabelMaxChars = 160;

// Refuses "/dev", "/proc" and "/sys" and everything below them (compared
// component by component, so "/devices" passes), then a path with a NUL.
// Nothing else is refused here: network mounts and removable media pass.
Status reject_network_or_device_path(const fs::path& path);

// Classifies the path given by the web interface, a dialog or a drop; a
// relative path is taken from the shell's working directory.
Result<ClassifiedPath> classify_existing_path(const fs::path& path);

struct PathFingerprint {
  std::optional<std::uint64_t> size_bytes;  // regular files only
  std::optional<std::uint64_t> modified_ms;
  bool is_dir = false;
};

// The fingerprint of what `path` leads to (links followed). Anything but a
// folder or a regular file is refused as a special file.
Result<PathFingerprint> refresh_path_fingerprint(const fs::path& path);

struct PathIdentity {
  std::string device_id;  // lowercase hex, no prefix, no leading zeros
  std::string file_id;
};

// Device and inode number of what `path` leads to (links followed).
Result<PathIdentity> stable_path_identity(const fs::path& path);

// A label safe to show: control characters become spaces, white space is
// trimmed at both ends, at most 160 characters remain; "Selected path" when
// nothing does.
std::string sanitize_display_label(std::string_view text);

// Lowercase hexadecimal without prefix or leading zeros ("ff" for 255).
std::string hex_id(std::uint64_t value);

// Milliseconds since the Unix epoch of a file time (whole seconds times 1000
// plus the milliseconds of the fraction, truncated); none before the epoch.
std::optional<std::uint64_t> epoch_ms(const struct timespec& time);

}  // namespace zelvo::native_path_policy
