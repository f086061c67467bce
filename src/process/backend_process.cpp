/*
 * Keeps the record of the single backend the shell holds, whether spawned or adopted, and the gate
 * that quiets supervision threads before the process exits. Callers reach the record through its
 * lock; updates that arrive late from other threads pass the generation they were started for and
 * are ignored if it no longer matches. The port lives in the record and in the handle, and for a
 * spawned backend also in the ownership file, so changes to it go through the functions here.
 */
#include "process/backend_process.hpp"

#include <thread>

#include "logging/log.hpp"
#include "process/supervision_gate.hpp"
#include "util/clock.hpp"

namespace zelvo::process {

namespace dbo = desktop_backend_owner;

// ---- Supervision gate ----

namespace supervision_gate {
namespace {
// Never destroyed: detached threads may look at them while the process exits.
std::atomic<int>& active() {
  static auto* count = new std::atomic<int>(0);
  return *count;
}
std::atomic<bool>& closed_flag() {
  static auto* flag = new std::atomic<bool>(false);
  return *flag;
}
}  // namespace

// Sequentially consistent on both sides: either the thread sees the gate
// closed, or the closer sees the thread inside and waits for it.
Voice::Voice() {
  // Counting comes before looking at the flag. In the opposite order a thread could see the gate
  // open, the closer could then shut it and read a count of zero, and the thread would enter
  // unnoticed.
  active().fetch_add(1);
  open_ = !closed_flag().load();
  // A refused voice takes its count back at once and the destructor then skips it, so each
  // increment is matched by exactly one decrement.
  if (!open_) active().fetch_sub(1);
}

Voice::~Voice() {
  if (open_) active().fetch_sub(1);
}

bool closed() { return closed_flag().load(); }

const loopback_http::CancellationToken& token() {
  static auto* t = new loopback_http::CancellationToken();
  return *t;
}

}  // namespace supervision_gate

void silence_supervision_threads(std::chrono::milliseconds limit) {
  supervision_gate::closed_flag().store(true);
  // Cancelled after the flag is set, so that a thread woken by the token already finds the gate
  // closed. Nothing here opens the gate again.
  supervision_gate::token().cancel();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The wait is bounded: threads still inside when the limit passes are left running.
  while (supervision_gate::active().load() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// ---- The handle ----

void remove_owner_metadata_file_if_ours(const dbo::BackendOwnerState& owner) {
  auto current = dbo::read_metadata(owner.path);
  // The file is kept only when it can be read and carries another token.
  if (current.ok() && current->has_value() && (*current)->token != owner.metadata.token) {
    log::info(kProcessLogTarget, "Leaving desktop backend owner metadata at {} in place: it names a newer backend",
              owner.path.string());
    return;
  }
  dbo::remove_metadata_file(owner.path);
}

const dbo::BackendOwnerState& OwnedBackendHandle::owner() const {
  // The explicit return type matters: without it the lambda would return a copy, and the reference
  // handed out would dangle. The result is valid only as long as this handle.
  return std::visit([](const auto& v) -> const dbo::BackendOwnerState& { return v.owner; }, value_);
}

void OwnedBackendHandle::set_reported_port(std::uint16_t port) {
  auto* s = spawned();
  if (!s) return;
  s->reported_port = port;
  s->owner.metadata.port = port;
  s->owner.metadata.updated_at_ms = util::unix_ms();
  // A failed write is only logged; the port set in memory above stays in force.
  if (auto written = s->owner.write(); !written)
    log::warn(kProcessLogTarget, "Could not update desktop backend owner metadata: {}", written.error());
}

void OwnedBackendHandle::remove_owner_metadata(OwnedBackendHandle handle) { remove_owner_metadata_file_if_ours(handle.owner()); }

// ---- The record ----

void BackendState::push_output_line(std::string line) {
  // Dropping the oldest line first keeps the ring within its capacity: at a capacity of 3, adding
  // d to a, b, c leaves b, c, d.
  if (output_lines.size() >= kOutputRingCapacity) output_lines.pop_front();
  output_lines.push_back(std::move(line));
}

// Call it with the lock held and after checking for a live backend, because the handle is dropped
// here without any stop being requested.
void BackendState::begin_generation() {
  ++generation;
  handle.reset();
  reported_port.reset();
  output_lines.clear();
  backend_log.reset();
  stop_requested = false;
  start_timed_out = false;
  watchdog_generation.reset();
}

std::shared_ptr<BackendProcess> BackendProcess::create(SupervisionTimings timings) {
  return std::make_shared<BackendProcess>(Token{}, timings);
}

// ---- Bookkeeping ----

Result<AdoptionResult> adopt_verified_backend(BackendProcess& record, dbo::VerifiedOwnedBackend verified) {
  auto guard = record.lock();
  if (guard.poisoned()) return err(util::kPoisonedLockText);
  BackendState& st = *guard;
  if (!st.handle) {
    // Has to run before the port and handle are set, since it clears both.
    st.begin_generation();
    st.reported_port = verified.port;
    st.handle.emplace(AdoptedBackend{std::move(verified.owner), verified.generation, verified.backend_pid, verified.port});
    return AdoptionResult{st.generation, true};
  }
  if (const auto* a = st.handle->adopted(); a && a->port == verified.port) {
    st.reported_port = a->port;
    return AdoptionResult{st.generation, false};
  }
  // A spawned backend that has not reported a port holds an empty optional, which equals no port,
  // so adoption is then refused as already running.
  if (const auto* s = st.handle->spawned(); s && s->reported_port == std::optional<std::uint16_t>(verified.port)) {
    st.reported_port = verified.port;
    return AdoptionResult{st.generation, false};
  }
  return err(kBackendAlreadyRunning);
}

void clear_adopted_backend_if_current(BackendProcess& record, std::uint64_t generation,
                                      std::optional<std::uint16_t> port, std::string_view reason) {
  auto guard = record.lock();  // a poisoned lock is used all the same
  BackendState& st = *guard;
  if (st.generation != generation || !st.handle) return;
  const auto* a = st.handle->adopted();
  // Without a port argument, any adopted backend of this generation matches; with one, the ports
  // must agree.
  if (!a || (port && a->port != *port)) return;
  log::warn(kProcessLogTarget, "Clearing adopted backend state after {}", reason);
  st.handle.reset();
  st.reported_port.reset();
  st.backend_log.reset();
  st.watchdog_generation.reset();
}

void record_owned_backend_port_if_current(BackendProcess& record, std::uint64_t generation, std::uint16_t port) {
  auto guard = record.lock();  // a poisoned lock is used all the same
  BackendState& st = *guard;
  if (st.generation != generation || !st.handle) return;
  if (const auto* a = st.handle->adopted()) {
    // An adopted backend keeps the port it was verified with, so a different one is ignored.
    if (a->port == port) st.reported_port = port;
    return;
  }
  st.reported_port = port;
  // Also rewrites the ownership file, still under the lock, so the record cannot change hands
  // during the write.
  st.handle->set_reported_port(port);
}

Result<std::optional<OwnedBackendSnapshot>> owned_backend_snapshot(BackendProcess& record) {
  auto guard = record.lock();
  if (guard.poisoned()) return err(util::kPoisonedLockText);
  const BackendState& st = *guard;
  if (!st.handle) return std::optional<OwnedBackendSnapshot>();
  OwnedBackendSnapshot snap;
  // Copied, so the snapshot stays usable after the lock is released.
  snap.owner = st.handle->owner();
  snap.generation = st.generation;
  if (const auto* a = st.handle->adopted()) {
    snap.reported_port = a->port;
    snap.adopted = true;
  } else {
    snap.reported_port = st.handle->spawned()->reported_port;
  }
  return std::optional<OwnedBackendSnapshot>(std::move(snap));
}

Result<bool> has_owned_backend(BackendProcess& record) {
  auto guard = record.lock();
  if (guard.poisoned()) return err(util::kPoisonedLockText);
  return guard->handle.has_value();
}

Result<std::optional<std::uint16_t>> owned_backend_port(BackendProcess& record) {
  auto guard = record.lock();
  if (guard.poisoned()) return err(util::kPoisonedLockText);
  const BackendState& st = *guard;
  if (!st.handle) return std::optional<std::uint16_t>();
  if (const auto* a = st.handle->adopted()) return std::optional<std::uint16_t>(a->port);
  // An empty result has two meanings: no backend is held, or a spawned one has no recorded port
  // yet. has_owned_backend tells them apart.
  return st.handle->spawned()->reported_port;
}

}  // namespace zelvo::process
