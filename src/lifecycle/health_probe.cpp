#include "lifecycle/health_probe.hpp"

#include <nlohmann/json.hpp>

#include "logging/log.hpp"
#include "preflight/backend.hpp"

namespace zelvo::lifecycle {

namespace {

using nlohmann::json;

bool is_true(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

bool text_is(const json& object, const char* key, bool (*accepted)(std::string_view)) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() && accepted(it->get_ref<const std::string&>());
}

bool is_healthy_status(std::string_view status) { return status == "healthy" || status == "alive"; }

// Plain JSON, as any HTTP client reads an answer: a key given twice counts
// with its last value. A working backend whose answer repeats a key must not
// read as unhealthy, which would have the watchdog stop (or forget) it.
Result<json> parse_answer(std::string_view body) {
  try {
    return json::parse(body.begin(), body.end());
  } catch (const json::exception& e) {
    return Error(e.what());
  }
}

}  // namespace

HealthProbe read_health_probe_body(std::uint16_t port, std::string_view body) {
  auto doc = parse_answer(body);
  if (!doc.ok()) {
    log::info(kCommandsLogTarget, "Backend on port {} answered unparseable JSON: {}", port, doc.error());
    return {};
  }
  const json& o = *doc;
  if (!o.is_object()) return {};
  HealthProbe probe;
  probe.healthy = text_is(o, "status", is_healthy_status) && text_is(o, "service", preflight::is_accepted_service);
  if (!probe.healthy) return probe;
  // Hardware detection that was put off is not warm-up work still running.
  probe.warming_up = is_true(o, "torch_warm_in_progress") ||
                     (is_true(o, "hardware_detecting") && !is_true(o, "hardware_detection_deferred"));
  probe.generating = is_true(o, "inference_active");
  return probe;
}

HealthProbeOutcome probe_health(std::chrono::nanoseconds time_limit, std::uint16_t port,
                                      const loopback_http::CancellationToken& cancel) {
  auto client = loopback_http::client(time_limit);
  if (!client.ok()) return loopback_http::Failure{loopback_http::FailureKind::InvalidRequest, client.error()};
  for (const char* route : {"/api/liveness", "/api/health"}) {
    auto result = (*client)->get(port, route, cancel);
    if (!result.ok()) return result.failure();
    const auto& response = result.response();
    // Older backends have no liveness route; only then is the health route asked.
    if (response.status == 404 && std::string_view(route) == "/api/liveness") continue;
    if (!response.success()) return HealthProbe{};
    return read_health_probe_body(port, response.body);
  }
  return HealthProbe{};
}

}  // namespace zelvo::lifecycle
