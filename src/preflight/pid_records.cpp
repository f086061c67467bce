#include "preflight/pid_records.hpp"

#include <signal.h>

#include <cerrno>
#include <limits>

namespace zelvo::preflight::pid_records {

namespace pi = process_identity;

std::optional<pi::ProcessOrigin> classify(std::uint32_t pid, pi::RecordedProcessStart recorded,
                                          const ProbeSet& probes) {
  if (!probes.alive(pid)) return std::nullopt;
  const auto live_seconds = probes.start_time(pid);
  const auto live_identity = probes.identity(pid);
  // A pid that names another process than the record's was reused.
  if (!pi::recorded_start_matches(recorded, live_seconds, live_identity)) return std::nullopt;
  return probes.origin(pid);
}

bool pid_is_alive(std::uint32_t pid) {
  if (pid <= static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
    // Signal 0 delivers nothing; pid 0 (our own process group) is never
    // asked, and like a refused signal it does not prove the process gone.
    if (pid != 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  }
  return !pi::is_zombie(pid);
}

ProbeSet system_probes(std::filesystem::path tree, pi::TreeInterpreters interpreters) {
  ProbeSet probes;
  probes.alive = pid_is_alive;
  probes.origin = [tree = std::move(tree), interpreters = std::move(interpreters)](std::uint32_t pid) {
    return pi::origin_of(pid, tree, interpreters);
  };
  probes.start_time = [](std::uint32_t pid) { return pi::process_start_time_secs(pid); };
  probes.identity = [](std::uint32_t pid) { return pi::linux_process_identity(pid); };
  return probes;
}

}  // namespace zelvo::preflight::pid_records
