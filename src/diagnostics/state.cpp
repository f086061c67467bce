/*
 * Keeps the in-memory history of install, update, repair and backend runs, and changes it under
 * the snapshot lock. Starting an attempt or a managed backend session first stores a record, then
 * creates a phase-log writer tied to it by a SegmentOwner, and hands both back as a log handle.
 * Later calls carry that handle or an id, look the record up again under the lock and quietly do
 * nothing when it is gone. Functions taking a DiagnosticsHistory& expect the caller to hold the
 * lock already; those taking a DiagnosticsSnapshot& acquire it themselves.
 */
#include "diagnostics/state.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "diagnostics/ids.hpp"
#include "diagnostics/phase_log.hpp"
#include "util/clock.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace zelvo::diagnostics {

void CappedStrings::push(std::string item) {
  // With 200 items held, the next push removes items[0] and raises dropped to 1, so the size stays
  // at 200. Items held plus dropped therefore equals the number of pushes.
  if (items.size() >= kCappedStringsMax) {
    items.erase(items.begin());
    ++dropped;
  }
  items.push_back(std::move(item));
}

// Fills just the id its kind uses. The other ids stay empty, so code reading an owner has to
// switch on kind first, as group_key and file_name do.
SegmentOwner SegmentOwner::install(std::string attempt_id) {
  SegmentOwner o;
  o.kind = Kind::Install;
  o.attempt_id = std::move(attempt_id);
  return o;
}

SegmentOwner SegmentOwner::update(std::string attempt_id) {
  SegmentOwner o;
  o.kind = Kind::Update;
  o.attempt_id = std::move(attempt_id);
  return o;
}

SegmentOwner SegmentOwner::repair(std::string group_id, std::string attempt_id, std::string child_type) {
  SegmentOwner o;
  o.kind = Kind::Repair;
  o.group_id = std::move(group_id);
  o.attempt_id = std::move(attempt_id);
  o.child_type = std::move(child_type);
  return o;
}

SegmentOwner SegmentOwner::backend(std::string session_id) {
  SegmentOwner o;
  o.kind = Kind::Backend;
  o.session_id = std::move(session_id);
  return o;
}

// A repair key holds the group id and not the attempt id, so all children of one group share a
// key, while an install or update attempt has its own. Ids go in unsanitized here, unlike in
// file_name.
std::string SegmentOwner::group_key() const {
  switch (kind) {
    case Kind::Install: return "install:" + attempt_id;
    case Kind::Update: return "update:" + attempt_id;
    case Kind::Repair: return "repair:" + group_id;
    case Kind::Backend: return "backend:" + session_id;
  }
  return {};
}

// Two digits is a minimum width, not a limit: index 2 gives "s02" and index 100 gives "s100". With
// ids that sanitizing leaves alone, group "g1", child type "install", attempt "a1" and index 2
// give "repair-g1-install-a1-s02.log".
std::string SegmentOwner::file_name(std::uint64_t segment_index) const {
  switch (kind) {
    case Kind::Install: return fmt::format("install-{}-s{:02}.log", sanitize_component(attempt_id), segment_index);
    case Kind::Update: return fmt::format("update-{}-s{:02}.log", sanitize_component(attempt_id), segment_index);
    case Kind::Repair:
      return fmt::format("repair-{}-{}-{}-s{:02}.log", sanitize_component(group_id), sanitize_component(child_type),
                         sanitize_component(attempt_id), segment_index);
    case Kind::Backend: return fmt::format("backend-{}-s{:02}.log", sanitize_component(session_id), segment_index);
  }
  return {};
}

std::shared_ptr<DiagnosticsSnapshot> DiagnosticsSnapshot::create_for_app(PhaseLogSettings settings) {
  DiagnosticsHistory initial;
  initial.app_session_id = new_id("app");
  initial.app_started_at_ms = util::unix_ms();
  return create(std::move(initial), settings);
}

std::shared_ptr<DiagnosticsSnapshot> DiagnosticsSnapshot::create(DiagnosticsHistory initial,
                                                                 PhaseLogSettings settings) {
  // The object has to be owned by a shared_ptr, because begin_attempt and begin_backend_session
  // call shared_from_this() on it. make_shared needs a public constructor, hence the Token
  // argument.
  return std::make_shared<DiagnosticsSnapshot>(Token{}, std::move(initial), settings);
}

DiagnosticsHistory DiagnosticsSnapshot::copy() {
  // The guard is destroyed after the return value has been built, so the whole copy is made while
  // the lock is held.
  auto guard = lock();
  return *guard;
}

