#pragma once
// The one shared record of the backend the shell supervises (shared state
// object BackendProcess), the shutdown flag (ShutdownFlag), the supervision
// timings, and the small bookkeeping operations that code outside
// supervision uses on the record.
//
// The record holds a generation counter, the backend currently held (a
// process group this shell spawned, or a backend of its own that an earlier
// shell process left running and this one adopted), the validated port, the
// last 1000 output lines and a few flags. Every launch and every adoption
// moves the generation on; every thread, task and watchdog started for a
// backend carries its generation and changes nothing once it moved on.
//
// Rules every user keeps:
//   * One lock guards the whole record. Lock order, never reversed: the
//     runtime launch lock file, this lock, a phase-log writer's lock, the
//     diagnostics lock.
//   * Only an unreaped child the shell spawned is ever signalled, and only
//     through its process group. The child handle is taken out of the record
//     under the lock; whoever took it signals and reaps it, after releasing
//     the lock (a failed launch stops its child while it still holds it).
//   * No signal, HTTP request or wait happens while the lock is held.
//   * An adopted backend is never signalled by process id.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "desktop_backend_owner/metadata.hpp"
#include "desktop_backend_owner/owned_probe.hpp"
#include "diagnostics/state.hpp"
#include "loopback_http/raw_exchange.hpp"
#include "spawn/child.hpp"
#include "util/poison.hpp"
#include "util/result.hpp"

namespace zelvo::process {

inline constexpr std::string_view kProcessLogTarget = "zelvo_desktop::process";
inline constexpr const char* kBackendAlreadyRunning = "Backend is already running.";
inline constexpr std::size_t kOutputRingCapacity = 1000;

// Shared state: set when a stop of the backend is wanted, cleared when a new
// backend starts, so that the start watchdog of a backend being stopped
// never reports a time-out. Changed only by atomic swaps.
class ShutdownFlag {
 public:
  // Sets the flag and gives its previous value.
  bool swap(bool value) { return value_.exchange(value); }
  bool is_set() const { return value_.load(); }

 private:
  std::atomic<bool> value_{false};
};

// How long the stop of a spawned process group waits for it.
struct GroupStopSettings {
  int polls = 50;
  std::chrono::milliseconds poll_interval{100};
};

// How the stop of an adopted backend talks to it and waits for its port.
struct AdoptedStopSettings {
  std::chrono::milliseconds port_close_wait{5000};
  std::chrono::milliseconds connect_timeout{150};
  std::chrono::milliseconds connect_pause{100};
  loopback_http::RawExchangeSettings exchange{};
};

// Every time limit of supervision; the defaults are the product's. Tests
// shorten them by creating the record with their own.
struct SupervisionTimings {
  // From the launch: how long port candidates are validated.
  std::chrono::milliseconds port_validation_deadline{std::chrono::seconds(300)};
  // From the watchdog's start: when a launch without a port is reported.
  std::chrono::milliseconds start_watchdog_deadline{std::chrono::seconds(300)};
  std::chrono::milliseconds start_watchdog_tick{std::chrono::seconds(1)};
  // Port validation: the longest single probe, and the growing pause between probes.
  std::chrono::milliseconds probe_limit_max{std::chrono::seconds(10)};
  std::chrono::milliseconds backoff_initial{250};
  std::chrono::milliseconds backoff_max{std::chrono::seconds(5)};
  // After standard output closed: how often and how long the exit status is asked for.
  int exit_status_queries = 30;
  std::chrono::milliseconds exit_status_interval{100};
  GroupStopSettings group_stop{};
  AdoptedStopSettings adopted_stop{};
};

// A backend this shell spawned: the leader of its own process group.
struct SpawnedBackend {
  desktop_backend_owner::BackendOwnerState owner;
  // Shared so that the end-of-output reader can ask for the exit status
  // without holding the record's lock; only whoever takes the handle out of
  // the record signals or reaps it.
  std::shared_ptr<spawn::Child> child;
  std::uint64_t generation = 0;
  std::optional<std::uint16_t> reported_port;
  std::uint32_t pid = 0;
};

// A backend an earlier shell process started, verified as this install's own.
struct AdoptedBackend {
  desktop_backend_owner::BackendOwnerState owner;
  std::uint64_t record_generation = 0;  // the generation in its ownership record
  std::uint32_t pid = 0;                // from the record; never signalled
  std::uint16_t port = 0;
};

class OwnedBackendHandle {
 public:
  explicit OwnedBackendHandle(SpawnedBackend s) : value_(std::move(s)) {}
  explicit OwnedBackendHandle(AdoptedBackend a) : value_(std::move(a)) {}

