// The page commands' GTK side under a real X server and WebKit: the page
// scripts as pages run them (agent install, approved documents, the
// annotation queue, find), beside the page's own scripts and within their
// answer limit, snapshots and their crop, the print step before
// its dialog, clearing the shared profile's cookies, and every wait that
// runs out. Each test runs one application in a forked child; its scenarios
// run one after the other on a worker thread.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "browser_linux/host.hpp"
#include "browser_linux/page_host.hpp"
#include "browser_webview/page_scripts.hpp"
#include "framework/app.hpp"
#include "framework/native.hpp"
#include "harness.hpp"
#include "test_env.hpp"

namespace {

namespace fw = zelvo::framework;
namespace bw = zelvo::browser_webview;
namespace bl = zelvo::browser_linux;
using namespace std::chrono_literals;
using nlohmann::json;

void in_app_process(const std::function<void()>& body) { EXPECT_EQ(zt::run_in_child(body), 0); }

// The test's own GTK steps and the page commands that are meant to finish
// wait this long: a bound against a hang, which a busy machine meets.
constexpr auto kPatient = std::chrono::milliseconds(30'000);

bw::PageCommandWaits patient_waits() {
  bw::PageCommandWaits waits;
  waits.page_answer = kPatient;
  waits.screenshot = kPatient;
  waits.print_dialog = kPatient;
  waits.clear_data = kPatient;
  waits.microphone = kPatient;
  return waits;
}

// Runs `scenario` on a worker thread once the application is set up, then
// ends the application.
int run_scenario(zt::Harness& h, std::function<void(fw::App&)> scenario) {
  h.on_setup = [scenario = std::move(scenario)](fw::App& app) {
    std::thread([&app, scenario] {
      scenario(app);
      app.exit(0);
    }).detach();
  };
  return h.run(std::chrono::seconds(90));
}

// A tab view on the shared profile showing `html`, attached to the overlay at
// `bounds` and shown.
void open_tab(fw::App& app, const std::string& label, const std::string& html, bl::Bounds bounds) {
  ASSERT_TRUE(bl::install(app).ok());
  auto made = bl::run_on_gtk(app, [&]() -> zelvo::Status {
    fw::WebviewConfig config;
    config.window_label = "main";
    config.label = label;
    config.url = "data:text/html;charset=utf-8," + std::string(g_uri_escape_string(html.c_str(), nullptr, FALSE));
    config.visible = false;
    // The pages come from data: addresses, which never reach the proxy.
    config.profile = fw::PageProfile{fw::PageProfile::Kind::Shared, {}, "http://127.0.0.1:9"};
    return app.create_webview(config);
  }, kPatient);
  ASSERT_TRUE(made.ok()) << made.error();
  ASSERT_TRUE(bl::attach(app, label, bounds).ok());
  ASSERT_TRUE(bl::run_on_gtk(app, [&]() -> zelvo::Status {
                gtk_widget_show(GTK_WIDGET(fw::native_webview(app, label)));
                return zelvo::ok();
              }, kPatient).ok());
  // The view's first, empty document is complete too, and on a busy machine
  // the test's own page can commit after it: wait for that page itself.
  ASSERT_TRUE(zt::eventually(
      [&] {
        auto state = bl::eval_json(app, label, "JSON.stringify(location.protocol + document.readyState)");
        return state.ok() && state.value() == "data:complete";
      },
      60000));
}

struct PngSize {
  int width = 0;
  int height = 0;
  // The colour of the pixel at (x, y) as 0xRRGGBB.
  std::function<unsigned(int, int)> pixel;
};

PngSize decode_png(const std::vector<std::uint8_t>& bytes) {
  g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), nullptr) || !gdk_pixbuf_loader_close(loader, nullptr))
    return {};
  GdkPixbuf* pixbuf = GDK_PIXBUF(g_object_ref(gdk_pixbuf_loader_get_pixbuf(loader)));
  auto holder = std::shared_ptr<GdkPixbuf>(pixbuf, g_object_unref);
  return {gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf), [holder](int x, int y) {
            GdkPixbuf* p = holder.get();
            const guchar* px = gdk_pixbuf_get_pixels(p) + y * gdk_pixbuf_get_rowstride(p) + x * gdk_pixbuf_get_n_channels(p);
            return (unsigned(px[0]) << 16) | (unsigned(px[1]) << 8) | unsigned(px[2]);
          }};
}

