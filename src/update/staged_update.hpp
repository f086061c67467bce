#pragma once
// Settling what a background update of the backend left behind.
//
// The backend's own updater prepares a new runtime in ".update-stage",
// swaps it in, keeps the replaced entries in ".update-prev" with an
// activation journal ("PENDING.json"), and later marks the swap confirmed
// or rolled back. At start, and before the shell runs the backend's update
// command, the shell discards the stage, deletes a confirmed or rolled-back
// backup, defers while a process of the runtime tree still runs, and
// otherwise puts the previous runtime back.
//
// Every move is one rename (never a copy), and everything replaced or
// discarded goes through ".update-rollback-*" trash folders deleted on
// background threads, so that slow deletions never hold up start-up.
// Callers hold the runtime launch lock while they use these operations.

#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace zelvo::staged_update {

namespace fs = std::filesystem;

inline constexpr std::string_view kTarget = "zelvo_desktop::staged_update";
inline constexpr const char* kStageName = ".update-stage";
inline constexpr const char* kPrevName = ".update-prev";
inline constexpr const char* kConfirmedName = "CONFIRMED.json";
inline constexpr const char* kRolledBackName = "ROLLED_BACK.json";
inline constexpr const char* kPendingName = "PENDING.json";
inline constexpr const char* kFailedRecordName = ".update-failed.json";
inline constexpr std::string_view kTrashPrefix = ".update-rollback-";

// root/".update-rollback-{tag}-{pid}-{nanos}-{seq}"; never the same twice
// in one process.
fs::path trash_path(const fs::path& root, std::string_view tag);

struct TrackedMove {
  fs::path from;
  fs::path to;
};

// Renames and remembers the move; a failure gives "{from} -> {to}: {error}"
// and remembers nothing.
Status rename_tracked(const fs::path& from, const fs::path& to, std::vector<TrackedMove>& moves);

// Discards ".update-stage" of the root in the background.
void discard_stage(const fs::path& root);

// Whether a live process named by the root's pid records runs from the
// root's runtime tree.
bool live_tree_in_use(const fs::path& root);

// Settles ".update-prev" (see the decision table in the implementation).
// An error only for a trash folder that cannot be created or a failed
// rename of the restore, after every move was undone.
Status roll_back_unconfirmed_with(const fs::path& root, bool tree_in_use);

// Deletes trash folders that earlier runs left behind, in the background.
void remove_stale_trash(const fs::path& root);

// The start-up clean-up the setup hook runs: under the runtime launch lock
// (deferred with a warning when it is busy), remove stale trash, delete
// ".update-failed.json", discard the stage and settle ".update-prev".
void clean_up_at_start();

// Replaces rename(2) for the tests of failed restores (CI runs as root, so
// permissions cannot make a rename fail). An empty function restores it.
using RenameFn = std::function<std::error_code(const fs::path& from, const fs::path& to)>;
void set_rename_for_tests(RenameFn rename);

}  // namespace zelvo::staged_update
