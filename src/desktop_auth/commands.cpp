/*
 * Puts the sign-in exchange and the signed-out marker behind the web interface's commands. A
 * sign-in runs under the process-wide sign-in lock, and its failure is recorded after that lock is
 * released. Marker changes take the same lock, so they wait for a running sign-in, and a later
 * sign-in sees their result.
 */
#include "desktop_auth/commands.hpp"

#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include <system_error>

#include "desktop_auth/auth_lock.hpp"
#include "util/os_error.hpp"
#include "util/private_file.hpp"

namespace zelvo::desktop_auth {

namespace {

namespace fs = std::filesystem;

Error sign_out_failed(std::string_view detail) { return Error(fmt::format(kSignOutRecordFailed, detail)); }

// Falls back to default settings when none are registered, and returns a copy the command can use
// while it blocks.
DesktopAuthSettings settings_of(const framework::CommandContext& ctx) {
  auto registered = ctx.app().state().get<DesktopAuthSettings>();
  return registered ? *registered : DesktopAuthSettings{};
}

}  // namespace

Result<DesktopAuthResponse> desktop_auth(process::BackendProcess& backend, diagnostics::DiagnosticsSnapshot& diagnostics,
                                         const DesktopAuthSettings& settings) {
  auto answer = sign_in_under_lock(backend, diagnostics, settings);
  if (answer.ok()) return answer;

  record_desktop_auth_failure(backend, diagnostics, answer.error());
  return answer;
}

void record_desktop_auth_failure(process::BackendProcess& backend, diagnostics::DiagnosticsSnapshot& diagnostics,
                                 std::string_view message) {
  // Stays empty when the lock is poisoned; the failure is still recorded, only without a port.
  std::optional<std::uint16_t> port;
  {
    auto guard = backend.lock();
    if (!guard.poisoned()) port = guard->reported_port;
  }
  // The two locks one after the other, never together; diagnostics cuts the text.
  diagnostics::record_auth_failure(diagnostics, kAuthFailureStage, port, message);
}

Status set_signed_out(const fs::path& path, bool on) {
  // A marker that is already gone counts as success, so clearing twice is harmless.
  if (!on) {
    // unlink, not remove: a folder in the marker's place is an error, not a marker.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sign_out_failed(util::last_os_error());
    return ok();
  }
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return sign_out_failed(util::os_error_text(ec));
  // A link at the marker is replaced, never written through.
  util::PrivateWriteOptions options;
  options.link_at_target = util::LinkAtTarget::Replace;
  // What signs the user out is that the file exists; the sign-in does not read its content.
  if (Status written = util::write_private_file(path, "1", options); !written) return sign_out_failed(written.error());
  return ok();
}

Status change_signed_out(bool on) {
  // Taken before the path is looked up and held until the change is done. Without it a marker
  // could appear after a sign-in had checked for it but before its tokens were returned.
  const auto held = desktop_auth_lock().lock();
  const fs::path marker = ZTRY(signed_out_marker_path());
  return set_signed_out(marker, on);
}

void register_commands(framework::CommandTable& table) {
  using framework::CommandContext;
  using framework::CommandMode;
  using framework::CommandResult;
  using framework::Json;

  table.add("desktop_auth", CommandMode::Async, [](CommandContext& ctx) -> CommandResult {
    auto answer = desktop_auth(*ctx.state<process::BackendProcess>(), *ctx.state<diagnostics::DiagnosticsSnapshot>(),
                               settings_of(ctx));
    // The failure has already been recorded inside desktop_auth; here it is only passed on.
    if (!answer.ok()) return Error(answer.error());
    return to_json(*answer);
  });
  table.add("desktop_mark_signed_out", CommandMode::Async, [](CommandContext&) -> CommandResult {
    ZTRY_STATUS(change_signed_out(true));
    return Json(nullptr);
  });
  table.add("desktop_clear_signed_out", CommandMode::Async, [](CommandContext&) -> CommandResult {
    ZTRY_STATUS(change_signed_out(false));
    return Json(nullptr);
  });
}

}  // namespace zelvo::desktop_auth
