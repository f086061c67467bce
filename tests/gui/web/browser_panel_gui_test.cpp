// The browser panel of the web interface in the real shell under a private X
// server: a local test page typed into the panel's address bar is granted
// and shown at the panel's placeholder, found by find, photographed into the
// download folder, and forgotten with its tab.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "harness.hpp"
#include "host_process.hpp"
#include "managed_install.hpp"
#include "net_namespace.hpp"
#include "test_env.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using zt::web_host::Host;

// Building WebKit's processes and the first page under the sanitizers on a
// busy machine takes a while; a hang takes forever.
constexpr auto kPageLimit = 90s;
constexpr auto kStepLimit = 30s;

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  return zt::eventually(condition, static_cast<int>(limit.count()));
}

// A click on the page's element, as the user's.
std::string click(const std::string& selector) {
  return "document.querySelector(" + Json(selector).dump() + ")?.click()";
}

// Text put into an input the way typing does: React sees its input event.
std::string type_into(const std::string& selector, const std::string& text) {
  return "(() => { const i = document.querySelector(" + Json(selector).dump() +
         "); Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, " + Json(text).dump() +
         "); i.dispatchEvent(new Event('input', { bubbles: true })); })()";
}

std::string press_enter(const std::string& selector) {
  return "document.querySelector(" + Json(selector).dump() +
         ")?.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }))";
}

Json browser(const Host& host) {
  const Json page = host.last("page");
  return page.is_object() ? page["browser"] : Json();
}

std::vector<Json> commands(const Host& host, const std::string& name) {
  std::vector<Json> out;
  for (auto& line : host.lines())
    if (line.value("command", "") == name) out.push_back(line["args"]);
  return out;
}

TEST(BrowserPanel, ATypedLocalPageIsGrantedShownAtThePlaceholderFoundPhotographedAndForgottenWithItsTab) {
  std::string why;
  const auto status = zt::run_with_free_ports(8888, 8908, [] {
    zt::LoopbackServer site({{"/", zt::html("<!doctype html><title>Harbour</title><p>Quiet harbour lights</p>")}},
                            zt::PortRange::Fixed);
    ASSERT_GT(site.port(), 0);
    const std::string address = "http://localhost:" + std::to_string(site.port());

    zt::TempDir home;
    zt::make_managed_install(home.path() / ".zelvo-ai" / "quarno", std::string(64, '7'));
    const fs::path records = home.path() / "records";
    fs::create_directories(records);
    zt::write_file(records / "control.json", R"({"models": ["fake-model-7b"]})");
    Host host(home.path(), {},
              {{"FAKE_QUARNO_CONTROL", (records / "control.json").string()},
               {"FAKE_QUARNO_RECORD_DIR", records.string()}});
    ASSERT_TRUE(wait_until([&] { return host.page("heading") == "Chat"; }, kPageLimit)) << host.dump();

    // The user opens the panel (its button comes with the chat's frame, a
    // moment after the page) and types the address.
    ASSERT_TRUE(wait_until(
        [&] {
          host.act(click("[aria-label='Open browser']"));
          std::this_thread::sleep_for(300ms);
          return browser(host).is_object();
        },
        kStepLimit))
        << host.dump();
    host.act(type_into(".browser-address input", address));
    host.act("document.querySelector('.browser-address').requestSubmit()");

    // Granted first, then shown exactly over the placeholder.
    Json b;
    ASSERT_TRUE(wait_until(
        [&] {
          b = browser(host);
          return b.is_object() && b["view"].is_object() && b["view"]["mapped"] == true;
        },
        kStepLimit))
        << host.dump();
    const std::string tab = b["tab"].get<std::string>();
    const auto grants = commands(host, "browser_view_grant");
    ASSERT_EQ(grants.size(), 1u) << host.dump();
    EXPECT_EQ(grants[0], (Json{{"tabId", tab}, {"url", address}}));
    EXPECT_TRUE(wait_until(
        [&] {
          b = browser(host);
          const Json& v = b["view"];
          return v.is_object() && v["x"] == std::lround(b["x"].get<double>()) &&
                 v["y"] == std::lround(b["y"].get<double>()) && v["width"] == std::lround(b["width"].get<double>()) &&
                 v["height"] == std::lround(b["height"].get<double>());
        },
        10s))
        << "view and placeholder differ: " << b.dump();
    EXPECT_GT(b["width"].get<double>(), 100);
    EXPECT_GT(b["height"].get<double>(), 100);

    // Find: the page's own text is found (retried while the page loads), a
    // word it lacks is not.
    host.act(click("[aria-label='Find in page']"));
    ASSERT_TRUE(wait_until([&] { return browser(host).value("found", Json()).is_string(); }, kStepLimit)) << host.dump();
    host.act(type_into(".browser-find input", "harbour"));
    EXPECT_TRUE(wait_until(
        [&] {
          host.act(press_enter(".browser-find input"));
          std::this_thread::sleep_for(500ms);
          return browser(host)["found"] == "true";
        },
        kStepLimit))
        << host.dump();
    host.act(type_into(".browser-find input", "zeppelin"));
    host.act(press_enter(".browser-find input"));
    EXPECT_TRUE(wait_until([&] { return browser(host)["found"] == "false"; }, kStepLimit)) << host.dump();

    // The screenshot lands in the download folder (the home folder here)
    // under the host with its port colon made safe.
    host.act(click("[aria-label='Screenshot']"));
    const std::regex name("Screenshot localhost-" + std::to_string(site.port()) +
                          R"( \d{4}-\d{2}-\d{2} \d{2}\.\d{2}\.\d{2}\.png)");
    fs::path shot;
    EXPECT_TRUE(wait_until(
        [&] {
          for (const auto& entry : fs::directory_iterator(home.path()))
            if (entry.path().filename().string().rfind("Screenshot", 0) == 0) shot = entry.path();
          return !shot.empty();
        },
        kStepLimit))
        << host.dump();
    if (!shot.empty()) {
      EXPECT_TRUE(std::regex_match(shot.filename().string(), name)) << shot.filename();
      EXPECT_EQ(zt::read_file(shot).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    }

    // Closing the tab closes its view and drops the local grant.
    host.act(click("[aria-label='Close tab']"));
    EXPECT_TRUE(wait_until([&] { return !commands(host, "browser_view_close").empty(); }, kStepLimit)) << host.dump();
    const auto closes = commands(host, "browser_view_close");
    ASSERT_FALSE(closes.empty());
    EXPECT_EQ(closes.back(), (Json{{"tabId", tab}, {"forgetLocal", true}}));
    EXPECT_EQ(host.stop(), 128 + SIGTERM);
  }, &why);
  if (!status) GTEST_SKIP() << why;
  EXPECT_EQ(*status, 0);
}

}  // namespace
