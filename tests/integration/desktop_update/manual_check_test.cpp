// The manual update check and the update policy, against an HTTPS server
// with a certificate authority of its own.

#include <gtest/gtest.h>

#include <chrono>

#include "command_call.hpp"
#include "desktop_update_policy/policy.hpp"
#include "fake_app.hpp"
#include "https_server.hpp"
#include "logging/log.hpp"
#include "scripted_server.hpp"
#include "test_env.hpp"

using namespace zelvo;
using namespace zelvo::desktop_update_policy;
using framework::Json;

namespace {

constexpr const char* kFeedPath = "/yarv/desktop/latest.json";
constexpr const char* kRunning = "2026.10.11-yarv.2";

PolicySettings settings_for(const std::string& origin, std::optional<std::filesystem::path> ca_file) {
  PolicySettings s;
  s.update_origin = origin;
  s.current_version = kRunning;
  s.http.ca_file = std::move(ca_file);
  s.install.packaging = desktop_updater::PackagingKind::Other;
  return s;
}

// A feed whose one platform entry is `url` (under the server when relative).
std::string feed(const std::string& version, const std::string& url, const std::string& extra = "") {
  return R"({"version":")" + version + R"(",)" + extra + R"("platforms":{"linux-x86_64-deb":{"url":")" + url +
         R"(","signature":"c2ln"}}})";
}

}  // namespace

class ManualCheck : public ::testing::Test {
 protected:
  void SetUp() override { appimage_.emplace("APPIMAGE", std::nullopt); }

  Result<Json> check(const std::string& document) {
    server_.route(kFeedPath, zt::HttpsReply::json(document));
    return check_manual_update(settings_for(server_.origin(), server_.ca_file()));
  }
  std::string release(const std::string& version) { return server_.origin() + "/yarv/desktop/v" + version + "/"; }

  std::optional<zt::ScopedEnv> appimage_;
  zt::HttpsServer server_;
};

TEST_F(ManualCheck, ANewerReleaseIsReportedWithItsBareVersion) {
  const auto reply = check(feed(" v2026.10.12 ", release("2026.10.12") + "zel-vo_2026.10.12_amd64.deb",
                                R"("notes":"Fixes","pub_date":"2026-10-12T08:00:00Z","pypi_version":"2026.10.12",)"));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->dump(), R"({"version":"2026.10.12","currentVersion":"2026.10.11-yarv.2","pypiVersion":"2026.10.12",)"
                           R"("body":"Fixes","date":"2026-10-12T08:00:00Z"})");

  const auto bare = check(feed("2026.10.11", release("2026.10.11") + "p.deb"));
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->dump(), R"({"version":"2026.10.11","currentVersion":"2026.10.11-yarv.2","pypiVersion":null,)"
                          R"("body":null,"date":null})");
  // Local text ranks with a release, above the running build's pre-release text.
  const auto local = check(feed("2026.10.11+build", release("2026.10.11+build") + "p.deb"));
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ((*local)["version"], "2026.10.11+build");
}

TEST_F(ManualCheck, FeedsAreCheckedBeforeAnyVersionIsCompared) {
  struct Case {
    std::string name;
    std::string document;
    std::string expected;  // an error text, or "null"
  };
  const std::string p = R"("platforms":{"deb":{"url":")" + release("2026.10.12") + R"(x","signature":"s"}})";
  const Case cases[] = {
      {"the running version", feed(kRunning, release(kRunning) + "x"), "null"},
      {"an older version", feed("2026.10.10", release("2026.10.10") + "x"), "null"},
      {"a capital V", feed("V1.2.3", release("1.2.3") + "x"), "Desktop updater metadata has invalid version: V1.2.3"},
      {"no version at all", feed(" ", release("") + "x"), "Desktop updater metadata has invalid version:  "},
      {"notes and body", R"({"version":"2026.10.12","notes":"a","body":"b",)" + p + "}",
       "Invalid desktop updater metadata: duplicate field `notes`"},
      {"no platforms key", R"({"version":"2026.10.12"})", "Invalid desktop updater metadata: missing field `platforms`"},
      {"an empty platform map", R"({"version":"2026.10.12","platforms":{}})", "Desktop updater metadata has no platforms"},
      {"a blank URL and signature", R"({"version":"2026.10.12","platforms":{"deb":{"url":"  ","signature":""}}})",
       "Desktop updater metadata missing URL for deb"},
      {"a blank signature", R"({"version":"2026.10.12","platforms":{"deb":{"url":")" + release("2026.10.12") +
                                R"(x","signature":" \t"}}})",
       "Desktop updater metadata missing signature for deb"},
      {"the latest folder", feed("2026.10.12", release("2026.10.12") + "releases/latest/x.deb"),
       "Desktop updater metadata has untrusted URL for linux-x86_64-deb: " + release("2026.10.12") +
           "releases/latest/x.deb"},
      {"another letter case", feed("2026.10.12", server_.origin() + "/Yarv/desktop/v2026.10.12/x.deb"),
       "Desktop updater metadata has untrusted URL for linux-x86_64-deb: " + server_.origin() +
           "/Yarv/desktop/v2026.10.12/x.deb"},
      {"a leading space", feed("2026.10.12", " " + release("2026.10.12") + "x.deb"),
       "Desktop updater metadata has untrusted URL for linux-x86_64-deb:  " + release("2026.10.12") + "x.deb"},
      {"another release's folder", feed("2026.10.12", release("2026.10.13") + "x.deb"),
       "Desktop updater metadata has untrusted URL for linux-x86_64-deb: " + release("2026.10.13") + "x.deb"},
  };
  for (const auto& c : cases) {
    const auto reply = check(c.document);
    EXPECT_EQ(reply ? reply->dump() : reply.error(), c.expected) << c.name;
  }
  const auto broken = check("{\"version\":");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().rfind("Invalid desktop updater metadata: ", 0), 0u) << broken.error();
}

