/*
 * Puts a runtime folder back in order after a backend update, working by renames within the tree
 * and leaving most deletions to detached threads. clean_up_at_start drives it under the runtime
 * launch lock: old trash goes first, then the failure record and the stage, and last the backup
 * folder is settled with live_tree_in_use's answer. The restore records each rename in a list of
 * moves, so that a failure can be undone in reverse. What is on disk is the only state carried
 * from one run to the next.
 */
#include "update/staged_update.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "logging/log.hpp"
#include "process/managed_cli.hpp"
#include "process_identity/process_identity.hpp"
#include "quarno_home/quarno_home.hpp"
#include "util/json.hpp"
#include "util/os_error.hpp"
#include "util/private_file.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace zelvo::staged_update {

namespace {

namespace pid = process_identity;

// Keeps two trash names apart when they are made within one clock reading of the same process.
std::atomic<std::uint64_t> TRASH_SEQUENCE{0};

// Guards the test replacement and stays held while it runs, so a replacement must not call
// do_rename or set_rename_for_tests itself: the mutex is not recursive.
std::mutex g_rename_mutex;
RenameFn g_rename_for_tests;

std::error_code do_rename(const fs::path& from, const fs::path& to) {
  {
    std::lock_guard lock(g_rename_mutex);
    if (g_rename_for_tests) return g_rename_for_tests(from, to);
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return std::error_code(errno, std::generic_category());
  return {};
}

// Runtime entries that live in the quarno root, then beside it, in the
// order every pass takes them.
constexpr const char* kRootEntries[] = {"zelvo_quarno", ".venv_t5_530", ".venv_t5_550", ".venv_t5_510"};
constexpr const char* kBesideEntries[] = {"node", "llama.cpp", "whisper.cpp", "audio.cpp"};

struct RuntimeEntry {
  std::string name;
  fs::path live;
};

// A trailing slash is dropped before the parent is taken: for "/a/b/" the path "/a/b" gives "/a",
// where parent_path alone would give "/a/b" and put "node" inside the root.
std::vector<RuntimeEntry> runtime_entries(const fs::path& root) {
  fs::path base = root;
  if (!base.has_filename()) base = base.parent_path();
  fs::path beside = base.parent_path();
  if (beside.empty()) beside = root;
  std::vector<RuntimeEntry> out;
  for (const char* name : kRootEntries) out.push_back({name, root / name});
  for (const char* name : kBesideEntries) out.push_back({name, beside / name});
  return out;
}

// Whether the path names an entry of any kind (a dangling link included).
bool entry_exists(const fs::path& path) {
  // A path that cannot be examined, for example for lack of permission, counts as absent too.
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool directory_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

void remove_tree(const fs::path& path) {
  std::error_code ec;
  // Links inside are removed as links; what they point at is never touched.
  fs::remove_all(path, ec);
}

// Nobody waits for these: slow deletions must never hold up start-up.
void delete_in_background(std::vector<fs::path> paths) {
  if (paths.empty()) return;
  try {
    // The thread owns its list, so the caller may return at once. If the process ends midway, what
    // is left under a trash name is found by remove_stale_trash at a later start.
    util::spawn_named_thread("update-trash", [paths = std::move(paths)] {
      for (const auto& path : paths) remove_tree(path);
    }).detach();
  } catch (...) {
    // Without a thread the trash stays; the next start removes it.
  }
}

// Gives nothing for a missing, unreadable or malformed journal, and one item that is not a string
// rejects the whole list. An empty array is still a journal, a difference
// roll_back_unconfirmed_with relies on.
std::optional<std::vector<std::string>> read_journal(const fs::path& file) {
  auto bytes = util::read_file(file);
  if (!bytes || !util::is_valid_utf8(*bytes)) return std::nullopt;
  auto doc = util::json::parse_strict(*bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto it = doc->find("previous_entries");
  if (it == doc->end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& item : *it) {
    if (!item.is_string()) return std::nullopt;
    names.push_back(item.get<std::string>());
  }
  return names;
}

// A decimal unsigned 32-bit number with an optional leading "+".
std::optional<std::uint32_t> parse_pid(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint32_t value = 0;
  // Digits alone do not make a valid number: 4294967296 is one past the 32-bit range and is
  // refused here.
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// The pid a record's file name names, when it is a pid record.
std::optional<std::uint32_t> pid_of_record_name(std::string_view name) {
  constexpr std::string_view kStarting = "quarno-starting-";
  constexpr std::string_view kMarker = ".marker";
  if (name.size() >= kStarting.size() + kMarker.size() && name.starts_with(kStarting) && name.ends_with(kMarker))
    return parse_pid(name.substr(kStarting.size(), name.size() - kStarting.size() - kMarker.size()));
  constexpr std::string_view kPrefix = "quarno-";
  constexpr std::string_view kPid = ".pid";
  // Only the part after the last dash counts: "quarno-8080-4321.pid" and "quarno-4321.pid" both
  // give 4321. Plain "quarno.pid" lacks the dash and is read separately in live_tree_in_use.
  if (name.size() >= kPrefix.size() + kPid.size() && name.starts_with(kPrefix) && name.ends_with(kPid)) {
    std::string_view middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kPid.size());
    const auto dash = middle.rfind('-');
    if (dash != std::string_view::npos) middle = middle.substr(dash + 1);
    return parse_pid(middle);
  }
  return std::nullopt;
}

}  // namespace

void set_rename_for_tests(RenameFn rename) {
  std::lock_guard lock(g_rename_mutex);
  g_rename_for_tests = std::move(rename);
}

fs::path trash_path(const fs::path& root, std::string_view tag) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 counts as 0, which keeps a minus sign out of the name.
  const auto nanos = since_epoch.count() < 0
                         ? 0
                         : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::uint64_t seq = TRASH_SEQUENCE.fetch_add(1);
  return root / fmt::format("{}{}-{}-{}-{}", kTrashPrefix, tag, ::getpid(), nanos, seq);
}

Status rename_tracked(const fs::path& from, const fs::path& to, std::vector<TrackedMove>& moves) {
  if (const auto ec = do_rename(from, to))
    return err(fmt::format("{} -> {}: {}", from.string(), to.string(), util::os_error_text(ec.value())));
  // Recorded only after the rename worked, so that undoing the list does not try to reverse a move
  // that never happened.
  moves.push_back({from, to});
  return ok();
}

void discard_stage(const fs::path& root) {
  const fs::path stage = root / kStageName;
  if (!entry_exists(stage)) return;
  const fs::path trash = trash_path(root, "stage");
  // An empty error code means success. The rename frees the stage's name at once, however long the
  // deletion takes; if it fails, the stage is deleted where it stands.
  if (!do_rename(stage, trash))
    delete_in_background({trash});
  else
    delete_in_background({stage});
}

// The listing is done before this returns and only the deletion is left to the thread, so trash
// folders made afterwards are not in its list.
void remove_stale_trash(const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return;
  std::vector<fs::path> trash;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (util::is_valid_utf8(name) && name.starts_with(kTrashPrefix)) trash.push_back(it->path());
  }
  delete_in_background(std::move(trash));
}

bool live_tree_in_use(const fs::path& root) {
  const auto interpreters = pid::interpreters_of(root);
  // Holds each pid that a record names, even when its start time did not match. The legacy file
  // has no start time to check, so it must not bring back a pid already judged stale.
  std::set<std::uint32_t> named;
  std::vector<std::uint32_t> candidates;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().string();
      if (!util::is_valid_utf8(name)) continue;
      const auto pid = pid_of_record_name(name);
      if (!pid) continue;
      named.insert(*pid);
      // Pids are reused, so a live process with the recorded number is not enough: its start must
      // also agree with the record.
      if (pid::recorded_start_matches(pid::recorded_pid_start_time(it->path()), pid::process_start_time_secs(*pid),
                                      pid::linux_process_identity(*pid)))
        candidates.push_back(*pid);
    }
  }
  if (auto legacy = util::read_file(root / "quarno.pid")) {
    const std::string_view text = *legacy;
    const std::string_view first = text.substr(0, text.find('\n'));
    if (auto pid = parse_pid(util::trim_unicode_ws(first)); pid && !named.contains(*pid)) candidates.push_back(*pid);
  }
  // Signalling pid 0 would address the shell's own process group, and pid 1 is the init process.
  std::erase_if(candidates, [](std::uint32_t p) { return p <= 1; });
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  for (const std::uint32_t candidate : candidates) {
    // A larger value would turn negative as a pid_t, and kill takes negative numbers as groups:
    // 4294967295 would become -1, meaning every process it may signal.
    if (candidate > static_cast<std::uint32_t>(INT32_MAX)) continue;
    // Signal 0 only tests for existence. Another error, such as EPERM, still means that the
    // process exists, so the candidate stays.
    if (::kill(static_cast<pid_t>(candidate), 0) != 0 && errno == ESRCH) continue;
    if (pid::is_zombie(candidate)) continue;
    // Only a clear "outside" clears a candidate; any other origin counts as use and puts the
    // rollback off.
    if (pid::origin_of(candidate, root, interpreters) == pid::ProcessOrigin::Outside) continue;
    return true;
  }
  return false;
}

