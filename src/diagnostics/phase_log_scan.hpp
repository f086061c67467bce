#pragma once
// Reading phase logs back without trusting them: which flow, attempt or
// session and which segment each file belongs to (from its header, falling
// back to its name and modification time), the retention pass that keeps the
// newest five groups of a flow, and the only way a phase log is deleted.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvo::diagnostics {

namespace fs = std::filesystem;

// A new attempt or session keeps this many older groups of its flow on disk.
inline constexpr std::size_t kRetainedGroupsPerFlow = 5;

struct PhaseLogMeta {
  fs::path path;
  std::string flow;
  std::string group_key;
  std::uint64_t segment_index = 1;
  std::uint64_t started_at_ms = 0;
  std::uint64_t mtime_ms = 0;
};

// Metas in directory listing order; refusals and read errors are appended to `warnings`.
std::vector<PhaseLogMeta> scan_phase_logs_in_dir(const fs::path& dir, std::vector<std::string>& warnings);

// The attempt id in "<flow>-<id>-s<N>.log", or none.
std::optional<std::string> attempt_from_filename(std::string_view name, std::string_view flow);

// The repair group id recovered from a repair segment's name, or none.
std::optional<std::string> repair_group_from_filename(std::string_view name);

// Modification time in ms since the epoch (following links); none on error or before the epoch.
std::optional<std::uint64_t> file_mtime_ms(const fs::path& path);

// Deletes the files of all but the newest kRetainedGroupsPerFlow groups of
// `flow` in `dir`, never touching `own_group_key`, links, foreign names or
// files outside `dir`.
void cleanup_retention(const fs::path& dir, std::string_view flow, std::string_view own_group_key);

// The newest group of `flow` and its metas sorted by (start, segment, path).
std::optional<std::pair<std::string, std::vector<PhaseLogMeta>>> latest_disk_group(
    const std::vector<PhaseLogMeta>& metas, std::string_view flow);

// The quarno dir, then the default root when it differs and exists.
std::vector<fs::path> log_roots();

// Ends with ".log" and begins with "install-", "update-", "repair-" or "backend-".
bool is_phase_log_name(std::string_view name);

// Removes `path` only when it is no link, lies directly in `dir` (canonically)
// and has a phase-log name. Errors are ignored.
void safe_delete_phase_log(const fs::path& dir, const fs::path& path);

// Unsigned decimal with an optional leading '+'; anything else is none.
std::optional<std::uint64_t> parse_phase_log_number(std::string_view text);

}  // namespace zelvo::diagnostics