TEST_F(ManualCheck, ServerAndTransportFailuresAreLoggedAsWarnings) {
  log::Capture logs;
  server_.route(kFeedPath, zt::HttpsReply::with_status(404));
  const auto missing = check_manual_update(settings_for(server_.origin(), server_.ca_file()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Could not check for desktop updates: server returned HTTP 404 Not Found");
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Manual update metadata check returned HTTP 404 Not Found"));

  // An authority the system does not trust: the check trusts only the system's store.
  const auto untrusted = check_manual_update(settings_for(server_.origin(), std::nullopt));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().rfind("Could not check for desktop updates: ", 0), 0u) << untrusted.error();

  zt::RefusingPort refusing;
  const auto refused = check_manual_update(settings_for("https://127.0.0.1:" + std::to_string(refusing.port()), std::nullopt));
  ASSERT_FALSE(refused);
  const std::string transport = refused.error().substr(std::string("Could not check for desktop updates: ").size());
  EXPECT_EQ(refused.error(), "Could not check for desktop updates: " + transport);
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Manual update metadata check failed: " + transport));
}

TEST_F(ManualCheck, ASilentServerEndsWithinTheRequestLimit) {
  EXPECT_EQ(PolicySettings::product().http.timeout, std::chrono::seconds(10));
  zt::SilentPort silent;
  auto settings = settings_for("https://127.0.0.1:" + std::to_string(silent.port()), std::nullopt);
  settings.http.timeout = std::chrono::milliseconds(500);
  const auto start = std::chrono::steady_clock::now();
  const auto reply = check_manual_update(settings);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().rfind("Could not check for desktop updates: ", 0), 0u) << reply.error();
  // A hang would last until the test's own time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

TEST(UpdatePolicy, AnAppImageRunUpdatesInAppAndAsksNoServer) {
  // Everything with threads starts in the child: a fork copies no thread.
  const int status = zt::run_in_child([] {
    ::setenv("APPIMAGE", "", 1);
    zt::HttpsServer server;
    const auto settings = settings_for(server.origin(), server.ca_file());
    framework::CommandTable table;
    register_commands(table, settings);
    zt::FakeApp app;
    const auto policy = zt::call_command(table, app, "desktop_update_policy").result();
    ASSERT_TRUE(policy) << policy.error();
    EXPECT_EQ(policy->dump(), R"({"mode":"in_app","releasePageBaseUrl":")" + server.origin() +
                                  R"(/yarv/desktop/","releaseTagPrefix":"v"})");
    const auto manual = zt::call_command(table, app, "check_desktop_manual_update").result();
    ASSERT_TRUE(manual) << manual.error();
    EXPECT_TRUE(manual->is_null());
    EXPECT_EQ(server.requests(kFeedPath), 0u);
  });
  EXPECT_EQ(status, 0);
}

TEST(UpdatePolicy, AnyOtherRunIsAManualPackageRun) {
  const int status = zt::run_in_child([] {
    ::unsetenv("APPIMAGE");
    framework::CommandTable table;
    register_commands(table);
    zt::FakeApp app;
    const auto policy = zt::call_command(table, app, "desktop_update_policy").result();
    ASSERT_TRUE(policy) << policy.error();
    EXPECT_EQ(policy->dump(),
              R"({"mode":"manual_linux_package","releasePageBaseUrl":"https://zelvo.ai/yarv/desktop/","releaseTagPrefix":"v"})");
  });
  EXPECT_EQ(status, 0);
}
