// The browser panel of the web interface in the real shell under a private X
// server: a local test page typed into the panel's address bar is granted
// and shown at the panel's placeholder, found by find, photographed into the
// chat, and forgotten with its tab; the chat keeps a usable message box
// beside the panel at the default and the maximized window size, and "Save
// page as…" saves the page's HTML once the download prompt is answered; and
// an assistant's browser tools and the user's annotate button working on
// such a page through the real view; a public site's cookie kept across a
// restart, and one tab moved back and forth between a granted local page
// and a public site, loading each time; "+" puts the keyboard in the new
// tab's address field, and nine tabs keep their titles' first characters and
// close buttons a real click reaches. Beside the panel at 960 x 600, a failed
// send with two files and its details open leaves the conversation a few
// lines with its last message and "Send" in the window, the stopped screen
// hides the panel's page until the server runs again, the keyboard reaches
// "Attach files" and stays inside a confirmation until it closes, and Escape
// refuses a page's download prompt even though the click that started it had
// put the keyboard in that page.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <mutex>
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
using zt::web_host::ManagedHome;
using zt::web_host::WindowManager;

// A local site of one page.
constexpr const char* kHarbourPage = "<!doctype html><title>Harbour</title><p>Quiet harbour lights</p>";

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

// A click on the first element of `selector` whose text is `text`.
std::string click_text(const std::string& selector, const std::string& text) {
  return "[...document.querySelectorAll(" + Json(selector).dump() + ")].find((e) => e.textContent.trim() === " +
         Json(text).dump() + ")?.click()";
}

std::string press_enter(const std::string& selector) {
  return "document.querySelector(" + Json(selector).dump() +
         ")?.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }))";
}

Json browser(const Host& host) {
  const Json page = host.last("page");
  return page.is_object() ? page["browser"] : Json();
}

// The replies of the noted command `name`, oldest first.
std::vector<Json> replies(const Host& host, const std::string& name) {
  std::vector<Json> out;
  for (auto& line : host.lines())
    if (line.value("done", "") == name && line.value("ok", false)) out.push_back(line["reply"]);
  return out;
}

std::string recorded_events(const fs::path& records) {
  std::string events;
  for (const auto& entry : fs::directory_iterator(records))
    if (entry.path().filename().string().rfind("events-", 0) == 0) events += zt::read_file(entry.path());
  return events;
}

std::vector<Json> commands(const Host& host, const std::string& name) {
  std::vector<Json> out;
  for (auto& line : host.lines())
    if (line.value("command", "") == name) out.push_back(line["args"]);
  return out;
}

// The user opens the panel once the chat is up (its button comes with the
// chat's frame, a moment after the page) and types the address.
void open_panel_at(Host& host, const std::string& address) {
  ASSERT_TRUE(wait_until([&] { return host.page("heading") == "Chat"; }, kPageLimit)) << host.dump();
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
}

// A local site of one page and the shell over a managed home whose fake
// backend follows `control`.
struct Session {
  zt::LoopbackServer site;
  ManagedHome managed;
  Host host;

  explicit Session(const char* page, const std::string& control = R"({"models": ["fake-model-7b"]})")
      : Session(zt::Files{{"/", zt::html(page)}}, control) {}
  explicit Session(zt::Files files, const std::string& control = R"({"models": ["fake-model-7b"]})")
      : site(std::move(files), zt::PortRange::Fixed), managed(control), host(managed.home.path(), {}, managed.env()) {}
  std::string address() const { return "http://localhost:" + std::to_string(site.port()); }
};

