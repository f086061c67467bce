// The support diagnostics command end to end: payload reading, the snapshot
// copy, the health probe against a real HTTP server on 127.0.0.1 and the
// rendering on the runtime.

#include "diagnostics/support_command.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "command_call.hpp"
#include "fake_app.hpp"
#include "process/diagnostics_hooks.hpp"
#include "quarno_home/quarno_home.hpp"
#include "test_env.hpp"

using namespace zelvo;
using namespace zelvo::diagnostics;
using json = zelvo::framework::Json;

namespace {

// A one-thread HTTP/1.1 server on 127.0.0.1:0 that answers every request with
// `response`, or never answers when `response` is empty.
class TestServer {
 public:
  // The address leaves the port at 0, so the kernel picks a free one, and getsockname reads it
  // back. The socket already listens when the constructor returns, so a client may connect before
  // the thread reaches accept.
  explicit TestServer(std::string response) : response_(std::move(response)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(listener_, 8);
    socklen_t len = sizeof(addr);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because serve uses the listener at once.
    thread_ = std::thread([this] { serve(); });
  }
  ~TestServer() {
    stop_ = true;
    // The join has to come before the close. Otherwise the loop could still be polling a
    // descriptor that is closed or already reused.
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  int requests() const { return requests_; }
  std::string last_request() {
    // The serving thread writes this string, so the copy is made under the lock.
    std::lock_guard lock(mutex_);
    return last_request_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // The short time-out makes the loop look at stop_ about every 50 ms. A blocking accept would
      // leave the destructor waiting for ever.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int conn = ::accept(listener_, nullptr, nullptr);
      if (conn < 0) continue;
      std::string request;
      char buf[4096];
      // Reads up to the blank line that ends the headers. This is enough for a GET without a body.
      while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd c{conn, POLLIN, 0};
        // A client that connects and then stays quiet holds the thread for two seconds per wait at
        // most. Whatever arrived by then is still recorded and counted.
        if (::poll(&c, 1, 2000) <= 0) break;
        const ssize_t n = ::read(conn, buf, sizeof(buf));
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        last_request_ = request;
      }
      // Counted before the answer is sent, so a caller that has its answer also sees its own
      // request in the count.
      ++requests_;
      // The connection stays open without an answer until the destructor sets stop_. The client
      // must therefore give up by itself, and this server takes no other connection meanwhile.
      if (response_.empty()) {
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // never answers
      } else {
        ::send(conn, response_.data(), response_.size(), MSG_NOSIGNAL);
      }
      ::close(conn);
    }
  }

  std::string response_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::string last_request_;
  // Declared last, so every member that serve touches is built before the thread can exist.
  std::thread thread_;
};

// The length is computed from the body, so a client knows where the answer ends without waiting
// for the close.
std::string http(int status, const std::string& body) {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", status,
                     body.size(), body);
}

struct Reply {
  bool ok = false;
  std::string text;
};

Reply invoke(zt::FakeApp& app, json payload) {
  framework::CommandTable table;
  register_commands(table);
  const auto reply =
      zt::call_command(table, app, "collect_support_diagnostics", framework::Json(std::move(payload)), zt::CommandEntry::Gate);
  if (!reply.ok) return {false, reply.error};
  // A string is returned as plain text, because dump would quote it and escape the line breaks
  // that the tests search for. Other values come back as JSON.
  return {true, reply.value.is_string() ? reply.value.get<std::string>() : reply.value.dump()};
}

