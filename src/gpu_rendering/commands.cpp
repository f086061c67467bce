/*
 * Turns the launch facts and the stored setting into the JSON replies of the two commands, and
 * saves a new choice. make_launch_state fills the LaunchState that the handlers later take from
 * the command context; both resolve the configuration folder on every call, obtain a
 * GpuRenderingStatus and pass it to status_json. Saving changes only fallback_cleared in that
 * shared state, so its other fields keep describing the launch that later settings are compared
 * with.
 */
#include "gpu_rendering/commands.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "logging/log.hpp"

namespace zelvo::framework {

Result<gpu_rendering::GpuRendering> JsonArg<gpu_rendering::GpuRendering>::read(const Json& v) {
  constexpr const char* kExpected = "one of `auto`, `on`, `off`";
  if (!v.is_string()) return Error(json_type_mismatch(v, kExpected));
  const auto& text = v.get_ref<const std::string&>();
  // The match is exact, unlike read_setting, which trims and lowercases first: `On` is accepted
  // from the file but refused here.
  if (auto setting = gpu_rendering::parse_text_form(text)) return *setting;
  return Error(fmt::format("unknown variant `{}`, expected {}", text, kExpected));
}

}  // namespace zelvo::framework

namespace zelvo::gpu_rendering {

namespace {
using framework::Json;

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

std::string version_text(const WebkitVersion& v) { return fmt::format("{}.{}.{}", v[0], v[1], v[2]); }

bool older_than_2_54_2(const WebkitVersion& v) {
  if (v[0] != 2) return v[0] < 2;
  if (v[1] != 54) return v[1] < 54;
  return v[2] < 2;
}
}  // namespace

std::shared_ptr<LaunchState> make_launch_state(GpuRendering setting, bool fallback,
                                               const linux_webkit::RendererReport& report) {
  auto state = std::make_shared<LaunchState>();
  if (report.wayland_session && older_than_2_54_2(report.webkit_version))
    state->old_webkit_warning = version_text(report.webkit_version);
  // At most one of the two warnings is set, since this one needs a session that is not Wayland. An
  // absent major gives no warning, 0 becomes "unknown", 609 becomes "609", and 610 gives none.
  if (!report.wayland_session && report.nvidia_driver_major && *report.nvidia_driver_major < 610)
    state->old_driver_warning =
        *report.nvidia_driver_major == 0 ? std::string("unknown") : std::to_string(*report.nvidia_driver_major);
  state->env_override = report.env_override;
  state->fallback = fallback;
  state->launched_setting = setting;
  return state;
}

Json status_json(const GpuRenderingStatus& status) {
  Json out = Json::object();
  out["setting"] = std::string(to_string(status.setting));
  out["configurable"] = true;
  out["restartRequired"] = status.restart_required;
  out["fallbackActive"] = status.fallback_active;
  out["envOverride"] = optional_text(status.env_override);
  out["oldWebkitWarning"] = optional_text(status.old_webkit_warning);
  out["oldDriverWarning"] = optional_text(status.old_driver_warning);
  return out;
}

// The setting is written first, and a failure returns before the marker or the launch state is
// touched, so a failed save leaves the fallback in force.
Result<GpuRenderingStatus> save_setting(const std::filesystem::path& folder, LaunchState& launch, GpuRendering value) {
  const auto path = folder / kSettingFile;
  if (auto written = write_atomically(path, fmt::format("{}\n", to_string(value))); !written)
    return err(fmt::format("Failed to save GPU rendering setting {}: {}", path.string(), written.error()));
  // A choice made by the user overrides the crash seen on this host.
  if (::unlink((folder / kUnsafeMarkerFile).c_str()) == 0)
    log::info(kLogTarget, "GPU rendering fallback flag cleared: setting set to {}", to_string(value));
  // `fallback` itself stays true, because status() needs both flags to tell a cleared fallback
  // from a launch that never had one.
  if (launch.fallback) launch.fallback_cleared.store(true);
  log::info(kLogTarget, "GPU rendering setting saved: {}", to_string(value));
  return status(launch, value);
}

void register_commands(framework::CommandTable& table, ConfigFolder config_folder) {
  using framework::CommandContext;
  using framework::CommandMode;
  using framework::CommandResult;

  table.add("get_gpu_rendering", CommandMode::Sync, [config_folder](CommandContext& ctx) -> CommandResult {
    const auto folder = ZTRY(config_folder(ctx.app()));
    // The file is read again for each reply, so an edit made outside the command shows up too.
    return status_json(status(*ctx.state<LaunchState>(), read_setting(folder)));
  });

  table.add("set_gpu_rendering", CommandMode::Sync, [config_folder](CommandContext& ctx) -> CommandResult {
    const auto value = ZTRY(ctx.arg<GpuRendering>("value"));
    const auto folder = ZTRY(config_folder(ctx.app()));
    return status_json(ZTRY(save_setting(folder, *ctx.state<LaunchState>(), value)));
  });
}

}  // namespace zelvo::gpu_rendering
