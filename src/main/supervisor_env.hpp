#pragma once
#include <optional>
#include <string>

namespace zelvo::startup {

struct SupervisorEnv {
  // This process's end of the GPU supervisor's control channel, when usable.
  std::optional<int> control_fd;
  // Present when the supervisor relaunched this process on the CPU path.
  std::optional<std::string> fallback;
};

// Reads ZELVO_GPU_SUPERVISOR_FD and ZELVO_GPU_FALLBACK and removes both from
// the environment (whatever their values), before any thread or child exists.
// The descriptor is kept only when it parses as a 32-bit decimal number,
// is at least 3, is open and is a socket; it is then marked close-on-exec.
SupervisorEnv take_supervisor_env();

// The parsing rule of the descriptor value alone (no descriptor checks).
std::optional<int> parse_supervisor_fd_text(const std::string& value);

}  // namespace zelvo::startup
