#pragma once
// The prepared update bundle: the downloaded package kept in the quarno dir
// as ".desktop-update-bundle", described by ".desktop-update-bundle.json"
// (its version, size and SHA-256). The bundle is always complete on disk
// before its description exists, and it is checked against the description
// every time before it is used, so a later check (even after a restart) can
// accept it again without another download.
//
// File operations only; the shared state that names the bundle is
// DesktopUpdate (state.hpp). Error texts are for the user.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace zelvo::desktop_updater {

namespace fs = std::filesystem;

inline constexpr const char* kBundleFileName = ".desktop-update-bundle";
inline constexpr const char* kBundleMetadataFileName = ".desktop-update-bundle.json";
inline constexpr const char* kIntegrityCheckFailed = "prepared update failed its integrity check";

struct PreparedBundle {
  std::string version;
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hex digits
};

// In the quarno dir.
fs::path bundle_path();
fs::path bundle_metadata_path();
// The same two names in `quarno_dir`.
fs::path bundle_path_in(const fs::path& quarno_dir);
fs::path bundle_metadata_path_in(const fs::path& quarno_dir);

// Replaces `path` as a whole: a temporary sibling ".desktop-update-" plus 6
// random letters and digits, created exclusively with mode 0600 (another
// name on a collision), written, flushed to disk, renamed over the target;
// then the folder is flushed. Missing parent folders are created. No
// temporary file is left behind on failure.
Status write_atomic(const fs::path& path, std::span<const std::uint8_t> bytes);

// The temporary name's 6 characters; tests force collisions with their own.
using TempNameSource = std::function<std::string()>;
Status write_atomic(const fs::path& path, std::span<const std::uint8_t> bytes, const TempNameSource& next_name);

// Removes both files (errors ignored), writes the bundle, then its
// description; a failed description write leaves neither file.
Status persist_prepared_bundle(const fs::path& bundle, const fs::path& metadata, std::string_view version,
                               std::span<const std::uint8_t> bytes);

// The bundle's bytes when its description names `expected_version` and its
// size and SHA-256 match. Never deletes anything.
Result<std::vector<std::uint8_t>> read_prepared_bundle(const fs::path& bundle, const fs::path& metadata,
                                                       std::string_view expected_version);

// The description as written: two-space indented JSON, no final newline.
Result<std::string> prepared_bundle_json(const PreparedBundle& bundle);
Result<PreparedBundle> parse_prepared_bundle(std::string_view text);

// Removes both files; a missing file or any other error is ignored.
void remove_bundle_files(const fs::path& bundle, const fs::path& metadata);

}  // namespace zelvo::desktop_updater
