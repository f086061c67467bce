#pragma once
// Whether a process the backend recorded is still the same live process,
// and whether it runs from a given install tree, answered from /proc.
//
// Everything here only reads files and never fails loudly: an unreadable
// or malformed input gives an absent value, false, or `Unknown`.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::process_identity {

namespace fs = std::filesystem;

// What a pid record says about the start of its process.
struct RecordedProcessStart {
  enum class Kind { Identity, Seconds, Unknown };
  Kind kind = Kind::Unknown;
  std::string identity;  // Identity: "linux:<boot id>:<start ticks>"
  double seconds = 0;    // Seconds: finite start time since the Unix epoch

  static RecordedProcessStart from_identity(std::string text) { return {Kind::Identity, std::move(text), 0}; }
  static RecordedProcessStart from_seconds(double s) { return {Kind::Seconds, {}, s}; }
  static RecordedProcessStart unknown() { return {}; }
  friend bool operator==(const RecordedProcessStart&, const RecordedProcessStart&) = default;
};

// The interpreters that belong to an install tree.
struct TreeInterpreters {
  std::vector<fs::path> interpreters;  // canonical, in discovery order, no duplicates
  // Some virtual environment of the tree names no base interpreter that
  // resolves to an existing file: any outside executable may be one.
  bool unresolved_base = false;
};

enum class ProcessOrigin { InsideTree, TreeInterpreter, Outside, Unknown };

// The path without a Windows verbatim prefix ("\\?\", "\\?\UNC\").
fs::path simplified(const fs::path& path);

// Whether `path` lies at or under `root`, comparing normalised components
// case-insensitively.
bool path_is_within(const fs::path& path, const fs::path& root);

// The interpreters of the virtual environments "zelvo_quarno" and ".venv"
// of `tree` and the base interpreters their pyvenv.cfg names.
TreeInterpreters interpreters_of(const fs::path& tree);

// "linux:" + boot id + ":" + start ticks (field 22 of /proc/<pid>/stat).
std::optional<std::string> linux_process_identity(std::uint32_t pid);
// The process start in seconds since the Unix epoch.
std::optional<double> process_start_time_secs(std::uint32_t pid);
// Line 4 of a pid record as an identity, else line 2 as seconds.
RecordedProcessStart recorded_pid_start_time(const fs::path& record);
// Lenient: a side without a value never rejects.
bool recorded_start_matches(const RecordedProcessStart& recorded, std::optional<double> live_seconds,
                            const std::optional<std::string>& live_identity);
bool is_zombie(std::uint32_t pid);
ProcessOrigin origin_of(std::uint32_t pid, const fs::path& tree, const TreeInterpreters& interpreters);

// The same readings against another /proc root (fixture trees in tests).
std::optional<std::string> linux_process_identity_at(const fs::path& proc_root, std::uint32_t pid);
std::optional<double> process_start_time_secs_at(const fs::path& proc_root, std::uint32_t pid);
bool is_zombie_at(const fs::path& proc_root, std::uint32_t pid);
ProcessOrigin origin_of_at(const fs::path& proc_root, std::uint32_t pid, const fs::path& tree,
                           const TreeInterpreters& interpreters);

}  // namespace zelvo::process_identity