std::string cut_recorded_text(std::string_view text) {
  // Sizes are in bytes. A text of exactly 4096 comes back unchanged; one of 4097 is cut to at most
  // 4096 and then gains the 12-byte suffix, so a stored text can reach 4108 bytes.
  if (text.size() <= kRecordedTextMax) return std::string(text);
  std::string out(util::cut_at_char_boundary(text, kRecordedTextMax));
  out += " [truncated]";
  return out;
}

namespace {

// Records whose log_segments an owner maintains. An install writer keeps
// serving its attempt after a newer install moved it into the history.
template <class Fn>
void for_each_owned_record(DiagnosticsHistory& h, const SegmentOwner& owner, Fn&& fn) {
  // The callback runs with the snapshot lock held by the caller, so it must not take that lock
  // again.
  switch (owner.kind) {
    case SegmentOwner::Kind::Install:
      if (h.install && h.install->attempt_id == owner.attempt_id) fn(h.install->log_segments);
      for (auto& entry : h.install_history)
        if (entry.attempt_id == owner.attempt_id) fn(entry.log_segments);
      return;
    case SegmentOwner::Kind::Update:
      // A newer update replaces this record instead of moving it to a history, so a writer of the
      // earlier update matches nothing here and its paths are no longer tracked.
      if (h.update && h.update->attempt_id == owner.attempt_id) fn(h.update->log_segments);
      return;
    case SegmentOwner::Kind::Repair:
      for (auto& group : h.repair_groups) {
        if (group.repair_group_id != owner.group_id) continue;
        for (auto& child : group.children) {
          if (child.attempt_id == owner.attempt_id) {
            fn(child.log_segments);
            break;
          }
        }
        return;
      }
      return;
    case SegmentOwner::Kind::Backend:
      // The session_id test comes first because records of attached external backends and of
      // failed starts have none; such records never match an owner.
      if (h.backend && h.backend->session_id && *h.backend->session_id == owner.session_id)
        fn(h.backend->log_segments);
      return;
  }
}

// Strings and outcomes reach only the current install or update record, or
// the newest child with that id in the first group with that id.
AttemptSummary* find_attempt(DiagnosticsHistory& h, const AttemptLog& log) {
  // Without a group id the flow picks the record, and any flow other than "update" means install,
  // the same split begin_attempt uses when storing. The returned pointer refers into the history,
  // so it is good only while the lock is held and the containers are unchanged.
  if (!log.group_id) {
    if (log.flow == "update") {
      if (h.update && h.update->attempt_id == log.attempt_id) return &*h.update;
      return nullptr;
    }
    if (h.install && h.install->attempt_id == log.attempt_id) return &*h.install;
    return nullptr;
  }
  for (auto& group : h.repair_groups) {
    if (group.repair_group_id != *log.group_id) continue;
    for (auto it = group.children.rbegin(); it != group.children.rend(); ++it)
      if (it->attempt_id == log.attempt_id) return &*it;
    return nullptr;
  }
  return nullptr;
}

RepairGroupSummary new_group(std::string id) {
  RepairGroupSummary g;
  g.repair_group_id = std::move(id);
  g.started_at_ms = util::unix_ms();
  return g;
}

enum class AttemptList { Steps, Progress, Markers };

void record_attempt_string(DiagnosticsSnapshot& snapshot, const AttemptLog& log, std::string_view text,
                           AttemptList list) {
  // Cutting copies the text, so it is done before locking to keep the time under the lock short.
  std::string cut = cut_recorded_text(text);
  auto guard = snapshot.lock();
  AttemptSummary* attempt = find_attempt(*guard, log);
  // No match means the attempt was replaced, moved to the install history or dropped by a cap; the
  // text is then discarded.
  if (!attempt) return;
  switch (list) {
    case AttemptList::Steps: attempt->steps.push(std::move(cut)); break;
    case AttemptList::Progress: attempt->progress_details.push(std::move(cut)); break;
    case AttemptList::Markers: attempt->diag_markers.push(std::move(cut)); break;
  }
}

}  // namespace

void record_segment_path(DiagnosticsSnapshot& snapshot, const SegmentOwner& owner, const fs::path& path) {
  auto guard = snapshot.lock();
  // Recording the same path twice leaves one entry. The return inside the lambda ends the work for
  // one record only; the walk over other matching records goes on.
  for_each_owned_record(*guard, owner, [&](std::vector<fs::path>& segments) {
    for (const auto& existing : segments)
      if (util::path_equal(existing, path)) return;
    segments.push_back(path);
  });
}