TEST(BrowserPanel, ATypedLocalPageIsGrantedShownAtThePlaceholderFoundPhotographedAndForgottenWithItsTab) {
  std::string why;
  const auto status = zt::run_with_free_ports(8888, 8908, [] {
    Session session(kHarbourPage);
    ASSERT_GT(session.site.port(), 0);
    const zt::TempDir& home = session.managed.home;
    Host& host = session.host;
    const zt::LoopbackServer& site = session.site;
    ASSERT_NO_FATAL_FAILURE(open_panel_at(host, session.address()));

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
    EXPECT_EQ(grants[0], (Json{{"tabId", tab}, {"url", session.address()}}));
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

    // The screenshot lands in the chat, named after the host with its port
    // colon made safe; its notice's Save puts it in the download folder (the
    // home folder here) as well.
    host.act(click("[aria-label='Screenshot']"));
    const std::regex name("Screenshot localhost-" + std::to_string(site.port()) +
                          R"( \d{4}-\d{2}-\d{2} \d{2}\.\d{2}\.\d{2}\.png)");
    Json attached;
    ASSERT_TRUE(wait_until(
        [&] {
          attached = host.last("page")["attachments"];
          return attached.is_array() && attached.size() == 1;
        },
        kStepLimit))
        << host.dump();
    EXPECT_TRUE(std::regex_match(attached[0].get<std::string>(), name)) << attached.dump();
    EXPECT_TRUE(wait_until(
        [&] {
          const Json page = host.last("page");
          for (const Json& toast : page["toasts"])
            if (toast[0] == "Screenshot added to chat") return true;
          return false;
        },
        kStepLimit))
        << host.dump();
    host.act(click(".toast-actions button"));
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
      EXPECT_EQ(shot.filename().string(), attached[0].get<std::string>());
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


// The view sits exactly over the panel's placeholder.
bool view_over_placeholder(const Json& b) {
  const Json& v = b["view"];
  return v.is_object() && v["mapped"] == true && v["x"] == std::lround(b["x"].get<double>()) &&
         v["y"] == std::lround(b["y"].get<double>()) && v["width"] == std::lround(b["width"].get<double>()) &&
         v["height"] == std::lround(b["height"].get<double>());
}

TEST(BrowserPanel, TheChatKeepsItsMessageBoxBesideThePanelAtBothWindowSizesAndSavePageAsDeliversTheHtml) {
  std::string why;
  const auto status = zt::run_with_free_ports(8888, 8908, [] {
    Session session(kHarbourPage);
    ASSERT_GT(session.site.port(), 0);
    const zt::TempDir& home = session.managed.home;
    Host& host = session.host;
    ASSERT_NO_FATAL_FAILURE(open_panel_at(host, session.address()));
    ASSERT_TRUE(wait_until([&] { return browser(host)["title"] == "Harbour"; }, kStepLimit)) << host.dump();

    // The default window (960 x 600 on this screen): the conversation list
    // folds away, the message box keeps its width, the view its place.
    Json p;
    EXPECT_TRUE(wait_until(
        [&] {
          p = host.last("page");
          return p["viewport"] == Json::array({960, 600}) && p["messageBox"].is_number() && view_over_placeholder(p["browser"]);
        },
        kStepLimit))
        << host.dump();
    EXPECT_GE(p["messageBox"].get<double>(), 320) << p.dump();
    EXPECT_EQ(p["chatsFolded"], true) << p.dump();

    // Save page as: the page's site is asked about like any download, then
    // its HTML is in the download folder (the home folder here).
    host.act(click("[aria-label='Save page as…']"));
    ASSERT_TRUE(wait_until([&] { return host.page("dialog") == "Download this file?"; }, kStepLimit)) << host.dump();
    const fs::path saved = home.path() / "Harbour.html";
    EXPECT_FALSE(fs::exists(saved));
    host.act("[...document.querySelectorAll('.browser-prompt button')].find((b) => b.textContent === 'Download').click()");
    ASSERT_TRUE(wait_until([&] { return fs::exists(saved); }, kStepLimit)) << host.dump();
    const std::string html = zt::read_file(saved);
    EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u) << html;
    EXPECT_NE(html.find("<title>Harbour</title>"), std::string::npos) << html;
    EXPECT_NE(html.find("Quiet harbour lights"), std::string::npos) << html;

    // Maximized (the whole 1280 x 800 screen): the list comes back and the
    // message box still has its width.
    host.act("window.__ZELVO__.invoke('plugin:window|set_size', { width: 1280, height: 800 })");
    EXPECT_TRUE(wait_until(
        [&] {
          p = host.last("page");
          return p["viewport"] == Json::array({1280, 800}) && p["chatsFolded"] == false && view_over_placeholder(p["browser"]);
        },
        kStepLimit))
        << host.dump();
    EXPECT_GE(p["messageBox"].get<double>(), 320) << p.dump();
    EXPECT_EQ(host.stop(), 128 + SIGTERM);
  }, &why);
  if (!status) GTEST_SKIP() << why;
  EXPECT_EQ(*status, 0);
}

// Text typed into the chat's message box.
std::string type_message(const std::string& text) {
  return "(() => { const box = document.querySelector('textarea[aria-label=Message]');"
         "Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(box, " +
         Json(text).dump() + "); box.dispatchEvent(new Event('input', { bubbles: true })); })()";
}

TEST(ChatBesideThePanel, AFailedSendsDetailsLeaveSendInTheWindowAndTheStoppedScreenHidesThePanelsPage) {
  std::string why;
  const auto status = zt::run_with_free_ports(8888, 8908, [] {
    Session session(kHarbourPage);
    ASSERT_GT(session.site.port(), 0);
    Host& host = session.host;
    ASSERT_NO_FATAL_FAILURE(open_panel_at(host, session.address()));
    Json p;
    ASSERT_TRUE(wait_until(
        [&] {
          p = host.last("page");
          return p["viewport"] == Json::array({960, 600}) && view_over_placeholder(p["browser"]) &&
                 p["models"] == Json::array({"fake-model-7b"});
        },
        kStepLimit))
        << host.dump();

    // One question answered first, so that the conversation has something
    // to keep in sight.
    host.act(type_message("Is the harbour open?"));
    wait_until([] { return false; }, 300ms);
    host.act(click_text(".composer button", "Send"));
    ASSERT_TRUE(wait_until([&] { return host.last("page")["composer"]["messages"] == 2; }, kStepLimit)) << host.dump();

    // Two screenshots of the page wait in the message box as files the
    // backend refuses (it takes dropped files by lease only): the send
    // fails, and the user opens the failure's details.
    for (std::size_t shots = 1; shots <= 2; ++shots) {
      // The first one's notice lies over the page's view (which then waits
      // behind its snapshot) until it goes; and screenshots are named to
      // the second.
      if (shots > 1) {
        ASSERT_TRUE(wait_until([&] { return host.last("page")["toasts"].empty(); }, kStepLimit)) << host.dump();
        wait_until([] { return false; }, 1100ms);
      }
      host.act(click("[aria-label='Screenshot']"));
      ASSERT_TRUE(wait_until([&] { return host.last("page")["attachments"].size() == shots; }, kStepLimit))
          << host.dump();
    }
    host.act(type_message("Why is the harbour so quiet?"));
    wait_until([] { return false; }, 300ms);
    host.act(click_text(".composer button", "Send"));
    ASSERT_TRUE(wait_until([&] { return host.last("page")["composer"]["problem"].is_number(); }, kStepLimit))
        << host.dump();
    host.act(click(".chat-main > .problem summary"));
    ASSERT_TRUE(wait_until(
        [&] {
          p = host.last("page");
          return p["composer"]["details"] == true;
        },
        kStepLimit))
        << host.dump();
    // The failure and the files give way: the conversation keeps a few
    // lines with its last message in sight, and "Send" stays in the window.
    const Json& composer = p["composer"];
    EXPECT_GE(composer["transcript"].get<double>(), 100) << p.dump();
    EXPECT_EQ(composer["lastMessageInside"], true) << p.dump();
    EXPECT_GE(composer["sendTop"].get<double>(), 0) << p.dump();
    EXPECT_LE(composer["sendBottom"].get<double>(), 600) << p.dump();
    EXPECT_EQ(p["attachments"].size(), 2u) << p.dump();

    // The stopped screen covers the application: the panel's page goes
    // from the window with it, and comes back when the server runs again.
    host.act(click_text(".sidebar button", "Shutdown"));
    ASSERT_TRUE(wait_until([&] { return host.page("dialog") == "Shut down the Zelvo server?"; }, kStepLimit))
        << host.dump();
    host.act(click_text("[role=dialog] button", "Shut down"));
    ASSERT_TRUE(wait_until([&] { return host.page("screen") == "stopped"; }, kStepLimit)) << host.dump();
    EXPECT_TRUE(wait_until(
        [&] {
          const Json b = browser(host);
          return b.is_object() && b["view"].is_object() && b["view"]["mapped"] == false;
        },
        kStepLimit))
        << host.dump();
    host.act(click_text("[data-screen=stopped] button", "Start server"));
    EXPECT_TRUE(wait_until(
        [&] {
          p = host.last("page");
          return p["screen"].is_null() && p["heading"] == "Chat" && view_over_placeholder(p["browser"]);
        },
        kPageLimit))
        << host.dump();
    EXPECT_EQ(host.stop(), 128 + SIGTERM);
  }, &why);
  if (!status) GTEST_SKIP() << why;
  EXPECT_EQ(*status, 0);
}

// A page whose every click starts a download a moment later, as a link to
// a file does.
constexpr const char* kNotesPage =
    "<!doctype html><title>Notes</title><body style=\"margin:0;height:100vh\" "
    "onclick=\"setTimeout(() => { location.href = '/get/notes.bin'; }, 300)\"><p>Click for the notes</p>";

TEST(ChatBesideThePanel, TheKeyboardReachesAttachFilesAndEscapeRefusesADownloadPromptFromThePageItWasIn) {
  WindowManager wm;
  std::string why;
  const auto status = zt::run_with_free_ports(8888, 8908, [] {
    zt::FixtureFile notes{"application/octet-stream", "harbour notes", {{"Content-Disposition", "attachment; filename=\"notes.bin\""}}};
    Session session(zt::Files{{"/", zt::html(kNotesPage)}, {"/get/notes.bin", notes}});
    ASSERT_GT(session.site.port(), 0);
    Host& host = session.host;
    const auto focus = [&] { return host.last("page")["focus"]; };
    ASSERT_TRUE(wait_until([&] { return host.last("page")["models"] == Json::array({"fake-model-7b"}); }, kPageLimit))
        << host.dump();
    ASSERT_TRUE(wait_until([&] { return focus()["window"] == true; }, kStepLimit)) << host.dump();

    // From the message box, Tab goes to "Attach files".
    host.act("document.querySelector('textarea[aria-label=Message]').focus()");
    ASSERT_TRUE(wait_until([&] { return focus()["element"] == "Message"; }, kStepLimit)) << host.dump();
    ASSERT_EQ(zt::sh("xdotool key --clearmodifiers Tab"), 0);
    EXPECT_TRUE(wait_until([&] { return focus()["element"] == "Attach files"; }, kStepLimit)) << host.dump();

    // A confirmation keeps the keyboard among its own three buttons (its
    // answers and its close button), round from the last to the first and
    // back, and gives it back to the button that opened it.
    host.act("[...document.querySelectorAll('.sidebar button')].find((e) => e.textContent.trim() === 'Shutdown')?.focus()");
    ASSERT_TRUE(wait_until([&] { return focus()["element"] == "Shutdown"; }, kStepLimit)) << host.dump();
    ASSERT_EQ(zt::sh("xdotool key --clearmodifiers Return"), 0);
    const std::string question = "Shut down the Zelvo server?";
    ASSERT_TRUE(wait_until([&] { return focus()["dialog"] == question && focus()["element"] == "Shut down"; }, kStepLimit))
        << host.dump();
    const std::pair<const char*, const char*> walk[] = {
        {"Tab", "Cancel"}, {"Tab", "Close"}, {"Tab", "Shut down"}, {"shift+Tab", "Close"}, {"shift+Tab", "Cancel"}};
    for (const auto& [key, reached] : walk) {
      ASSERT_EQ(zt::sh(std::string("xdotool key --clearmodifiers ") + key), 0);
      ASSERT_TRUE(wait_until([&] { return focus()["element"] == reached; }, kStepLimit))
          << key << " should reach " << reached << "\n" << host.dump();
      EXPECT_EQ(focus()["dialog"], question) << host.dump();
    }
    ASSERT_EQ(zt::sh("xdotool key --clearmodifiers Escape"), 0);
    EXPECT_TRUE(wait_until([&] { return host.page("dialog").empty() && focus()["element"] == "Shutdown"; }, kStepLimit))
        << host.dump();

    // A click in the page's view gives that view the keyboard and starts a
    // download; the prompt takes the keyboard back on "Cancel".
    ASSERT_NO_FATAL_FAILURE(open_panel_at(host, session.address()));
    Json b;
    ASSERT_TRUE(wait_until(
        [&] {
          b = browser(host);
          return view_over_placeholder(b) && b["title"] == "Notes";
        },
        kStepLimit))
        << host.dump();
    const Json window = host.last("window");
    const long x = window["x"].get<long>() + std::lround(b["x"].get<double>() + b["width"].get<double>() / 2);
    const long y = window["y"].get<long>() + std::lround(b["y"].get<double>() + b["height"].get<double>() / 2);
    ASSERT_EQ(zt::sh("xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " click 1"), 0);
    ASSERT_TRUE(wait_until([&] { return host.page("dialog") == "Download this file?"; }, kStepLimit)) << host.dump();
    ASSERT_TRUE(wait_until([&] { return focus() == Json{{"window", true}, {"dialog", "Download this file?"}, {"element", "Cancel"}}; }, kStepLimit))
        << host.dump();

    // Escape, as the user's key: the download is refused.
    ASSERT_EQ(zt::sh("xdotool key --clearmodifiers Escape"), 0);
    EXPECT_TRUE(wait_until(
        [&] {
          for (const Json& args : commands(host, "browser_download_decide"))
            if (args.value("allow", true) == false) return true;
          return false;
        },
        kStepLimit))
        << host.dump();
    for (const Json& args : commands(host, "browser_download_decide")) EXPECT_EQ(args["allow"], false) << host.dump();
    EXPECT_TRUE(wait_until([&] { return host.page("dialog").empty(); }, kStepLimit)) << host.dump();
    EXPECT_EQ(host.stop(), 128 + SIGTERM);
  }, &why);
  if (!status) GTEST_SKIP() << why;
  EXPECT_EQ(*status, 0);
}

// A point of the page (its CSS pixels) on the screen, for xdotool.
std::string screen_point(const Host& host, double x, double y) {
  const Json window = host.last("window");
  return std::to_string(window["x"].get<long>() + std::lround(x)) + " " +
         std::to_string(window["y"].get<long>() + std::lround(y));
}

std::string centre_of(const Host& host, const Json& rect) {
  return screen_point(host, rect["x"].get<double>() + rect["width"].get<double>() / 2,
                      rect["y"].get<double>() + rect["height"].get<double>() / 2);
}

TEST(BrowserPanel, PlusTakesTheKeyboardForTheAddressAndACrowdedStripKeepsItsTitlesAndCloseButtons) {
  WindowManager wm;
  std::string why;
  const auto status = zt::run_with_free_ports(8888, 8908, [] {
    Session session(zt::Files{{"/", zt::html(kHarbourPage)},
                              {"/typed", zt::html("<!doctype html><title>Typed by hand</title><p>typed")}});
    ASSERT_GT(session.site.port(), 0);
    Host& host = session.host;
    ASSERT_NO_FATAL_FAILURE(open_panel_at(host, session.address()));
    Json b;
    ASSERT_TRUE(wait_until(
        [&] {
          b = browser(host);
          return view_over_placeholder(b) && b["title"] == "Harbour" && b["newTab"].is_object();
        },
        kPageLimit))
        << host.dump();

    // The user's last click was in the page, so its view holds the keyboard;
    // then a real click on "+", real typing and Enter open the address.
    ASSERT_EQ(zt::sh("xdotool mousemove --sync " + centre_of(host, b) + " click 1"), 0);
    ASSERT_TRUE(wait_until([&] { return host.last("page")["focus"]["window"] == false; }, kStepLimit)) << host.dump();
    const std::string first_tab = b["tab"].get<std::string>();
    ASSERT_EQ(zt::sh("xdotool mousemove --sync " + centre_of(host, b["newTab"]) + " click 1"), 0);
    ASSERT_TRUE(wait_until(
        [&] {
          const Json p = host.last("page");
          return p["focus"]["window"] == true && p["focus"]["element"] == "Address" && p["browser"]["tab"] != first_tab;
        },
        kStepLimit))
        << host.dump();
    const std::string typed = session.address() + "/typed";
    ASSERT_EQ(zt::sh("xdotool type --delay 30 '" + typed + "'"), 0);
    ASSERT_EQ(zt::sh("xdotool key --clearmodifiers Return"), 0);
    EXPECT_TRUE(wait_until(
        [&] {
          const auto paths = session.site.paths();
          return std::find(paths.begin(), paths.end(), "/typed") != paths.end() &&
                 browser(host)["title"] == "Typed by hand";
        },
        kStepLimit))
        << host.dump();
    EXPECT_EQ(browser(host)["tabs"].size(), 2u) << host.dump();

    // Nine tabs at 960 x 600: every title keeps its first characters, and a
    // real click on the middle of the active tab's close button closes it
    // (the strip's scroll bar lies under the tabs, not over them).
    for (int i = 0; i < 7; ++i) host.act(click("[aria-label='New tab']"));
    Json tabs;
    ASSERT_TRUE(wait_until(
        [&] {
          const Json p = host.last("page");
          tabs = p["browser"]["tabs"];
          return p["viewport"] == Json::array({960, 600}) && tabs.is_array() && tabs.size() == 9;
        },
        kStepLimit))
        << host.dump();
    for (const Json& tab : tabs) EXPECT_GE(tab["titleWidth"].get<double>(), 24) << "a title of a few characters: " << tabs.dump();
    Json active;
    for (const Json& tab : tabs)
      if (tab["active"] == true) active = tab;
    ASSERT_TRUE(active.is_object()) << tabs.dump();
    const Json strip = browser(host)["strip"];
    const double close_x = active["close"]["x"].get<double>() + active["close"]["width"].get<double>() / 2;
    EXPECT_GE(close_x, strip["x"].get<double>());
    EXPECT_LE(close_x, strip["x"].get<double>() + strip["width"].get<double>()) << "the active tab is scrolled into sight";
    // The pointer comes to rest on the close button first, as a hand's
    // does, which brings up a scroll bar that shows on hover.
    ASSERT_EQ(zt::sh("xdotool mousemove --sync " + centre_of(host, active["close"])), 0);
    wait_until([] { return false; }, 300ms);
    ASSERT_EQ(zt::sh("xdotool click 1"), 0);
    EXPECT_TRUE(wait_until([&] { return browser(host)["tabs"].size() == 8; }, kStepLimit)) << host.dump();
    EXPECT_EQ(host.stop(), 128 + SIGTERM);
  }, &why);
  if (!status) GTEST_SKIP() << why;
  EXPECT_EQ(*status, 0);
}

// The page the agent works on: a button that changes the page when clicked.
constexpr const char* kBellPage =
    "<!doctype html><title>Bell</title><button onclick=\"document.getElementById('s').textContent='rung'\">"
    "Ring the bell</button><p id=s>quiet</p><p>Some words to mark.</p>";

TEST(BrowserPanel, TheAssistantsToolsSnapshotAndClickALocalPageAndTheAnnotationScriptComesUpReady) {
  std::string why;
  const auto status = zt::run_with_free_ports(8888, 8908, [] {
    // The model first looks, then clicks the button by its name, then looks
    // again, then answers.
    const Json control = {
        {"models", {"fake-model-7b"}},
        {"completion", "The bell rang."},
        {"tool_rounds",
         {{{{"name", "browser_snapshot"}, {"arguments", Json::object()}}},
          {{{"name", "browser_click"}, {"arguments", {{"ref", {{"$ref", "Ring the bell"}}}}}}},
          {{{"name", "browser_snapshot"}, {"arguments", Json::object()}}}}},
    };
    Session session(kBellPage, control.dump());
    ASSERT_GT(session.site.port(), 0);
    const fs::path& records = session.managed.records;
    Host& host = session.host;
    const std::string address = session.address();
    ASSERT_NO_FATAL_FAILURE(open_panel_at(host, address));
    ASSERT_TRUE(wait_until(
        [&] {
          const Json b = browser(host);
          return b.is_object() && b["view"].is_object() && b["view"]["mapped"] == true;
        },
        kStepLimit))
        << host.dump();
    const std::string tab = browser(host)["tab"].get<std::string>();
    ASSERT_TRUE(wait_until([&] { return browser(host)["title"] == "Bell"; }, kStepLimit)) << host.dump();

    // The user asks; the assistant's calls run in the tab's view.
    ASSERT_TRUE(wait_until([&] { return host.last("page")["models"] == Json::array({"fake-model-7b"}); }, kStepLimit))
        << host.dump();
    host.act(
        "const box = document.querySelector('textarea[aria-label=Message]');"
        "Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(box, 'Ring the bell');"
        "box.dispatchEvent(new Event('input', { bubbles: true }));");
    wait_until([] { return false; }, 300ms);
    host.act("[...document.querySelectorAll('.composer button')].find((b) => b.textContent === 'Send').click()");

    // Three answers went back: a snapshot naming the button, the click, and
    // a snapshot of the changed page.
    Json answers;
    ASSERT_TRUE(wait_until(
        [&] {
          const std::string events = recorded_events(records);
          const std::string mark = "tool answers=";
          std::size_t at = events.rfind(mark);
          if (at == std::string::npos) return false;
          answers = Json::parse(events.substr(at + mark.size(), events.find('\n', at) - at - mark.size()), nullptr, false);
          return answers.is_array() && answers.size() == 3;
        },
        kStepLimit))
        << recorded_events(records) << host.dump();
    const Json first = Json::parse(answers[0].get<std::string>(), nullptr, false);
    const Json clicked = Json::parse(answers[1].get<std::string>(), nullptr, false);
    const Json second = Json::parse(answers[2].get<std::string>(), nullptr, false);
    ASSERT_TRUE(first.is_object() && first["elements"].is_array()) << answers.dump();
    ASSERT_EQ(first["elements"].size(), 1u) << answers.dump();
    EXPECT_EQ(first["elements"][0]["name"], "Ring the bell");
    EXPECT_GE(first["elements"][0]["ref"].get<long>(), 100000);
    EXPECT_NE(first["text"].get<std::string>().find("quiet"), std::string::npos) << answers.dump();
    EXPECT_EQ(clicked["done"], true) << answers.dump();
    EXPECT_NE(second["text"].get<std::string>().find("rung"), std::string::npos) << answers.dump();
    EXPECT_EQ(second["doc"], first["doc"]);
    // The page had no agent at first: the script went in with its window.
    const auto steps = commands(host, "browser_view_agent");
    ASSERT_GE(steps.size(), 2u);
    EXPECT_EQ(steps[0]["tabId"], tab);
    EXPECT_FALSE(steps[0]["command"].contains("code"));
    EXPECT_TRUE(steps[1]["command"]["code"].is_string());
    EXPECT_EQ(steps[1]["command"]["op"]["span"], 100000);

    // The user's annotate button: the backend's script goes in and the page
    // hears that it is ready.
    host.act(click("[aria-label='Annotate']"));
    EXPECT_TRUE(wait_until(
        [&] {
          for (const Json& reply : replies(host, "browser_view_annotate"))
            if (reply.is_object() && reply["installed"] == true)
              for (const Json& event : reply["events"])
                if (event.value("event", "") == "ready") return true;
          return false;
        },
        kStepLimit))
        << host.dump();
    EXPECT_NE(recorded_events(records).find("annotate script"), std::string::npos);
    std::vector<Json> sent;
    ASSERT_TRUE(wait_until(
        [&] {
          sent = commands(host, "browser_view_annotate");
          return sent.size() >= 3;
        },
        kStepLimit))
        << host.dump();
    EXPECT_EQ(sent[0]["command"]["command"], "install");
    EXPECT_EQ(sent[1]["command"]["command"], "start");
    EXPECT_EQ(sent[2]["command"]["command"], "poll");
    EXPECT_EQ(host.stop(), 128 + SIGTERM);
  }, &why);
  if (!status) GTEST_SKIP() << why;
  EXPECT_EQ(*status, 0);
}

// A public-looking web server on an address of the private network's own
// loopback: it sets a cookie on every answer and notes the Cookie header of
// every request.
class CookieSite {
 public:
  static constexpr const char* kAddress = "11.0.0.2";

  CookieSite() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, kAddress, &addr.sin_addr);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "the site could not listen on " << kAddress;
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CookieSite() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const { return "http://" + std::string(kAddress) + ":" + std::to_string(port_) + "/"; }
  // The Cookie header of each request for the page, in order ("" for none).
  std::vector<std::string> cookies() {
    std::lock_guard lock(mutex_);
    return cookies_;
  }

 private:
  void serve() {
    for (;;) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      if (head.rfind("GET / ", 0) == 0) {
        std::string cookie;
        const auto at = head.find("\r\nCookie: ");
        if (at != std::string::npos) cookie = head.substr(at + 10, head.find("\r\n", at + 2) - at - 10);
        std::lock_guard lock(mutex_);
        cookies_.push_back(cookie);
      }
      const std::string body = "<!doctype html><title>Signed in</title><p>welcome";
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nSet-Cookie: zelvo_kept=yes; Max-Age=86400; Path=/\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)!::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> cookies_;
};

TEST(BrowserPanel, APublicSitesCookieIsSentAgainAfterTheShellRestarts) {
  // The shared browser profile keeps its cookies from run to run: a site the
  // user signed into in the panel still knows them after a restart.
  const auto status = zt::run_in_private_network([] {
    ASSERT_EQ(zt::sh(std::string("ip addr add ") + CookieSite::kAddress + "/32 dev lo"), 0);
    CookieSite site;
    ManagedHome managed;
    const zt::TempDir& home = managed.home;

    for (const char* run : {"first", "second"}) {
      SCOPED_TRACE(run);
      const std::size_t before = site.cookies().size();
      Host host(home.path(), {}, managed.env());
      ASSERT_NO_FATAL_FAILURE(open_panel_at(host, site.url()));
      ASSERT_TRUE(wait_until([&] { return site.cookies().size() > before && browser(host)["title"] == "Signed in"; },
                             kPageLimit))
          << host.dump();
      EXPECT_EQ(host.stop(), 128 + SIGTERM);
      // The next run reports, and is acted on, afresh.
      fs::remove(home.path() / "report.jsonl");
      fs::remove(home.path() / "report.jsonl.actions");
    }
    const auto cookies = site.cookies();
    ASSERT_GE(cookies.size(), 2u);
    EXPECT_EQ(cookies.front(), "");
    EXPECT_EQ(cookies.back(), "zelvo_kept=yes");
    EXPECT_TRUE(fs::exists(home.path() / ".local/share/ai.zelvo.desktop/browser-profile/cookies.sqlite"));
  });
  if (!status) GTEST_SKIP() << "no private network namespace here (needs root or user namespaces)";
  EXPECT_EQ(*status, 0);
}

TEST(BrowserPanel, ATabMovesBetweenAGrantedLocalPageAndThePublicWebAndLoadsEachTime) {
  // The user's road: a local page typed into the address bar, then a public
  // address typed into the same tab, and back, again and again. Each move
  // makes the tab's view anew (a local page has its own proxy and profile),
  // and each new view must really load: the public site hears the request,
  // the tab shows the page's title with its spinner gone, and the view is
  // on screen over the panel.
  const auto status = zt::run_in_private_network([] {
    ASSERT_EQ(zt::sh(std::string("ip addr add ") + CookieSite::kAddress + "/32 dev lo"), 0);
    CookieSite site;
    zt::LoopbackServer local({{"/", zt::html(kHarbourPage)}}, zt::PortRange::Fixed);
    ASSERT_GT(local.port(), 0);
    const std::string local_address = "http://127.0.0.1:" + std::to_string(local.port()) + "/";
    ManagedHome managed;
    Host host(managed.home.path(), {}, managed.env());

    auto type_address = [&](const std::string& address) {
      host.act(type_into(".browser-address input", address));
      host.act("document.querySelector('.browser-address').requestSubmit()");
    };
    auto loaded = [&](const std::string& title) {
      const Json b = browser(host);
      return b.is_object() && b["title"] == title && b["loading"] == false && view_over_placeholder(b);
    };

    ASSERT_NO_FATAL_FAILURE(open_panel_at(host, local_address));
    ASSERT_TRUE(wait_until([&] { return loaded("Harbour"); }, kPageLimit)) << host.dump();
    const std::string tab = browser(host)["tab"].get<std::string>();

    for (int move = 1; move <= 5; ++move) {
      SCOPED_TRACE("move " + std::to_string(move));
      const std::size_t before = site.cookies().size();
      type_address(site.url());
      ASSERT_TRUE(wait_until([&] { return site.cookies().size() > before && loaded("Signed in"); }, kStepLimit))
          << "requests at the public site: " << site.cookies().size() - before << "\n" << host.dump();
      EXPECT_EQ(browser(host)["tab"], tab) << "the move stays in the tab";
      if (move == 5) break;
      type_address(local_address);
      ASSERT_TRUE(wait_until([&] { return loaded("Harbour"); }, kStepLimit)) << host.dump();
    }
    const auto moves = host.done("browser_view_navigate");
    EXPECT_GE(moves.size(), 9u);
    for (const Json& done : moves) EXPECT_EQ(done["ok"], true) << done.dump();
    EXPECT_EQ(host.stop(), 128 + SIGTERM);
  });
  if (!status) GTEST_SKIP() << "no private network namespace here (needs root or user namespaces)";
  EXPECT_EQ(*status, 0);
}

}  // namespace
