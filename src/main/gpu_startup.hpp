#pragma once
// Start-up's GPU-rendering steps, between taking the supervisor's variables
// and the login-shell PATH import, while the process still has one thread:
// the setting, the GDK hook of a supervised child, the renderer plan (which
// changes the environment) and, when the plan asks for it, the GPU crash
// supervisor, which never comes back unless its child cannot start.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gpu_rendering/gpu_rendering.hpp"
#include "gpu_rendering/linux_webkit.hpp"
#include "main/supervisor_env.hpp"

namespace zelvo::startup {

struct GpuStart {
  gpu_rendering::GpuRendering setting = gpu_rendering::GpuRendering::Auto;
  linux_webkit::RendererReport report;
  std::vector<std::string> notices;
  // The crash flag after the plan: the supervisor's fallback, or a crash
  // marker that matches this host.
  bool crashed = false;
  // This process runs under the supervisor.
  bool supervised = false;
  std::optional<std::string> fallback;
};

// Keeps the supervisor's channel, hooks GDK's log when supervised, reads the
// setting from `config_dir` (auto without one), computes and applies the
// renderer plan, and becomes the supervisor when the plan asks for it.
GpuStart start_gpu_rendering(const SupervisorEnv& supervisor, const std::optional<std::filesystem::path>& config_dir,
                             linux_webkit::RendererHost& host, const std::vector<std::string>& argv);

// The launch's decision as the commands report it.
std::shared_ptr<gpu_rendering::LaunchState> launch_state(const GpuStart& start);

// Start-up's GPU lines once logging runs: the workaround, the plan's
// notices, the crash fallback and the summary, in that order.
void log_gpu_rendering_start(const GpuStart& start);

// "{}; set {} for WebKitGTK compatibility" with each variable as "NAME=1".
std::string workaround_line(const linux_webkit::Workaround& workaround);
// "GPU rendering: setting=... path=... reason=... webkit=... env_override=...
// flag=... supervised=...".
std::string gpu_rendering_summary(const GpuStart& start);

}  // namespace zelvo::startup