void forget_segment_path(DiagnosticsSnapshot& snapshot, const SegmentOwner& owner, const fs::path& path) {
  auto guard = snapshot.lock();
  for_each_owned_record(*guard, owner, [&](std::vector<fs::path>& segments) {
    // Removes all equal entries; a path that was never recorded leaves the list as it is.
    std::erase_if(segments, [&](const fs::path& p) { return util::path_equal(p, path); });
  });
}

// The snapshot must be owned by a shared_ptr, otherwise shared_from_this() throws
// std::bad_weak_ptr, and by then the record has already been stored.
AttemptLog begin_attempt(DiagnosticsSnapshot& snapshot, std::string_view flow, std::optional<std::string> group_id,
                         std::optional<std::string> child_type) {
  // Read once and given to both the record and the writer, so the two agree on the start time.
  const std::uint64_t started_at_ms = util::unix_ms();
  // A repair child's id is prefixed with its child type, not with "repair".
  const std::string attempt_id = new_id(child_type ? std::string_view(*child_type) : flow);

  SegmentOwner owner;
  if (flow == "update" && !group_id)
    owner = SegmentOwner::update(attempt_id);
  else if (group_id && child_type)
    owner = SegmentOwner::repair(*group_id, attempt_id, *child_type);
  else
    owner = SegmentOwner::install(attempt_id);

  AttemptSummary summary;
  summary.flow = std::string(flow);
  summary.attempt_id = attempt_id;
  summary.group_id = group_id;
  summary.child_type = child_type;
  summary.started_at_ms = started_at_ms;

  {
    // The record goes in before the writer exists, because record_segment_path finds its target by
    // owner and would drop a path whose attempt is not stored yet.
    auto guard = snapshot.lock();
    DiagnosticsHistory& h = *guard;
    if (!group_id) {
      if (flow == "update") {
        h.update = std::move(summary);
      } else {
        // The history cap does not count the current install: with 200 in the history, the oldest
        // is erased and the current one appended, leaving 200 plus the new attempt. The moved-from
        // value in h.install is overwritten right after.
        if (h.install) {
          if (h.install_history.size() >= kInstallHistoryMax) h.install_history.erase(h.install_history.begin());
          h.install_history.push_back(std::move(*h.install));
        }
        h.install = std::move(summary);
      }
    } else {
      // An unknown group id creates the group, so the child is not lost. The reference stays
      // usable because repair_groups is not changed again before the lock is released.
      RepairGroupSummary& group = ensure_repair_group(h, *group_id);
      if (group.children.size() >= kRepairChildrenMax) group.children.erase(group.children.begin());
      group.children.push_back(std::move(summary));
    }
  }

  // The writer takes the snapshot lock while holding its own, so it is
  // created only after the snapshot lock above was released.
  auto writer = PhaseLogWriter::create(snapshot.shared_from_this(), owner,
                                       group_id ? std::string("repair") : std::string(flow), started_at_ms,
                                       std::nullopt);
  // group_id and child_type can be moved only here; the summary took copies, and the writer's flow
  // name above still tested group_id.
  return AttemptLog{std::string(flow), attempt_id, std::move(group_id), std::move(child_type), std::move(writer)};
}

AttemptLog begin_repair_child(DiagnosticsSnapshot& snapshot, std::string group_id, std::string child_type) {
  return begin_attempt(snapshot, "repair", std::move(group_id), std::move(child_type));
}

// Repeated calls merge. If the first at time 100 gives an exit status and a second at 150 gives
// only an error, the record ends at 100 and holds both. A status or error given again replaces the
// earlier one, and intentional_stop never goes back to false.
void finish_attempt(DiagnosticsSnapshot& snapshot, const AttemptLog& log, std::optional<std::string> exit_status,
                    bool intentional_stop, std::optional<std::string> last_error) {
  const std::uint64_t now = util::unix_ms();
  auto guard = snapshot.lock();
  AttemptSummary* attempt = find_attempt(*guard, log);
  if (!attempt) return;
  if (!attempt->ended_at_ms) attempt->ended_at_ms = now;
  if (exit_status) attempt->exit_status = std::move(exit_status);
  if (intentional_stop) attempt->intentional_stop = true;
  if (last_error) attempt->last_error = std::move(last_error);
}

