/*
 * Settles how this launch renders and, where the plan calls for it, runs the supervisor that
 * starts the app as a child. The start step gathers setting, report, notices and crash flag into
 * one GpuStart; the other functions only read it, so they can run later, once logging exists. The
 * channel must be set before the supervised flag is computed, and the plan applied before the
 * decision to supervise.
 */
#include "main/gpu_startup.hpp"

#include <fmt/format.h>

#include "gpu_rendering/commands.hpp"
#include "linux_gpu_supervisor/channel.hpp"
#include "linux_gpu_supervisor/supervisor.hpp"
#include "logging/log.hpp"
#include "main/logging_setup.hpp"
#include "main/preferences.hpp"

namespace zelvo::startup {

GpuStart start_gpu_rendering(const SupervisorEnv& supervisor, const std::optional<std::filesystem::path>& config_dir,
                             linux_webkit::RendererHost& host, const std::vector<std::string>& argv) {
  GpuStart start;
  start.fallback = supervisor.fallback;
  if (config_dir) start.setting = gpu_rendering::read_setting(*config_dir);
  if (supervisor.control_fd) {
    linux_gpu_supervisor::set_channel(*supervisor.control_fd);
    linux_gpu_supervisor::install_gdk_hook();
  }
  start.supervised = linux_gpu_supervisor::channel().has_value();

  linux_webkit::RendererContext context;
  context.config_dir = config_dir;
  context.crashed = supervisor.fallback.has_value();
  start.report = linux_webkit::configure_renderer(start.setting, context, host);
  // Read back after the plan, since configure_renderer may change the context: the fallback gave
  // the flag only its starting value.
  start.crashed = context.crashed;
  start.notices = std::move(context.notices);

  if (linux_gpu_supervisor::should_supervise(start.supervised, start.report.gpu_reason.has_value(),
                                             start.report.wayland_session, config_dir.has_value())) {
    linux_gpu_supervisor::SupervisorRun run;
    if (auto dir = tauri_log_dir()) run.log_path = *dir / "tauri.log";
    // Relies on should_supervise refusing when its last argument is false, because an empty
    // config_dir has nothing to dereference.
    run.config_dir = *config_dir;
    run.nvidia_version_line = linux_webkit::nvidia_driver_version_line();
    run.webkit_version = start.report.webkit_version;
    // Copied, not moved: if run_supervisor returns, this process still logs start.notices itself.
    run.notices = start.notices;
    run.program = linux_gpu_supervisor::running_executable();
    run.argv = argv;
    // Returns only when the child could not be started: this process then
    // starts the app itself, unsupervised.
    linux_gpu_supervisor::run_supervisor(run);
  }
  return start;
}

std::shared_ptr<gpu_rendering::LaunchState> launch_state(const GpuStart& start) {
  return gpu_rendering::make_launch_state(start.setting, start.crashed, start.report);
}

std::string workaround_line(const linux_webkit::Workaround& workaround) {
  std::string vars;
  // Variables A and B give "A=1 B=1"; the space is added only once vars holds a name.
  for (const auto& name : workaround.variables) {
    if (!vars.empty()) vars += ' ';
    vars += name + "=1";
  }
  return fmt::format("{}; set {} for WebKitGTK compatibility", workaround.reason, vars);
}

std::string gpu_rendering_summary(const GpuStart& start) {
  const auto& r = start.report;
  std::string path;
  // A gpu reason wins over a workaround when the report holds both, so the summary then leaves the
  // workaround out.
  if (r.gpu_reason)
    path = fmt::format("gpu reason={}", *r.gpu_reason);
  else if (r.workaround)
    path = fmt::format("default-or-cpu reason={}", r.workaround->reason);
  else
    path = "default-or-cpu reason=WebKit defaults";
  return fmt::format("GPU rendering: setting={} path={} webkit={}.{}.{} env_override={} flag={} supervised={}",
                     gpu_rendering::to_string(start.setting), path, r.webkit_version[0], r.webkit_version[1],
                     r.webkit_version[2], r.env_override.value_or("none"), start.crashed, start.supervised);
}

void log_gpu_rendering_start(const GpuStart& start) {
  if (start.report.workaround) log::info(kShellTarget, "{}", workaround_line(*start.report.workaround));
  for (const auto& notice : start.notices) log::info(kShellTarget, "{}", notice);
  if (start.fallback)
    log::warn(kShellTarget, "GPU rendering fell back to the CPU path after a launch crash ({})", *start.fallback);
  log::info(kShellTarget, "{}", gpu_rendering_summary(start));
}

}  // namespace zelvo::startup
