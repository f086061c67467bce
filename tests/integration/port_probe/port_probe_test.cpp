/*
 * Checks how backends on given ports are classified and how one result is chosen among several
 * ports. probe_backend_ports gives the findings for the ports, probe_existing_backends reduces
 * them to one. Fake backends run beside the test and are reconfigured between cases, while the
 * probes run through in_home, whose exit status carries failures back. Event counts on the fakes
 * then show how far a probe went, which the returned value alone cannot tell.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "foreign_listener.hpp"
#include "logging/log.hpp"
#include "loopback_http/client.hpp"
#include "preflight/backend.hpp"
#include "probe_home.hpp"
#include "scripted_server.hpp"

using namespace zelvo;
using namespace zelvo::preflight;
using namespace std::chrono_literals;
using nlohmann::json;
using BP = BackendProbe;
using Clock = std::chrono::steady_clock;

namespace {

// A limit the fake backends meet however busy the machine is: the product's
// 2 s is for a backend that has a machine to itself, and a request cut off
// by it would make an answering port look silent.
constexpr auto kBusyMachineLimit = 30s;

// Replaces the default port list, so that a probe does not meet backends that happen to run on the
// machine.
PortProbeSettings on_ports(std::vector<std::uint16_t> ports, std::chrono::nanoseconds timeout = kBusyMachineLimit) {
  PortProbeSettings s;
  s.ports = std::move(ports);
  s.request_timeout = timeout;
  return s;
}

// Overrides single fields of the health answer given without credentials and leaves the others as
// they are.
json merge(json fields) { return {{"health_unauth", {{"merge", std::move(fields)}}}}; }

// Keeps only the records of the backend probe's own log target, so that other messages cannot
// upset the line counts.
std::vector<std::string> lines_of(const log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records())
    if (r.target == kBackendProbeLogTarget) out.push_back(r.message);
  return out;
}

std::string describe(const std::vector<BackendProbe>& probes) {
  std::string out;
  for (const auto& p : probes) out += p.debug_string() + "; ";
  return out;
}

}  // namespace

TEST(PortProbe, ClassifiesEachKindOfBackend) {
  zt::ProbeHome home;
  zt::FakeBackend fake(home.fake());
  zt::ScriptedServer elsewhere({zt::ScriptedReply::bytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}")});
  const std::uint16_t p = fake.port();
  const std::string other_root(64, 'e');
  // The same id in upper case. It is neither accepted as a match nor taken for another install:
  // its row expects an ambiguous root.
  std::string upper_root = home.root_id();
  for (auto& c : upper_root) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    const char* why;
    json control;
    std::vector<BP> expected;
    // The health line expected: none for answers that are not JSON.
    std::optional<std::pair<bool, bool>> logged;
    // Rows that wait for a hanging route set a shorter limit, since they always use up the whole
    // of it.
    std::chrono::nanoseconds timeout = 15s;
  };
  const std::string ambiguous(kAmbiguousRootExternalBackendActive);
  // The pair is healthy status, then known service name, as the log line should report them. A
  // wrong install id gives Unusable, whereas a missing or badly formed one gives AmbiguousRoot,
  // because then nothing tells whose backend it is. An answer that is not a healthy backend of a
  // known service gives no entry at all.
  const Case cases[] = {
      {"an unowned backend of this install with the sign-in route", json::object(), {BP::Attached{p}},
       std::pair(true, true)},
      {"the other service name", merge({{"service", "Lornith UI Backend"}}), {BP::Attached{p}}, std::pair(true, true)},
      {"sign-in route missing", {{"login", {{"invalid_status", 404}}}}, {BP::Conflict{p, "desktop_login_not_found"}},
       std::pair(true, true)},
      {"sign-in route failing", {{"login", {{"invalid_status", 500}}}},
       {BP::Conflict{p, "desktop_login_probe_failed"}}, std::pair(true, true)},
      // The health answer must still come within the limit on a busy machine.
      {"sign-in route hanging", {{"login", {{"hang", true}}}}, {BP::Conflict{p, "desktop_login_probe_failed"}},
       std::pair(true, true), 3s},
      {"an old protocol with the backend's reason",
       merge({{"desktop_protocol_version", 2}, {"desktop_auth_stale_reason", "old_protocol"}}),
       {BP::Conflict{p, "old_protocol"}}, std::pair(true, true)},
      {"no desktop sign-in", merge({{"supports_desktop_auth", false}}), {BP::Conflict{p, "desktop_auth_unsupported"}},
       std::pair(true, true)},
      {"too old", merge({{"version", "2026.8.3"}}), {BP::Conflict{p, "desktop_backend_version_too_old"}},
       std::pair(true, true)},
      {"another install", merge({{"quarno_root_id", other_root}}), {BP::Unusable{p, "quarno_root_id_mismatch"}},
       std::pair(true, true)},
      {"an id in upper case", merge({{"quarno_root_id", upper_root}}), {BP::AmbiguousRoot{p, ambiguous}},
       std::pair(true, true)},
      {"no id", merge({{"quarno_root_id", nullptr}}), {BP::AmbiguousRoot{p, ambiguous}}, std::pair(true, true)},
      {"not healthy", merge({{"status", "ok"}}), {}, std::pair(false, true)},
      {"another service", merge({{"service", "other"}}), {}, std::pair(true, false)},
      {"unavailable", {{"health_unauth", {{"status", 503}}}}, {}, std::nullopt},
      {"not JSON", {{"health_unauth", {{"raw", "not json"}}}}, {}, std::nullopt},
      {"redirected elsewhere", {{"health_unauth", {{"redirect_to", elsewhere.port()}}}}, {}, std::nullopt},
      {"hanging", {{"health_unauth", {{"hang", true}}}}, {}, std::nullopt, 700ms},
  };
  const int status = home.in_home([&] {
    // Loopback requests never go through a proxy.
    zt::ScopedEnv proxy("http_proxy", "http://127.0.0.1:9");
    // If the client obeyed these variables, its requests would go to port 9 instead of the fake,
    // and the rows expecting Attached would fail.
    zt::ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:9");
    for (const auto& c : cases) {
      fake.set_control(c.control);
      // A new capture for each row, so that a line from an earlier probe is not counted.
      log::Capture capture;
      const auto probes = probe_backend_ports({}, on_ports({p}, c.timeout));
      EXPECT_EQ(probes, c.expected) << c.why << ": got " << describe(probes);
      const auto lines = lines_of(capture);
      if (!c.logged) {
        EXPECT_TRUE(lines.empty()) << c.why;
        continue;
      }
      ASSERT_EQ(lines.size(), 1u) << c.why;
      // The time taken stands at the end of the line and varies, so only the start and the unit
      // are compared.
      EXPECT_TRUE(lines[0].starts_with(zt::health_line_start(p, c.logged->first, c.logged->second)) &&
                  lines[0].ends_with("ms"))
          << c.why << ": " << lines[0];
    }
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(elsewhere.connections(), 0u) << "a redirect was followed";
}

TEST(PortProbe, OwnerOfTheBackend) {
  zt::ProbeHome home;
  const std::string token(64, 'b');
  // The backend keeps this owner token through all rows but the last, which blanks both owner
  // fields. What differs elsewhere is the record on disk and single answers.
  zt::FakeBackend fake(home.fake(json::object(), token));
  const std::uint16_t p = fake.port();
  const std::string login_request = "request POST /api/auth/desktop-login auth=none";

  struct Case {
    const char* why;
    std::function<void()> record;  // runs in the probing process
    json control;
    BP expected;
    // Whether the sign-in route is asked. Rows settled by ownership or by the health answer expect
    // no request there.
    bool route_probed;
  };
  // The pids are read when the lambda is called, not here. Inside in_home, getpid() is the probing
  // process itself and getppid() its parent, which is alive and so stands for another running
  // desktop app.
  const auto mine = [&] { home.write_owner_record(token, static_cast<std::uint32_t>(::getpid())); };
  const auto another_instance = [&] { home.write_owner_record(token, static_cast<std::uint32_t>(::getppid())); };
  const auto no_record = [&] { std::filesystem::remove(home.quarno_root() / "run" / "desktop_backend.json"); };
  // The same shortcoming is judged by owner: a version that is too old makes this shell's own
  // backend Unusable, while the unowned one in the test above is a Conflict.
  const Case cases[] = {
      {"this shell's backend", mine, json::object(), BP::Attached{p}, true},
      {"this shell's backend without path leases", mine, merge({{"native_path_leases_supported", false}}),
       BP::Unusable{p, "native_path_leases_unsupported"}, false},
      {"this shell's backend not saying whether it has path leases", mine,
       merge({{"native_path_leases_supported", nullptr}}), BP::Unusable{p, "native_path_leases_unsupported"}, false},
      {"this shell's backend is never a conflict", mine, merge({{"version", "2026.1.1"}}),
       BP::Unusable{p, "desktop_backend_version_too_old"}, false},
      {"this shell's backend without the sign-in route", mine, {{"login", {{"invalid_status", 404}}}},
       BP::Unusable{p, "desktop_login_not_found"}, true},
      {"another instance's backend", another_instance, json::object(), BP::Conflict{p, "desktop_owned_backend_active"},
       false},
      {"an owner with no record here", no_record, json::object(), BP::Conflict{p, "desktop_owned_backend_active"},
       false},
      {"another owner token", [&] { home.write_owner_record(std::string(64, 'c'), ::getpid()); }, json::object(),
       BP::Conflict{p, "desktop_owned_backend_active"}, false},
      {"an owner naming neither field is no owner", no_record,
       merge({{"desktop_owner", {{"kind", nullptr}, {"token_sha256", nullptr}}}}), BP::Attached{p}, true},
  };
  for (const auto& c : cases) {
    fake.set_control(c.control);
    // Sign-in requests of earlier rows are still in the count, so the difference is what belongs
    // to this row.
    const std::size_t logins_before = fake.count_events(login_request);
    const int status = home.in_home([&] {
      c.record();
      const auto probes = probe_backend_ports({}, on_ports({p}));
      ASSERT_EQ(probes.size(), 1u) << c.why;
      EXPECT_EQ(probes[0], c.expected) << c.why << ": got " << probes[0].debug_string();
    });
    EXPECT_EQ(status, 0) << c.why;
    EXPECT_EQ(fake.count_events(login_request) - logins_before, c.route_probed ? 1u : 0u) << c.why;
  }
}

// Our root id is no secret: another user who learnt it can answer with it.
TEST(PortProbe, AnotherUsersListenerIsNeverAttached) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a listener as another user";
  zt::ProbeHome home;
  // Lets the user with id 65534 enter the home, which the fakes started under that id need.
  std::filesystem::permissions(home.home(), std::filesystem::perms(0755));
  // This listener answers with the right root id, so its user is the only thing that marks it as
  // foreign.
  auto squatter_options = home.fake(merge({{"quarno_root_id", home.root_id()}}));
  squatter_options.run_as_uid = 65534;
  zt::FakeBackend squatter(squatter_options);
  auto other_install_options = home.fake(merge({{"quarno_root_id", std::string(64, 'e')}}));
  other_install_options.run_as_uid = 65534;
  zt::FakeBackend other_install(other_install_options);
  zt::FakeBackend own(home.fake());
  const std::string login_request = "request POST /api/auth/desktop-login auth=none";

  const int status = home.in_home([&] {
    EXPECT_EQ(probe_backend_ports({}, on_ports({squatter.port()})),
              (std::vector<BP>{BP::Conflict{squatter.port(), "backend_port_other_user"}}));
    // The reduced result must be the conflict even though the first port in the list is
    // attachable.
    EXPECT_EQ(probe_existing_backends({}, on_ports({own.port(), squatter.port()})),
              (BP::Conflict{squatter.port(), "backend_port_other_user"}))
        << "our own attachable backend does not hide the squatter";
    // Another user's backend of another install stays out of the way.
    EXPECT_EQ(probe_backend_ports({}, on_ports({other_install.port()})),
              (std::vector<BP>{BP::Unusable{other_install.port(), "quarno_root_id_mismatch"}}));

    // Ours answers the health request, then leaves the port to another user
    // just before the sign-in route is probed.
    const std::uint16_t port = own.port();
    // Declared before the hook that captures it by reference, so it is destroyed after the hook.
    std::unique_ptr<zt::ForeignListener> taker;
    const loopback_http::ScopedConnectHookForTesting hand_over([&](const loopback_http::OutgoingRequest& request) {
      // Acts on the sign-in request to this port alone, and once: when the taker exists, later
      // connections pass through. The health request before it therefore still reaches our own
      // backend.
      if (request.port != port || request.path != "/api/auth/desktop-login" || taker) return;
      own.signal_group(SIGKILL);
      taker = std::make_unique<zt::ForeignListener>(port);
    });
    // The health answer came from our own backend, so a check of the port's user made only at that
    // point would miss the change. The expected conflict means that the user is checked again for
    // the sign-in connection.
    EXPECT_EQ(probe_backend_ports({}, on_ports({port})), (std::vector<BP>{BP::Conflict{port, "backend_port_other_user"}}));
    ASSERT_TRUE(taker && taker->port() == port) << "the port was not handed over";
    const auto seen = taker->finish();
    ASSERT_TRUE(seen.has_value());
    // No byte may have reached the new listener, not even the start of the sign-in request.
    EXPECT_EQ(seen->bytes, "");
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(squatter.count_events(login_request), 0u) << "the squatter was probed further";
}

TEST(PortProbe, ChoosesOnePortAmongSeveral) {
  zt::ProbeHome home;
  zt::FakeBackend a(home.fake());
  zt::FakeBackend b(home.fake());
  // The system hands out the ports, so which fake has the lower one is known only now. The
  // expected results depend on this order.
  zt::FakeBackend& low = a.port() < b.port() ? a : b;
  zt::FakeBackend& high = a.port() < b.port() ? b : a;
  zt::RefusingPort refusing;
  zt::SilentPort silent;
  // Turns the higher port into a conflict while the lower one stays attachable.
  high.set_control({{"login", {{"invalid_status", 404}}}});
  // The refusing and the silent port stand among the answering ones to show that neither keeps the
  // others from being found.
  const std::vector<std::uint16_t> ports = {refusing.port(), low.port(), silent.port(), high.port()};
  const std::string health_request = "request GET /api/health auth=none";
  const std::string login_request = "request POST /api/auth/desktop-login auth=none";

  // The silent port costs each probe its whole limit; the fake backends must
  // answer within it even on a busy two-core machine.
  constexpr auto kSlowMachineLimit = 4s;
  const int status = home.in_home([&] {
    EXPECT_EQ(probe_existing_backends({}, on_ports(ports, kSlowMachineLimit)), (BP::Conflict{high.port(), "desktop_login_not_found"}))
        << "a conflict on a higher port beats an attachable lower one";
    // The first argument lists ports to leave out of the choice. Without the conflict on the
    // higher port, the lower one is attached.
    EXPECT_EQ(probe_existing_backends({high.port()}, on_ports(ports, kSlowMachineLimit)), BP::Attached{low.port()});
  });
  EXPECT_EQ(status, 0);
  // The port left out was still asked for its health, but never probed further.
  EXPECT_EQ(high.count_events(health_request), 2u);
  // The one request comes from the first probe; the second had this port left out.
  EXPECT_EQ(high.count_events(login_request), 1u);

  // Back to default answers, so both fakes are attachable now.
  high.set_control(json::object());
  EXPECT_EQ(home.in_home([&] {
              EXPECT_EQ(probe_existing_backends({}, on_ports(ports, kSlowMachineLimit)), BP::Attached{low.port()})
                  << "of two attachable ports the lower wins";
              loopback_http::CancellationToken cancelled;
              // Cancelled before the probe starts, so the result is NoBackend although two
              // attachable backends are running.
              cancelled.cancel();
              EXPECT_EQ(probe_existing_backends({}, on_ports(ports, kSlowMachineLimit), cancelled), BP::NoBackend{});
            }),
            0);
}

TEST(PortProbe, HungListenersCostOneTimeLimitTogether) {
  // The owning pointers keep each listener alive until the end of the test; a closed one would no
  // longer hold its port.
  std::vector<std::unique_ptr<zt::SilentPort>> hung;
  std::vector<std::unique_ptr<zt::RefusingPort>> refusing;
  std::vector<std::uint16_t> hung_ports, refusing_ports;
  for (int i = 0; i < 21; ++i) {
    hung_ports.push_back(hung.emplace_back(std::make_unique<zt::SilentPort>())->port());
    refusing_ports.push_back(refusing.emplace_back(std::make_unique<zt::RefusingPort>())->port());
  }
  zt::ProbeHome home;
  const int status = home.in_home([&] {
    auto started = Clock::now();
    // A refusal is an immediate answer, so 21 of them must finish well under the limit of a single
    // request.
    EXPECT_EQ(probe_existing_backends({}, on_ports(refusing_ports, 10s)), BP::NoBackend{});
    EXPECT_LT(Clock::now() - started, 5s) << "refused connections waited for the 10 s limit";

    started = Clock::now();
    EXPECT_TRUE(probe_backend_ports({}, on_ports(hung_ports, 2s)).empty());  // the product's limit
    const auto elapsed = Clock::now() - started;
    // The lower bound, 100 ms under the limit, shows that the ports really were silent and the
    // limit was waited out. Without it, ports that failed at once would also pass the upper bound.
    EXPECT_GE(elapsed, 1900ms);
    // One after another they would take 42 s.
    EXPECT_LT(elapsed, 20s) << "the hung ports were not probed at once";
  });
  EXPECT_EQ(status, 0);
}