void record_step(DiagnosticsSnapshot& snapshot, const AttemptLog& log, std::string_view text) {
  record_attempt_string(snapshot, log, text, AttemptList::Steps);
}

void record_progress(DiagnosticsSnapshot& snapshot, const AttemptLog& log, std::string_view text) {
  record_attempt_string(snapshot, log, text, AttemptList::Progress);
}

void record_diag_marker(DiagnosticsSnapshot& snapshot, const AttemptLog& log, std::string_view text) {
  record_attempt_string(snapshot, log, text, AttemptList::Markers);
}

void record_elevation_packages(DiagnosticsSnapshot& snapshot, const AttemptLog& log,
                               const std::vector<std::string>& packages) {
  // The min keeps the end iterator inside the list: 150 names give 100, 3 names give 3. The result
  // replaces the stored list, so an empty input clears it.
  std::vector<std::string> kept(packages.begin(),
                                packages.begin() + static_cast<std::ptrdiff_t>(
                                                       std::min(packages.size(), kElevationPackagesMax)));
  auto guard = snapshot.lock();
  AttemptSummary* attempt = find_attempt(*guard, log);
  if (!attempt) return;
  attempt->elevation_packages = std::move(kept);
}

void begin_repair_group(DiagnosticsHistory& locked, std::string group_id) {
  // Erasing the front shifts the remaining groups, so references or pointers to groups obtained
  // earlier must not be used after this call.
  if (locked.repair_groups.size() >= kRepairGroupsMax) locked.repair_groups.erase(locked.repair_groups.begin());
  locked.repair_groups.push_back(new_group(std::move(group_id)));
}

std::string begin_repair_group(DiagnosticsSnapshot& snapshot) {
  std::string id = new_id("repair");
  auto guard = snapshot.lock();
  // The lock is already held, so this picks the overload taking the history. The id is passed as a
  // copy because it is still to be returned.
  begin_repair_group(*guard, id);
  return id;
}

// The reference is valid only while the lock is held and until repair_groups next changes, since
// push_back may reallocate.
RepairGroupSummary& ensure_repair_group(DiagnosticsHistory& locked, std::string_view group_id) {
  for (auto& group : locked.repair_groups)
    if (group.repair_group_id == group_id) return group;
  locked.repair_groups.push_back(new_group(std::string(group_id)));
  return locked.repair_groups.back();
}

void finish_repair_group(DiagnosticsSnapshot& snapshot, std::string_view group_id, std::string final_status,
                         std::optional<std::string> last_error) {
  auto guard = snapshot.lock();
  // Unlike finish_attempt, the last call wins completely: a second call without an error erases
  // the error stored by the first.
  RepairGroupSummary& group = ensure_repair_group(*guard, group_id);
  group.ended_at_ms = util::unix_ms();
  group.final_status = std::move(final_status);
  group.last_error = std::move(last_error);
}

BackendLog begin_backend_session(DiagnosticsSnapshot& snapshot, std::uint16_t requested_port,
                                 std::uint64_t generation) {
  std::string session_id = new_id("backend");
  const std::uint64_t started_at_ms = util::unix_ms();
  {
    BackendSummary summary;
    summary.session_id = session_id;
    summary.backend_kind = "managed";
    summary.requested_port = requested_port;
    summary.generation = generation;
    summary.started_at_ms = started_at_ms;
    // Assigning the whole summary discards the previous backend record, including its segment
    // list. The guard ends with this block, before the writer is created, to respect the lock
    // order.
    auto guard = snapshot.lock();
    guard->backend = std::move(summary);
  }
  auto writer = PhaseLogWriter::create(snapshot.shared_from_this(), SegmentOwner::backend(session_id), "backend",
                                       started_at_ms, std::string("managed"));
  return BackendLog{std::move(session_id), std::move(writer)};
}

void begin_adopted_backend_session(DiagnosticsHistory& locked, std::string session_id, std::uint64_t generation,
                                   std::uint16_t port, std::uint64_t started_at_ms) {
  BackendSummary summary;
  summary.session_id = std::move(session_id);
  summary.backend_kind = "adopted";
  // The backend is already running on this port, so the requested and the reported port are the
  // same. No writer is created for an adopted session.
  summary.requested_port = port;
  summary.reported_port = port;
  summary.generation = generation;
  summary.started_at_ms = started_at_ms;
  locked.backend = std::move(summary);
}

