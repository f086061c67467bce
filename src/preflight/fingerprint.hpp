#pragma once
// The fingerprint of the managed install: everything that could change what
// the backend's command-line tool says about its desktop capability, folded
// into one comparable record. The capability cache is only trusted while the
// fingerprint it was stored under still matches the install.
//
// The record holds the binary's canonical path, size and modification time,
// the install's root id, an aggregate over marker files around the binary
// and the installed Python distributions, and a stamp of the llama.cpp
// runtime folder. Nothing here writes anything or reports an error: inputs
// that cannot be read are left out.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::preflight::managed {

// Marker files are hashed by content only up to this size, so the
// fingerprint never reads an interpreter or the binary itself.
inline constexpr std::uint64_t kMarkerContentHashLimit = 65536;

struct ManagedBinFingerprint {
  std::string bin_path;
  std::uint64_t bin_size = 0;
  std::uint64_t bin_mtime_ms = 0;
  std::optional<std::string> quarno_root_id;
  // "markers" when at least one marker input was found.
  std::optional<std::string> marker_path;
  // Number of marker inputs (marker files plus readable site-packages folders).
  std::optional<std::uint64_t> marker_size;
  // Combined hash of all marker inputs (not a time, despite the name the
  // cache file uses for it).
  std::optional<std::uint64_t> marker_mtime_ms;
  std::optional<std::string> llama_runtime;

  bool operator==(const ManagedBinFingerprint&) const = default;
};

// None when the binary's status cannot be read (links followed) or its
// modification time has no millisecond value. Blocking file-system work.
std::optional<ManagedBinFingerprint> managed_bin_fingerprint(const std::filesystem::path& bin);

// Seconds * 1000 + nanoseconds / 1e6; none before the epoch or beyond 64 bits.
std::optional<std::uint64_t> modified_ms(const struct timespec& time);

// <folder>/lib/<every entry>/site-packages and <folder>/Lib/site-packages,
// sorted component by component, byte-wise. Existence is not checked.
std::vector<std::filesystem::path> site_packages_dirs(const std::filesystem::path& folder);

// The master root named by <root>/share/.zelvo-master-root when it is an
// existing folder that contains the quarno root; none otherwise.
std::optional<std::filesystem::path> recorded_master_root(const std::filesystem::path& quarno_root);

// <folder>/share/quarno.conf or <folder>/bin/zelvo is a regular file.
bool looks_like_installer_managed_quarno_home(const std::filesystem::path& folder);

// "files:bytes:links:perms:namesum" over one folder's entries (regular files
// and symbolic links, not followed); none when the folder cannot be listed.
std::optional<std::string> counted(const std::filesystem::path& folder);

// The per-name hash `counted` sums: FNV-1a's offset basis with the
// multiplier 0x1000000001b3 (not the FNV prime).
std::uint64_t counted_name_hash(std::string_view name);

// FNV-1a over the ".dist-info" and ".egg-info" names, sorted byte-wise and
// concatenated; the offset basis when there are none.
std::uint64_t installed_distributions_hash(std::vector<std::string> names);

// 64-bit FNV-1a, continued from `state`.
inline constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
std::uint64_t fnv1a(std::string_view bytes, std::uint64_t state = kFnvOffsetBasis);

}  // namespace zelvo::preflight::managed
