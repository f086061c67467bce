/*
 * Answers the web interface's questions about the backend, and starts or stops it. The presence
 * and gone checks combine two sources: what the port says to a probe, and whether the process in
 * the held backend record still lives. HeldView copies what the second source needs, so the
 * record's lock is free again before a process is queried. A start launches the backend and then
 * gives the watchdog the generation it got; preflight reaches the same watchdog through a hook.
 * The registered handlers read arguments, fetch the shared state and settings, and turn results
 * into JSON.
 */
#include "lifecycle/run_commands.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lifecycle/blocking_task.hpp"
#include "lifecycle/health_probe.hpp"
#include "framework/runtime.hpp"
#include "logging/log.hpp"
#include "process/backend_launch.hpp"
#include "process/backend_stop.hpp"
#include "process_identity/process_identity.hpp"
#include "util/panic.hpp"
#include "util/unique_fd.hpp"

namespace zelvo::lifecycle {

namespace {

using Clock = std::chrono::steady_clock;

// Other covers whatever proves neither acceptance nor refusal, such as a timeout or a socket that
// could not be made. The gone check relies on this split, because only Refused shows that nothing
// listens.
enum class ConnectOutcome { Accepted, Refused, Other };

// One TCP connection attempt to 127.0.0.1:`port` within `timeout`; the
// connection is closed at once.
ConnectOutcome try_loopback_connect(std::uint16_t port, std::chrono::milliseconds timeout) {
  // Non-blocking, so connect returns at once and poll can enforce the time limit. SOCK_CLOEXEC
  // keeps the descriptor out of programs the shell launches, and UniqueFd closes it on every
  // return path.
  const util::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return ConnectOutcome::Other;
  const int fd = socket.get();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ConnectOutcome outcome = ConnectOutcome::Other;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
    outcome = ConnectOutcome::Accepted;
  } else if (errno == ECONNREFUSED) {
    outcome = ConnectOutcome::Refused;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int ready = 0;
    do {
      ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    // A wake-up only means that the attempt has ended, well or badly; SO_ERROR tells which. With
    // ready at 0 the time ran out and the outcome stays Other.
    if (ready > 0) {
      int error = 0;
      socklen_t len = sizeof(error);
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0) {
        if (error == 0) outcome = ConnectOutcome::Accepted;
        else if (error == ECONNREFUSED) outcome = ConnectOutcome::Refused;
      }
    }
  }
  return outcome;
}

// What a liveness test needs of the held backend, copied under the lock.
struct HeldView {
  enum class Kind { None, Adopted, Spawned };
  Kind kind = Kind::None;
  std::optional<std::uint16_t> port;  // adopted: its port; spawned: the handle's port once validated
  std::uint32_t adopted_pid = 0;
  // Shared ownership keeps the child object usable after the lock is released, even if the record
  // lets go of it meanwhile.
  std::shared_ptr<spawn::Child> child;
};

HeldView held_view(process::BackendProcess& backend) {
  auto guard = backend.lock();  // a poisoned lock is taken over
  const process::BackendState& st = *guard;
  HeldView view;
  if (!st.handle) return view;
  if (const auto* a = st.handle->adopted()) {
    view.kind = HeldView::Kind::Adopted;
    view.port = a->port;
    view.adopted_pid = a->pid;
  } else if (const auto* s = st.handle->spawned()) {
    view.kind = HeldView::Kind::Spawned;
    view.port = s->reported_port;
    view.child = s->child;
  }
  return view;
}

bool adopted_process_alive(std::uint32_t pid) {
  // An id that does not fit a pid (or 0, which would name our own group)
  // cannot be asked; only the zombie test below can then say "gone".
  if (pid > 0 && pid <= static_cast<std::uint32_t>(INT_MAX)) {
    // Signal 0 delivers nothing and only tests whether the process exists. ESRCH alone means gone,
    // since EPERM comes from a process that exists but may not be signalled. The range test
    // matters here: 4294967295 would turn into -1, which kill takes as every process it may
    // signal.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  }
  // A process that has exited but was not reaped still passes the signal test, so zombies are
  // sorted out separately.
  return !process_identity::is_zombie(pid);
}

// Gives the command its own copy, so the limits stay fixed while it runs.
RunCommandSettings settings_of(const framework::CommandContext& ctx) {
  auto registered = ctx.app().state().get<RunCommandSettings>();
  return registered ? *registered : RunCommandSettings{};
}

BackendStates states_of(const framework::CommandContext& ctx) {
  return BackendStates{ctx.state<process::BackendProcess>(), ctx.state<process::ShutdownFlag>(),
                       ctx.state<diagnostics::DiagnosticsSnapshot>()};
}

}  // namespace

bool MutationStates::in_progress() const {
  if (install && install::is_install_running(*install)) return true;
  if (update && update::is_update_running(*update)) return true;
  return update && update::is_repair_running(*update);
}

bool held_backend_live_on_port(process::BackendProcess& backend, std::uint16_t port, LivenessRule rule) {
  const HeldView view = held_view(backend);
  switch (view.kind) {
    case HeldView::Kind::None:
      return false;
    case HeldView::Kind::Adopted:
      // The rule plays no part for an adopted backend: its handle carries the port, so there is no
      // stage at which the port is still to be reported.
      return view.port == std::optional<std::uint16_t>(port) && adopted_process_alive(view.adopted_pid);
    case HeldView::Kind::Spawned:
      // Asked about port 8000 with no port reported yet, Present says no while Gone goes on to
      // test the process. With 8001 reported both say no, and with 8000 both go on.
      if (rule == LivenessRule::Present) {
        if (view.port != std::optional<std::uint16_t>(port)) return false;
      } else if (view.port && *view.port != port) {
        return false;
      }
      break;
  }
  // Only looks: the leader stays unreaped for whoever stops its group.
  const auto polled = view.child->try_wait(spawn::Reap::No);
  // An empty status means the child still runs. A failed query counts as alive too, so a backend
  // is not declared dead for want of an answer.
  return !polled.ok() || !polled->has_value();
}

bool check_health(std::uint16_t port, const RunCommandSettings& settings) {
  const auto outcome = probe_health(settings.health_check_limit, port);
  // An unhealthy answer is false as well, but without the log line, which is kept for requests
  // that got no answer.
  if (outcome.answered()) return outcome.probe().healthy;
  log::info(kCommandsLogTarget, "Health check on port {} failed: {}", port, outcome.failure().message);
  return false;
}

bool check_backend_present(process::BackendProcess& backend, std::uint16_t port, const RunCommandSettings& settings) {
  const auto outcome = probe_health(settings.health_check_limit, port);
  if (outcome.answered())
    return outcome.probe().healthy || held_backend_live_on_port(backend, port, LivenessRule::Present);
  log::info(kCommandsLogTarget, "Backend presence check on port {} failed: {}", port, outcome.failure().message);
  // A busy backend may be too slow to answer; a refused connection is no backend.
  return outcome.timed_out() && held_backend_live_on_port(backend, port, LivenessRule::Present);
}

bool check_backend_is_gone(process::BackendProcess& backend, std::uint16_t port, const RunCommandSettings& settings) {
  // Port 0 is not a port a backend can be reached on, so a refused connection there would prove
  // nothing.
  if (port == 0) return false;
  // Asked before connecting, so a held backend that may be on this port settles the answer without
  // a connection attempt.
  if (held_backend_live_on_port(backend, port, LivenessRule::Gone)) return false;
  if (try_loopback_connect(port, settings.gone_connect_timeout) != ConnectOutcome::Refused) return false;
  // The second look covers a backend launched after the first one. It refuses connections until it
  // listens, but it is already held without a reported port, which passes the Gone rule, so the
  // answer becomes false.
  return !held_backend_live_on_port(backend, port, LivenessRule::Gone);
}

std::vector<std::string> get_server_logs(process::BackendProcess& backend) {
  auto guard = backend.lock();
  if (guard.poisoned()) {
    log::error(kCommandsLogTarget, "Failed to lock state for logs: {}", util::kPoisonedLockText);
    return {};
  }
  // The copy is built while guard still holds the lock, so the ring cannot change halfway through.
  return {guard->output_lines.begin(), guard->output_lines.end()};
}

Result<bool> native_path_leases_usable(process::BackendProcess& backend) {
  // No held backend gives false, while a snapshot that cannot be taken is passed on as an error,
  // so callers can tell the two apart.
  auto snapshot = ZTRY(process::owned_backend_snapshot(backend));
  // A backend adopted from an earlier run holds that run's lease key, not ours.
  return snapshot.has_value() && !snapshot->adopted;
}

Status start_backend_command(framework::AppHandle& app, const BackendStates& states, std::uint16_t port,
                             StartCommand which, const RunCommandSettings& settings) {
  // Both commands launch in the same way; the choice only affects what is logged.
  const bool managed = which == StartCommand::StartManagedServer;
  if (managed)
    log::info(kCommandsLogTarget, "start_managed_server command called with port {}", port);
  else
    log::info(kCommandsLogTarget, "start_server command called with port {}", port);
  const auto started = Clock::now();

  auto generation = process::start_backend(app, states.backend, port, states.shutdown_flag, states.diagnostics);
  if (!generation.ok()) return Error(generation.error());

  if (managed) {
    const auto elapsed = Clock::now() - started;
    const auto ms = elapsed.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    log::info(kCommandsLogTarget, "start_managed_server spawned generation={} in {}ms", *generation, ms);
  }
  // The watchdog gets the generation of this very launch. Its grace period is still ahead, because
  // the launch does not wait for the port to open; the preflight hook passes true instead.
  spawn_health_watchdog(app, states.backend, states.shutdown_flag, states.diagnostics, *generation,
                        /*grace_already_over=*/false, settings.watchdog);
  return ok();
}

Status stop_server(const BackendStates& states) {
  log::info(kCommandsLogTarget, "stop_server command called");
  // The stop signals and polls for seconds: it gets a task of its own, and
  // the shutdown flag goes up first so the watchdog exits without a verdict.
  auto task = framework::Runtime::instance().spawn_with_result([states]() -> Status {
    // Exceptions become error text inside the task, so the waiting caller receives an ordinary
    // Status. The states were captured by value, and their shared pointers keep the records alive
    // for as long as the task needs them.
    try {
      return process::stop_backend_record(*states.backend, *states.shutdown_flag, states.diagnostics.get(),
                                         process::AnnounceStop::Yes);
    } catch (...) {
      // Taken before the report, so the reply's text is already in hand when the exception is
      // logged.
      std::string text = current_exception_text();
      panic_log::report_current_exception("stop backend task");
      return Error(fmt::format(kStopTaskFailed, text));
    }
  });
  // Waits for the stop to end. If get itself throws, the error takes the same form as one from
  // inside the task, so callers need to handle only a Status.
  try {
    return task.get();
  } catch (...) {
    return Error(fmt::format(kStopTaskFailed, current_exception_text()));
  }
}

Result<preflight::DesktopPreflightResult> run_desktop_preflight(framework::AppHandle& app, const BackendStates& states,
                                                                const MutationStates& mutation,
                                                                const RunCommandSettings& settings) {
  preflight::PreflightHooks hooks;
  // The hooks hold references to this call's arguments, some of them temporaries of the command
  // handler, so they must not be kept or called after desktop_preflight returns.
  hooks.mutation_in_progress = [&mutation] { return mutation.in_progress(); };
  hooks.start_watchdog = [&app, &states, &settings](std::uint64_t generation) {
    spawn_health_watchdog(app, states.backend, states.shutdown_flag, states.diagnostics, generation,
                          /*grace_already_over=*/true, settings.watchdog);
  };
  return preflight::desktop_preflight(*states.backend, *states.shutdown_flag, *states.diagnostics, hooks,
                                      settings.preflight);
}

void register_run_commands(framework::CommandTable& table) {
  using framework::CommandContext;
  using framework::CommandMode;
  using framework::CommandResult;
  using framework::Json;

  table.add("desktop_preflight", CommandMode::Async, [](CommandContext& ctx) -> CommandResult {
    // Fetched from the app's state directly because either record may be unregistered; the null
    // pointer then counts as no such work running.
    const MutationStates mutation{ctx.app().state().get<install::InstallProcess>(),
                                  ctx.app().state().get<update::UpdateProcess>()};
    auto result = run_desktop_preflight(ctx.app(), states_of(ctx), mutation, settings_of(ctx));
    if (!result.ok()) return Error(result.error());
    return ZTRY(preflight::preflight_result_json(*result));
  });

  const auto start = [](StartCommand which) {
    // The command is captured by value, because this factory has returned long before the handler
    // runs.
    return [which](CommandContext& ctx) -> CommandResult {
      // A port argument that cannot be read ends the command here, before anything is launched.
      const auto port = ZTRY(ctx.arg<std::uint16_t>("port"));
      ZTRY_STATUS(start_backend_command(ctx.app(), states_of(ctx), port, which, settings_of(ctx)));
      return Json(nullptr);
    };
  };
  table.add("start_managed_server", CommandMode::Async, start(StartCommand::StartManagedServer));
  table.add("start_server", CommandMode::Async, start(StartCommand::StartServer));

  table.add("stop_server", CommandMode::Async, [](CommandContext& ctx) -> CommandResult {
    ZTRY_STATUS(stop_server(states_of(ctx)));
    return Json(nullptr);
  });

  table.add("check_health", CommandMode::Async, [](CommandContext& ctx) -> CommandResult {
    const auto port = ZTRY(ctx.arg<std::uint16_t>("port"));
    return Json(check_health(port, settings_of(ctx)));
  });
  table.add("check_backend_present", CommandMode::Async, [](CommandContext& ctx) -> CommandResult {
    const auto port = ZTRY(ctx.arg<std::uint16_t>("port"));
    return Json(check_backend_present(*ctx.state<process::BackendProcess>(), port, settings_of(ctx)));
  });
  table.add("check_backend_is_gone", CommandMode::Async, [](CommandContext& ctx) -> CommandResult {
    const auto port = ZTRY(ctx.arg<std::uint16_t>("port"));
    return Json(check_backend_is_gone(*ctx.state<process::BackendProcess>(), port, settings_of(ctx)));
  });

  // Can be synchronous because it makes no request and waits for no process: it takes the lock and
  // copies lines already in memory.
  table.add("get_server_logs", CommandMode::Sync, [](CommandContext& ctx) -> CommandResult {
    return Json(get_server_logs(*ctx.state<process::BackendProcess>()));
  });

  table.add("native_path_leases_usable", CommandMode::Async, [](CommandContext& ctx) -> CommandResult {
    return Json(ZTRY(native_path_leases_usable(*ctx.state<process::BackendProcess>())));
  });
}

}  // namespace zelvo::lifecycle
