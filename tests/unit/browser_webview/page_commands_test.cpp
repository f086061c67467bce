// The page commands without a display: their checks and their order, what
// they hand the GTK side, capture's off-screen showing and hiding, mute
// before a view exists, and what clearing browsing data forgets and closes.

#include "browser_webview/page_commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "browser_webview/page_host.hpp"
#include "browser_webview/views.hpp"
#include "command_call.hpp"
#include "fake_app.hpp"
#include "fake_view_host.hpp"
#include "framework/runtime.hpp"
#include "test_env.hpp"

namespace {

namespace bw = zelvo::browser_webview;
namespace fw = zelvo::framework;
using fw::Json;
using zelvo::Result;
using zelvo::Status;

// Records what the commands ask of the GTK side and answers as set up.
class FakePageHost : public bw::PageHost {
 public:
  // Shares the fake view host, so clearing views made here appear beside the tabs and can be
  // closed through it.
  explicit FakePageHost(std::shared_ptr<zt::FakeViewHost> views) : views_(std::move(views)) {}

  Result<nlohmann::ordered_json> eval_json(std::string_view label, std::string script) override {
    record("eval " + std::string(label));
    scripts.push_back(std::move(script));
    return eval_answer;
  }
  // Answers true without looking, so a false from the find command must come from the command's
  // own checks.
  Result<bool> find(std::string_view label, std::string script) override {
    record("find " + std::string(label));
    scripts.push_back(std::move(script));
    return true;
  }
  Result<std::vector<std::uint8_t>> capture(std::string_view label, std::optional<bw::CropRect> crop) override {
    record("capture " + std::string(label));
    last_crop = crop;
    {
      std::lock_guard lock(views_->mutex);
      auto it = views_->views.find(std::string(label));
      // Visibility and place are noted during the snapshot because the command hides the view
      // again before it returns. The main view has no entry, so it reads as not visible and leaves
      // the last rectangle alone.
      visible_while_captured = it != views_->views.end() && it->second.visible;
      if (it != views_->views.end()) rect_while_captured = it->second.rect;
    }
    // Runs after the host's mutex is released, so a hook may use the fake host.
    if (during_capture) during_capture();
    return png;
  }
  std::optional<bw::LogicalSize> view_size(std::string_view) override { return platform_size; }
  Status print(std::string_view label) override {
    record("print " + std::string(label));
    return zelvo::ok();
  }
  Status make_clearing_view(std::string_view label, std::string proxy_url) override {
    // Recorded before the label check, so a refused attempt shows up in steps as well.
    record("make " + std::string(label) + " " + proxy_url);
    bw::NewView spec;
    spec.label = std::string(label);
    std::lock_guard lock(views_->mutex);
    // As the application does: one view per label.
    if (views_->views.count(spec.label)) return zelvo::Error("a web view labelled " + spec.label + " already exists");
    views_->order.push_back(spec.label);
    views_->views[spec.label] = zt::FakeViewHost::View{spec, false, false, {0, 0, 1, 1}, {}};
    return zelvo::ok();
  }
  Status clear_profile(std::string_view label) override {
    record("clear " + std::string(label));
    // No lock is held here: a hook may block for long while other threads go on recording.
    if (during_clear) during_clear();
    return clear_answer;
  }
  Status reset_microphone(std::string_view label, std::string origin) override {
    record("microphone " + std::string(label) + " " + origin);
    return zelvo::ok();
  }

  // Locked because the test with two clearings records from two threads.
  void record(std::string step) {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(step));
  }

  std::mutex mutex;
  std::vector<std::string> steps;
  std::vector<std::string> scripts;
  // ordered_json keeps keys in the order they were added, which the key order checks depend on.
  Result<nlohmann::ordered_json> eval_answer = nlohmann::ordered_json{{"installed", true}, {"result", 7}};
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G'};
  std::optional<bw::CropRect> last_crop;
  std::optional<bw::LogicalSize> platform_size;
  bool visible_while_captured = false;
  bw::LogicalRect rect_while_captured;
  std::function<void()> during_capture;
  std::function<void()> during_clear;
  Status clear_answer = zelvo::ok();

