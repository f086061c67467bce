#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include "fake_backend.hpp"
#include "loopback_http/raw_exchange.hpp"
#include "test_env.hpp"
#include "util/crypto.hpp"

using zelvo::loopback_http::http_request_blocking;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

zt::FakeBackendOptions options(const zt::TempDir& home, json control = json::object()) {
  zt::FakeBackendOptions o;
  o.home = home.path();
  o.control = std::move(control);
  return o;
}

std::string post_login(std::uint16_t port, const std::string& secret) {
  auto r = http_request_blocking(port, "POST", "/api/auth/desktop-login", {"Content-Type: application/json"},
                                 json{{"secret", secret}}.dump());
  if (!r.ok() || r->status != 200) return {};
  return json::parse(r->body).at("access_token").get<std::string>();
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A path lease as the shell signs one: its payload in Base64url, a dot and a
// signature (the fake reads the payload and checks nothing else).
std::string lease_for(const std::string& operation, const std::string& path) {
  const std::string payload = json{{"operation", operation}, {"canonical_path", path}}.dump();
  return zelvo::util::base64url_encode_nopad({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}) +
         ".sig";
}

// The web interface's requests to the fake: signed in as the desktop owner,
// or without a sign-in.
struct PageCaller {
  std::uint16_t port;
  std::string bearer;

  std::pair<std::uint16_t, std::string> operator()(std::string_view method, std::string_view path, const json& body,
                                                   bool signed_in = true) const {
    auto r = http_request_blocking(port, method, path, signed_in ? std::vector<std::string>{bearer} : std::vector<std::string>{},
                                   body.is_null() ? "" : body.dump());
    EXPECT_TRUE(r.ok());
    return r.ok() ? std::pair{r->status, r->body} : std::pair{std::uint16_t{0}, std::string{}};
  }
};

// A request and what it must be answered with.
struct RouteCase {
  std::string method, path;
  json body;
  std::uint16_t status;
  json answer;  // null: not compared
};

void expect_answers(const PageCaller& call, std::initializer_list<RouteCase> cases) {
  for (const RouteCase& c : cases) {
    const auto [status, body] = call(c.method, c.path, c.body);
    EXPECT_EQ(status, c.status) << c.method << " " << c.path << " " << c.body.dump();
    if (!c.answer.is_null()) {
      EXPECT_EQ(json::parse(body, nullptr, false), c.answer) << c.method << " " << c.path;
    }
  }
}

}  // namespace

TEST(FakeQuarno, RecordsItsLaunchWithoutAnySecret) {
  zt::TempDir home;
  const std::string token(64, 'c');
  const std::string lease = std::string(43, 'L');
  const std::string secret = "desktop-secret-value";
  zt::write_file(home / ".zelvo-ai" / "quarno" / "auth" / ".desktop_secret", secret + "\n");
  auto o = options(home);
  o.env = {{"ZELVO_QUARNO_DESKTOP_OWNER_TOKEN", token},
           {"ZELVO_QUARNO_NATIVE_PATH_LEASE_SECRET", lease},
           {"ZELVO_DESKTOP_MANAGED", "1"},
           {"HF_HOME", "/hf"},
           {"UNRELATED", "x"}};
  zt::FakeBackend fake(o);

  const json launch = fake.launch_record();
  EXPECT_EQ(launch.at("pid"), fake.pid());
  EXPECT_EQ(launch.at("pgid"), fake.pid());  // its own group and session
  EXPECT_EQ(launch.at("sid"), fake.pid());
  const json& env = launch.at("env");
  EXPECT_EQ(env.at("ZELVO_QUARNO_DESKTOP_OWNER_TOKEN"), (json{{"present", true}, {"sha256", zelvo::util::sha256_hex(token)}}));
  EXPECT_EQ(env.at("ZELVO_QUARNO_NATIVE_PATH_LEASE_SECRET"), (json{{"present", true}, {"length", 43}}));
  EXPECT_EQ(env.at("ZELVO_DESKTOP_MANAGED"), "1");
  EXPECT_EQ(env.at("HF_HOME"), "/hf");
  EXPECT_FALSE(env.contains("UNRELATED"));
  EXPECT_FALSE(env.contains("FAKE_QUARNO_CONTROL"));
  EXPECT_EQ(launch.at("open_fds"), (json{0, 1, 2}));

  const std::string access = post_login(fake.port(), secret);
  ASSERT_FALSE(access.empty());
  ASSERT_TRUE(http_request_blocking(fake.port(), "GET", "/api/health", {"Authorization: Bearer " + access}, "").ok());
  ASSERT_TRUE(http_request_blocking(fake.port(), "GET", "/api/health", {"X-Desktop-Secret: " + secret}, "").ok());
  EXPECT_EQ(fake.count_events("login valid"), 1u);
  EXPECT_EQ(fake.count_events("request GET /api/health auth=bearer"), 1u);
  EXPECT_EQ(fake.count_events("request GET /api/health auth=secret"), 1u);
  for (const auto& entry : fs::directory_iterator(fake.record_dir())) {
    const std::string text = zt::read_file(entry.path());
    for (const std::string& value : {token, lease, secret, access})
      EXPECT_EQ(text.find(value), std::string::npos) << entry.path() << " holds a secret";
  }
}

