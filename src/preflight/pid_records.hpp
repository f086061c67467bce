#pragma once
// Whether a pid a backend recorded is still a live process of that record,
// and where it runs from relative to the install tree. A backend started
// from a terminal leaves pid records in the quarno dir; before the install
// is changed, the shell must know whether such a process still runs from it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "process_identity/process_identity.hpp"

namespace zelvo::preflight::pid_records {

// The four questions asked about a pid. Each may be replaced (tests hand in
// their own answers).
struct ProbeSet {
  std::function<bool(std::uint32_t)> alive;
  std::function<process_identity::ProcessOrigin(std::uint32_t)> origin;
  std::function<std::optional<double>(std::uint32_t)> start_time;
  std::function<std::optional<std::string>(std::uint32_t)> identity;
};

// None when the pid is no live process of the recorded start (dead, a
// zombie, or a reused pid whose start differs); otherwise its origin. Only
// a live pid is asked for its start, and only a matching one for its origin.
std::optional<process_identity::ProcessOrigin> classify(std::uint32_t pid,
                                                        process_identity::RecordedProcessStart recorded,
                                                        const ProbeSet& probes);

// Signal 0 to the pid: alive unless it reports that no such process exists
// (a refused signal and a pid beyond the signed 32-bit range count as
// alive), and not a zombie.
bool pid_is_alive(std::uint32_t pid);

// The probes of this system: pid_is_alive, origin_of against `tree` and its
// `interpreters`, the process start time and the process identity.
ProbeSet system_probes(std::filesystem::path tree, process_identity::TreeInterpreters interpreters);

}  // namespace zelvo::preflight::pid_records
