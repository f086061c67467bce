#pragma once
// The diagnostics history: what the shell did with the backend during this
// run (install, update and repair attempts, repair groups, the backend
// session, the last failed sign-in and the last preflight decision). It lives
// in memory only, in one lock-protected record shared by every recorder; the
// phase logs are its persistent side.
//
// Lock order: a phase-log writer's lock may be held while the snapshot lock
// is taken (writers record and forget their segment paths that way); the
// snapshot lock is never held while a writer lock is taken. Code that holds
// the backend process lock may take either, in that order.
//
// Poisoned lock: the snapshot lock is a util::PoisonMutex that is used as it
// is after a holder threw; every operation makes the same change whether the
// lock was poisoned or not, and readers copy whatever it holds.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/poison.hpp"

namespace zelvo::diagnostics {

namespace fs = std::filesystem;

// Caps that bound the history's memory.
inline constexpr std::size_t kCappedStringsMax = 200;
inline constexpr std::size_t kInstallHistoryMax = 200;
inline constexpr std::size_t kRepairChildrenMax = 200;
inline constexpr std::size_t kRepairGroupsMax = 200;
inline constexpr std::size_t kElevationPackagesMax = 100;
// Recorded texts are cut to this many bytes (at a character boundary) plus " [truncated]".
inline constexpr std::size_t kRecordedTextMax = 4096;

// Phase-log segment limits (see phase_log.hpp).
inline constexpr std::uint64_t kMaxSegmentBytes = 5'242'880;
inline constexpr std::uint64_t kMaxSegments = 3;

struct CappedStrings {
  std::vector<std::string> items;  // oldest first, at most kCappedStringsMax
  std::uint64_t dropped = 0;       // how many items were pushed out
  void push(std::string item);
};

struct AttemptSummary {
  std::string flow;
  std::string attempt_id;
  std::optional<std::string> group_id;
  std::optional<std::string> child_type;
  std::vector<fs::path> log_segments;
  std::uint64_t started_at_ms = 0;
  std::optional<std::uint64_t> ended_at_ms;
  std::optional<std::string> exit_status;
  bool intentional_stop = false;
  std::optional<std::string> last_error;
  std::vector<std::string> elevation_packages;
  CappedStrings steps;
  CappedStrings progress_details;
  CappedStrings diag_markers;
};

struct RepairGroupSummary {
  std::string repair_group_id;
  std::vector<AttemptSummary> children;  // oldest first
  std::uint64_t started_at_ms = 0;
  std::optional<std::uint64_t> ended_at_ms;
  std::optional<std::string> final_status;
  std::optional<std::string> last_error;
};

struct BackendSummary {
  std::optional<std::string> session_id;
  std::string backend_kind;  // "managed", "adopted" or "attached_external"
  std::vector<fs::path> log_segments;
  std::optional<std::uint16_t> requested_port;
  std::optional<std::uint16_t> reported_port;
  std::optional<std::uint64_t> generation;
  std::optional<std::uint64_t> started_at_ms;
  std::optional<std::uint64_t> ended_at_ms;
  std::optional<std::string> exit_status;
  bool intentional_stop = false;
  std::optional<std::string> terminal_reason;
  std::optional<std::string> last_error;
};

struct PreflightSummary {
  std::string disposition;
  std::optional<std::string> reason;
  std::optional<std::uint16_t> port;
  bool can_auto_repair = false;
  std::optional<fs::path> managed_bin;
  std::uint64_t recorded_at_ms = 0;
};

struct AuthFailureSummary {
  std::string stage;
  std::string message;
  std::uint64_t failed_at_ms = 0;
  std::optional<std::uint16_t> port;
};

// The record itself; copyable field by field (the support report renders a copy).
struct DiagnosticsHistory {
  std::string app_session_id;
  std::optional<PreflightSummary> preflight;
  std::optional<AttemptSummary> install;
  std::vector<AttemptSummary> install_history;  // oldest first
  std::vector<RepairGroupSummary> repair_groups;  // oldest first
  std::optional<AttemptSummary> update;
  std::optional<BackendSummary> backend;
  std::optional<AuthFailureSummary> auth_failure;
  std::uint64_t app_started_at_ms = 0;
};

// Which record a phase-log writer serves; also decides the segment file names.
struct SegmentOwner {
  enum class Kind { Install, Update, Repair, Backend };
  Kind kind = Kind::Install;
  std::string attempt_id;  // Install, Update, Repair
  std::string group_id;    // Repair
  std::string child_type;  // Repair
  std::string session_id;  // Backend

  static SegmentOwner install(std::string attempt_id);
  static SegmentOwner update(std::string attempt_id);
  static SegmentOwner repair(std::string group_id, std::string attempt_id, std::string child_type);
  static SegmentOwner backend(std::string session_id);

  // "install:<id>", "update:<id>", "repair:<group>" or "backend:<session>".
  std::string group_key() const;
  // The segment file name for `segment_index` (ids sanitized, index zero-padded to two digits).
  std::string file_name(std::uint64_t segment_index) const;
};

// Settings of the phase-log writers of one snapshot; tests shorten them.
struct PhaseLogSettings {
  std::uint64_t max_segment_bytes = kMaxSegmentBytes;
  std::uint64_t max_segments = kMaxSegments;
};

// The lock-protected history, shared state for the whole run: every
// install, update, repair, backend session, sign-in and preflight records
// into the one history that the support report reads.
class DiagnosticsSnapshot : public std::enable_shared_from_this<DiagnosticsSnapshot> {
 public:
  using Guard = util::PoisonMutex<DiagnosticsHistory>::Guard;

