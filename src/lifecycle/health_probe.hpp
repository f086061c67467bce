#pragma once
// The lifecycle health probe: is the backend on one loopback port a healthy
// backend of the kind the shell runs, is it still warming up, and is it
// generating? It asks the liveness route, and the health route only when
// the liveness route is missing (404); no retries, no credentials.
//
// Blocks the calling thread for up to two time limits: call it from a
// runtime task.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "loopback_http/cancellation.hpp"
#include "loopback_http/client.hpp"

namespace zelvo::lifecycle {

inline constexpr std::string_view kCommandsLogTarget = "zelvo_desktop::commands";

// The backend answered at the HTTP level. `warming_up` and `generating` are
// false whenever `healthy` is.
struct HealthProbe {
  bool healthy = false;
  bool warming_up = false;
  bool generating = false;
  bool operator==(const HealthProbe&) const = default;
};

// A probe's outcome: an answer, or the request error of the HTTP client
// (no answer at all: refused, reset, the time limit, or no client).
class HealthProbeOutcome {
 public:
  HealthProbeOutcome(HealthProbe probe) : value_(probe) {}
  HealthProbeOutcome(loopback_http::Failure failure) : value_(std::move(failure)) {}

  bool answered() const { return std::holds_alternative<HealthProbe>(value_); }
  const HealthProbe& probe() const { return std::get<HealthProbe>(value_); }
  const loopback_http::Failure& failure() const { return std::get<loopback_http::Failure>(value_); }
  // The request failed on its time limit (not for any other reason).
  bool timed_out() const { return !answered() && failure().kind == loopback_http::FailureKind::Timeout; }

 private:
  std::variant<HealthProbe, loopback_http::Failure> value_;
};

// How a health answer's body reads; `port` only names the backend in the
// log line of a body that is not JSON.
HealthProbe read_health_probe_body(std::uint16_t port, std::string_view body);

// The probe through the shared loopback client for `time_limit`; each
// request is bounded by that limit.
HealthProbeOutcome probe_health(std::chrono::nanoseconds time_limit, std::uint16_t port,
                                      const loopback_http::CancellationToken& cancel = {});

}  // namespace zelvo::lifecycle
