#pragma once
// The "collect_support_diagnostics" command: copies the diagnostics history,
// asks the backend's health route (when a port is known), renders the report
// on a worker of the runtime and replies with its text.
//
// Two things it needs belong to backend supervision, which registers them at
// start-up:
//  - the backend record's validated port (`set_reported_port_source`); with
//    nothing registered no port is known from there;
//  - the loopback HTTP GET (`set_loopback_http_get`), the shared loopback
//    client; with nothing registered the health excerpt says it is unavailable.

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/report.hpp"
#include "diagnostics/state.hpp"
#include "framework/command.hpp"
#include "util/result.hpp"

namespace zelvo::diagnostics {

// The health probe's time limit: the loopback client for 750 ms.
inline constexpr std::chrono::milliseconds kHealthProbeTimeout{750};

struct HttpAnswer {
  std::uint16_t status = 0;
  std::string body;
};

// Reads the backend record's reported port under its lock; none when no port
// is validated or the lock is poisoned.
using ReportedPortSource = std::function<std::optional<std::uint16_t>()>;
// GET http://127.0.0.1:<port><path> within `timeout`; the error is the client's text.
using LoopbackHttpGet =
    std::function<Result<HttpAnswer>(std::uint16_t port, std::string_view path, std::chrono::milliseconds timeout)>;
// Renders the report; replaceable so that a failing renderer can be tested.
using ReportRenderer = std::function<std::string(DiagnosticsHistory, const FrontendSupportSnapshot&,
                                                 const std::optional<BackendHealthSection>&)>;

// Process-wide registrations; an empty function restores the default.
void set_reported_port_source(ReportedPortSource source);
void set_loopback_http_get(LoopbackHttpGet get);

struct SupportDiagnosticsDeps {
  ReportedPortSource reported_port;  // empty: no port from the backend record
  LoopbackHttpGet http_get;          // empty: no health request can be made
  ReportRenderer renderer;           // empty: render_report
  std::chrono::milliseconds health_timeout = kHealthProbeTimeout;
};

// The registered sources.
SupportDiagnosticsDeps registered_support_deps();

// Reads the payload's "snapshot" member; the error is the framework's invalid-argument text.
Result<FrontendSupportSnapshot> read_frontend_snapshot(const framework::CommandContext& ctx);

// The health excerpt of the backend on `port`; never fails.
BackendHealthSection collect_backend_health(std::uint16_t port, const SupportDiagnosticsDeps& deps);

// The command body once the payload is read: returns the report text, or the
// degraded text when the rendering job failed.
std::string collect_support_report(DiagnosticsSnapshot& snapshot, FrontendSupportSnapshot ui,
                                   const SupportDiagnosticsDeps& deps);

framework::CommandResult collect_support_diagnostics(framework::CommandContext& ctx);

void register_commands(framework::CommandTable& table);

}  // namespace zelvo::diagnostics