TEST(FakeQuarno, OutputKeys) {
  zt::TempDir home;
  auto o = options(home, {{"pre_lines", {"first", "second"}},
                          {"stderr_lines", {"warn line"}},
                          {"raw_stdout_b64", {zelvo::util::base64_encode(zelvo::util::as_bytes(std::string_view("10%\r50%\r100%\n")))}},
                          {"marker", "INFO ready TAURI_PORT=0{port} listening"},
                          {"marker_port", 8890},
                          {"marker_count", 2},
                          {"chatty", {{"lines", 3}, {"bytes", 20}, {"stream", "both"}}}});
  o.wait_for_port = false;
  zt::FakeBackend fake(o);
  ASSERT_TRUE(fake.wait_for_output_line("chat 2 xxxxxxxxxxxxx"));
  ASSERT_TRUE(fake.wait_for_output_line("chat 2 xxxxxxxxxxxxx", true));
  const std::vector<std::string> expected = {"first",
                                             "second",
                                             "10%\r50%\r100%",
                                             "INFO ready TAURI_PORT=08890 listening",
                                             "INFO ready TAURI_PORT=08890 listening",
                                             "chat 0 xxxxxxxxxxxxx",
                                             "chat 1 xxxxxxxxxxxxx",
                                             "chat 2 xxxxxxxxxxxxx"};
  EXPECT_EQ(fake.stdout_lines(), expected);
  EXPECT_EQ(fake.stderr_lines().front(), "warn line");
}

TEST(FakeQuarno, StartAndCrashKeys) {
  zt::TempDir home;
  {
    // Bound and announced at once, listening only later: refused meanwhile.
    zt::FakeBackend slow(options(home, {{"serve_delay_s", 1.0}}));
    auto early = http_request_blocking(slow.port(), "GET", "/api/liveness", {}, "");
    ASSERT_FALSE(early.ok());
    EXPECT_NE(early.error().find("Connection refused"), std::string::npos);
    EXPECT_TRUE(zt::eventually([&] { return http_request_blocking(slow.port(), "GET", "/api/liveness", {}, "").ok(); }, 30000));
  }
  {
    auto o = options(home, {{"hang", true}});
    o.wait_for_port = false;
    zt::FakeBackend hung(o);
    EXPECT_FALSE(hung.wait_exit(300ms).has_value());
    EXPECT_TRUE(hung.stdout_lines().empty());
  }
  {
    auto o = options(home, {{"port_mode", "none"}, {"marker_port", 1}});
    o.wait_for_port = false;
    zt::FakeBackend portless(o);
    EXPECT_TRUE(portless.wait_for_output_line("TAURI_PORT=1"));
  }
  struct Crash {
    json control;
    bool by_signal;
    int code;
  };
  for (const auto& c : {Crash{{{"exit_after_s", 0.2}, {"exit_code", 3}}, false, 3},
                        Crash{{{"exit_after_s", 0.2}, {"exit_signal", "SIGSEGV"}}, true, SIGSEGV}}) {
    zt::FakeBackend crashing(options(home, c.control));
    const auto status = crashing.wait_exit(30s);
    ASSERT_TRUE(status.has_value()) << c.control.dump();
    if (c.by_signal) {
      ASSERT_TRUE(WIFSIGNALED(*status));
      EXPECT_EQ(WTERMSIG(*status), c.code);
    } else {
      ASSERT_TRUE(WIFEXITED(*status));
      EXPECT_EQ(WEXITSTATUS(*status), c.code);
      EXPECT_EQ(crashing.count_events("exit 3"), 1u);
    }
  }
  const std::string wrong_call = zt::FakeBackend::python() + " " + zt::FakeBackend::script_path().string() +
                                 " quarno --api-only -p 1 2>/dev/null";
  EXPECT_EQ(zt::sh(wrong_call), 2);
}