 private:
  std::shared_ptr<zt::FakeViewHost> views_;
};

// Wires the real command table and BrowserViews to the two fake hosts inside a fake application.
// Tests go in through call and then inspect the hosts' records and the state behind views->lock().
class PageCommandsTest : public ::testing::Test {
 protected:
  PageCommandsTest() {
    bw::ViewsSettings settings;
    // Reads proxy_error at each call, so a test can make the proxy fail after the fixture is
    // built.
    settings.global_proxy = [this]() -> Result<zelvo::browser_proxy::ListenAddress> {
      if (!proxy_error.empty()) return zelvo::Error(proxy_error);
      return zelvo::browser_proxy::ListenAddress{"127.0.0.1", 4100};
    };
    settings.temp_root = temp.path();
    settings.poll_period = std::chrono::milliseconds(40);
    views = std::make_shared<bw::BrowserViews>(settings);
    host = std::make_shared<zt::FakeViewHost>();
    pages = std::make_shared<FakePageHost>(host);
    app.state().manage(views);
    // Managed under the interface type, which is what the commands ask for; the fake's own type
    // would not be found.
    app.state().manage<bw::ViewHost>(host);
    app.state().manage<bw::PageHost>(pages);
    bw::register_commands(table);
  }
  // The runtime is shared by the whole process, so tasks could outlive this fixture. The gate is
  // closed first, then the destructor waits for pending tasks to end before the members they use
  // are destroyed.
  ~PageCommandsTest() override {
    views->gate().close();
    EXPECT_TRUE(zt::eventually([] { return fw::Runtime::instance().pending_tasks() == 0; }));
  }

  // Calls come from the main webview unless a test passes another label to be refused.
  zt::CommandReply call(const std::string& command, Json payload, std::string label = "main") {
    zt::CommandRequest request;
    request.command = command;
    request.payload = std::move(payload);
    request.webview_label = std::move(label);
    return zt::call_command(table, app, std::move(request));
  }
  // Makes the view directly instead of through a command. The bounds are 400 x 300 in a page 400
  // wide; the fake main view is 800 wide, so the scale is 2 and the recorded size 800 x 600. An
  // ASSERT here ends only this helper, not the calling test.
  void open(const std::string& tab, const std::string& address = "https://example.com/") {
    auto url = zelvo::web_url::Url::parse(address);
    ASSERT_TRUE(url.has_value());
    ASSERT_TRUE(bw::create_view(app, *views, *host, tab, *url, bw::ViewBounds{0, 0, 400, 300, 400}).ok());
  }
  // Takes the host's mutex, so the caller must not hold it already.
  bool has_view(const std::string& label) {
    std::lock_guard lock(host->mutex);
    return host->views.count(label) > 0;
  }
  // The defaults form a valid request, so a test spells out only as far as the argument it wants
  // to break.
  static Json eval(const std::string& tab, const std::string& doc = "r1", const std::string& id = "a",
                   const std::string& code = "return 1;") {
    return {{"tabId", tab}, {"id", id}, {"doc", doc}, {"code", code}};
  }

  zt::TempDir temp;
  std::string proxy_error;
  zt::FakeApp app;
  std::shared_ptr<bw::BrowserViews> views;
  std::shared_ptr<zt::FakeViewHost> host;
  std::shared_ptr<FakePageHost> pages;
  fw::CommandTable table;
};