  SpawnedBackend* spawned() { return std::get_if<SpawnedBackend>(&value_); }
  const SpawnedBackend* spawned() const { return std::get_if<SpawnedBackend>(&value_); }
  AdoptedBackend* adopted() { return std::get_if<AdoptedBackend>(&value_); }
  const AdoptedBackend* adopted() const { return std::get_if<AdoptedBackend>(&value_); }
  const desktop_backend_owner::BackendOwnerState& owner() const;

  // Spawned: records the port in the handle and in the ownership file (a
  // failed write is only logged). Adopted: nothing. Record lock held.
  void set_reported_port(std::uint16_t port);

  // Consumes the handle and removes its ownership file, unless the file now
  // belongs to another backend. Releasing a spawned child neither signals
  // nor waits for it.
  static void remove_owner_metadata(OwnedBackendHandle handle);

 private:
  std::variant<SpawnedBackend, AdoptedBackend> value_;
};

// Removes the ownership file of `owner` unless it names another backend by
// now (a launch that raced a stop may already have written its own record
// there); a missing file is fine, other failures are only logged.
void remove_owner_metadata_file_if_ours(const desktop_backend_owner::BackendOwnerState& owner);

// The record's fields; reached only through BackendProcess::lock().
struct BackendState {
  std::uint64_t generation = 0;
  std::optional<OwnedBackendHandle> handle;
  std::optional<std::uint16_t> reported_port;
  std::deque<std::string> output_lines;  // oldest first, at most kOutputRingCapacity
  std::optional<diagnostics::BackendLog> backend_log;
  bool stop_requested = false;
  bool start_timed_out = false;
  std::optional<std::uint64_t> watchdog_generation;

  // Appends a line, dropping the oldest when the ring is full.
  void push_output_line(std::string line);
  // A new generation: everything but the counter cleared, the counter + 1.
  void begin_generation();
};

// Shared state: the one backend the shell supervises, spawned or adopted,
// lent to every command and thread that starts, watches or stops it.
class BackendProcess {
 public:
  using Guard = util::PoisonMutex<BackendState>::Guard;

  static std::shared_ptr<BackendProcess> create(SupervisionTimings timings = {});

  // Takes the lock; check `poisoned()` on the guard as each user's rule says.
  Guard lock() { return mutex_.lock(); }
  const SupervisionTimings& timings() const { return timings_; }
  void poison_for_tests() { mutex_.poison_for_tests(); }

  struct Token {};
  BackendProcess(Token, SupervisionTimings timings) : timings_(timings) {}

 private:
  util::PoisonMutex<BackendState> mutex_;
  const SupervisionTimings timings_;
};

using BackendProcessHandle = std::shared_ptr<BackendProcess>;

// A copy of what callers need of the held backend, taken under the lock.
struct OwnedBackendSnapshot {
  std::optional<desktop_backend_owner::BackendOwnerState> owner;
  std::uint64_t generation = 0;
  std::optional<std::uint16_t> reported_port;
  bool adopted = false;
};

struct AdoptionResult {
  std::uint64_t generation = 0;
  bool newly_adopted = false;
};

// Makes a verified backend of an earlier shell process the held backend:
// (new generation, true) into an empty record; (generation, false) when the
// same backend (same port) is already held; "Backend is already running."
// when another backend is held; the poisoned-lock text.
Result<AdoptionResult> adopt_verified_backend(BackendProcess& record, desktop_backend_owner::VerifiedOwnedBackend verified);

// Forgets the adopted backend when it still is the current one (same
// generation and, when given, same port); the ownership file stays.
void clear_adopted_backend_if_current(BackendProcess& record, std::uint64_t generation,
                                      std::optional<std::uint16_t> port, std::string_view reason);

// Records a validated port for the held backend of `generation` (an adopted
// one only on its own port; a spawned one also in its ownership file).
void record_owned_backend_port_if_current(BackendProcess& record, std::uint64_t generation, std::uint16_t port);

// None when no backend is held; the poisoned-lock text.
Result<std::optional<OwnedBackendSnapshot>> owned_backend_snapshot(BackendProcess& record);
Result<bool> has_owned_backend(BackendProcess& record);
// Adopted: its port; spawned: the validated port, none before.
Result<std::optional<std::uint16_t>> owned_backend_port(BackendProcess& record);

// Quiets every supervision thread and task for good: once this returns, no
// output reader, start watchdog or port validation of any backend touches
// the application, the log or the diagnostics again; readers only keep
// draining their pipes. Running probes are cancelled. The quit flow calls it
// last, after stopping the backend and right before the process exits, so
// that static destruction never races with a detached thread. Waits at most
// `limit` for threads that are in the middle of reporting.
void silence_supervision_threads(std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace zelvo::process