TEST(FakeQuarno, SignalKeysAndGrandchildren) {
  zt::TempDir home;
  struct Case {
    const char* mode;
    bool exits;
    bool by_signal;
    std::size_t logged;
  };
  for (const auto& c : {Case{"exit", true, false, 1}, Case{"ignore", false, false, 0}, Case{"default", true, true, 0},
                        Case{"delay:0.3", true, false, 1}}) {
    zt::FakeBackend fake(options(home, {{"sigterm", c.mode}}));
    fake.signal_group(SIGUSR1);
    ASSERT_TRUE(fake.wait_for_event("signal SIGUSR1")) << c.mode;
    fake.signal_group(SIGTERM);
    const auto status = fake.wait_exit(c.exits ? 30000ms : 300ms);
    EXPECT_EQ(status.has_value(), c.exits) << c.mode;
    if (status) {
      EXPECT_EQ(WIFSIGNALED(*status), c.by_signal) << c.mode;
      if (!c.by_signal) {
        EXPECT_EQ(WEXITSTATUS(*status), 0) << c.mode;
      }
    }
    EXPECT_EQ(fake.count_events("signal SIGTERM"), c.logged) << c.mode;
  }

  std::vector<pid_t> grandchildren;
  {
    zt::FakeBackend leader(options(home, {{"grandchildren", 2}, {"grandchild_sigterm", "ignore"}}));
    for (const auto& line : leader.events())
      if (line.rfind("grandchild ", 0) == 0) grandchildren.push_back(std::stoi(line.substr(11)));
    ASSERT_EQ(grandchildren.size(), 2u);
    leader.signal_group(SIGTERM);
    ASSERT_TRUE(leader.wait_exit(30s).has_value());
    for (pid_t g : grandchildren) EXPECT_FALSE(gone(g)) << "a grandchild that ignores SIGTERM outlives it";
  }  // the group is killed here
  for (pid_t g : grandchildren) EXPECT_TRUE(zt::eventually([&] { return gone(g); }, 30000));
}

TEST(FakeQuarno, ShutdownRoutes) {
  zt::TempDir home;
  zt::write_file(home / ".zelvo-ai" / "quarno" / "auth" / ".desktop_secret", "s");
  {
    zt::FakeBackend fake(options(home, {{"shutdown", {{"ignore", true}}}}));
    auto wrong = http_request_blocking(fake.port(), "POST", "/api/shutdown", {"Authorization: Bearer nope"}, "");
    ASSERT_TRUE(wrong.ok());
    EXPECT_EQ(wrong->status, 401);
    const std::string access = post_login(fake.port(), "s");
    auto kept = http_request_blocking(fake.port(), "POST", "/api/shutdown", {"Authorization: Bearer " + access}, "");
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept->status, 200);
    EXPECT_FALSE(fake.wait_exit(300ms).has_value()) << "an ignored shutdown keeps serving";
  }
  zt::FakeBackend fake(options(home));
  auto unknown = http_request_blocking(fake.port(), "GET", "/api/nothing-here", {}, "");
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown->status, 404);
  auto bad_body = http_request_blocking(fake.port(), "POST", "/api/auth/desktop-login", {}, "[]");
  ASSERT_TRUE(bad_body.ok());
  EXPECT_EQ(bad_body->status, 400);
  auto stop = http_request_blocking(fake.port(), "POST", "/api/desktop/shutdown", {"X-Desktop-Secret: s"}, "");
  ASSERT_TRUE(stop.ok());
  EXPECT_EQ(stop->status, 200);
  const auto status = fake.wait_exit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_EQ(fake.events().back(), "exit 0");
}