void begin_adopted_backend_session(DiagnosticsSnapshot& snapshot, std::uint16_t port, std::uint64_t generation) {
  std::string session_id = new_id("adopted-backend");
  const std::uint64_t now = util::unix_ms();
  auto guard = snapshot.lock();
  begin_adopted_backend_session(*guard, std::move(session_id), generation, port, now);
}

void record_attached_external_backend(DiagnosticsHistory& locked, std::uint16_t port) {
  // A managed record with a session id is kept even after that session ended. Adopted records,
  // earlier attached ones and failed managed starts, which have no session id, are replaced.
  if (locked.backend && locked.backend->backend_kind == "managed" && locked.backend->session_id) return;
  BackendSummary summary;
  summary.backend_kind = "attached_external";
  summary.reported_port = port;
  // With no session id and no generation, this record is out of reach for both record_backend_exit
  // and record_backend_watchdog.
  locked.backend = std::move(summary);
}

void record_attached_external_backend(DiagnosticsSnapshot& snapshot, std::uint16_t port) {
  auto guard = snapshot.lock();
  record_attached_external_backend(*guard, port);
}

void record_backend_exit(DiagnosticsSnapshot& snapshot, std::string_view session_id,
                         std::optional<std::string> exit_status, bool intentional_stop,
                         std::optional<std::string> terminal_reason) {
  const std::uint64_t now = util::unix_ms();
  auto guard = snapshot.lock();
  auto& backend = guard->backend;
  // A late exit from an earlier session fails the id comparison and cannot alter the record of the
  // session that replaced it.
  if (!backend || !backend->session_id || *backend->session_id != session_id) return;
  if (!backend->ended_at_ms) backend->ended_at_ms = now;
  if (exit_status) backend->exit_status = std::move(exit_status);
  if (intentional_stop) backend->intentional_stop = true;
  // The first reason stays. After a watchdog report, the later process exit still adds its exit
  // status but leaves the watchdog's reason and end time alone. With no reason given or stored,
  // the flag picks the text.
  if (!backend->terminal_reason) {
    if (terminal_reason)
      backend->terminal_reason = std::move(terminal_reason);
    else
      backend->terminal_reason = intentional_stop ? "intentional_stop" : "process_exit";
  }
}

void record_backend_watchdog(DiagnosticsSnapshot& snapshot, std::uint64_t generation, std::string reason) {
  const std::uint64_t now = util::unix_ms();
  auto guard = snapshot.lock();
  auto& backend = guard->backend;
  // An empty generation compares unequal to any number, so a record without one is skipped. The
  // end time can be set unconditionally below because the functions here that set it also set
  // terminal_reason, which is known to be empty at this point.
  if (!backend || backend->generation != generation || backend->terminal_reason) return;
  backend->terminal_reason = std::move(reason);
  backend->ended_at_ms = now;
}

void record_backend_start_failure(DiagnosticsSnapshot& snapshot, std::uint16_t requested_port,
                                  std::optional<std::uint64_t> generation, std::string stage,
                                  std::string_view message) {
  std::string cut = cut_recorded_text(message);
  const std::uint64_t now = util::unix_ms();
  BackendSummary summary;
  summary.backend_kind = "managed";
  summary.requested_port = requested_port;
  summary.generation = generation;
  // Start and end share one timestamp since no session ever ran. The stage fills terminal_reason,
  // so a watchdog report for the same generation leaves this record alone.
  summary.started_at_ms = now;
  summary.ended_at_ms = now;
  summary.terminal_reason = std::move(stage);
  summary.last_error = std::move(cut);
  auto guard = snapshot.lock();
  guard->backend = std::move(summary);
}

void record_auth_failure(DiagnosticsHistory& locked, std::string stage, std::optional<std::uint16_t> port,
                         std::string_view message) {
  // Replaces any earlier failure; just the latest one is held. The initializers follow the field
  // order of AuthFailureSummary, so reordering its fields would break this.
  locked.auth_failure = AuthFailureSummary{std::move(stage), cut_recorded_text(message), util::unix_ms(), port};
}

void record_auth_failure(DiagnosticsSnapshot& snapshot, std::string stage, std::optional<std::uint16_t> port,
                         std::string_view message) {
  // Does the cutting and the clock read before locking, instead of calling the overload above,
  // which would do both under the lock.
  std::string cut = cut_recorded_text(message);
  const std::uint64_t now = util::unix_ms();
  auto guard = snapshot.lock();
  guard->auth_failure = AuthFailureSummary{std::move(stage), std::move(cut), now, port};
}

}  // namespace zelvo::diagnostics
