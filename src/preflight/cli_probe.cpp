#include "preflight/cli_probe.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <system_error>

#include "framework/runtime.hpp"
#include "logging/log.hpp"
#include "preflight/capability_cache.hpp"
#include "preflight/types.hpp"
#include "process/managed_cli.hpp"
#include "process/managed_env.hpp"
#include "quarno_home/quarno_home.hpp"
#include "util/os_error.hpp"
#include "util/thread.hpp"

namespace zelvo::preflight::managed {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCliProbeTarget = "zelvo_desktop::preflight::managed";
constexpr const char* kLaunchThreadName = "launch-cli-probe";

using MonoClock = util::MonoClock;

long long ms_since(MonoClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(MonoClock::now() - start).count();
}

// A child that outlived its limit (or could not be waited for) is killed
// and reaped before the probe returns, so no probe leaves a process behind.
void kill_and_reap(spawn::Child& child) {
  (void)child.kill(SIGKILL);
  (void)child.wait();
}

// Everything the child wrote to `fd` until end of file, within `limit`. A
// descendant of the tool that kept the pipe open must not hold the probe
// forever, so running out of time counts as a read error.
Result<std::string> read_to_end(int fd, std::chrono::milliseconds limit) {
  const auto deadline = MonoClock::now() + limit;
  std::string out;
  char buf[8192];
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - MonoClock::now());
    if (left.count() <= 0) return err("the capability output did not end in time");
    struct pollfd pfd {fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return err(util::last_os_error());
    if (ready == 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return err(util::last_os_error());
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Starts of tools from this process, one at a time (see the header).
std::mutex g_launch_lock_starts;

void run_launch_probe(const std::shared_ptr<std::promise<std::optional<LaunchCliProbe>>>& sender,
                      const ManagedProbeSettings& settings) {
  const auto bin = process::find_zelvo_binary();
  if (!bin || process::managed_cli_context_error()) {
    sender->set_value(std::nullopt);
    return;
  }
  const auto fingerprint = managed_bin_fingerprint(*bin);
  // Without a fingerprint there is nothing to look the cache up under or to
  // store a result under, so only "-h" is worth running now.
  const bool wants_capability = fingerprint && !read_cached_capability(*fingerprint);

  auto& runtime = framework::Runtime::instance();
  LaunchCliProbe probe;
  probe.bin = *bin;
  if (!wants_capability) {
    probe.help =
        runtime.spawn_with_result([bin = *bin, settings] { return run_cli_probe(bin, kHelpProbeArgs, settings); }).share();
  } else {
    auto capability_sender = std::make_shared<std::promise<CapabilityProbeResult>>();
    probe.capability = LaunchCapabilityProbe{*fingerprint, capability_sender->get_future()};
    probe.help = runtime
                     .spawn_with_result([bin = *bin, settings, capability_sender, &runtime] {
                       auto capability = runtime.spawn_with_result(
                           [bin, settings] { return probe_cli_capability(bin, settings); });
                       HelpProbeResult help = run_cli_probe(bin, kHelpProbeArgs, settings);
                       try {
                         capability_sender->set_value(capability.get());
                       } catch (const std::exception&) {
                         // The capability task failed: the channel closes
                         // unsent when this task's promise goes away.
                       }
                       return help;
                     })
                     .share();
  }
  probe.started = settings.now();
  sender->set_value(std::move(probe));
}

}  // namespace

std::string debug_args(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += debug_quoted(args[i]);
  }
  return out + "]";
}

Status prepare_managed_cli_child(spawn::ChildCommand& command) {
  ZTRY_STATUS(process::apply_managed_cli_context(command));
  spawn::scrub_appimage_python_env(command);
  command.remove_env("ZELVO_QUARNO_HOME");
  command.remove_env("QUARNO_HOME");
  if (const auto home = quarno_home::home_dir_opt())
    if (const auto chosen = quarno_home::chosen_root_for_home(*home)) command.set_env("ZELVO_QUARNO_HOME", chosen->native());
  return ok();
}

Result<spawn::Child> spawn_under_runtime_launch_lock(const spawn::ChildCommand& command) {
  std::lock_guard starts(g_launch_lock_starts);
  auto guard = ZTRY(process::acquire_quarno_runtime_launch_guard());
  auto child = spawn::spawn(command);
  (void)guard;  // released when this returns, right after the start attempt
  return child;
}

HelpProbeResult run_cli_probe(const fs::path& bin, const std::vector<std::string>& args,
                              const ManagedProbeSettings& settings) {
  const auto start = MonoClock::now();
  const std::string shown_args = debug_args(args);
  auto command = process::build_managed_cli_command(bin, args);
  command.stdout_to(spawn::Stdio::Null).stderr_to(spawn::Stdio::Null);
  if (Status prepared = prepare_managed_cli_child(command); !prepared) {
    log::info(kCliProbeTarget, "Managed preflight probe {} has no usable working directory: {}", shown_args, prepared.error());
    return ProbeRefused{prepared.error()};
  }

  auto spawned = spawn_under_runtime_launch_lock(command);
  if (!spawned) {
    if (spawned.failure().kind == ErrorKind::Busy) {
      log::info(kCliProbeTarget, "Managed preflight probe {} skipped: managed environment is busy", shown_args);
      return ProbeRefused{std::string(kManagedEnvironmentBusy)};
    }
    log::info(kCliProbeTarget, "Managed preflight probe {} failed to spawn in {}ms", shown_args, ms_since(start));
    return false;
  }
  spawn::Child child = std::move(*spawned);

  bool passed = false;
  auto waited = child.wait_timeout(settings.cli_probe_limit);
  if (waited && *waited) {
    passed = (*waited)->success();
  } else {
    kill_and_reap(child);
  }
  log::info(kCliProbeTarget, "Managed preflight probe {} finished ok={} in {}ms", shown_args, passed, ms_since(start));
  return passed;
}

CapabilityProbeResult probe_cli_capability(const fs::path& bin, const ManagedProbeSettings& settings) {
  const auto start = MonoClock::now();
  auto command = process::build_managed_cli_command(bin, kCapabilityProbeArgs);
  command.stdout_to(spawn::Stdio::Pipe).stderr_to(spawn::Stdio::Null);
  if (Status prepared = prepare_managed_cli_child(command); !prepared) {
    log::info(kCliProbeTarget, "Managed desktop-capabilities probe has no usable working directory: {}", prepared.error());
    return ProbeRefused{prepared.error()};
  }

  auto spawned = spawn_under_runtime_launch_lock(command);
  if (!spawned) {
    if (spawned.failure().kind == ErrorKind::Busy) {
      log::info(kCliProbeTarget, "Managed desktop-capabilities probe skipped: managed environment is busy");
      return ProbeRefused{std::string(kManagedEnvironmentBusy)};
    }
    log::info(kCliProbeTarget, "Managed desktop-capabilities probe failed to spawn in {}ms", ms_since(start));
    return NoDocument{};
  }
  spawn::Child child = std::move(*spawned);
  const util::UniqueFd output = child.take_stdout();

  auto waited = child.wait_timeout(settings.cli_probe_limit);
  if (waited && !*waited) {
    kill_and_reap(child);
    log::info(kCliProbeTarget, "Managed desktop-capabilities probe timed out in {}ms", ms_since(start));
    return NoDocument{};
  }
  if (!waited || !(*waited)->success()) {
    if (!waited) kill_and_reap(child);
    log::info(kCliProbeTarget, "Managed desktop-capabilities probe exited unsuccessfully in {}ms", ms_since(start));
    return NoDocument{};
  }

  auto text = read_to_end(output.get(), settings.cli_probe_limit);
  if (!text) return NoDocument{};
  auto document = parse_desktop_capability(*text);
  log::info(kCliProbeTarget, "Managed desktop-capabilities probe finished ok={} in {}ms", document.ok(), ms_since(start));
  if (!document) return NoDocument{};
  return std::move(*document);
}

util::PoisonMutex<std::optional<LaunchCliProbeReceiver>>& launch_cli_probe_slot() {
  // Never destroyed: the launch thread and runtime tasks may still touch it
  // while the process exits.
  static auto* slot = new util::PoisonMutex<std::optional<LaunchCliProbeReceiver>>();
  return *slot;
}

void start_launch_cli_probe() { start_launch_cli_probe(ManagedProbeSettings{}); }

void start_launch_cli_probe(ManagedProbeSettings settings) {
  auto sender = std::make_shared<std::promise<std::optional<LaunchCliProbe>>>();
  {
    auto receiver = sender->get_future();
    auto slot = launch_cli_probe_slot().lock();
    // A poisoned slot offers no launch-time results: the receiver is dropped.
    if (!slot.poisoned()) *slot = std::move(receiver);
  }
  try {
    util::spawn_named_thread(kLaunchThreadName, [sender, settings = std::move(settings)] {
      run_launch_probe(sender, settings);
    }).detach();
  } catch (const std::system_error& e) {
    // The sender goes away unsent, so the first probe finds the channel
    // closed and runs its own probes.
    log::warn(kCliProbeTarget, "Could not start the launch CLI probe: {}", util::os_error_text(e.code().value()));
  }
}

}  // namespace zelvo::preflight::managed