std::string run_json(bl::GtkPageHost& pages, const std::string& label, zelvo::Result<std::string> script) {
  if (!script) return "script: " + script.error();
  auto answer = pages.eval_json(label, std::move(script).value());
  return answer ? answer.value().dump() : "error: " + answer.error();
}

constexpr const char* kAgentSource = R"JS(
window[Symbol.for("zelvo.agent")] = {
  owns(doc) { return doc === "r7"; },
  evaluate(id, doc, fn) { return { id, doc, kind: typeof fn }; },
  run(op) { return { echoed: op }; },
};
)JS";

TEST(BrowserPagesGui, PageScriptsInstallAgentsGuardDocumentsQueueAnnotationsAndFind) {
  in_app_process([] {
    zt::Harness h({{"/index.html", zt::html("<!doctype html><p>main</p>")}});
    const int code = run_scenario(h, [](fw::App& app) {
      // Patient waits for answers that come; a second host with a short one
      // for the page that blocks on purpose.
      bl::GtkPageHost pages(app, patient_waits());
      bw::PageCommandWaits short_waits;
      short_waits.page_answer = 1500ms;
      bl::GtkPageHost hurried(app, short_waits);
      const std::string tab = "zelvo-browser-t1";
      open_tab(app, tab, "<!doctype html><p>Quiet harbour lights</p>", {0, 0, 300, 200});

      // The agent: absent, then installed by its code, then ignoring code.
      const json op = {{"kind", "ping"}};
      EXPECT_EQ(run_json(pages, tab, bw::build_agent_script(op, std::nullopt)), R"({"installed":false,"result":null})");
      EXPECT_EQ(run_json(pages, tab, bw::build_agent_script(op, std::string(""))), R"({"installed":false,"result":null})");
      EXPECT_EQ(run_json(pages, tab, bw::build_agent_script(op, std::string("throw new Error('broken');"))),
                R"({"installed":false,"result":null})");
      EXPECT_EQ(run_json(pages, tab, bw::build_agent_script(op, std::string(kAgentSource))),
                R"({"installed":true,"result":{"echoed":{"kind":"ping"}}})");
      EXPECT_EQ(run_json(pages, tab, bw::build_agent_script(op, std::string("window.replaced = true;"))),
                R"({"installed":true,"result":{"echoed":{"kind":"ping"}}})");

      // Evaluation only for the approved document; otherwise the reader's error.
      // The answer keeps the page's key order at every level.
      EXPECT_EQ(run_json(pages, tab, bw::build_eval_script("r7", "job-1", "return 1;")),
                R"({"installed":true,"result":{"id":"job-1","doc":"r7","kind":"function"}})");
      EXPECT_EQ(run_json(pages, tab, R"(JSON.stringify({ b: 1, a: 2, c: { z: null, y: "s" } }))"),
                R"({"b":1,"a":2,"c":{"z":null,"y":"s"}})");
      // A script that throws ends without an answer: the page's own error
      // text never reaches the interface.
      constexpr const char* kNoAnswer =
          "error: [json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing "
          "value - unexpected end of input; expected '[', '{', or a literal";
      EXPECT_EQ(run_json(pages, tab, bw::build_eval_script("r8", "job-1", "return 1;")), kNoAnswer);
      EXPECT_EQ(run_json(pages, tab, "throw new Error('broken');"), kNoAnswer);
      EXPECT_EQ(run_json(pages, "zelvo-browser-gone", "JSON.stringify(1)"), "error: web view zelvo-browser-gone not found");

      // The annotation shell: none before install; source that throws
      // leaves none; the queue keeps only the newest "rects" at its end,
      // holds 200 messages, and each answer empties it.
      bw::AnnotateCommand poll;
      EXPECT_EQ(run_json(pages, tab, bw::build_annotate_script(poll)), R"({"installed":false,"events":[]})");
      bw::AnnotateCommand install;
      install.kind = bw::AnnotateCommand::Kind::Install;
      install.code = "throw new Error('no');";
      EXPECT_EQ(run_json(pages, tab, bw::build_annotate_script(install)), R"({"installed":false,"events":[]})");
      install.code = R"JS(
        window.__post = post;
        return {
          start(color) { post({ type: "annotate", event: "started", color }); },
          stop() {}, forget(id) { post({ type: "annotate", event: "forgot", id }); },
          number(numbers) { post({ type: "annotate", event: "numbered", count: numbers.length }); },
        };)JS";
      EXPECT_EQ(run_json(pages, tab, bw::build_annotate_script(install)), R"({"installed":true,"events":[]})");
      ASSERT_TRUE(bl::eval_json(app, tab, R"(window.__post({ type: "annotate", event: "rects", n: 1 });
        window.__post({ type: "other" }); window.__post({ type: "annotate", event: "click" });
        window.__post({ type: "annotate", event: "rects", n: 2 }); JSON.stringify(null))").ok());
      bw::AnnotateCommand start;
      start.kind = bw::AnnotateCommand::Kind::Start;
      start.color = "#ff0000";
      EXPECT_EQ(run_json(pages, tab, bw::build_annotate_script(start)),
                R"({"installed":true,"events":[{"type":"annotate","event":"click"},{"type":"annotate","event":"rects","n":2},)"
                R"({"type":"annotate","event":"started","color":"#ff0000"}]})");
      EXPECT_EQ(run_json(pages, tab, bw::build_annotate_script(poll)), R"({"installed":true,"events":[]})");
      ASSERT_TRUE(bl::eval_json(app, tab, R"(window.__post({ type: "annotate", event: "rects", n: 0 });
        for (let i = 0; i < 250; i++) window.__post({ type: "annotate", event: "e", i });
        window.__post({ type: "annotate", event: "rects", n: 9 }); JSON.stringify(null))").ok());
      const auto full = pages.eval_json(tab, *bw::build_annotate_script(poll));
      ASSERT_TRUE(full.ok()) << full.error();
      const auto& events = full.value()["events"];
      ASSERT_EQ(events.size(), 200u);
      EXPECT_EQ(events[198]["i"], 198) << "other messages beyond 200 are dropped";
      EXPECT_EQ(events[199]["n"], 9) << "a new rects message replaces the queued one";
      // A second install runs no code and only collects.
      install.code = "throw new Error('must not run');";
      EXPECT_EQ(run_json(pages, tab, bw::build_annotate_script(install)), R"({"installed":true,"events":[]})");

      // Find: the page's own search, the text reaching it unchanged.
      EXPECT_EQ(pages.find(tab, bw::build_find_script("harbour", false)).value_or(false), true);
      EXPECT_EQ(pages.find(tab, bw::build_find_script("lighthouse", true)).value_or(true), false);
      EXPECT_EQ(pages.find(tab, bw::build_find_script("\"\\\n", false)).value_or(true), false);
      EXPECT_FALSE(pages.find("zelvo-browser-gone", bw::build_find_script("x", false)).ok());

      // A page that blocks its main thread longer than the wait.
      // Waiting for the page instead would take the rest of its 8 s.
      app.evaluate(tab, "const end = Date.now() + 8000; while (Date.now() < end) {} 1", [](auto) {});
      auto start_time = std::chrono::steady_clock::now();
      const auto blocked = hurried.eval_json(tab, *bw::build_eval_script("r7", "late", "return 2;"));
      ASSERT_FALSE(blocked.ok());
      EXPECT_EQ(blocked.error(), "page did not answer");
      EXPECT_LT(std::chrono::steady_clock::now() - start_time, 5s) << "the evaluation outlasted its wait";
      start_time = std::chrono::steady_clock::now();
      EXPECT_FALSE(hurried.find(tab, bw::build_find_script("harbour", false)).value_or(true))
          << "a page that does not answer finds nothing";
      EXPECT_LT(std::chrono::steady_clock::now() - start_time, 5s) << "the search outlasted its wait";
    });
    EXPECT_EQ(code, 0);
  });
}

// An agent as the web interface's works: an approved script starts at once,
// and its outcome is read by a later step.
constexpr const char* kOutcomeAgentSource = R"JS(
const outcomes = {};
window[Symbol.for("zelvo.agent")] = {
  owns(doc) { return doc === "r7"; },
  evaluate(id, doc, fn) {
    fn().then((value) => { outcomes[id] = { value }; }, (e) => { outcomes[id] = { error: String(e.message) }; });
    return { started: id };
  },
  run(op) { return outcomes[op.id] ?? { pending: op.id }; },
};
)JS";

TEST(BrowserPagesGui, ApprovedCodeAndAnnotationWorkWithThePagesOwnScriptsWithinTheAnswerLimit) {
  in_app_process([] {
    zt::Harness h({{"/index.html", zt::html("<!doctype html><p>main</p>")}});
    const int code = run_scenario(h, [](fw::App& app) {
      bl::GtkPageHost pages(app, patient_waits());
      const std::string tab = "zelvo-browser-own";
      open_tab(app, tab, R"(<!doctype html><p>harbour</p><script>
var harbour = "Quiet harbour lights";
function lamps(n) { return Array(n).fill("lamp").join(" "); }
</script>)", {0, 0, 300, 200});

      // Approved code reads the page's variable and calls its function.
      const json op = {{"id", "job-1"}};
      EXPECT_EQ(run_json(pages, tab, bw::build_agent_script(op, std::string(kOutcomeAgentSource))),
                R"({"installed":true,"result":{"pending":"job-1"}})");
      EXPECT_EQ(run_json(pages, tab, bw::build_eval_script("r7", "job-1", "return { harbour, lamps: lamps(3) };")),
                R"({"installed":true,"result":{"started":"job-1"}})");
      std::string outcome;
      EXPECT_TRUE(zt::eventually(
          [&] {
            outcome = run_json(pages, tab, bw::build_agent_script(op, std::nullopt));
            return outcome.find("pending") == std::string::npos;
          },
          30000));
      EXPECT_EQ(outcome, R"({"installed":true,"result":{"value":{"harbour":"Quiet harbour lights","lamps":"lamp lamp lamp"}}})");

      // The annotation object lives beside the page's scripts too.
      bw::AnnotateCommand install;
      install.kind = bw::AnnotateCommand::Kind::Install;
      install.code = R"JS(
        return {
          start(color) { post({ type: "annotate", event: "started", color, lights: harbour }); },
          stop() {}, forget() {}, number() {},
        };)JS";
      EXPECT_EQ(run_json(pages, tab, bw::build_annotate_script(install)), R"({"installed":true,"events":[]})");
      bw::AnnotateCommand start;
      start.kind = bw::AnnotateCommand::Kind::Start;
      start.color = "#ff0000";
      EXPECT_EQ(run_json(pages, tab, bw::build_annotate_script(start)),
                R"({"installed":true,"events":[{"type":"annotate","event":"started","color":"#ff0000","lights":"Quiet harbour lights"}]})");

      // Answers over the limit: null in the page, refused by the shell
      // before it converts them.
      bw::PageCommandWaits small = patient_waits();
      small.answer_limit = 1000;
      bl::GtkPageHost strict(app, small);
      const json big_op = {{"id", std::string(2000, 'x')}};
      EXPECT_EQ(run_json(strict, tab, bw::build_agent_script(big_op, std::nullopt, small.answer_limit)),
                "error: the page's answer is too large");
      EXPECT_EQ(run_json(strict, tab, bw::build_agent_script(op, std::nullopt, small.answer_limit)), outcome);
      EXPECT_EQ(run_json(strict, tab, "JSON.stringify('y'.repeat(2000))"), "error: the page's answer is too large");
      EXPECT_EQ(run_json(strict, tab, "JSON.stringify('y'.repeat(990))").size(), 992u);
      // A value the shell cannot size without walking it is refused too.
      std::atomic<int> refused{0};
      app.evaluate(tab, "({ a: 'z'.repeat(10) })", bl::page_script_run(1000), [&](zelvo::Result<std::string> r) {
        refused = !r && r.failure().kind == zelvo::ErrorKind::TooLarge ? 1 : 2;
      });
      ASSERT_TRUE(zt::eventually([&] { return refused.load() != 0; }, 30000));
      EXPECT_EQ(refused.load(), 1);
    });
    EXPECT_EQ(code, 0);
  });
}

TEST(BrowserPagesGui, SnapshotsCropsPrintClearingAndTheirWaits) {
  in_app_process([] {
    // A blue square at CSS (10, 20) on white, to see where a crop starts.
    zt::Harness h({{"/index.html",
                    zt::html("<!doctype html><style>html,body{margin:0;background:#fff}"
                             "#b{position:absolute;left:10px;top:20px;width:30px;height:30px;background:#00f}</style>"
                             "<div id=b></div>")}});
    const int code = run_scenario(h, [](fw::App& app) {
      // Patient waits for the steps that finish; a second host with short
      // ones for the busy page and the busy GTK thread below.
      bw::PageCommandWaits short_waits;
      short_waits.screenshot = 1500ms;
      short_waits.print_dialog = 1000ms;
      short_waits.clear_data = 1000ms;
      short_waits.microphone = 1000ms;
      std::mutex mutex;
      std::condition_variable cv;
      bool print_answered = false;
      std::atomic<int> dialogs{0};
      std::atomic<bool> dialog_after_answer{false};
      const bl::PrintDialogRunner print_dialog = [&](WebKitPrintOperation* operation, GtkWindow* parent) {
        // Runs on the GTK thread; a dialog that opened before the command's
        // answer would wait here in vain.
        std::unique_lock lock(mutex);
        dialog_after_answer = cv.wait_for(lock, 3s, [&] { return print_answered; });
        dialogs += operation && parent ? 1 : 0;
      };
      bl::GtkPageHost pages(app, patient_waits(), print_dialog);
      bl::GtkPageHost hurried(app, short_waits, print_dialog);

      // The shell shows its window once the page asks; snapshots need it shown.
      ASSERT_TRUE(bl::run_on_gtk(app, [&] { return app.show_window("main"); }, kPatient).ok());
      const std::string tab = "zelvo-browser-shot";
      open_tab(app, tab, "<!doctype html><body style='margin:0;background:#0f0'>", {0, 0, 320, 180});
      std::string last_shot;
      ASSERT_TRUE(zt::eventually(
          [&] {
            auto shot = pages.capture(tab, std::nullopt);
            if (!shot) {
              last_shot = shot.error();
              return false;
            }
            const auto png = decode_png(shot.value());
            last_shot = std::to_string(png.width) + "x" + std::to_string(png.height);
            if (png.width > 5 && png.height > 5) last_shot += " " + std::to_string(png.pixel(5, 5));
            return png.width == 320 && png.height == 180 && png.pixel(5, 5) == 0x00ff00;
          },
          15000))
          << "a tab's capture is a PNG of its view's size: " << last_shot;

      // Off-screen, left of the window with the gap, a view still paints.
      ASSERT_TRUE(bl::set_bounds(app, tab, {-(400 + 64), 0, 400, 300}).ok());
      std::this_thread::sleep_for(150ms);
      auto offscreen = pages.capture(tab, std::nullopt);
      ASSERT_TRUE(offscreen.ok()) << offscreen.error();
      EXPECT_EQ(decode_png(offscreen.value()).width, 400);

      // The main view, cut by bounds: view width over viewport width scales.
      const int main_width = bl::run_on_gtk<int>(app, [&]() -> zelvo::Result<int> {
                               return gtk_widget_get_allocated_width(GTK_WIDGET(fw::native_webview(app, "main")));
                             }, kPatient).value_or(0);
      ASSERT_GT(main_width, 0);
      // A loaded machine may paint the main page after the tab: the crop is
      // taken again until the page shows.
      PngSize png;
      std::string last_cut;
      EXPECT_TRUE(zt::eventually(
          [&] {
            auto cut = pages.capture("main", bw::CropRect{10, 20, 100, 40, static_cast<double>(main_width)});
            if (!cut) {
              last_cut = cut.error();
              return false;
            }
            png = decode_png(cut.value());
            last_cut = std::to_string(png.width) + "x" + std::to_string(png.height);
            return png.width == 100 && png.height == 40 && png.pixel(2, 2) == 0x0000ffu;
          },
          30000))
          << "the crop starts at the blue square: " << last_cut;
      if (png.width == 100) {
        EXPECT_EQ(png.pixel(60, 2), 0xffffffu);
      }
      auto halved = pages.capture("main", bw::CropRect{10, 20, 100, 40, main_width / 2.0});
      ASSERT_TRUE(halved.ok());
      EXPECT_EQ(decode_png(halved.value()).width, 200) << "a page half as wide as its view doubles the crop";

      // Print: scheduled, answered, and only then the dialog.
      ASSERT_TRUE(pages.print(tab).ok());
      {
        std::lock_guard lock(mutex);
        print_answered = true;
      }
      cv.notify_all();
      ASSERT_TRUE(zt::eventually([&] { return dialogs.load() == 1; }, 5000));
      EXPECT_TRUE(dialog_after_answer);
      EXPECT_FALSE(pages.print("zelvo-browser-gone").ok());

      // Clearing: a cookie in the shared profile is gone afterwards.
      std::atomic<int> cookie_count{-1};
      auto count_cookies = [&] {
        cookie_count = -1;
        app.post_to_main([&] {
          WebKitWebContext* context = webkit_web_view_get_context(fw::native_webview(app, tab));
          WebKitCookieManager* manager =
              webkit_website_data_manager_get_cookie_manager(webkit_web_context_get_website_data_manager(context));
          webkit_cookie_manager_get_all_cookies(
              manager, nullptr,
              [](GObject* source, GAsyncResult* result, gpointer data) {
                GList* list = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
                *static_cast<std::atomic<int>*>(data) = static_cast<int>(g_list_length(list));
                g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
              },
              &cookie_count);
        });
        zt::eventually([&] { return cookie_count.load() >= 0; }, 5000);
        return cookie_count.load();
      };
      std::atomic<bool> added{false};
      app.post_to_main([&] {
        WebKitWebContext* context = webkit_web_view_get_context(fw::native_webview(app, tab));
        WebKitCookieManager* manager =
            webkit_website_data_manager_get_cookie_manager(webkit_web_context_get_website_data_manager(context));
        SoupCookie* cookie = soup_cookie_new("session", "abc", "example.com", "/", 3600);
        webkit_cookie_manager_add_cookie(
            manager, cookie, nullptr,
            [](GObject*, GAsyncResult*, gpointer data) { *static_cast<std::atomic<bool>*>(data) = true; }, &added);
        soup_cookie_free(cookie);
      });
      ASSERT_TRUE(zt::eventually([&] { return added.load(); }, 5000));
      ASSERT_EQ(count_cookies(), 1);
      ASSERT_TRUE(pages.make_clearing_view("zelvo-browser-clear", "http://127.0.0.1:9").ok());
      const auto cleared = pages.clear_profile("zelvo-browser-clear");
      EXPECT_TRUE(cleared.ok()) << cleared.error();
      EXPECT_EQ(count_cookies(), 0);
      EXPECT_TRUE(app.close_webview("zelvo-browser-clear").ok());

      EXPECT_TRUE(pages.reset_microphone("main", "https://example.com").ok());

      // A snapshot the busy page never delivers in time, and GTK steps that
      // cannot run while the GTK thread is busy.
      app.evaluate(tab, "const end = Date.now() + 8000; while (Date.now() < end) {} 1", [](auto) {});
      std::this_thread::sleep_for(200ms);
      auto late = hurried.capture(tab, std::nullopt);
      ASSERT_FALSE(late.ok());
      EXPECT_EQ(late.error(), "The screenshot didn't finish");
      app.post_to_main([] { std::this_thread::sleep_for(6s); });
      EXPECT_EQ(hurried.print(tab).error(), "The print dialog didn't open");
      EXPECT_EQ(hurried.clear_profile(tab).error(), "Clearing browsing data didn't finish");
      EXPECT_EQ(hurried.reset_microphone("main", "https://example.com").error(),
                "the WebView did not answer the microphone permission reset");
      // The late print step still schedules its dialog once the thread is free.
      EXPECT_TRUE(zt::eventually([&] { return dialogs.load() == 2; }, 15000));
    });
    EXPECT_EQ(code, 0);
  });
}

}  // namespace
