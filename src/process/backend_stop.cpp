/*
 * Takes the held backend out of the shared record, or copies it, under the record's lock, then
 * does the slow stopping work with the lock released. A spawned backend leaves the record at once,
 * and its process group is signalled and watched through /proc until nothing in it runs. An
 * adopted backend stays in the record while it is identified, signed in to and asked to shut down
 * over loopback HTTP, and is forgotten after its port has closed. The steps of that HTTP path must
 * keep their order, since each one decides whether the next may send a credential. The shutdown
 * flag ends up raised after success and back at its earlier value after an announced stop fails.
 */
#include "process/backend_stop.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "desktop_backend_owner/desktop_secret.hpp"
#include "desktop_backend_owner/liveness.hpp"
#include "logging/log.hpp"
#include "loopback_http/listener_owner.hpp"
#include "loopback_http/raw_exchange.hpp"
#include "util/unique_fd.hpp"
#include "util/private_file.hpp"

namespace zelvo::process {

namespace dbo = desktop_backend_owner;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kSpawnedLabel = "Backend";
constexpr std::string_view kAdoptedLabel = "Adopted backend";

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

}  // namespace

// Scans every numeric entry of /proc and compares its process group with `pgid`. When /proc cannot
// be opened the answer is false, so the caller then goes by the leader's exit alone.
bool process_group_has_other_running_members(pid_t pgid) {
  DIR* dir = ::opendir("/proc");
  if (!dir) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Names such as "self" or ".." leave unparsed characters and are skipped. The leader is
    // skipped too, because the stop loop keeps it unreaped and its exit is tracked through the
    // child handle.
    if (*end != '\0' || pid <= 0 || pid == pgid) continue;
    auto stat = util::read_file(std::filesystem::path("/proc") / entry->d_name / "stat");
    // A process can end between the directory read and this one; it no longer counts.
    if (!stat.ok()) continue;
    // "<pid> (<comm>) <state> <ppid> <pgrp> ..."; comm may hold anything, so
    // the fields are read after its last ')'.
    const std::string& text = *stat;
    // For "412 (a) b) S 1 400" the last ')' is the one after "b", so the scan below reads state S,
    // parent 1 and group 400. Searching for the first ')' would take "b" as the state.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    // Zombies (Z) and dead entries (X) run no code; counting them would make the stop wait for
    // processes that cannot react to a signal.
    if (pgrp == pgid && state != 'Z' && state != 'X') {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

namespace {

void remove_file_of(const std::optional<dbo::BackendOwnerState>& owner) {
  if (owner) remove_owner_metadata_file_if_ours(*owner);
}

// A header line may not carry control characters: a credential holding a
// line break would otherwise add headers of its own to the request.
bool header_value_is_clean(std::string_view value) {
  // Read as unsigned, bytes from 0x80 up stay above 0x20 and pass, so UTF-8 text is accepted; as
  // signed values they would be negative and count as control characters. An empty value passes
  // too.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// Carries the liveness and health requests, which hold no credential, so the caller's exchange
// settings are used unchanged.
Result<loopback_http::RawResponse> exchange(std::uint16_t port, std::string_view method, std::string_view path,
                                            const std::vector<std::string>& headers, std::string_view body,
                                            const AdoptedStopSettings& settings) {
  return loopback_http::http_request_blocking(port, method, path, headers, body, settings.exchange);
}

// The sign-in and the shutdown request carry the secret or a token: each
// goes only over a connection whose server side is this user's, checked
// when it is made (the port may have changed hands since the look at its
// listener). `refused` learns who held the port instead.
Result<loopback_http::RawResponse> exchange_with_own_listener(std::uint16_t port, std::string_view path,
                                                              const std::string& header, std::string_view body,
                                                              const AdoptedStopSettings& settings,
                                                              std::optional<loopback_http::ListenerOwner>& refused) {
  loopback_http::RawExchangeSettings own = settings.exchange;
  own.listener_check = loopback_http::ListenerCheck::Require;
  // Starts as Own so that a failure that reports no peer, such as a refused connection, leaves
  // `refused` untouched and is handled as an ordinary failure.
  auto peer = loopback_http::ListenerOwner::Own;
  auto answer = loopback_http::http_request_blocking(port, "POST", path, {header}, body, own, &peer);
  if (peer != loopback_http::ListenerOwner::Own) refused = peer;
  return answer;
}

// The liveness answer (the health route's when liveness is missing) proves
// the record and the backend can be managed.
bool ownership_proven(std::uint16_t port, const dbo::BackendOwnerState& owner, const AdoptedStopSettings& settings) {
  auto answer = exchange(port, "GET", "/api/liveness", {}, "", settings);
  // Only a 404 leads to the health route. A transport error or another status, such as 500, leaves
  // ownership unproven.
  if (answer.ok() && answer->status == 404) answer = exchange(port, "GET", "/api/health", {}, "", settings);
  if (!answer.ok() || !is_success(answer->status)) return false;
  auto liveness = dbo::parse_desktop_liveness(answer->body);
  // All three must hold: the body parses, it matches the held ownership record, and it gives no
  // reason that blocks lifecycle control.
  return liveness.ok() && dbo::liveness_verifies_metadata(*liveness, owner.metadata) &&
         !dbo::lifecycle_control_block_reason(*liveness);
}

// Signs in with the desktop secret and asks for the shutdown; the failure
// text otherwise (and in `refused`, the owner of a peer that was not ours).
Status request_shutdown(std::uint16_t port, const AdoptedStopSettings& settings,
                        std::optional<loopback_http::ListenerOwner>& refused) {
  auto secret = dbo::read_desktop_secret();
  if (!secret.ok()) return err(secret.error());
  // Reading can succeed and still yield no secret; that is a failure here, because the sign-in
  // cannot be built without one.
  if (!*secret) return err("desktop auth secret not found");
  const std::string payload = dbo::DesktopLoginPayload{**secret}.to_json();
  auto login = exchange_with_own_listener(port, "/api/auth/desktop-login", "Content-Type: application/json", payload,
                                          settings, refused);
  if (!login.ok()) return err(login.error());
  if (login->status == 401) return err("desktop auth secret rejected");
  if (!is_success(login->status)) return err(fmt::format("desktop login returned HTTP {}", login->status));
  // The sign-in answer decides which credential the shutdown carries: an access token goes as a
  // bearer header to one route, the desktop secret in its own header to another.
  auto credential = dbo::probe_credential(login->body, **secret);
  if (!credential.ok()) return err(fmt::format("desktop login response invalid: {}", credential.error()));

  std::string path;
  std::string header;
  if (const auto* token = std::get_if<dbo::DesktopCredential::AccessToken>(&credential->value)) {
    if (!header_value_is_clean(token->token)) return err("desktop login response invalid: unusable access token");
    path = "/api/shutdown";
    header = fmt::format("Authorization: Bearer {}", token->token);
  } else {
    const auto& multi = std::get<dbo::DesktopCredential::DesktopSecret>(credential->value);
    if (!header_value_is_clean(multi.secret)) return err("desktop auth secret cannot be sent in a header");
    path = "/api/desktop/shutdown";
    header = fmt::format("X-Desktop-Secret: {}", multi.secret);
  }
  // This is a second exchange, so its listener is checked afresh; passing the check at sign-in
  // does not carry over.
  auto answer = exchange_with_own_listener(port, path, header, "", settings, refused);
  if (!answer.ok()) return err(answer.error());
  if (!is_success(answer->status)) return err(fmt::format("shutdown returned HTTP {}", answer->status));
  return ok();
}

// Taken under the record's lock so that the HTTP work can run without it. Port, pid and record
// generation later tell whether the record still holds this same backend.
struct AdoptedCopy {
  dbo::BackendOwnerState owner;
  std::uint64_t record_generation = 0;
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  std::uint64_t generation = 0;  // the record's counter when the stop began
};

// Success removes the ownership file and then clears the record. After a failure the port is tried
// once more, and a closed port turns the result into success.
Status stop_adopted_backend(BackendProcess& record, const AdoptedCopy& adopted, const AdoptedStopSettings& settings) {
  log::info(kProcessLogTarget, "Stopping adopted desktop-owned backend on exact port {} (pid {})", adopted.port,
            adopted.pid);
  Status stopped = exact_port_http_shutdown_blocking(kAdoptedLabel, adopted.port, adopted.owner, settings);
  if (stopped.ok()) {
    remove_owner_metadata_file_if_ours(adopted.owner);
    auto guard = record.lock();
    if (guard.poisoned()) log::warn(kProcessLogTarget, "Backend state mutex poisoned, recovering after adopted stop");
    BackendState& st = *guard;
    const AdoptedBackend* held = st.handle ? st.handle->adopted() : nullptr;
    // Only the very backend this stop was for: another one may be held by now.
    if (held && held->port == adopted.port && held->pid == adopted.pid &&
        held->record_generation == adopted.record_generation) {
      // The generation counter, the output lines and `stop_requested` are left as they are.
      st.handle.reset();
      st.reported_port.reset();
      st.backend_log.reset();
      st.watchdog_generation.reset();
    }
    return ok();
  }
  // The backend may have gone away all the same.
  if (!loopback_port_accepts(adopted.port, settings.connect_timeout)) {
    // The generation taken when the stop began keeps a backend adopted or launched since then from
    // being cleared. Unlike the path above, this one leaves the ownership file in place.
    clear_adopted_backend_if_current(record, adopted.generation, adopted.port, "adopted port disappeared during stop");
    return ok();
  }
  return stopped;
}

}  // namespace

// Connects without blocking so that `timeout` bounds the wait; a connection still pending when it
// runs out counts as not accepting.
bool loopback_port_accepts(std::uint16_t port, std::chrono::milliseconds timeout) {
  util::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{sock.get(), POLLOUT, 0};
  int rc;
  const auto deadline = Clock::now() + timeout;
  do {
    // Recomputed on each pass so that interrupting signals cannot stretch the wait. Rounding up
    // turns 0.4 ms left into a 1 ms poll; rounding down would give 0 and end the wait early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    rc = ::poll(&p, 1, static_cast<int>(left));
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return false;
  // The socket also becomes writable when the connect fails, so the pending socket error is what
  // separates an accepted connection from a refused one.
  int error = 0;
  socklen_t len = sizeof error;
  return ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
}

// The caller must already have taken `child` out of the record, because this function signals and
// reaps it. Without an owner, no ownership file is touched.
void stop_spawned_backend(std::shared_ptr<spawn::Child> child, std::optional<dbo::BackendOwnerState> owner, std::uint32_t pid,
                          const GroupStopSettings& settings) {
  log::info(kProcessLogTarget, "Stopping spawned backend process group (pid {})", pid);
  // Such a pid does not fit the signed pid_t that a group lookup needs, so the child alone is
  // killed and reaped.
  if (pid > static_cast<std::uint32_t>(INT_MAX)) {
    log::warn(kProcessLogTarget, "PID {} exceeds i32 range, using direct kill", pid);
    (void)child->kill(SIGKILL);
    (void)child->wait();
    remove_file_of(owner);
    return;
  }
  (void)child->signal_group(SIGTERM);
  // With the defaults, 50 rounds of 100 ms give the group about 5 seconds after SIGTERM. With zero
  // polls, SIGKILL follows immediately.
  for (int round = 0; round < settings.polls; ++round) {
    // The leader stays unreaped while its group is watched, so its process
    // group id cannot be taken by anyone else in the meantime.
    auto polled = child->try_wait(spawn::Reap::No);
    if (!polled) {
      log::warn(kProcessLogTarget, "Error polling {} process: {}", kSpawnedLabel, polled.error());
      break;
    }
    // The leader's exit alone does not end the wait: helpers it started may still be running in
    // the group.
    if (*polled && !process_group_has_other_running_members(static_cast<pid_t>(pid))) {
      const spawn::ExitStatus status = **polled;
      (void)child->try_wait(spawn::Reap::Yes);
      log::info(kProcessLogTarget, "{} exited with status: {}", kSpawnedLabel, status.text());
      remove_file_of(owner);
      return;
    }
    std::this_thread::sleep_for(settings.poll_interval);
  }
  // Reached when the rounds run out or polling failed. The leader is still unreaped here, so its
  // group id still names this group; it is reaped after the SIGKILL.
  log::warn(kProcessLogTarget, "Backend did not exit gracefully, force killing group (pid {})", pid);
  (void)child->signal_group(SIGKILL);
  (void)child->wait();
  remove_file_of(owner);
  log::info(kProcessLogTarget, "Backend process group forcefully stopped");
}

Status exact_port_http_shutdown_blocking(std::string_view label, std::uint16_t port, const dbo::BackendOwnerState& owner,
                                         const AdoptedStopSettings& settings) {
  if (!ownership_proven(port, owner, settings)) return err(kAdoptedOwnershipUnverified);
  // Another local user could answer with a copy of our backend's liveness
  // document to collect the desktop secret: only our own listener gets it.
  auto refuse_foreign = [&] {
    log::warn(kProcessLogTarget, "{} exact-port HTTP shutdown refused on port {}: its listener is not this user's", label,
              port);
    return err(kAdoptedOwnershipUnverified);
  };
  // Checked before the secret is even read. The sign-in and shutdown exchanges repeat the check on
  // their own connections.
  if (!loopback_http::listener_belongs_to_current_user(port)) return refuse_foreign();
  std::optional<loopback_http::ListenerOwner> refused;
  if (Status requested = request_shutdown(port, settings, refused); !requested) {
    // A foreign listener met during either request is reported as unverified ownership, not as a
    // backend that failed to stop.
    if (refused) return refuse_foreign();
    log::warn(kProcessLogTarget, "{} exact-port HTTP shutdown failed on port {}: {}", label, port, requested.error());
    return err(kAdoptedDidNotStop);
  }
  log::info(kProcessLogTarget, "{} exact-port HTTP shutdown requested on port {}", label, port);
  const auto started = Clock::now();
  for (;;) {
    // The limit is tested before each probe, so a zero wait fails without one. With the defaults,
    // a last round of up to 150 ms probing and 100 ms pause can start just under 5000 ms and end
    // near 5250 ms.
    if (Clock::now() - started >= settings.port_close_wait) return err(kAdoptedDidNotStop);
    if (!loopback_port_accepts(port, settings.connect_timeout)) return ok();
    std::this_thread::sleep_for(settings.connect_pause);
  }
}

Status stop_backend_record(BackendProcess& record, ShutdownFlag& shutdown, diagnostics::DiagnosticsSnapshot* diagnostics,
                          AnnounceStop announce) {
  const bool announced = announce == AnnounceStop::Yes;
  // An announced stop raises the flag before anything is signalled, so a start watchdog does not
  // report a time-out while the backend is going down.
  const bool flag_before = announced ? shutdown.swap(true) : shutdown.is_set();

  // This lock is released before the record's lock is taken. Holding it across the next block
  // would reverse the lock order that the record's users share.
  if (diagnostics) {
    auto guard = diagnostics->lock();  // a poisoned lock is used all the same
    if (auto& backend = guard->backend) {
      // The first terminal reason is kept. An earlier one is still marked as an intentional stop,
      // except the failed health check, whose entry stays unchanged.
      if (!backend->terminal_reason) {
        backend->terminal_reason = "intentional_stop";
        backend->intentional_stop = true;
      } else if (*backend->terminal_reason != "unresponsive_health_check") {
        backend->intentional_stop = true;
      }
    }
  }

  std::optional<SpawnedBackend> spawned;
  std::optional<AdoptedCopy> adopted;
  {
    auto guard = record.lock();
    if (guard.poisoned()) log::warn(kProcessLogTarget, "Backend state mutex poisoned, recovering for cleanup");
    BackendState& st = *guard;
    // Set even when no backend is held, and cleared when the next generation begins.
    st.stop_requested = true;
    if (st.handle) {
      if (const AdoptedBackend* a = st.handle->adopted()) {
        // The handle stays in the record, since the backend may refuse to stop and must then still
        // be known as held.
        adopted = AdoptedCopy{a->owner, a->record_generation, a->pid, a->port, st.generation};
      } else {
        // Moving the backend out under the lock gives this call the sole right to signal and reap
        // it; a second stop running at the same time finds the record empty.
        spawned = std::move(*st.handle->spawned());
        st.handle.reset();
        st.reported_port.reset();
        st.backend_log.reset();
        st.watchdog_generation.reset();
      }
    }
  }

  // Stays a success when nothing is held or a spawned backend was stopped; only the adopted path
  // can change it.
  Status result;
  if (spawned) {
    stop_spawned_backend(std::move(spawned->child), std::move(spawned->owner), spawned->pid, record.timings().group_stop);
  } else if (adopted) {
    result = stop_adopted_backend(record, *adopted, record.timings().adopted_stop);
  }

  if (result.ok() && !announced) shutdown.swap(true);
  // Restores the earlier value instead of clearing: a flag that was false goes back to false,
  // while one already raised by another stop stays raised.
  if (!result.ok() && announced) shutdown.swap(flag_before);
  return result;
}

}  // namespace zelvo::process
