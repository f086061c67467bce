// The fake backend must speak what the shell relies on of the real one:
// the keys and types of its health answers, the statuses of its sign-in
// route, and its pid records. The probes' own tests lean on this.

#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include "loopback_http/raw_exchange.hpp"
#include "probe_home.hpp"
#include "process_identity/process_identity.hpp"
#include "util/crypto.hpp"

using zelvo::loopback_http::http_request_blocking;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace pi = zelvo::process_identity;

namespace {

// Throws on a failed exchange, on a status other than 200 and on a body that is not JSON, so a
// caller always holds a parsed document.
json get_json(std::uint16_t port, const char* path) {
  auto r = http_request_blocking(port, "GET", path, {}, "");
  if (!r.ok()) throw std::runtime_error(r.error());
  if (r->status != 200) throw std::runtime_error(fmt::format("{} answered {}", path, r->status));
  return json::parse(r->body);
}

// Returns -1 when no answer came. No HTTP status has that value, so a broken connection cannot
// pass for an expected rejection.
int login_status(std::uint16_t port, const std::string& secret) {
  auto r = http_request_blocking(port, "POST", "/api/auth/desktop-login", {"Content-Type: application/json"},
                                 json{{"secret", secret}}.dump());
  return r.ok() ? r->status : -1;
}

}  // namespace

TEST(BackendInterface, HealthAnswersCarryTheKeysTheProbesRead) {
  zt::ProbeHome home;
  const std::string token(64, 'a');
  zt::FakeBackend fake(home.fake(json::object(), token));

  // Compared as JSON values, so the type counts too: the text "true" would not equal the boolean
  // true.
  const json state_flags = {{"inference_active", false},
                            {"torch_warm_in_progress", false},
                            {"hardware_detecting", false},
                            {"hardware_detection_deferred", false}};
  // Both routes must carry these keys, since a probe may read either one.
  for (const char* path : {"/api/liveness", "/api/health"}) {
    const json doc = get_json(fake.port(), path);
    ASSERT_TRUE(doc.is_object()) << path;
    EXPECT_EQ(doc.at("service"), "Zelvo UI Backend") << path;
    EXPECT_EQ(doc.at("quarno_root_id"), home.root_id()) << path;
    EXPECT_EQ(doc.at("desktop_protocol_version"), 1) << path;
    // The JSON library holds 1 and 1.0 equal, so the comparison above would let a floating-point
    // version through; this line does not.
    EXPECT_TRUE(doc.at("desktop_protocol_version").is_number_integer()) << path;
    EXPECT_TRUE(doc.at("desktop_manageability_version").is_number_integer()) << path;
    EXPECT_GE(doc.at("desktop_manageability_version").get<int>(), 1) << path;
    EXPECT_EQ(doc.at("supports_desktop_auth"), true) << path;
    EXPECT_EQ(doc.at("supports_desktop_backend_ownership"), true) << path;
    // The answer carries the SHA-256 of the owner token, not the token given to the fake at its
    // start.
    EXPECT_EQ(doc.at("desktop_owner"), (json{{"kind", "tauri"}, {"token_sha256", zelvo::util::sha256_hex(token)}}))
        << path;
    for (const auto& [key, value] : state_flags.items()) EXPECT_EQ(doc.at(key), value) << path << " " << key;
  }
  // These three keys are checked on the health route alone.
  const json health = get_json(fake.port(), "/api/health");
  EXPECT_EQ(health.at("status"), "healthy");
  EXPECT_EQ(health.at("version"), "2026.10.11");
  EXPECT_EQ(health.at("native_path_leases_supported"), true);

  // Each key can be given another value, also of another type.
  fake.set_control({{"health_unauth", {{"merge", {{"inference_active", "true"}, {"version", nullptr}}}}}});
  // A null in the merge must stay in the answer as a null. If it removed the key, as a JSON merge
  // patch does, at("version") below would throw.
  const json changed = get_json(fake.port(), "/api/health");
  EXPECT_EQ(changed.at("inference_active"), "true");
  EXPECT_TRUE(changed.at("version").is_null());
}