// Runs `body` in a child with a fresh HOME, so that the report reads nothing of the real user.
void in_child(const std::function<void(zt::FakeApp&, std::shared_ptr<DiagnosticsSnapshot>)>& body) {
  zt::in_temp_home([&] {
    quarno_home::set_user_db_home_lookup_for_tests([] { return std::optional<std::filesystem::path>(); });
    // Installs the real HTTP client, so the probes in these tests go over an actual socket.
    set_loopback_http_get(zelvo::process::diagnostics_loopback_get);
    zt::FakeApp app;
    auto snapshot = DiagnosticsSnapshot::create_for_app();
    // The command finds the snapshot through the app's state, and the body gets the same object,
    // so what a test records there turns up in the report.
    app.state().manage(snapshot);
    body(app, snapshot);
  });
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

// Servers are started inside the forked child: a parent with running threads
// could fork while one of them holds an allocator lock.
TEST(SupportCommand, TenHealthPairsInFixedOrder) {
  // The members are out of order and include an unknown "extra". The report must bring them into
  // its own order and leave "extra" out.
  const std::string answer(http(200, R"({"supports_desktop_backend_ownership":true,"extra":1,"version":"2026.9.1",
      "status":"ok","chat_only":false,"supports_api_only":false,"device_type":"cpu","service":"quarno",
      "desktop_manageability_version":2,"supports_desktop_auth":true,"desktop_protocol_version":3})"));
  in_child([&](zt::FakeApp& app, auto) {
    TestServer server(answer);
    const std::uint16_t port = server.port();
    // The source is set in the child process, so it cannot leak into the next test.
    set_reported_port_source([port] { return std::optional<std::uint16_t>(port); });
    const Reply reply = invoke(app, {{"snapshot", json::object()}});
    ASSERT_TRUE(reply.ok) << reply.text;
    // The leading line break and the closing blank line pin the whole section, so an added,
    // missing or moved field fails the match.
    EXPECT_TRUE(contains(reply.text, fmt::format(
        "\nruntime_health:\n  port={}\n  status=ok\n  service=quarno\n  version=2026.9.1\n  device_type=cpu\n"
        "  chat_only=false\n  desktop_protocol_version=3\n  desktop_manageability_version=2\n"
        "  supports_api_only=false\n  supports_desktop_auth=true\n  supports_desktop_backend_ownership=true\n\n",
        port)));
    EXPECT_TRUE(contains(reply.text, "\nruntime_health_selected_fields:\n  version=2026.9.1\n  device_type=cpu\n"));
    // These lines are not indented, so they are not the health section's status, which is "ok"
    // here.
    EXPECT_TRUE(contains(reply.text, "\nstatus=unavailable\nerror=unavailable\n"));
    EXPECT_EQ(server.requests(), 1);
    // The prefix stops before the port, which changes with each run.
    EXPECT_TRUE(server.last_request().starts_with("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:"));
  });
}

TEST(SupportCommand, HealthAnswerShapes) {
  struct Case {
    const char* name;
    std::string response;
    std::string expected;
  };
  // An array or a number is valid JSON without fields, so the blank line follows directly and no
  // warning is given. Text that is not JSON adds one. A 500 answer still has its fields read.
  const Case cases[] = {
      {"error status with JSON", http(500, R"({"status":"degraded"})"), "  status=degraded\n\n"},
      {"array", http(200, "[1,2]"), "  selected_fields=unavailable\n\n"},
      {"number", http(200, "42"), "  selected_fields=unavailable\n\n"},
      {"not JSON", http(200, "<html>"), "  selected_fields=unavailable\n  warning=health json unavailable: "},
      {"chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"sta\r\nd\r\ntus\":\"fine\"}\r\n0\r\n\r\n",
       "  status=fine\n\n"},
  };
  for (const auto& c : cases) {
    in_child([&](zt::FakeApp& app, std::shared_ptr<DiagnosticsSnapshot> snapshot) {
      TestServer server(c.response);
      // A backend recorded as started but without a reported port is probed on its requested port.
      snapshot->lock()->backend = BackendSummary{.backend_kind = "managed", .requested_port = server.port()};
      const Reply reply = invoke(app, {{"snapshot", json::object()}});
      ASSERT_TRUE(reply.ok) << c.name;
      // The expected text must follow the port line at once, so a stray field or warning in
      // between makes the case fail.
      EXPECT_TRUE(contains(reply.text, fmt::format("\n  port={}\n{}", server.port(), c.expected)))
          << c.name << "\n" << reply.text.substr(reply.text.find("runtime_health:"), 300);
    });
  }
}

TEST(SupportCommand, SilentBackendCostsAtMostTheProbeLimit) {
  in_child([&](zt::FakeApp& app, std::shared_ptr<DiagnosticsSnapshot> snapshot) {
    TestServer server("");
    // Here the port counts as reported, unlike the requested one in the test above, so between
    // them the tests cover both sources within the snapshot.
    snapshot->lock()->backend = BackendSummary{.backend_kind = "adopted", .reported_port = server.port()};
    const auto start = std::chrono::steady_clock::now();
    const Reply reply = invoke(app, {{"snapshot", json::object()}});
    // The probe's limit is 750 ms; wrong would be a request without it, which
    // never ends, or one under a limit many times longer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(7500));
    ASSERT_TRUE(reply.ok);
    // The failure has to appear twice, as the health section's warning and as an entry in a list
    // of its own.
    EXPECT_TRUE(contains(reply.text, "  warning=health request unavailable: "));
    EXPECT_TRUE(contains(reply.text, "\n- backend /api/health unavailable: health request unavailable: "));
  });
}

TEST(SupportCommand, NoKnownPortSendsNoRequest) {
  in_child([&](zt::FakeApp& app, auto) {
    // The server runs, but its port is not given to the report. It is there only to show that
    // nothing connects.
    TestServer server(http(200, "{}"));
    // An explicit null for updateProgress reads the same as the updatePhase that is not sent at
    // all: both are shown as unavailable.
    const Reply reply = invoke(app, {{"snapshot", {{"flow", "install"}, {"updateProgress", nullptr}}}});
    ASSERT_TRUE(reply.ok);
    EXPECT_TRUE(contains(reply.text, "\nruntime_health:\n  unavailable: no known backend port\n"));
    EXPECT_TRUE(contains(reply.text, "\nflow=install\nupdate_phase=unavailable\nupdate_progress=unavailable\n"));
    EXPECT_EQ(server.requests(), 0);
  });
}

TEST(SupportCommand, InvalidPayloadsFailBeforeAnyProbe) {
  // The addition is unsigned, so it gives 9223372036854775808, one more than a signed 64-bit
  // integer can hold, without overflowing.
  const std::uint64_t too_big = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  // Each error names the argument and the command, then what was found and what was expected. In
  // the list case the first element is a valid string, so the error shows that every element is
  // checked and not just the first.
  const std::pair<json, std::string> cases[] = {
      {json::object(), "invalid args `snapshot` for command `collect_support_diagnostics`: command "
                       "collect_support_diagnostics missing required key snapshot"},
      {{{"snapshot", 5}}, "invalid args `snapshot` for command `collect_support_diagnostics`: invalid type: "
                          "integer `5`, expected struct FrontendSupportSnapshot"},
      {{{"snapshot", {{"currentStepIndex", 1.5}}}},
       "invalid args `snapshot` for command `collect_support_diagnostics`: invalid type: floating point `1.5`, "
       "expected i64"},
      {{{"snapshot", {{"currentStepIndex", too_big}}}},
       "invalid args `snapshot` for command `collect_support_diagnostics`: invalid value: integer "
       "`9223372036854775808`, expected i64"},
      {{{"snapshot", {{"elevationPackages", {"a", 1}}}}},
       "invalid args `snapshot` for command `collect_support_diagnostics`: invalid type: integer `1`, expected a "
       "string"},
      {{{"snapshot", {{"flow", 3}}}},
       "invalid args `snapshot` for command `collect_support_diagnostics`: invalid type: integer `3`, expected a "
       "string"},
  };
  in_child([&](zt::FakeApp& app, auto) {
    TestServer server(http(200, "{}"));
    const std::uint16_t port = server.port();
    // The port is known and the server would answer, so a count of zero at the end proves that the
    // payload is refused before the probe.
    set_reported_port_source([port] { return std::optional<std::uint16_t>(port); });
    for (const auto& [payload, error] : cases) {
      const Reply reply = invoke(app, payload);
      EXPECT_FALSE(reply.ok) << payload.dump();
      EXPECT_EQ(reply.text, error);
    }
    EXPECT_EQ(server.requests(), 0);
  });
}

TEST(SupportCommand, FailedRenderingGivesTheDegradedText) {
  in_child([](zt::FakeApp&, std::shared_ptr<DiagnosticsSnapshot> snapshot) {
    // The report is collected directly and not through the command, because the renderer can be
    // replaced only in these dependencies.
    SupportDiagnosticsDeps deps;
    deps.renderer = [](DiagnosticsHistory, const FrontendSupportSnapshot&,
                       const std::optional<BackendHealthSection>&) -> std::string { panic("renderer broke"); };
    // The panic does not reach the caller. Its message ends up in the warning line, so there is
    // still some text to send to support.
    EXPECT_EQ(collect_support_report(*snapshot, {}, deps),
              "DEGRADED NATIVE DIAGNOSTICS\ncollection_warning=report task failed: task panicked: renderer broke\n");
  });
}

TEST(SupportCommand, PoisonedSnapshotIsCopiedAnyway) {
  in_child([](zt::FakeApp& app, std::shared_ptr<DiagnosticsSnapshot> snapshot) {
    // Recorded before the poisoning, so that the report has something to prove the copy with. The
    // missing port is shown as "unavailable".
    record_auth_failure(*snapshot, "desktop_auth", std::nullopt, "denied");
    snapshot->poison_for_tests();
    // A poisoned snapshot does not fail the command: what was recorded up to then is still
    // reported.
    const Reply reply = invoke(app, {{"snapshot", json::object()}});
    ASSERT_TRUE(reply.ok);
    EXPECT_TRUE(contains(reply.text, "stage=desktop_auth port=unavailable message=denied\n"));
  });
}

TEST(SupportCommand, WithoutAClientTheHealthExcerptSaysSo) {
  in_child([](zt::FakeApp&, std::shared_ptr<DiagnosticsSnapshot>) {
    SupportDiagnosticsDeps deps;  // nothing registered
    // The dependencies passed in decide, so the client that the fixture installed is not used.
    // Port 8888 is never contacted and only comes back in the section.
    const BackendHealthSection section = collect_backend_health(8888, deps);
    EXPECT_EQ(section.port, 8888);
    EXPECT_TRUE(section.fields.empty());
    EXPECT_EQ(section.warning, std::optional<std::string>("health request unavailable: no loopback HTTP client registered"));
  });
}
