/*
 * Produces the text of a support report from the recorded diagnostics history, the state the page
 * sends along and a short health request to the backend. The command reads the payload first, then
 * picks a port, probes it on the calling thread and waits for a runtime job that renders the text.
 * A bad payload comes back as an error, while a failed probe or a failed rendering is described in
 * the reply itself.
 */
#include "diagnostics/support_command.hpp"

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "framework/runtime.hpp"
#include "util/json.hpp"
#include "util/panic.hpp"

namespace zelvo::diagnostics {

namespace {

// Guards the two functions below, which the setters may replace while a command is copying them.
std::mutex g_sources_mutex;
ReportedPortSource g_reported_port;
LoopbackHttpGet g_http_get;

// Fields are looked up in this order, which is also their order in the section; other keys of the
// answer are left out.
constexpr std::string_view kHealthKeys[] = {"status",
                                            "service",
                                            "version",
                                            "device_type",
                                            "chat_only",
                                            "desktop_protocol_version",
                                            "desktop_manageability_version",
                                            "supports_api_only",
                                            "supports_desktop_auth",
                                            "supports_desktop_backend_ownership"};

// A missing or null member gives an empty optional, a readable one its value, and one that cannot
// be read as T an error reported against the whole "snapshot" argument.
template <class T>
Result<std::optional<T>> read_member(const framework::CommandContext& ctx, const framework::Json& object,
                                     const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<T>();
  auto value = framework::JsonArg<T>::read(*it);
  if (!value) return Error(ctx.invalid_args("snapshot", value.error()));
  return std::optional<T>(std::move(value).value());
}

// Rethrows the stored exception because its type can only be told by catching it; the last handler
// covers thrown values that carry no known message.
std::string failed_job_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const PanicException& p) {
    return fmt::format("task panicked: {}", p.message);
  } catch (const std::exception& e) {
    return fmt::format("task panicked: {}", e.what());
  } catch (...) {
    return "task panicked";
  }
}

}  // namespace

void set_reported_port_source(ReportedPortSource source) {
  std::lock_guard lock(g_sources_mutex);
  g_reported_port = std::move(source);
}

void set_loopback_http_get(LoopbackHttpGet get) {
  std::lock_guard lock(g_sources_mutex);
  g_http_get = std::move(get);
}

// The functions are copied under the lock and called after its release, so a slow health request
// does not hold up the setters. The renderer and the timeout keep their defaults.
SupportDiagnosticsDeps registered_support_deps() {
  SupportDiagnosticsDeps deps;
  std::lock_guard lock(g_sources_mutex);
  deps.reported_port = g_reported_port;
  deps.http_get = g_http_get;
  return deps;
}

Result<FrontendSupportSnapshot> read_frontend_snapshot(const framework::CommandContext& ctx) {
  const framework::Json object = ZTRY(ctx.arg<framework::Json>("snapshot"));
  if (!object.is_object())
    return Error(ctx.invalid_args("snapshot", framework::json_type_mismatch(object, "struct FrontendSupportSnapshot")));
  FrontendSupportSnapshot ui;
  ui.flow = ZTRY(read_member<std::string>(ctx, object, "flow"));
  ui.status = ZTRY(read_member<std::string>(ctx, object, "status"));
  ui.error = ZTRY(read_member<std::string>(ctx, object, "error"));
  ui.currentStepIndex = ZTRY(read_member<std::int64_t>(ctx, object, "currentStepIndex"));
  ui.progressDetail = ZTRY(read_member<std::string>(ctx, object, "progressDetail"));
  ui.elevationPackages = ZTRY(read_member<std::vector<std::string>>(ctx, object, "elevationPackages"));
  ui.lastUiLogLines = ZTRY(read_member<std::vector<std::string>>(ctx, object, "lastUiLogLines"));
  ui.updatePhase = ZTRY(read_member<std::string>(ctx, object, "updatePhase"));
  // Kept as JSON text, so its shape does not matter: the number 40 becomes 40, and a string keeps
  // its quotes.
  if (auto it = object.find("updateProgress"); it != object.end() && !it->is_null()) ui.updateProgress = it->dump();
  return ui;
}

BackendHealthSection collect_backend_health(std::uint16_t port, const SupportDiagnosticsDeps& deps) {
  BackendHealthSection section;
  section.port = port;
  if (!deps.http_get) {
    section.warning = "health request unavailable: no loopback HTTP client registered";
    return section;
  }
  auto answer = deps.http_get(port, "/api/health", deps.health_timeout);
  if (!answer) {
    section.warning = fmt::format("health request unavailable: {}", answer.error());
    return section;
  }
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(answer->body);
  } catch (const nlohmann::json::exception& e) {
    // The parser's own description of what is wrong with the body.
    section.warning = fmt::format("health json unavailable: {}", e.what());
    return section;
  }
  // Valid JSON that is not an object, such as [], leaves the port alone in the section, without
  // fields or a warning.
  if (!parsed.is_object()) return section;
  for (std::string_view key : kHealthKeys) {
    auto it = parsed.find(key);
    if (it != parsed.end()) section.fields.emplace_back(std::string(key), selected_json_value(*it));
  }
  return section;
}

std::string collect_support_report(DiagnosticsSnapshot& snapshot, FrontendSupportSnapshot ui,
                                   const SupportDiagnosticsDeps& deps) {
  DiagnosticsHistory copy = snapshot.copy();
  std::optional<std::uint16_t> port = deps.reported_port ? deps.reported_port() : std::nullopt;
  // The registered source wins, then the history's reported port, then the requested one: a
  // backend asked for 8000 that has reported nothing is probed on 8000.
  if (!port && copy.backend) port = copy.backend->reported_port ? copy.backend->reported_port : copy.backend->requested_port;

  std::optional<BackendHealthSection> health;
  if (port) health = collect_backend_health(*port, deps);

  ReportRenderer renderer = deps.renderer ? deps.renderer : ReportRenderer(render_report);
  // The job owns what it uses, moved into its captures; mutable lets it move the history on into
  // the renderer.
  auto job = framework::Runtime::instance().spawn_with_result(
      [renderer = std::move(renderer), copy = std::move(copy), ui = std::move(ui),
       health = std::move(health)]() mutable -> std::string {
        try {
          return renderer(std::move(copy), ui, health);
        } catch (...) {
          // Logged on the worker, then rethrown so that job.get() below sees the failure and the
          // caller gets the degraded text.
          panic_log::report_current_exception("support report task");
          throw;
        }
      });
  try {
    return job.get();
  } catch (...) {
    return fmt::format("DEGRADED NATIVE DIAGNOSTICS\ncollection_warning=report task failed: {}\n",
                       failed_job_text(std::current_exception()));
  }
}

framework::CommandResult collect_support_diagnostics(framework::CommandContext& ctx) {
  FrontendSupportSnapshot ui = ZTRY(read_frontend_snapshot(ctx));
  auto snapshot = ctx.state<DiagnosticsSnapshot>();
  return framework::ReplyValue(framework::Json(collect_support_report(*snapshot, std::move(ui), registered_support_deps())));
}

void register_commands(framework::CommandTable& table) {
  table.add("collect_support_diagnostics", framework::CommandMode::Async, collect_support_diagnostics);
}

}  // namespace zelvo::diagnostics