TEST(FakeQuarno, WebInterfaceFolderRoutes) {
  zt::TempDir home;
  zt::write_file(home / ".zelvo-ai" / "quarno" / "auth" / ".desktop_secret", "s");
  zt::FakeBackend fake(options(home, {{"model_folders", {"/srv/models"}}}));
  const PageCaller call{fake.port(), "Authorization: Bearer " + post_login(fake.port(), "s")};
  const std::string lease = lease_for("link-documents", "/home/u/Docs");
  expect_answers(
      call,
      {
          {"POST", "/api/projects/folders", {{"projectId", "p1"}, {"role", "linked"}, {"nativePathLease", lease}, {"displayName", "Docs"}},
           200, {{"id", "folder-1"}, {"displayName", "Docs"}}},
          {"POST", "/api/projects/folders", {{"projectId", "p1"}, {"role", "owner"}, {"nativePathLease", lease}}, 400, nullptr},
          {"POST", "/api/projects/folders", {{"projectId", "p1"}, {"role", "working"}, {"nativePathLease", "not-a-lease"}}, 400, nullptr},
          {"GET", "/api/models/folders", nullptr, 200, {{"folders", {"/srv/models"}}}},
          {"POST", "/api/models/folders", {{"path", "/data/gguf"}}, 200, {{"folders", {"/srv/models", "/data/gguf"}}}},
          {"POST", "/api/models/folders", {{"path", "/data/gguf"}}, 200, {{"folders", {"/srv/models", "/data/gguf"}}}},
          {"POST", "/api/models/folders", {{"path", "relative/models"}}, 400, nullptr},
          {"GET", "/api/settings/model-download-location", nullptr, 200, {{"path", nullptr}}},
          {"PUT", "/api/settings/model-download-location", {{"path", "/data/hub"}}, 200, {{"path", "/data/hub"}}},
          {"PUT", "/api/settings/model-download-location", {{"path", ""}}, 400, nullptr},
          {"GET", "/api/settings/model-download-location", nullptr, 200, {{"path", "/data/hub"}}},
      });
  EXPECT_EQ(fake.count_events("project folder project=p1 role=linked operation=link-documents path=/home/u/Docs name=Docs"), 1u);
  EXPECT_EQ(fake.count_events("model folder path=/data/gguf"), 2u);
  EXPECT_EQ(fake.count_events("model download location path=/data/hub"), 1u);

  auto anonymous = http_request_blocking(fake.port(), "GET", "/api/models/folders", {}, "");
  ASSERT_TRUE(anonymous.ok());
  EXPECT_EQ(anonymous->status, 401);
}

TEST(FakeQuarno, BrowserFrameTicketsServeOnePageOnce) {
  zt::TempDir home;
  zt::write_file(home / ".zelvo-ai" / "quarno" / "auth" / ".desktop_secret", "s");
  zt::FakeBackend fake(options(home, {{"browser_pages", {{"https://docs.test/set", "<p>set page</p>"}}}}));
  const std::string bearer = "Authorization: Bearer " + post_login(fake.port(), "s");
  const auto ticket_for = [&](const std::string& url) -> std::string {
    auto r = http_request_blocking(fake.port(), "POST", "/api/browser/frames", {bearer}, json{{"url", url}}.dump());
    if (!r.ok() || r->status != 200) return {};
    return json::parse(r->body).at("src").get<std::string>();
  };
  const auto get = [&](const std::string& src) {
    auto r = http_request_blocking(fake.port(), "GET", src, {}, "");
    EXPECT_TRUE(r.ok());
    return r.ok() ? std::pair{r->status, r->body} : std::pair{std::uint16_t{0}, std::string{}};
  };

  const std::string named = ticket_for("https://docs.test/a?b=<x>");
  ASSERT_EQ(named.rfind("/api/browser/frame?ticket=", 0), 0u) << named;
  EXPECT_EQ(get(named), (std::pair<std::uint16_t, std::string>{
                            200, "<!doctype html><title>https://docs.test/a?b=&lt;x&gt;</title><h1>https://docs.test/a?b=&lt;x&gt;</h1>"}));
  EXPECT_EQ(get(named).first, 404) << "a ticket serves once";
  EXPECT_EQ(get(ticket_for("https://docs.test/set")).second, "<p>set page</p>");
  EXPECT_EQ(get("/api/browser/frame?ticket=made-up").first, 404);
  EXPECT_EQ(get("/api/browser/frame").first, 404);

  for (const std::string url : {"file:///etc/passwd", "javascript:alert(1)", ""}) {
    auto r = http_request_blocking(fake.port(), "POST", "/api/browser/frames", {bearer}, json{{"url", url}}.dump());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 400) << url;
  }
  auto anonymous = http_request_blocking(fake.port(), "POST", "/api/browser/frames", {}, json{{"url", "https://a.test/"}}.dump());
  ASSERT_TRUE(anonymous.ok());
  EXPECT_EQ(anonymous->status, 401);
  EXPECT_EQ(fake.count_events("browser frame url=https://docs.test/a?b=<x>"), 1u);
}