  // The snapshot start-up registers: app_session_id = new_id("app"),
  // app_started_at_ms = now, everything else empty.
  static std::shared_ptr<DiagnosticsSnapshot> create_for_app(PhaseLogSettings settings = {});
  static std::shared_ptr<DiagnosticsSnapshot> create(DiagnosticsHistory initial, PhaseLogSettings settings = {});

  // Takes the snapshot lock; a poisoned lock is taken over and used as it is.
  Guard lock() { return mutex_.lock(); }
  // A full copy taken under the lock.
  DiagnosticsHistory copy();

  const PhaseLogSettings& phase_log_settings() const { return settings_; }
  void poison_for_tests() { mutex_.poison_for_tests(); }

  struct Token {};
  DiagnosticsSnapshot(Token, DiagnosticsHistory initial, PhaseLogSettings settings)
      : mutex_(std::move(initial)), settings_(settings) {}

 private:
  util::PoisonMutex<DiagnosticsHistory> mutex_;
  const PhaseLogSettings settings_;
};

using SnapshotHandle = std::shared_ptr<DiagnosticsSnapshot>;

class PhaseLogWriter;

// The handle an install, update or repair-child run holds. Copies share the writer.
struct AttemptLog {
  std::string flow;
  std::string attempt_id;
  std::optional<std::string> group_id;
  std::optional<std::string> child_type;
  std::shared_ptr<PhaseLogWriter> writer;
};

// The handle of one managed backend session (kept in the backend process record).
struct BackendLog {
  std::string session_id;
  std::shared_ptr<PhaseLogWriter> writer;
};

// Cuts a text longer than kRecordedTextMax at a character boundary and appends " [truncated]".
std::string cut_recorded_text(std::string_view text);

// ---- Segment paths (called by phase-log writers, writer lock held) ----
void record_segment_path(DiagnosticsSnapshot& snapshot, const SegmentOwner& owner, const fs::path& path);
void forget_segment_path(DiagnosticsSnapshot& snapshot, const SegmentOwner& owner, const fs::path& path);

// ---- Attempts ----
// Opens the attempt record (under the lock) and then its phase log (after the
// lock is released). A new install attempt moves the current one into the
// history; a new update attempt replaces the current one.
AttemptLog begin_attempt(DiagnosticsSnapshot& snapshot, std::string_view flow, std::optional<std::string> group_id,
                         std::optional<std::string> child_type);
AttemptLog begin_repair_child(DiagnosticsSnapshot& snapshot, std::string group_id, std::string child_type);
// Sets the end time once; stores the exit status and the error when given;
// or-s the intentional-stop flag in.
void finish_attempt(DiagnosticsSnapshot& snapshot, const AttemptLog& log, std::optional<std::string> exit_status,
                    bool intentional_stop, std::optional<std::string> last_error);
void record_step(DiagnosticsSnapshot& snapshot, const AttemptLog& log, std::string_view text);
void record_progress(DiagnosticsSnapshot& snapshot, const AttemptLog& log, std::string_view text);
void record_diag_marker(DiagnosticsSnapshot& snapshot, const AttemptLog& log, std::string_view text);
// Keeps the first kElevationPackagesMax names.
void record_elevation_packages(DiagnosticsSnapshot& snapshot, const AttemptLog& log,
                               const std::vector<std::string>& packages);

// ---- Repair groups ----
// A new group "repair-<ms>-<n>"; the oldest group is dropped when 200 are held.
std::string begin_repair_group(DiagnosticsSnapshot& snapshot);
// For callers that already hold the lock and chose the id themselves.
void begin_repair_group(DiagnosticsHistory& locked, std::string group_id);
// The first group with that id, created (started now) when missing, without
// dropping an old one. The caller holds the lock.
RepairGroupSummary& ensure_repair_group(DiagnosticsHistory& locked, std::string_view group_id);
// Sets end time (every call), final status and error (absent clears it);
// creates the group when it is unknown.
void finish_repair_group(DiagnosticsSnapshot& snapshot, std::string_view group_id, std::string final_status,
                         std::optional<std::string> last_error);

// ---- Backend sessions ----
BackendLog begin_backend_session(DiagnosticsSnapshot& snapshot, std::uint16_t requested_port, std::uint64_t generation);
void begin_adopted_backend_session(DiagnosticsSnapshot& snapshot, std::uint16_t port, std::uint64_t generation);
// For callers that hold the lock and made the session id ("adopted-backend" prefix) themselves.
void begin_adopted_backend_session(DiagnosticsHistory& locked, std::string session_id, std::uint64_t generation,
                                   std::uint16_t port, std::uint64_t started_at_ms);
void record_attached_external_backend(DiagnosticsSnapshot& snapshot, std::uint16_t port);
void record_attached_external_backend(DiagnosticsHistory& locked, std::uint16_t port);
void record_backend_exit(DiagnosticsSnapshot& snapshot, std::string_view session_id,
                         std::optional<std::string> exit_status, bool intentional_stop,
                         std::optional<std::string> terminal_reason);
void record_backend_watchdog(DiagnosticsSnapshot& snapshot, std::uint64_t generation, std::string reason);
void record_backend_start_failure(DiagnosticsSnapshot& snapshot, std::uint16_t requested_port,
                                  std::optional<std::uint64_t> generation, std::string stage, std::string_view message);

// ---- Sign-in ----
void record_auth_failure(DiagnosticsSnapshot& snapshot, std::string stage, std::optional<std::uint16_t> port,
                         std::string_view message);
// For callers that already hold the lock.
void record_auth_failure(DiagnosticsHistory& locked, std::string stage, std::optional<std::uint16_t> port,
                         std::string_view message);

}  // namespace zelvo::diagnostics