TEST_F(PageCommandsTest, CallerThenTabThenPayloadChecks) {
  // The eval payload has a bad document ref and a bad script id on top of its missing tab. Getting
  // the caller or tab error first proves the order of the checks.
  const std::pair<const char*, Json> calls[] = {
      {"browser_view_eval", eval("gone", "x", "a.b")},
      {"browser_view_agent", {{"tabId", "gone"}, {"command", {{"op", Json::object()}}}}},
      {"browser_view_annotate", {{"tabId", "gone"}, {"command", {{"command", "poll"}}}}},
      {"browser_view_find", {{"tabId", "gone"}, {"query", "x"}, {"backwards", false}}},
      {"browser_capture", {{"tabId", "gone"}}},
      {"browser_view_print", {{"tabId", "gone"}}},
      {"browser_view_mute", {{"tabId", "gone"}, {"muted", true}}},
      {"browser_view_clear_data", Json::object()},
  };
  // Planted to prove that the refused clearing in the loop does not get as far as dropping grants.
  views->lock()->granted["t"] = *zelvo::web_url::Url::parse("http://127.0.0.1:3000/")->origin();
  for (const auto& [command, payload] : calls) {
    EXPECT_EQ(call(command, payload, "zelvo-browser-x").line(), "error: not allowed from this webview") << command;
    // These two are skipped because muting works before a tab exists and clearing names no tab.
    if (std::string(command) != "browser_view_mute" && std::string(command) != "browser_view_clear_data") {
      EXPECT_EQ(call(command, payload).line(), "error: no such tab") << command;
    }
  }
  EXPECT_EQ(views->lock()->granted.size(), 1u) << "a refused clearing forgets nothing";
  // The form of the tab id is checked before the document ref, which is bad here too.
  EXPECT_EQ(call("browser_view_eval", eval("a.b", "x")).line(), "error: invalid tab id");

  open("t");
  // Now that the tab exists, the payload checks show: the document ref, then the script id, then a
  // code length of 32001.
  EXPECT_EQ(call("browser_view_eval", eval("t", "x")).line(), "error: bad document ref");
  EXPECT_EQ(call("browser_view_eval", eval("t", "r1", "a.b")).line(), "error: bad script id");
  EXPECT_EQ(call("browser_view_eval", eval("t", "r1", "a", std::string(32001, 'x'))).line(), "error: script too large");
  EXPECT_EQ(call("browser_view_eval", eval("t")).line(), R"({"installed":true,"result":7})");
  // The page's answer reaches the interface in the page's own key order.
  pages->eval_answer = nlohmann::ordered_json{{"result", {{"b", 1}, {"a", {{"z", nullptr}, {"y", "s"}}}}}, {"installed", true}};
  EXPECT_EQ(call("browser_view_eval", eval("t")).line(), R"({"result":{"b":1,"a":{"z":null,"y":"s"}},"installed":true})");
  EXPECT_EQ(call("browser_view_agent", {{"tabId", "t"}, {"command", {{"op", Json::object()}}}}).line(),
            R"({"result":{"b":1,"a":{"z":null,"y":"s"}},"installed":true})");
  pages->eval_answer = zelvo::Error("page did not answer");
  EXPECT_EQ(call("browser_view_eval", eval("t")).line(), "error: page did not answer");
  // The host is addressed by view label, which is the tab id behind the prefix zelvo-browser-.
  EXPECT_EQ(pages->steps.back(), "eval zelvo-browser-t");
}

TEST_F(PageCommandsTest, AgentAndAnnotateReadTheirCommandsBeforeTheBody) {
  open("t");
  // A string and an array are refused while the arguments are decoded, because op has to be an
  // object.
  for (const Json& op : {Json("run"), Json::array()}) {
    const auto reply = call("browser_view_agent", {{"tabId", "t"}, {"command", {{"op", op}}}});
    EXPECT_NE(reply.error.find("invalid args `command`"), std::string::npos) << reply.line();
  }
  EXPECT_NE(call("browser_view_agent", {{"tabId", "t"}, {"command", {{"code", "x"}}}}).error.find("missing field `op`"),
            std::string::npos);
  EXPECT_EQ(call("browser_view_agent", {{"tabId", "t"}, {"command", {{"op", {{"a", 1}}}, {"code", nullptr}}}}).line(),
            R"({"installed":true,"result":7})");
  // A null code counts as absent, so the script carries install as false and op unchanged.
  EXPECT_NE(pages->scripts.back().find(R"({"install":false,"op":{"a":1}})"), std::string::npos);
  // 262145 is one more than 256 * 1024.
  EXPECT_EQ(call("browser_view_agent",
                 {{"tabId", "t"}, {"command", {{"op", Json::object()}, {"code", std::string(262145, 'x')}}}})
                .line(),
            "error: agent code too large");

  const auto wrong_tag = call("browser_view_annotate", {{"tabId", "t"}, {"command", {{"command", "draw"}}}});
  // The error lists the accepted commands, so adding or renaming one changes this text.
  EXPECT_NE(wrong_tag.error.find("`install`, `start`, `stop`, `forget`, `number`, `poll`"), std::string::npos)
      << wrong_tag.line();
  // Sent twice: with a missing tab the tab error wins, and only with an open tab does the size
  // matter.
  const Json big_install = {{"command", "install"}, {"code", std::string(262145, 'x')}};
  EXPECT_EQ(call("browser_view_annotate", {{"tabId", "gone"}, {"command", big_install}}).line(),
            "error: no such tab");
  EXPECT_EQ(call("browser_view_annotate", {{"tabId", "t"}, {"command", big_install}}).line(),
            "error: annotate code too large");
}

