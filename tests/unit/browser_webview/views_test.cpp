/*
 * Tests the browser tabs' native views against a fake application and a fake view host, so no real
 * window or engine is needed. Free functions are called directly for labels, rectangles, event
 * texts and page callbacks, while the command tests go through the command table as a web page's
 * call would. The fixture shares one BrowserViews state between both routes; tests read it under
 * its lock and read the gate that wakes or stops the URL poll. That poll runs on its own thread,
 * so a test must close the gate or destroy the application, then wait for pending tasks before the
 * objects it uses go away.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "browser_webview/page_json.hpp"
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

// Used both for the proxy the fixture offers and for the proxy address expected of public views.
constexpr std::uint16_t kGlobalProxyPort = 4100;

// Builds a fresh set of state, host and command table for each test. Tests steer the fake host and
// read back what was asked of it.
class BrowserViewsTest : public ::testing::Test {
 protected:
  // The state and the host are registered with the application before any command runs, because
  // the command calls are given nothing but the table, the application and the request.
  BrowserViewsTest() {
    bw::ViewsSettings settings;
    // Looks at global_proxy_error when it is called, not when it is made. A test can therefore set
    // the error after construction and before its first view.
    settings.global_proxy = [this]() -> zelvo::Result<zelvo::browser_proxy::ListenAddress> {
      if (!global_proxy_error.empty()) return zelvo::Error(global_proxy_error);
      return zelvo::browser_proxy::ListenAddress{"127.0.0.1", kGlobalProxyPort};
    };
    settings.own_ports = [] { return std::vector<std::uint16_t>{4321}; };
    settings.temp_root = temp.path();
    // Short, so that a test can wait through several poll rounds in a fraction of a second.
    settings.poll_period = std::chrono::milliseconds(40);
    views = std::make_shared<bw::BrowserViews>(settings);
    host = std::make_shared<zt::FakeViewHost>();
    app.state().manage(views);
    // Registered under the interface type, while the fixture keeps the concrete fake to set
    // failures and read its records.
    app.state().manage<bw::ViewHost>(host);
    bw::register_commands(table);
  }
  ~BrowserViewsTest() override {
    // The URL poll holds the application handle: let it end first.
    views->gate().close();
    // This body runs before the members are destroyed, so waiting here keeps the application and
    // the host alive until the last poll task has ended.
    EXPECT_TRUE(zt::eventually([] { return fw::Runtime::instance().pending_tasks() == 0; }));
  }

  // Sends a command as the webview named by label. The default "main" is an accepted caller; a
  // browser view's own label is refused.
  zt::CommandReply call(const std::string& command, Json payload, std::string label = "main") {
    zt::CommandRequest request;
    request.command = command;
    request.payload = std::move(payload);
    request.webview_label = std::move(label);
    return zt::call_command(table, app, std::move(request));
  }
  // The default numbers match those in create, so both routes lead to the same rectangle on the
  // fake host: 12.5, 65, 500, 375.
  static Json bounds(double x = 10, double y = 20, double w = 400, double h = 300, double vw = 640) {
    return Json{{"x", x}, {"y", y}, {"width", w}, {"height", h}, {"viewportWidth", vw}};
  }
  // Calls create_view directly, past the commands and their grant check. A loopback address can
  // thus be opened without a grant, and the new view is not marked as shown.
  zelvo::Status create(const std::string& tab, const std::string& address) {
    auto url = zelvo::web_url::Url::parse(address);
    EXPECT_TRUE(url.has_value()) << address;
    return bw::create_view(app, *views, *host, tab, *url, bw::ViewBounds{10, 20, 400, 300, 640});
  }
  // Returns void because a fatal gtest assertion can only be used in a function that returns
  // nothing.
  void grant(const std::string& tab, const std::string& address) {
    ASSERT_EQ(call("browser_view_grant", {{"tabId", tab}, {"url", address}}).line(), "null");
  }
  // The browser events in the order they were sent, as raw text, so that comparisons also cover
  // key order and spacing.
  std::vector<std::string> browser_events() {
    std::vector<std::string> out;
    for (const auto& e : app.events_named(bw::kBrowserEvent)) out.push_back(e.text);
    return out;
  }

  // Declared first and so destroyed last, after the application and the views whose private
  // folders lie inside it.
  zt::TempDir temp;
  // Empty means that the global proxy works.
  std::string global_proxy_error;
  zt::FakeApp app;
  std::shared_ptr<bw::BrowserViews> views;
  std::shared_ptr<zt::FakeViewHost> host;
  fw::CommandTable table;
};

// ---- tab ids, bounds, rectangles ----

TEST(BrowserTabIds, OnlyShortAsciiWordsNameATab) {
  // 64 characters is the longest id accepted; the first bad one has 65.
  const std::string longest(64, 'a');
  EXPECT_EQ(bw::label_for(longest).value(), "zelvo-browser-" + longest);
  EXPECT_EQ(bw::label_for("Tab_1-x").value(), "zelvo-browser-Tab_1-x");
  // The last entry is one letter outside ASCII, which is refused although it is a letter.
  for (std::string bad : {std::string(65, 'a'), std::string(), std::string("a b"), std::string("a.b"),
                          std::string("\xC3\xA9")}) {
    auto label = bw::label_for(bad);
    ASSERT_FALSE(label.ok()) << bad;
    EXPECT_EQ(label.error(), "invalid tab id");
  }
  // The way back from a label to its tab. A label with the prefix and nothing after it names no
  // tab, just like a label without the prefix.
  EXPECT_EQ(bw::tab_of_label("zelvo-browser-abc"), "abc");
  EXPECT_FALSE(bw::tab_of_label("zelvo-browser-").has_value());
  EXPECT_FALSE(bw::tab_of_label("main").has_value());
}

TEST(BrowserBounds, ReaderTakesObjectsWithExtraKeysAndFiveNumberArrays) {
  // The unknown key "z" is ignored, and whole and fractional numbers are both read.
  auto from_object = bw::read_view_bounds(Json::parse(R"({"x":1,"y":2.5,"width":3,"height":4,"viewportWidth":5,"z":9})"));
  ASSERT_TRUE(from_object.ok()) << from_object.error();
  EXPECT_EQ(from_object->y, 2.5);
  EXPECT_EQ(from_object->viewport_width, 5);
  // In an array the position decides the field: x, y, width, height, viewport width.
  auto from_array = bw::read_view_bounds(Json::parse("[1,2,3,4,5]"));
  ASSERT_TRUE(from_array.ok());
  EXPECT_EQ(from_array->height, 4);
  // A missing field, a number written as text, an array that is too short and a value of another
  // type are refused; no default is filled in.
  for (const char* bad : {R"({"x":1,"y":2,"width":3,"height":4})", R"({"x":"1","y":2,"width":3,"height":4,"viewportWidth":5})",
                          "[1,2,3,4]", "[1,2,3,4,\"5\"]", "7"})
    EXPECT_FALSE(bw::read_view_bounds(Json::parse(bad)).ok()) << bad;
}

TEST(BrowserBounds, LogicalRectScalesByTheMainViewWidth) {
  // The main view starts 40 below the window's top and is 800 wide, while the page measured its
  // own viewport as 640 wide.
  const bw::LogicalRect main{0, 40, 800, 600};
  auto r = bw::logical_rect(main, {10, 20, 400, 300, 640});
  EXPECT_TRUE(r.scaled);
  // The scale is 800 / 640 = 1.25. So x is 10 * 1.25 = 12.5, y is 20 * 1.25 + 40 = 65, and the
  // size is 400 * 1.25 = 500 by 300 * 1.25 = 375.
  EXPECT_EQ(r.rect, (bw::LogicalRect{12.5, 65, 500, 375}));
  // No viewport width: only the offset; tiny sizes become 1.
  r = bw::logical_rect(main, {10, 20, 0.3, 0, 0});
  EXPECT_FALSE(r.scaled);
  // y is 20 + 40 = 60. The width 0.3 and the height 0 are both raised to 1, so the view never gets
  // an empty size.
  EXPECT_EQ(r.rect, (bw::LogicalRect{10, 60, 1, 1}));
  // No main view: the bounds as they are.
  r = bw::logical_rect(std::nullopt, {10, 20, 400, 0, 640});
  // The viewport width of 640 is ignored here, because there is no main width to compare it with.
  EXPECT_FALSE(r.scaled);
  EXPECT_EQ(r.rect, (bw::LogicalRect{10, 20, 400, 1}));
}

// ---- the browser event ----

TEST(BrowserEvent, EveryKindIsCompactWithItsKeysInOrder) {
  // Compares the whole text, so a changed key order or an added space fails too.
  EXPECT_EQ(bw::load_event("t1", "https://a.example/", true),
            R"({"kind":"load","tabId":"t1","url":"https://a.example/","loading":true})");
  // Quotes in a title are escaped, so a page cannot break out of the JSON string.
  EXPECT_EQ(bw::title_event("t1", "A \"b\""), R"({"kind":"title","tabId":"t1","title":"A \"b\""})");
  for (const char* kind : {"url", "newTab", "refused", "external"})
    EXPECT_EQ(bw::url_event(kind, "t", "mailto:a@b"),
              std::string(R"({"kind":")") + kind + R"(","tabId":"t","url":"mailto:a@b"})");
  // A missing icon is written as null; the key stays, so the receiver finds the same fields in
  // both cases.
  EXPECT_EQ(bw::history_event("t", true, false, std::nullopt),
            R"({"kind":"history","tabId":"t","canGoBack":true,"canGoForward":false,"icon":null})");
  EXPECT_EQ(bw::history_event("t", false, true, std::string("https://a.example/i.png")),
            R"({"kind":"history","tabId":"t","canGoBack":false,"canGoForward":true,"icon":"https://a.example/i.png"})");
  EXPECT_EQ(bw::failed_event("t", "x"), R"({"kind":"failed","tabId":"t","error":"x"})");
}

TEST(BrowserEvent, HistoryIconOnlyForShortPublicWebAddresses) {
  // Encodes twice, as the engine does: the script's JSON text is itself wrapped in a JSON string.
  auto answer = [](const std::string& inner) { return zelvo::Result<std::string>(Json(inner).dump()); };
  auto icon = [&](const std::string& href) {
    // "forward" is left out on purpose of the answer built here, and the icon is still read.
    return bw::history_icon(answer(Json{{"back", false}, {"icon", href}}.dump()));
  };
  EXPECT_EQ(icon("https://a.example/i.png").value(), "https://a.example/i.png");
  // An icon on a private network or inside a data address is dropped, but the answer as a whole
  // still succeeds.
  EXPECT_EQ(icon("http://192.168.1.1/i.png").value(), std::nullopt);
  EXPECT_EQ(icon("data:image/png;base64,AA").value(), std::nullopt);
  // "https://a.example/" is 18 bytes: 2048 in all pass, 2049 do not.
  EXPECT_TRUE(icon("https://a.example/" + std::string(2030, 'i')).value().has_value());
  EXPECT_EQ(icon("https://a.example/" + std::string(2031, 'i')).value(), std::nullopt);
  // A script that threw answers an empty text: no "history" at all.
  EXPECT_FALSE(bw::history_icon(answer("")).ok());
  // Valid JSON is not enough: the outer value must be a string that holds the inner text.
  EXPECT_FALSE(bw::history_icon(zelvo::Result<std::string>("42")).ok());
  // A hostile page's deep nesting is refused, not recursed into.
  EXPECT_FALSE(bw::history_icon(answer(std::string(100000, '[') + std::string(100000, ']'))).ok());
  // Nesting of 64 levels is accepted and 65 is refused, so the bound is known exactly and not just
  // somewhere below 100,000.
  EXPECT_TRUE(bw::parse_page_json(std::string(64, '[') + std::string(64, ']')).ok());
  EXPECT_FALSE(bw::parse_page_json(std::string(65, '[') + std::string(65, ']')).ok());
}

// The engine's answer to a page script: a JSON string holding the JSON text
// the script built. The value keeps the page's key order at every level;
// every failure, a script that threw (no answer) included, is the JSON
// reader's text, but for the null of an answer cut in the page.
TEST(PageJson, EvalAnswerKeepsThePagesOrderAndFailsWithTheReadersText) {
  // A row fills either value or error and leaves the other null; the loop chooses its checks by
  // that.
  struct Case {
    const char* name;
    std::optional<std::string> answer;
    const char* value;  // compact JSON, or null when it fails
    const char* error;
  };
  const Case cases[] = {
      {"object", R"("{\"b\":1,\"a\":{\"d\":null,\"c\":[2.5,\"x\",{\"z\":true,\"y\":false}]}}")",
       R"({"b":1,"a":{"d":null,"c":[2.5,"x",{"z":true,"y":false}]}})", nullptr},
      {"number", R"("-7")", "-7", nullptr},
      {"string", R"("\"h\u00e9\"")", "\"h\u00e9\"", nullptr},
      {"null", R"("null")", "null", nullptr},
      {"script threw", std::nullopt, nullptr,
       "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
      {"bare number", "42", nullptr, "invalid type: integer `42`, expected a string"},
      // The shell's scripts answer null for an answer they cut in the page.
      {"cut in the page", "null", nullptr, "the page's answer is too large"},
      {"text that is no JSON", R"("not json")", nullptr,
       "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing value - invalid "
       "literal; last read: 'no'"},
  };
  for (const auto& c : cases) {
    // A missing answer is read like an empty text, which is why its expected error is about the
    // end of input at column 1.
    const auto got = bw::decode_eval_answer(c.answer);
    if (c.value) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
      // Compares the compact text and not the parsed values, so that a changed key order is
      // noticed.
      EXPECT_EQ(got.value().dump(), c.value) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name << ": " << got.value().dump();
      EXPECT_EQ(got.error(), c.error) << c.name;
    }
  }
}

// ---- page handlers ----

TEST_F(BrowserViewsTest, NavigationOfPublicAndLocalPages) {
  const auto local = zelvo::web_url::Url::parse("http://127.0.0.1:3000/")->origin();
  // Fills the address up to exactly 8192 bytes, scheme and host included.
  const std::string long_tail(8192 - std::string("https://a.example/").size(), 'x');
  struct Case {
    const char* address;
    bool local_page;
    bool allowed;
    const char* event;  // the kind sent, or ""
  };
  const std::string exact = "https://a.example/" + long_tail;
  const std::string over = exact + "x";
  // A public page may not reach private or loopback hosts and gets no event for trying. A local
  // page may move within its own origin, to about:blank and to data addresses; another web origin,
  // even just another port, is "refused". Mail addresses are handed out as "external" from both,
  // and file addresses are stopped silently.
  const Case cases[] = {
      {"https://a.example/", false, true, ""},
      {"http://192.168.1.1/", false, false, ""},
      {"http://printer/", false, false, ""},
      {"mailto:a@b.example", false, false, "external"},
      {"http://127.0.0.1:3000/", false, false, ""},
      {"http://127.0.0.1:3000/deeper", true, true, ""},
      {"about:blank", true, true, ""},
      {"data:text/plain,x", true, true, ""},
      {"http://127.0.0.1:3001/", true, false, "refused"},
      {"https://a.example/", true, false, "refused"},
      {"mailto:a@b.example", true, false, "external"},
      {"file:///etc/passwd", true, false, ""},
      {"file:///etc/passwd", false, false, ""},
  };
  for (const auto& c : cases) {
    const std::optional<zelvo::web_url::Origin> origin = c.local_page ? local : std::nullopt;
    const auto verdict = bw::decide_navigation("t", origin, c.address);
    EXPECT_EQ(verdict.allowed, c.allowed) << c.address << " local " << c.local_page;
    // Tests the first character: an empty event text means that none may be sent.
    if (*c.event) {
      ASSERT_TRUE(verdict.event) << c.address;
      EXPECT_NE(verdict.event->find(std::string("\"kind\":\"") + c.event + "\""), std::string::npos) << *verdict.event;
    } else {
      EXPECT_FALSE(verdict.event) << c.address << " " << verdict.event.value_or("");
    }
  }
  EXPECT_TRUE(bw::decide_navigation("t", std::nullopt, exact).allowed);
  EXPECT_FALSE(bw::decide_navigation("t", std::nullopt, over).allowed);
  // 7 + 8190 = 8197 bytes is above the limit of 8192, so even a mail address is dropped without an
  // "external" event.
  const auto long_mail = bw::decide_navigation("t", std::nullopt, "mailto:" + std::string(8190, 'a'));
  EXPECT_FALSE(long_mail.allowed);
  EXPECT_FALSE(long_mail.event);
}

TEST_F(BrowserViewsTest, NewWindowsBecomeTabsOrExternalOpens) {
  // The third argument tells whether the opening tab shows a local page. It decides the two
  // loopback calls below, which differ in nothing else.
  bw::on_new_window(app, "t", false, "http://example.test/");
  bw::on_new_window(app, "t", false, "http://127.0.0.1:3000/");  // nothing from a public tab
  bw::on_new_window(app, "t", true, "http://127.0.0.1:3000/");
  bw::on_new_window(app, "t", false, "mailto:a@b.example");
  // 18 + 8192 = 8210 bytes, too long to be reported.
  bw::on_new_window(app, "t", false, "https://a.example/" + std::string(8192, 'x'));
  // Five calls leave three events, since the loopback address from the public tab and the overlong
  // one send nothing.
  EXPECT_EQ(browser_events(), (std::vector<std::string>{
                                  R"({"kind":"newTab","tabId":"t","url":"http://example.test/"})",
                                  R"({"kind":"newTab","tabId":"t","url":"http://127.0.0.1:3000/"})",
                                  R"({"kind":"external","tabId":"t","url":"mailto:a@b.example"})",
                              }));
}

TEST_F(BrowserViewsTest, LoadsAreReportedAndMarkedButNotTheBlankStart) {
  // A fresh view starts on the blank page. Reporting it would show the user a load that nobody
  // asked for.
  bw::on_page_load(app, *views, *host, "t", "about:blank", bw::LoadEvent::Started);
  bw::on_page_load(app, *views, *host, "t", "about:blank", bw::LoadEvent::Finished);
  EXPECT_TRUE(browser_events().empty());
  EXPECT_TRUE(views->lock()->load_marks.empty());
  // 18 + 8180 = 8198 bytes, just over the 8192 that an address may have.
  bw::on_page_load(app, *views, *host, "t", "https://a.example/" + std::string(8180, 'x'), bw::LoadEvent::Started);
  EXPECT_TRUE(browser_events().empty());

  bw::on_page_load(app, *views, *host, "t", "https://a.example/p", bw::LoadEvent::Started);
  bw::on_page_load(app, *views, *host, "t", "https://a.example/p", bw::LoadEvent::Finished);
  // A finished load also asks for the history. The fake host answers at once here, so the third
  // event is already there; its icon and back state are the fake's own.
  EXPECT_EQ(browser_events(), (std::vector<std::string>{
                                  R"({"kind":"load","tabId":"t","url":"https://a.example/p","loading":true})",
                                  R"({"kind":"load","tabId":"t","url":"https://a.example/p","loading":false})",
                                  R"({"kind":"history","tabId":"t","canGoBack":true,"canGoForward":false,"icon":"https://example.com/favicon.ico"})",
                              }));
  // The lock stays held for both reads, so they describe the same moment.
  auto guard = views->lock();
  EXPECT_EQ(guard->last_urls.at("t"), "https://a.example/p");
  EXPECT_EQ(guard->load_marks.count("t"), 1u);
}

TEST_F(BrowserViewsTest, TitlesAreCutToTheirFirst1024Characters) {
  // One character too many, so the last one is cut.
  bw::on_title(app, *views, *host, "t", std::string(1025, 'a'));
  std::string wide;
  // 1500 letters of two bytes each. The first 1024 characters are 2048 bytes, which is what the
  // substr below takes.
  for (int i = 0; i < 1500; ++i) wide += "\xC3\xA9";
  bw::on_title(app, *views, *host, "t", wide);
  auto events = app.events_named(bw::kBrowserEvent);
  // Titles are at index 0 and 2, and their histories at 1 and 3.
  ASSERT_EQ(events.size(), 4u);  // each title is followed by its "history"
  EXPECT_EQ(events[0].payload["title"].get<std::string>(), std::string(1024, 'a'));
  EXPECT_EQ(events[2].payload["title"].get<std::string>(), wide.substr(0, 2048));
  EXPECT_EQ(events[1].payload["kind"], "history");
}

TEST_F(BrowserViewsTest, OneHistoryRefreshPerTabAtATimeAndTheLatestIsNeverLost) {
  // The fake now keeps each history request until answer_held_history releases the oldest one, so
  // the test decides when an answer arrives.
  host->hold_history = true;
  // A page that changes its title without end: the first change asks, the
  // next ones only leave one more to ask once that answer is in.
  for (int i = 0; i < 5; ++i) bw::on_title(app, *views, *host, "t", "title " + std::to_string(i));
  bw::on_title(app, *views, *host, "u", "another tab");
  // Five changes of "t" make one request and "u" makes another, so tabs do not hold each other up.
  EXPECT_EQ(host->history_asks, 2);
  EXPECT_EQ(host->last_history_limit, bw::kMaxHistoryAnswerChars);
  // Changes came in while "t" was waiting, so its answer triggers one more request, queued behind
  // "u". Four further titles cost a single extra request, not four.
  host->answer_held_history();  // "t": one more follows
  EXPECT_EQ(host->history_asks, 3);
  host->answer_held_history();  // "u": done
  host->answer_held_history();  // "t" again: done
  // Still three: nothing changed since the last request, so the chain ends by itself.
  EXPECT_EQ(host->history_asks, 3);
  EXPECT_TRUE(host->held_history.empty());
  std::size_t histories = 0;
  // The comparison adds 1 for a match and 0 otherwise.
  for (const auto& e : browser_events()) histories += e.find(R"("kind":"history")") != std::string::npos;
  // "t" twice and "u" once.
  EXPECT_EQ(histories, 3u);

  // A refresh in flight when its tab's view closes answers into nothing,
  // and the tab's next view asks for its own.
  bw::on_title(app, *views, *host, "t", "before closing");
  // This request belongs to the time before the close and is deliberately left unanswered.
  ASSERT_EQ(host->held_history.size(), 1u);
  ASSERT_TRUE(create("t", "https://a.example/").ok());
  ASSERT_TRUE(bw::close_view(*views, *host, "zelvo-browser-t").ok());
  bw::on_title(app, *views, *host, "t", "a new view");
  // The close must also clear the tab's waiting mark. Otherwise the new title would just queue
  // behind the old request and the count would stay at 1.
  EXPECT_EQ(host->held_history.size(), 2u);
  const auto before = browser_events().size();
  // Releases the older request first, the one made before the close.
  host->answer_held_history();
  EXPECT_EQ(browser_events().size(), before) << "the closed view's answer is dropped";
  host->answer_held_history();
  // The new view's request still counts, even though a stale answer for the same tab id came in
  // before it.
  EXPECT_EQ(browser_events().size(), before + 1);
}

TEST_F(BrowserViewsTest, HistoryAnswersOverTheLimitReportNoIcon) {
  // An oversized answer can show up in two ways: the page's script cuts it and answers null, or
  // the reply is refused with the kind TooLarge.
  const zelvo::Result<std::string> cut_in_page = std::string("null");
  const zelvo::Result<std::string> refused = zelvo::Error("the page's answer is too large", zelvo::ErrorKind::TooLarge);
  for (const auto& answer : {cut_in_page, refused}) {
    auto icon = bw::history_icon(answer);
    // Both count as success without an icon, so a huge icon address costs the tab its icon and not
    // its history. Another error still fails.
    ASSERT_TRUE(icon.ok());
    EXPECT_FALSE(icon.value());
  }
  EXPECT_FALSE(bw::history_icon(zelvo::Error("the script threw")).ok());
}

// ---- creating and closing views ----

TEST_F(BrowserViewsTest, LocalAndPublicViewsGetTheirProfilesAndProxies) {
  // The two kinds side by side: a public page uses the shared global proxy and no private folder,
  // a loopback page gets a proxy and a folder of its own.
  ASSERT_TRUE(create("pub", "https://a.example/").ok());
  ASSERT_TRUE(create("loc", "http://localhost:3000/x").ok());
  const auto& pub = host->views.at("zelvo-browser-pub");
  EXPECT_FALSE(pub.spec.private_folder.has_value());
  EXPECT_EQ(pub.spec.proxy_url, "http://127.0.0.1:" + std::to_string(kGlobalProxyPort));
  // The fake's main view is the one from the scaling test, so the same arithmetic applies.
  EXPECT_EQ(pub.rect, (bw::LogicalRect{12.5, 65, 500, 375}));
  EXPECT_EQ(pub.navigations, std::vector<std::string>{"https://a.example/"});

  const auto& loc = host->views.at("zelvo-browser-loc");
  ASSERT_TRUE(loc.spec.private_folder.has_value());
  // A copy, because the path is checked after the view has been closed and loc may no longer refer
  // to anything.
  const auto folder = *loc.spec.private_folder;
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  // Private folders lie directly under the configured root, which lets a later test look for
  // leftovers there.
  EXPECT_EQ(folder.parent_path(), temp.path());
  EXPECT_NE(loc.spec.proxy_url, pub.spec.proxy_url);
  ASSERT_TRUE(loc.spec.local_origin.has_value());
  {
    // The guard ends with this block, before close_view removes the tab's entry from the same
    // state.
    auto guard = views->lock();
    ASSERT_EQ(guard->local_pages.count("loc"), 1u);
    // The view must be sent through the very proxy that the state keeps for this tab.
    EXPECT_EQ(zelvo::browser_proxy::proxy_url(guard->local_pages.at("loc").proxy().address()), loc.spec.proxy_url);
    EXPECT_EQ(guard->view_rects.at("loc"), (bw::LogicalRect{12.5, 65, 500, 375}));
    EXPECT_TRUE(guard->poll_started);
  }
  ASSERT_TRUE(bw::close_view(*views, *host, "zelvo-browser-loc").ok());
  // Closing removes the folder from disk as well as the entry, so nothing the local page stored
  // there remains.
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(views->lock()->local_pages.count("loc"), 0u);
}

TEST_F(BrowserViewsTest, FailedGlobalProxyFailsPublicTabsOnly) {
  // Takes effect because the proxy callback reads this text when a view is created.
  global_proxy_error = "Address already in use (os error 98)";
  auto pub = create("pub", "https://a.example/");
  ASSERT_FALSE(pub.ok());
  EXPECT_EQ(pub.error(), global_proxy_error);
  // A local view has its own proxy and does not depend on the global one.
  EXPECT_TRUE(create("loc", "http://127.0.0.1:3000/").ok());
}

TEST_F(BrowserViewsTest, MutedTabsStartMutedAndFailedAttachLeavesNothing) {
  // The tab is muted before it has a view, so creation must look this up and pass it on.
  views->lock()->muted_tabs.insert("m");
  ASSERT_TRUE(create("m", "data:text/html,hi").ok());
  EXPECT_TRUE(host->views.at("zelvo-browser-m").muted);

  // A loopback address is used since it needs a folder and a proxy, which gives the failed
  // creation something to undo.
  host->fail_create = "GTK browser update timed out";
  auto failed = create("f", "http://localhost:3000/");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "GTK browser update timed out");
  auto guard = views->lock();
  EXPECT_EQ(guard->local_pages.count("f"), 0u);
  EXPECT_EQ(guard->view_rects.count("f"), 0u);
  // Looks at the whole root, so it also shows that the data page of tab "m" has no folder there.
  EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

// ---- the URL poll ----

TEST_F(BrowserViewsTest, PollRunsOnlyWhileATabIsShownInAnActiveWindow) {
  // The poll reads the host from its own thread.
  auto set_uri = [&](std::string uri) {
    // The host's own mutex is needed because the poll thread may read the address at the same
    // time.
    std::lock_guard lock(host->mutex);
    host->uris["zelvo-browser-t"] = std::move(uri);
  };
  auto set_minimized = [&](bool minimized) {
    std::lock_guard lock(host->mutex);
    host->facts.minimized = minimized;
  };
  ASSERT_TRUE(create("t", "https://a.example/p").ok());
  // Nothing shown: the poll sleeps on the gate.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // 200 ms are five poll periods, so a poll that was running would have read something by now.
  EXPECT_EQ(host->uri_reads.load(), 0);

  {
    // set_shown takes the held lock as an argument, so the caller must own it before the call.
    auto guard = views->lock();
    bw::set_shown(*views, *guard, std::string("t"));
  }
  // The first reading counts as a change and sends "url" and "history", which makes two events.
  ASSERT_TRUE(zt::eventually([&] { return app.count(bw::kBrowserEvent) >= 2; }));
  // An in-page navigation: "url", then "history".
  set_uri("https://a.example/p#part");
  ASSERT_TRUE(zt::eventually([&] { return app.count(bw::kBrowserEvent) >= 4; }));
  // Read after four events have arrived, so the indexes below exist.
  auto events = browser_events();
  EXPECT_EQ(events[0], R"({"kind":"url","tabId":"t","url":"https://a.example/p"})");
  // A change in the fragment alone causes no page load, so the poll is what notices it.
  EXPECT_EQ(events[2], R"({"kind":"url","tabId":"t","url":"https://a.example/p#part"})");
  EXPECT_NE(events[3].find(R"("kind":"history")"), std::string::npos);

  // A minimized window closes the gate: no more reads.
  set_minimized(true);
  // Without a focus value the call relies on the window facts, which now say minimized.
  bw::window_changed(*views, *host, std::nullopt);
  // Gives a read that was already under way time to finish before the count is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int reads = host->uri_reads.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Another 300 ms, over seven periods, must add no read at all.
  EXPECT_EQ(host->uri_reads.load(), reads);
  // An address of 8193 bytes is never reported.
  set_uri("https://a.example/" + std::string(8193 - 18, 'x'));
  set_minimized(false);
  bw::window_changed(*views, *host, std::nullopt);
  // Waits for several new reads first. Without this the check below could pass simply because the
  // poll had not yet seen the long address.
  ASSERT_TRUE(zt::eventually([&] { return host->uri_reads.load() > reads + 2; }));
  // The same four as before: neither waking up nor the long address added an event.
  EXPECT_EQ(app.count(bw::kBrowserEvent), 4u);
}

// Does not use the fixture, whose destructor closes the gate itself and would hide whether the
// application's end does so.
TEST(BrowserUrlPoll, EndsBeforeTheApplicationGoesAndNeverReachesItAfter) {
  zt::TempDir temp;
  bw::ViewsSettings settings;
  settings.global_proxy = [] { return zelvo::Result<zelvo::browser_proxy::ListenAddress>(zelvo::browser_proxy::ListenAddress{"127.0.0.1", 4100}); };
  settings.temp_root = temp.path();
  settings.poll_period = std::chrono::milliseconds(20);
  auto views = std::make_shared<bw::BrowserViews>(settings);
  auto host = std::make_shared<zt::FakeViewHost>();
  // Held by pointer so that the test can destroy it at a chosen moment while the views and the
  // host live on.
  auto app = std::make_unique<zt::FakeApp>();
  app->state().manage(views);
  app->state().manage<bw::ViewHost>(host);
  const auto url = zelvo::web_url::Url::parse("https://a.example/");
  ASSERT_TRUE(bw::create_view(*app, *views, *host, "t", *url, bw::ViewBounds{0, 0, 100, 100, 0}).ok());
  {
    auto guard = views->lock();
    bw::set_shown(*views, *guard, std::string("t"));
  }
  // Makes sure the poll is really running before the application is taken away.
  ASSERT_TRUE(zt::eventually([&] { return host->uri_reads.load() > 2; }));
  // Nobody closes the gate: the application going ends the poll.
  app.reset();
  // Destroying the application closes the gate, and that is what tells the poll to stop.
  EXPECT_TRUE(views->gate().closed());
  // Taken right after the application is gone, so even one later read would show up.
  const int reads = host->uri_reads.load();
  EXPECT_TRUE(zt::eventually([] { return fw::Runtime::instance().pending_tasks() == 0; }));
  // Five periods of 20 ms, enough for a poll that had survived to read again.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(host->uri_reads.load(), reads);
}

// Publishing wakes whoever waits on the gate, so repeating a known state must not count as a
// change.
TEST_F(BrowserViewsTest, GateIsPublishedOnlyWhenSomethingChanged) {
  auto& gate = views->gate();
  // Sets a known starting point, so the call after it repeats exactly this state.
  bw::window_changed(*views, *host, true);
  const auto active = gate.version();
  EXPECT_TRUE(gate.value().window_active);
  bw::window_changed(*views, *host, true);
  EXPECT_EQ(gate.version(), active);
  // Focus true on a minimized window closes it.
  host->facts.minimized = true;
  // Focus alone is not enough: minimized wins, since nothing of the page can be seen.
  bw::window_changed(*views, *host, true);
  EXPECT_FALSE(gate.value().window_active);
  // Facts that cannot be read count as an active window.
  host->facts = bw::WindowFacts{};
  // The safe guess when the facts are missing is active; otherwise the poll could stay asleep
  // while the user looks at the page.
  bw::window_changed(*views, *host, std::nullopt);
  EXPECT_TRUE(gate.value().window_active);
  {
    auto guard = views->lock();
    // Both calls run under one lock, so no other thread can change the shown tab between them.
    const auto changes = gate.value().changes;
    bw::set_shown(*views, *guard, std::string("a"));
    bw::set_shown(*views, *guard, std::string("a"));
    // The first call changes the shown tab and the second repeats it, so the counter rises by one.
    EXPECT_EQ(gate.value().changes, changes + 1);
  }
}

// ---- commands ----

TEST_F(BrowserViewsTest, ForeignCallersAreRefused) {
  // The payloads are well formed, so the caller's label must be the reason for the refusal.
  // "browser_view_supported" is missing because it answers any label used here.
  const std::pair<const char*, Json> calls[] = {
      {"browser_view_layered", Json::object()},
      {"browser_view_input", {{"blocked", true}, {"exclude", Json::array({bounds()})}}},
      {"browser_view_close", {{"tabId", "t"}}},
      {"browser_view_zoom", {{"tabId", "t"}, {"zoom", 1.0}}},
      {"browser_view_action", {{"tabId", "t"}, {"action", "back"}}},
      {"browser_view_grant", {{"tabId", "t"}, {"url", "http://127.0.0.1:3000/"}}},
      {"browser_view_show", {{"tabId", nullptr}}},
      {"browser_view_navigate", {{"tabId", "t"}, {"url", "https://a.example/"}}},
      {"browser_view_open_background", {{"tabId", "t"}, {"url", "https://a.example/"}, {"bounds", bounds()}}},
  };
  for (const auto& [command, payload] : calls)
    EXPECT_EQ(call(command, payload, "zelvo-browser-x").line(), "error: not allowed from this webview") << command;
  EXPECT_EQ(call("browser_view_supported", Json::object(), "zelvo-browser-x").line(), "true");
  // From the main view the same commands are answered, which shows that the refusals above came
  // from the caller.
  EXPECT_EQ(call("browser_view_layered", Json::object()).line(), "false");
  EXPECT_EQ(call("browser_view_input", {{"blocked", false}, {"exclude", Json::array()}}).line(), "null");
  // The refused grant must also have left no trace in the state.
  EXPECT_TRUE(views->lock()->granted.empty());
}

TEST_F(BrowserViewsTest, ZoomActionCloseAndGrant) {
  // The tab does not exist yet, so this also shows that the range is checked before the tab is
  // looked up.
  EXPECT_EQ(call("browser_view_zoom", {{"tabId", "t"}, {"zoom", 0.2}}).line(), "error: zoom out of range");
  EXPECT_EQ(call("browser_view_zoom", {{"tabId", "t"}, {"zoom", 5.5}}).line(), "error: zoom out of range");
  EXPECT_EQ(call("browser_view_zoom", {{"tabId", "t"}, {"zoom", 1.0}}).line(), "error: no such tab");
  EXPECT_EQ(call("browser_view_zoom", {{"tabId", "a.b"}, {"zoom", 1.0}}).line(), "error: invalid tab id");
  // Closing is lenient where zooming is not: an id that cannot name a view has nothing to close,
  // and that is no error.
  EXPECT_EQ(call("browser_view_close", {{"tabId", "a.b"}}).line(), "null");
  ASSERT_TRUE(create("t", "https://a.example/").ok());
  // Both ends of the range, 0.25 and 5.0, are allowed.
  EXPECT_EQ(call("browser_view_zoom", {{"tabId", "t"}, {"zoom", 0.25}}).line(), "null");
  EXPECT_EQ(call("browser_view_zoom", {{"tabId", "t"}, {"zoom", 5.0}}).line(), "null");
  EXPECT_EQ(host->last_zoom, 5.0);
  // Action names must match in case.
  EXPECT_EQ(call("browser_view_action", {{"tabId", "t"}, {"action", "Back"}}).line(), "error: unknown action");
  EXPECT_EQ(call("browser_view_action", {{"tabId", "t"}, {"action", "back"}}).line(), "null");
  // The same wrong action on a missing tab reports the tab, so the tab is looked up before the
  // action is read.
  EXPECT_EQ(call("browser_view_action", {{"tabId", "u"}, {"action", "Back"}}).line(), "error: no such tab");

  // The spaces around the address are trimmed and the path is dropped; the grant covers the whole
  // origin.
  grant("t", "  http://127.0.0.1:3000/p  ");
  {
    auto guard = views->lock();
    const auto& origin = guard->granted.at("t");
    EXPECT_EQ(origin.serialize(), "http://127.0.0.1:3000");
  }
  // Without a scheme, "localhost" itself is read as the scheme, so this is not a loopback web
  // address.
  EXPECT_EQ(call("browser_view_grant", {{"tabId", "t"}, {"url", "localhost:3000"}}).line(), "error: not a local address");
  // The fixture lists 4321 among the application's own ports. A tab must not be let in there, even
  // though it is a loopback address.
  EXPECT_EQ(call("browser_view_grant", {{"tabId", "t"}, {"url", "http://127.0.0.1:4321/"}}).line(),
            "error: this address is Zelvo's own");
  EXPECT_EQ(call("browser_view_grant", {{"tabId", std::string(65, 'a')}, {"url", "http://127.0.0.1:3000/"}}).line(),
            "error: invalid tab id");

  // Closing keeps the grant only when asked to.
  EXPECT_EQ(call("browser_view_close", {{"tabId", "t"}, {"forgetLocal", false}}).line(), "null");
  // A caller that will open the tab again can keep its permission this way.
  EXPECT_EQ(views->lock()->granted.count("t"), 1u);
  EXPECT_EQ(host->closed, std::vector<std::string>{"zelvo-browser-t"});
  // The view is already gone, yet the call succeeds and still removes the grant. Forgetting is
  // what happens when the flag is left out.
  EXPECT_EQ(call("browser_view_close", {{"tabId", "t"}}).line(), "null");
  EXPECT_EQ(views->lock()->granted.count("t"), 0u);
}

TEST_F(BrowserViewsTest, ShowCreatesParksMovesAndHides) {
  // Parking needs an existing view. The address given here does not help, so parking never creates
  // one.
  EXPECT_EQ(call("browser_view_show", {{"tabId", "a"}, {"bounds", bounds()}, {"parked", true}, {"url", "https://a.example/"}}).line(),
            "error: no page to park");
  // A tab without a view needs an address to create it from.
  EXPECT_EQ(call("browser_view_show", {{"tabId", "a"}, {"bounds", bounds()}}).line(), "error: no address to open");
  const auto changes = views->gate().value().changes;
  EXPECT_EQ(call("browser_view_show", {{"tabId", nullptr}}).line(), "null");
  // Hiding when nothing is shown changes nothing, so the poll is not woken.
  EXPECT_EQ(views->gate().value().changes, changes);  // nothing was shown

  ASSERT_EQ(call("browser_view_show", {{"tabId", "a"}, {"bounds", bounds()}, {"url", "https://a.example/"}}).line(), "null");
  // Creates the view hidden and leaves "a" as the shown tab, as the checks below confirm.
  ASSERT_EQ(call("browser_view_open_background", {{"tabId", "b"}, {"url", "https://b.example/"}, {"bounds", bounds()}}).line(),
            "null");
  EXPECT_TRUE(host->views.at("zelvo-browser-a").visible);
  EXPECT_FALSE(host->views.at("zelvo-browser-b").visible);
  EXPECT_EQ(views->lock()->shown_tab, "a");
  EXPECT_GE(host->installs, 2);

  // The shown tab again: only moved.
  host->hides.clear();
  const auto shown_changes = views->gate().value().changes;
  ASSERT_EQ(call("browser_view_show", {{"tabId", "a"}, {"bounds", bounds(0, 0, 640, 300, 640)}}).line(), "null");
  // The width is 640 * 1.25 = 800, the height 300 * 1.25 = 375, and y is the main view's offset of
  // 40.
  EXPECT_EQ(host->views.at("zelvo-browser-a").rect, (bw::LogicalRect{0, 40, 800, 375}));
  EXPECT_TRUE(host->hides.empty());
  // The shown tab stays the same, so moving it must not publish the gate again.
  EXPECT_EQ(views->gate().value().changes, shown_changes);

  // Parked: off to the left by its width and 64 pixels; the other tab hides.
  views->lock()->capture_held.insert("b");
  ASSERT_EQ(call("browser_view_show", {{"tabId", "b"}, {"bounds", bounds(0, 0, 640, 300, 640)}, {"parked", true}}).line(),
            "null");
  // x is 0 - 800 - 64 = -864. The size is unchanged, so the page keeps its layout while it is out
  // of sight.
  EXPECT_EQ(host->views.at("zelvo-browser-b").rect, (bw::LogicalRect{-864, 40, 800, 375}));
  // A parked tab still counts as the shown one, although it lies outside the window.
  EXPECT_EQ(views->lock()->shown_tab, "b");
  EXPECT_FALSE(host->views.at("zelvo-browser-a").visible);

  // No tab: every view hides but the capture-held one, and the gate moves once.
  ASSERT_TRUE(host->show("zelvo-browser-a").ok());
  // "a" was made visible by hand just above, behind the state's back, so the next call has a view
  // to hide that is not the shown tab.
  const auto before = views->gate().value().changes;
  ASSERT_EQ(call("browser_view_show", {{"tabId", "a"}}).line(), "null");  // a tab id without bounds counts as none
  EXPECT_EQ(views->gate().value().changes, before + 1);
  EXPECT_FALSE(views->lock()->shown_tab.has_value());
  EXPECT_FALSE(host->views.at("zelvo-browser-a").visible);
  // It is held for a capture, which needs the view to stay visible even though no tab is shown any
  // more.
  EXPECT_TRUE(host->views.at("zelvo-browser-b").visible);
}

TEST_F(BrowserViewsTest, NavigateKeepsOrRecreatesTheView) {
  // The tab has no view yet, so this also shows that the missing grant is reported before the
  // missing tab.
  EXPECT_EQ(call("browser_view_navigate", {{"tabId", "t"}, {"url", "http://127.0.0.1:3000/"}}).line(),
            "error: local addresses open only when typed in the address bar");
  EXPECT_EQ(call("browser_view_navigate", {{"tabId", "t"}, {"url", "https://a.example/"}}).line(), "error: no such tab");

  ASSERT_EQ(call("browser_view_show", {{"tabId", "t"}, {"bounds", bounds()}, {"url", "https://a.example/"}}).line(), "null");
  ASSERT_EQ(call("browser_view_navigate", {{"tabId", "t"}, {"url", "https://b.example/"}}).line(), "null");
  // Between two public pages the same view is simply sent to the new address.
  EXPECT_TRUE(host->closed.empty());
  EXPECT_EQ(host->views.at("zelvo-browser-t").navigations.back(), "https://b.example/");

  // Public to the granted loopback origin: a new view at the same place,
  // shown since the tab is shown.
  grant("t", "http://127.0.0.1:3000/");
  // A local page needs its own proxy and folder, which are fixed when a view is created. So the
  // view must be replaced, and one close is counted.
  ASSERT_EQ(call("browser_view_navigate", {{"tabId", "t"}, {"url", "http://127.0.0.1:3000/a"}}).line(), "null");
  EXPECT_EQ(host->closed.size(), 1u);
  // A copy, because the next navigation replaces this entry and its values are compared
  // afterwards.
  const auto first = host->views.at("zelvo-browser-t");
  EXPECT_EQ(first.rect, (bw::LogicalRect{12.5, 65, 500, 375}));
  EXPECT_TRUE(first.visible);
  ASSERT_TRUE(first.spec.private_folder.has_value());
  // Another loopback origin, granted: new proxy, new folder; the old one goes.
  grant("t", "http://127.0.0.1:3001/");
  // Going from one port to another is a change of origin, so neither the proxy nor the folder is
  // reused.
  ASSERT_EQ(call("browser_view_navigate", {{"tabId", "t"}, {"url", "http://127.0.0.1:3001/"}}).line(), "null");
  const auto second = host->views.at("zelvo-browser-t");
  EXPECT_NE(second.spec.proxy_url, first.spec.proxy_url);
  EXPECT_NE(second.spec.private_folder, first.spec.private_folder);
  // The first origin's stored data is gone from disk before the second one can be mistaken for it.
  EXPECT_FALSE(std::filesystem::exists(*first.spec.private_folder));
  // The place comes from the remembered rectangle, since a navigate call carries no bounds.
  EXPECT_EQ(second.rect, first.rect);

  // Takes away the remembered place. The move from local back to public needs a new view, which
  // now has nowhere to go.
  views->lock()->view_rects.clear();
  ASSERT_EQ(call("browser_view_navigate", {{"tabId", "t"}, {"url", "https://a.example/"}}).line(), "error: no page bounds");
  // The two closes are those of the earlier replacements. The bounds are checked before the old
  // view is closed, so a failure leaves the tab with its page.
  EXPECT_EQ(host->closed.size(), 2u);  // the old view stays
}

}  // namespace