TEST(BackendInterface, SignInRouteStatuses) {
  zt::ProbeHome home;
  const std::string secret = "c2KvskK9QOEdE4BsxS0lOGFpIBMkx9DcuaV4";
  // The file ends in a newline while the sign-in below sends the secret without one and expects
  // 200, so the newline is not part of the secret.
  zt::write_file(home.quarno_root() / "auth" / ".desktop_secret", secret + "\n");
  zt::FakeBackend fake(home.fake());

  EXPECT_EQ(login_status(fake.port(), std::string(32, 'x')), 401) << "a placeholder is rejected";
  EXPECT_EQ(login_status(fake.port(), ""), 401);
  EXPECT_EQ(login_status(fake.port(), secret), 200);
  // Replaces the status given to a wrong secret, 401 until now.
  fake.set_control({{"login", {{"invalid_status", 404}}}});
  EXPECT_EQ(login_status(fake.port(), std::string(32, 'x')), 404) << "a backend too old for desktop sign-in";
}

TEST(BackendInterface, HangsAndRedirects) {
  zt::ProbeHome home;
  // Nothing has to listen on 4242: the client hands back the 307 itself instead of following it.
  zt::FakeBackend fake(home.fake({{"liveness", {{"redirect_to", 4242}}}, {"health_unauth", {{"hang", true}}}}));
  auto redirected = http_request_blocking(fake.port(), "GET", "/api/liveness", {}, "");
  ASSERT_TRUE(redirected.ok()) << redirected.error();
  EXPECT_EQ(redirected->status, 307);

  zelvo::loopback_http::RawExchangeSettings quick;
  // The shorter of the two limits, so a silent connection should end the exchange after about 300
  // ms, well before the 1 s deadline.
  quick.io_timeout = 300ms;
  quick.overall_deadline = 1s;
  EXPECT_FALSE(http_request_blocking(fake.port(), "GET", "/api/health", {}, "", quick).ok()) << "answered while hung";
  // A refused connection would also fail the request above; the logged event shows that the fake
  // took the request and then kept silent.
  EXPECT_TRUE(fake.wait_for_event("request GET /api/health auth=none")) << "the request was not even read";
}

TEST(BackendInterface, PidRecordsDescribeTheRunningBackend) {
  zt::ProbeHome home;
  // The legacy setting adds quarno.pid, checked at the end, to the record named after port and
  // pid.
  zt::FakeBackend fake(home.fake({{"pid_record", {{"legacy", true}}}}));
  const fs::path record = home.quarno_root() / fmt::format("quarno-{}-{}.pid", fake.port(), fake.pid());
  const std::string text = zt::read_file(record);
  const auto pid = static_cast<std::uint32_t>(fake.pid());

  std::vector<std::string> lines;
  // Takes only lines closed by a newline: "a\nb" would give just "a". Four lines therefore also
  // prove that the last one is terminated.
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(text.substr(at, nl - at));
  // Must stop the test on failure, because the lines are indexed from here on: pid, start time,
  // port, identity.
  ASSERT_EQ(lines.size(), 4u) << text;
  EXPECT_EQ(lines[0], std::to_string(pid));
  EXPECT_EQ(lines[2], std::to_string(fake.port()));
  // The "?" makes an identity that cannot be read fail the comparison.
  EXPECT_EQ(lines[3], pi::linux_process_identity(pid).value_or("?"));
  // The start time is in seconds and may differ by one; an unreadable one becomes 0 and fails.
  EXPECT_NEAR(std::stod(lines[1]), pi::process_start_time_secs(pid).value_or(0), 1.0);
  EXPECT_EQ(pi::recorded_pid_start_time(record), pi::RecordedProcessStart::from_identity(lines[3]));
  EXPECT_EQ(zt::read_file(home.quarno_root() / "quarno.pid"), std::to_string(pid) + "\n");

  // A clean exit takes the records away.
  fake.signal_group(SIGTERM);
  // The records are looked for only after the exit, as SIGTERM returns before the backend has
  // acted on it.
  ASSERT_TRUE(fake.wait_exit(30s).has_value());
  EXPECT_FALSE(fs::exists(record));
  EXPECT_FALSE(fs::exists(home.quarno_root() / "quarno.pid"));
}
