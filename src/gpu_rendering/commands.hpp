#pragma once
// The GPU-rendering setting as the web interface sees it: the launch state
// built at start, its status reply, and the commands `get_gpu_rendering` and
// `set_gpu_rendering`.

#include <filesystem>
#include <functional>
#include <memory>

#include "framework/command.hpp"
#include "gpu_rendering/gpu_rendering.hpp"
#include "gpu_rendering/linux_webkit.hpp"

namespace zelvo::framework {
// The command argument: exactly "auto", "on" or "off".
template <>
struct JsonArg<gpu_rendering::GpuRendering> {
  static Result<gpu_rendering::GpuRendering> read(const Json& v);
};
}  // namespace zelvo::framework

namespace zelvo::gpu_rendering {

// LaunchState from what start-up decided: the setting it read, the crash
// flag after the renderer plan, and the plan's report.
std::shared_ptr<LaunchState> make_launch_state(GpuRendering setting, bool fallback,
                                               const linux_webkit::RendererReport& report);

// The reply object, keys in their fixed order, absent values as null.
framework::Json status_json(const GpuRenderingStatus& status);

// set_gpu_rendering: saves the value, drops the crash marker, and clears the
// launch's crash fallback for the status; the renderer of the running
// process stays as it is.
Result<GpuRenderingStatus> save_setting(const std::filesystem::path& folder, LaunchState& launch, GpuRendering value);

// The app configuration folder, or its error text as the commands reply it.
using ConfigFolder = std::function<Result<std::filesystem::path>(framework::AppHandle&)>;

// Registers `get_gpu_rendering` and `set_gpu_rendering` (LaunchState must be
// registered as shared state).
void register_commands(framework::CommandTable& table, ConfigFolder config_folder);

}  // namespace zelvo::gpu_rendering