TEST(FakeQuarno, PageRoutesTakeLeasesAndServeLibraryFilesOnceByTicket) {
  zt::TempDir home;
  zt::write_file(home / ".zelvo-ai" / "quarno" / "auth" / ".desktop_secret", "s");
  zt::FakeBackend fake(options(home, {{"library_files", {{{"id", "f1"}, {"name", "clip.mp4"}, {"size", 9}, {"content", "frames"}}}},
                                      {"skills", {{{"id", "s1"}, {"name", "Summaries"}}}},
                                      {"dataset_upload_limit", 1000}}));
  const PageCaller call{fake.port(), "Authorization: Bearer " + post_login(fake.port(), "s")};
  const std::string lease = lease_for("attach", "/home/u/notes.md");
  expect_answers(
      call,
      {
          {"POST", "/api/projects/sources", {{"projectId", "p1"}, {"nativePathLease", lease}, {"name", "notes.md"}}, 200,
           {{"id", "source-1"}}},
          {"POST", "/api/projects/sources", {{"projectId", ""}, {"nativePathLease", lease}}, 400, nullptr},
          {"POST", "/api/models/validate", {{"nativePathLease", lease}}, 200, {{"valid", true}, {"memoryEstimateBytes", 4000000000}}},
          {"POST", "/api/models/validate", {{"nativePathLease", "not-a-lease"}}, 400, nullptr},
          {"GET", "/api/datasets/upload-limit", nullptr, 200, {{"maxBytes", 1000}}},
          {"GET", "/api/library/files", nullptr, 200, {{"files", {{{"id", "f1"}, {"name", "clip.mp4"}, {"size", 9}}}}}},
          {"POST", "/api/library/downloads", {{"id", "f9"}}, 404, nullptr},
          {"GET", "/api/skills", nullptr, 200, {{"skills", {{{"id", "s1"}, {"name", "Summaries"}}}}}},
          {"GET", "/api/skills/export?id=s9", nullptr, 404, nullptr},
      });
  EXPECT_EQ(fake.count_events("project source project=p1 operation=attach path=/home/u/notes.md name=notes.md"), 1u);
  EXPECT_EQ(fake.count_events("model check operation=attach path=/home/u/notes.md"), 1u);

  // A library file: its address needs no sign-in, and serves once.
  const auto [issued, reply] = call("POST", "/api/library/downloads", {{"id", "f1"}});
  ASSERT_EQ(issued, 200);
  const std::string address = json::parse(reply).at("url").get<std::string>();
  ASSERT_EQ(address.rfind("/api/library/download?ticket=", 0), 0u) << address;
  EXPECT_EQ(call("GET", address, nullptr, false), (std::pair<std::uint16_t, std::string>{200, "frames"}));
  EXPECT_EQ(call("GET", address, nullptr, false).first, 404) << "a ticket serves once";
  EXPECT_EQ(fake.count_events("library download id=f1"), 1u);

  // A skill comes as a zip archive.
  const auto [exported, archive] = call("GET", "/api/skills/export?id=s1", nullptr);
  EXPECT_EQ(exported, 200);
  EXPECT_EQ(archive.rfind("PK\x03\x04", 0), 0u);

  for (const char* path : {"/api/library/files", "/api/skills", "/api/datasets/upload-limit"})
    EXPECT_EQ(call("GET", path, nullptr, false).first, 401) << path;
}