Status roll_back_unconfirmed_with(const fs::path& root, bool tree_in_use) {
  const fs::path prev = root / kPrevName;

  // Tested first, so confirmation wins over a journal or backups still present. The folder is
  // renamed before deletion because a deletion cut short could lose the marker and leave backups,
  // which the next pass would then restore over the confirmed runtime.
  if (regular_file_at(prev / kConfirmedName)) {
    const fs::path trash = trash_path(root, "confirmed");
    if (do_rename(prev, trash)) {
      log::warn(kTarget, "[staged-update] could not quarantine the confirmed backup, leaving it for the next launch");
      return ok();
    }
    delete_in_background({trash});
    return ok();
  }
  if (regular_file_at(prev / kRolledBackName)) {
    remove_tree(prev);
    return ok();
  }

  const auto journal = read_journal(prev / kPendingName);
  const auto entries = runtime_entries(root);
  std::vector<std::string> with_backup;
  for (const auto& entry : entries)
    if (entry_exists(prev / entry.name)) with_backup.push_back(entry.name);

  // Nothing can be restored here. This and the cases above touch only the backup folder, not the
  // live entries, so they need not wait for the tree to be idle.
  if (with_backup.empty() && !journal) {
    if (directory_at(prev)) remove_tree(prev);
    return ok();
  }
  if (tree_in_use) {
    log::info(kTarget, "[staged-update] runtime still in use, deferring the rollback decision");
    return ok();
  }

  // The journal decides when it names anything, otherwise the backups found do. With an empty
  // journal and no backups nothing is restored, and each live entry goes to the trash.
  const std::vector<std::string>& restore = journal && !journal->empty() ? *journal : with_backup;
  log::info(kTarget, "[staged-update] restoring the runtime a background update replaced");

  const fs::path trash = trash_path(root, "rollback");
  std::error_code ec;
  // The folder must exist before entries can be renamed into it. A failure here returns before any
  // entry has moved.
  fs::create_directories(trash, ec);
  if (ec) return err(util::os_error_text(ec.value()));

  std::vector<TrackedMove> moves;
  Status moved = ok();
  for (const auto& entry : entries) {
    const bool restoring = std::find(restore.begin(), restore.end(), entry.name) != restore.end();
    const fs::path backup = prev / entry.name;
    if (restoring) {
      // The journal names this entry but there is no backup to put in its place, so the live one
      // stays.
      if (!entry_exists(backup)) continue;
      // The live entry has to leave first, since a rename cannot replace a folder that has
      // contents.
      if (entry_exists(entry.live)) moved = rename_tracked(entry.live, trash / entry.name, moves);
      if (moved) moved = rename_tracked(backup, entry.live, moves);
    } else if (entry_exists(entry.live)) {
      // The swap created this entry; without a backup it simply goes.
      moved = rename_tracked(entry.live, trash / entry.name, moves);
    }
    if (!moved) break;
  }
  // Undoing runs backwards because a restored entry occupies the live path: it must return to the
  // backup folder before the replaced one can come back from the trash.
  if (!moved) {
    // Leave the runtime exactly as it was; prev and the trash stay for the next attempt.
    for (auto it = moves.rbegin(); it != moves.rend(); ++it) (void)do_rename(it->to, it->from);
    return moved;
  }

  // The backups have moved out by now. With the journal gone as well, a folder that survives the
  // deletion is simply removed by the next pass instead of starting another rollback.
  fs::remove(prev / kPendingName, ec);
  remove_tree(prev);
  delete_in_background({trash});
  return ok();
}

void clean_up_at_start() {
  // Held until the function returns, so the test for running processes and the moves based on it
  // happen under one lock.
  auto guard = process::acquire_quarno_runtime_launch_guard();
  if (!guard) {
    log::warn("zelvo_desktop", "Legacy staged update cleanup deferred: {}", guard.error());
    return;
  }
  const fs::path dir = quarno_home::quarno_dir();
  // Goes first, so that its listing cannot pick up the trash folders that the steps below create
  // and delete themselves.
  remove_stale_trash(dir);
  std::error_code ec;
  fs::remove(dir / kFailedRecordName, ec);
  discard_stage(dir);
  if (directory_at(dir / kPrevName)) {
    auto settled = roll_back_unconfirmed_with(dir, live_tree_in_use(dir));
    // A failed restore is only logged, and start-up goes on.
    if (!settled) log::warn(kTarget, "[staged-update] could not restore the previous runtime: {}", settled.error());
  }
}

}  // namespace zelvo::staged_update