TEST_F(PageCommandsTest, FindAnswersFalseForEmptyOrLongQueriesWithoutATab) {
  EXPECT_EQ(call("browser_view_find", {{"tabId", "gone"}, {"query", ""}, {"backwards", false}}).line(), "false");
  // 1001 characters answer false without a tab lookup, while 1000 get past the length check and
  // fail on the missing tab.
  EXPECT_EQ(call("browser_view_find", {{"tabId", "gone"}, {"query", std::string(1001, 'q')}, {"backwards", true}}).line(),
            "false");
  EXPECT_EQ(call("browser_view_find", {{"tabId", "gone"}, {"query", std::string(1000, 'q')}, {"backwards", true}}).line(),
            "error: no such tab");
  open("t");
  EXPECT_EQ(call("browser_view_find", {{"tabId", "t"}, {"query", "a\"b"}, {"backwards", true}}).line(), "true");
  // The quote must arrive escaped, or it would end the script's string literal early.
  EXPECT_NE(pages->scripts.back().find(R"(window.find("a\"b", false, true, true)"), std::string::npos);
}

TEST_F(PageCommandsTest, CaptureChoosesItsTargetAndRefusesNothingToCapture) {
  // Half a pixel wide, so a capture that uses these bounds has to fail.
  const Json half = {{"x", 0}, {"y", 0}, {"width", 0.5}, {"height", 10}, {"viewportWidth", 800}};
  EXPECT_EQ(call("browser_capture", Json::object()).line(), "error: nothing to capture");
  EXPECT_EQ(call("browser_capture", {{"bounds", half}}).line(), "error: nothing to capture");
  // Both refusals come before the host is asked for anything.
  EXPECT_TRUE(pages->steps.empty());

  // Without a tab id the main view is captured and cropped. The left edge at -20 is raised to 0,
  // while y stays 5.
  const Json left = {{"x", -20}, {"y", 5}, {"width", 100}, {"height", 40}, {"viewportWidth", 800}};
  const auto cut = call("browser_capture", {{"bounds", left}});
  ASSERT_TRUE(cut.bytes.has_value()) << cut.line();
  EXPECT_EQ(*cut.bytes, pages->png);
  EXPECT_EQ(pages->steps.back(), "capture main");
  ASSERT_TRUE(pages->last_crop.has_value());
  EXPECT_EQ(pages->last_crop->x, 0);
  EXPECT_EQ(pages->last_crop->y, 5);

  open("t");
  // Marked as shown so that this capture takes the view where it is and skips the off-screen step.
  views->lock()->shown_tab = "t";
  ASSERT_TRUE(call("browser_capture", {{"tabId", "t"}, {"bounds", half}}).bytes.has_value()) << "bounds are ignored";
  EXPECT_EQ(pages->steps.back(), "capture zelvo-browser-t");
  // A tab is captured whole, so the host gets no crop.
  EXPECT_FALSE(pages->last_crop.has_value());

  pages->png.clear();
  EXPECT_EQ(call("browser_capture", {{"tabId", "t"}}).line(), "error: The screenshot came back empty");
  // One byte over the limit is reported with the same message as an empty picture.
  pages->png.assign(bw::kMaxCapturePngBytes + 1, 0);
  EXPECT_EQ(call("browser_capture", {{"tabId", "t"}}).line(), "error: The screenshot came back empty");
}

TEST_F(PageCommandsTest, CaptureShowsAHiddenTabOffScreenAndHidesItAgain) {
  open("hidden");
  // Kept for comparison: a capture must not overwrite the place where the web interface wants the
  // tab.
  const auto recorded = views->lock()->view_rects.at("hidden");
  ASSERT_EQ(recorded.width, 800);  // the fake main view is twice the page's width
  ASSERT_TRUE(call("browser_capture", {{"tabId", "hidden"}}).bytes.has_value());
  EXPECT_TRUE(pages->visible_while_captured);
  // The view keeps its recorded size and moves left by that width plus a gap of 64: -(800 + 64) =
  // -864.
  EXPECT_EQ(pages->rect_while_captured, (bw::LogicalRect{-864, 0, 800, 600}));
  EXPECT_FALSE(host->views.at("zelvo-browser-hidden").visible);
  EXPECT_EQ(host->hides.back(), "zelvo-browser-hidden");
  EXPECT_EQ(views->lock()->view_rects.at("hidden"), recorded) << "the off-screen place is never recorded";
  // The mark that holds a tab for capture must be gone, or it would outlast the capture.
  EXPECT_TRUE(views->lock()->capture_held.empty());

  // No recorded rectangle and no platform size: 1024 x 768 at -1088.
  views->lock()->view_rects.erase("hidden");
  ASSERT_TRUE(call("browser_capture", {{"tabId", "hidden"}}).bytes.has_value());
  EXPECT_EQ(pages->rect_while_captured, (bw::LogicalRect{-1088, 0, 1024, 768}));
  // With no recorded rectangle the size reported by the platform comes before the fallback: -(500
  // + 64) = -564.
  pages->platform_size = bw::LogicalSize{500, 200};
  ASSERT_TRUE(call("browser_capture", {{"tabId", "hidden"}}).bytes.has_value());
  EXPECT_EQ(pages->rect_while_captured, (bw::LogicalRect{-564, 0, 500, 200}));

  // A failed snapshot hides the view all the same.
  pages->png.clear();
  EXPECT_EQ(call("browser_capture", {{"tabId", "hidden"}}).line(), "error: The screenshot came back empty");
  EXPECT_FALSE(host->views.at("zelvo-browser-hidden").visible);

  // Shown by the web interface while the capture ran: back to its rectangle.
  pages->png = {1};
  // Put back because it was erased above, and the view has to return to it.
  views->lock()->view_rects["hidden"] = recorded;
  // Changes the shown tab in the middle of the snapshot, so the command has to look again
  // afterwards and not rely on what it saw at the start.
  pages->during_capture = [&] { views->lock()->shown_tab = "hidden"; };
  const auto hides = host->hides.size();
  ASSERT_TRUE(call("browser_capture", {{"tabId", "hidden"}}).bytes.has_value());
  EXPECT_TRUE(host->views.at("zelvo-browser-hidden").visible);
  EXPECT_EQ(host->views.at("zelvo-browser-hidden").rect, recorded);
  // An unchanged count proves that the view was not even hidden for a moment.
  EXPECT_EQ(host->hides.size(), hides);

  // The shown tab itself is neither moved nor shown nor hidden.
  pages->during_capture = nullptr;
  // An odd rectangle that no calculation here would produce, so any move would be noticed. The tab
  // is still the shown one from the hook above.
  host->views.at("zelvo-browser-hidden").rect = {1, 2, 3, 4};
  ASSERT_TRUE(call("browser_capture", {{"tabId", "hidden"}}).bytes.has_value());
  EXPECT_EQ(host->views.at("zelvo-browser-hidden").rect, (bw::LogicalRect{1, 2, 3, 4}));
  EXPECT_EQ(host->hides.size(), hides);
}

TEST_F(PageCommandsTest, PrintFindsTheTab) {
  // A malformed id is told apart from a well-formed id without a tab.
  EXPECT_EQ(call("browser_view_print", {{"tabId", "a.b"}}).line(), "error: invalid tab id");
  EXPECT_EQ(call("browser_view_print", {{"tabId", "t"}}).line(), "error: no such tab");
  open("t");
  EXPECT_EQ(call("browser_view_print", {{"tabId", "t"}}).line(), "null");
  EXPECT_EQ(pages->steps.back(), "print zelvo-browser-t");
}

TEST_F(PageCommandsTest, MuteIsRememberedForViewsMadeLater) {
  // 65 characters are too many for a tab id, even though muting needs no open tab.
  EXPECT_EQ(call("browser_view_mute", {{"tabId", std::string(65, 'a')}, {"muted", true}}).line(), "error: invalid tab id");
  EXPECT_EQ(call("browser_view_mute", {{"tabId", "never"}, {"muted", false}}).line(), "null");
  // Unmuting a tab that was never muted succeeds and stores nothing.
  EXPECT_TRUE(views->lock()->muted_tabs.empty());
  EXPECT_EQ(call("browser_view_mute", {{"tabId", "t"}, {"muted", true}}).line(), "null");
  open("t");
  // Polled because the remembered mute may reach the view after create_view has returned.
  EXPECT_TRUE(zt::eventually([&] {
    std::lock_guard lock(host->mutex);
    return host->views.at("zelvo-browser-t").muted;
  }));
  EXPECT_EQ(call("browser_view_mute", {{"tabId", "t"}, {"muted", false}}).line(), "null");
  EXPECT_FALSE(host->views.at("zelvo-browser-t").muted);
  // Unmuting removes the entry, so a later view for this tab starts with sound.
  EXPECT_TRUE(views->lock()->muted_tabs.empty());
}

TEST_F(PageCommandsTest, ClearingKeepsOrdinaryTabsAndDropsLocalPages) {
  open("a");
  open("b");
  // The grant comes first, as it would for an address the user typed; opening the view then
  // records the tab as a local page.
  ASSERT_EQ(call("browser_view_grant", {{"tabId", "local"}, {"url", "http://127.0.0.1:3000/"}}).line(), "null");
  open("local", "http://127.0.0.1:3000/");
  ASSERT_EQ(views->lock()->local_pages.size(), 1u);

  EXPECT_EQ(call("browser_view_clear_data", Json::object()).line(), "null");
  EXPECT_TRUE(views->lock()->granted.empty());
  EXPECT_TRUE(views->lock()->local_pages.empty());
  // The local page's view is closed along with its grant, while the ordinary tabs stay open.
  EXPECT_FALSE(has_view("zelvo-browser-local"));
  EXPECT_TRUE(has_view("zelvo-browser-a"));
  EXPECT_TRUE(has_view("zelvo-browser-b"));
  // Always a clearing view of its own, made, used and closed.
  EXPECT_EQ(pages->steps, (std::vector<std::string>{"make zelvo-browser-clear http://127.0.0.1:4100",
                                                    "clear zelvo-browser-clear"}));
  EXPECT_FALSE(has_view("zelvo-browser-clear"));
}

TEST_F(PageCommandsTest, ClearingWithCloseViewsClosesEveryTab) {
  open("a");
  open("b");
  {
    // The inner block ends the guard before the command runs, since the command locks the same
    // state. set_shown is handed the guard already held instead of locking again.
    auto guard = views->lock();
    bw::set_shown(*views, *guard, std::string("a"));
    guard->last_urls["a"] = "https://example.com/";
  }
  EXPECT_EQ(call("browser_view_clear_data", {{"closeViews", true}}).line(), "null");
  // Only main is left, so the clearing view is gone as well as both tabs.
  EXPECT_EQ(host->labels(), std::vector<std::string>{"main"});
  EXPECT_FALSE(views->lock()->shown_tab.has_value());
  EXPECT_TRUE(views->lock()->last_urls.empty());
  EXPECT_EQ(pages->steps.back(), "clear zelvo-browser-clear");

  pages->clear_answer = zelvo::Error("Clearing browsing data didn't finish");
  // A null closeViews is accepted like a missing one; the error comes from the clearing itself.
  EXPECT_EQ(call("browser_view_clear_data", {{"closeViews", nullptr}}).line(),
            "error: Clearing browsing data didn't finish");
  EXPECT_FALSE(has_view("zelvo-browser-clear")) << "the clearing view is closed after a failure too";
  proxy_error = "no egress proxy";
  // The clearing view needs the proxy's address, so a proxy error ends the command and is passed
  // on unchanged.
  EXPECT_EQ(call("browser_view_clear_data", Json::object()).line(), "error: no egress proxy");
}

// Two clearings at once (the page's account switch beside the panel's
// "Clear browsing data"): the second waits for the first and both succeed.
TEST_F(PageCommandsTest, ClearingsAtOnceRunOneAfterTheOther) {
  // entered tells the test that the first clearing has begun, and release lets it finish, so the
  // overlap does not depend on timing.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> clears{0};
  std::atomic<bool> view_kept{false};
  pages->during_clear = [&] {
    // Only the first clearing blocks. The second passes straight through, or the test would wait
    // on a promise that is already used.
    if (clears++ == 0) {
      entered.set_value();
      released.wait();
      // Nobody closed the first clearing's view under it.
      view_kept = has_view("zelvo-browser-clear");
    }
  };
  std::string first, second;
  std::atomic<bool> second_done{false};
  std::thread first_call([&] { first = call("browser_view_clear_data", {{"closeViews", true}}).line(); });
  // The second call starts once the first is inside clear_profile, which settles which of them is
  // first.
  entered.get_future().wait();
  std::thread second_call([&] {
    second = call("browser_view_clear_data", {{"closeViews", true}}).line();
    second_done = true;
  });
  // Unserialized, the second answers while the first still clears: it
  // fails on the clearing view's label, or closes that view with the
  // others.
  zt::eventually([&] { return second_done.load(); }, 1000);
  // Here the wait running out is the expected result: the second call must still be queued behind
  // the first.
  EXPECT_FALSE(second_done.load());
  release.set_value();
  first_call.join();
  second_call.join();
  EXPECT_EQ(first, "null");
  EXPECT_EQ(second, "null");
  EXPECT_TRUE(view_kept.load());
  const std::string make = "make zelvo-browser-clear http://127.0.0.1:4100";
  // The second make comes after the first clear, so the two runs did not interleave. Both use the
  // same label, which works only if the first view was closed in between.
  EXPECT_EQ(pages->steps,
            (std::vector<std::string>{make, "clear zelvo-browser-clear", make, "clear zelvo-browser-clear"}));
  EXPECT_FALSE(has_view("zelvo-browser-clear"));
}

// Tab clear has the label zelvo-browser-clear, the same one the clearing view would get.
TEST_F(PageCommandsTest, ATabNamedClearServesTheClearingAndStaysOpen) {
  open("clear");
  EXPECT_EQ(call("browser_view_clear_data", {{"closeViews", false}}).line(), "null");
  // No make step: the open tab is used, as a second view with that label would be refused. Since
  // the command did not make it, it must not close it either.
  EXPECT_EQ(pages->steps, std::vector<std::string>{"clear zelvo-browser-clear"});
  EXPECT_TRUE(has_view("zelvo-browser-clear"));
}

TEST_F(PageCommandsTest, MicrophoneResetNeedsAWebOrigin) {
  // The fake host has no address for main yet, and its error is passed on unchanged.
  EXPECT_EQ(call("reset_microphone_permission", Json::object()).line(), "error: no address");
  host->uris["main"] = "zelvo-app://localhost/index.html";
  EXPECT_EQ(call("reset_microphone_permission", Json::object()).line(),
            "error: no origin to reset in window URL zelvo-app://localhost/index.html");
  host->uris["main"] = "https://example.com:8443/call";
  EXPECT_EQ(call("reset_microphone_permission", Json::object()).line(), "null");
  // The host receives just the origin: the path is dropped and the non-default port kept.
  EXPECT_EQ(pages->steps.back(), "microphone main https://example.com:8443");
}

}  // namespace
