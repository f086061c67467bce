// The framework under a real X server: pages from the application scheme
// under their policy, the command bridge and who may use it, events to the
// page, the window as the shell creates it, and the exit order.

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "framework/app.hpp"
#include "framework/native.hpp"
#include "harness.hpp"
#include "logging/log.hpp"
#include "test_env.hpp"

namespace {
namespace fw = zelvo::framework;
using Json = zelvo::framework::Json;
using zt::html;
using zt::js;
using zt::after;
using zt::in_app_process;

// Objects compared without regard to their key order.
nlohmann::json unordered(const Json& value) { return nlohmann::json(value); }

TEST(FrameworkGui, ModulePagesLoadFromTheAppSchemeUnderTheirPolicy) {
  in_app_process([] {
    zt::Harness h({
        {"/index.html", html(R"(<!doctype html><html><head>
<style>#box { width: 123px; }</style>
<script>window.inlineRan = true;</script>
<script type="module" src="/main.js"></script></head>
<body><div id="box" style="height: 45px"></div></body></html>)")},
        {"/main.js", js(R"JS(
import { report, finish } from "./harness.js";
import { answer } from "./lib/answer.js";
const box = document.getElementById("box");
await report("page", {
  href: location.href,
  inlineRan: window.inlineRan === true,
  width: box.offsetWidth,
  height: box.offsetHeight,
  answer,
});
await finish();
)JS")},
        {"/lib/answer.js", js("export const answer = 42;\n")},
    });
    EXPECT_EQ(h.run(), 0);
    // report() gives null when the page never sent a report of that name, so the ASSERT below has
    // to come before the dereference. Each test body repeats this pattern.
    const Json* page = h.report("page");
    ASSERT_NE(page, nullptr);
    EXPECT_EQ((*page)["href"], "zelvo-app://localhost/index.html");
    EXPECT_EQ((*page)["answer"], 42) << "a module imported by a module did not load";
    EXPECT_EQ((*page)["inlineRan"], false) << "an inline script without a listed hash ran";
    EXPECT_EQ((*page)["width"], 123) << "an inline style element was refused";
    EXPECT_EQ((*page)["height"], 45) << "an inline style attribute was refused";
  });
}

// One page makes the whole series of calls and sends the outcomes back in a single report.
// settle() turns each call into {ok: value} or {err: text}, so a refused call becomes data to
// compare and does not stop the script. The error texts are compared in full because the page sees
// them as plain strings.
TEST(FrameworkGui, CommandsReplyOnceWithValuesBytesAndTheExactErrorTexts) {
  in_app_process([] {
    zt::Harness h({
        {"/index.html", html(R"(<!doctype html><script type="module" src="/main.js"></script>)")},
        {"/main.js", js(R"JS(
import { z, report, finish, settle } from "./harness.js";
const text = "quote \" slash </script> line \u2028 end";
const big = new Uint8Array(8 * 1024 * 1024);
for (let i = 0; i < big.length; i += 4096) big[i] = i % 251;
const window8 = new Uint8Array(big.buffer, 4096, 8);
await report("results", {
  ready: await settle(z.invoke("renderer_ready")),
  nope: await settle(z.invoke("nope")),
  capital: await settle(z.invoke("Renderer_ready")),
  cut: await settle(z.invoke("renderer")),
  echo: await settle(z.invoke("echo", { value: { text, n: [1, 2.5, null, true] } })),
  missing: await settle(z.invoke("echo", {})),
  bytesToJson: await settle(z.invoke("echo", new Uint8Array([1, 2, 3]))),
  reversed: await settle(z.invoke("reverse_bytes", new Uint8Array([1, 2, 3, 250]),
                                  { headers: { "x-zelvo-default-name": "YQ==" } })),
  noHeader: await settle(z.invoke("reverse_bytes", new Uint8Array([1]))),
  viewOnly: await settle(z.invoke("byte_sum", window8)),
  empty: await settle(z.invoke("byte_sum", new Uint8Array(0))),
  big: await settle(z.invoke("byte_sum", big)),
  async: await settle(z.invoke("async_echo", { value: 42 })),
  parallel: await Promise.all([1, 2, 3, 4, 5].map((v) => settle(z.invoke("async_echo", { value: v })))),
  acl: await settle(z.invoke("plugin:window|maximize", {})),
  visible: await settle(z.invoke("plugin:window|is_visible", {})),
});
await finish();
)JS")},
    });
    // ZTRY leaves the handler with the error of arg(), so the texts expected for "missing" and
    // "bytesToJson" come from the argument lookup and not from this lambda.
    h.commands().add("echo", fw::CommandMode::Sync, [](fw::CommandContext& ctx) -> fw::CommandResult {
      return ZTRY(ctx.arg<Json>("value"));
    });
    h.commands().add("reverse_bytes", fw::CommandMode::Sync, [](fw::CommandContext& ctx) -> fw::CommandResult {
      // The page sends the header as x-zelvo-default-name and the handler asks for
      // X-Zelvo-Default-Name, so the reversed call succeeds only if names are matched without
      // regard to case. The check stands before the body is touched, which gives the noHeader call
      // its own error text.
      if (ctx.header("X-Zelvo-Default-Name") != "YQ==") return zelvo::Error("the name header is missing");
      fw::Bytes out(ctx.raw_body()->rbegin(), ctx.raw_body()->rend());
      // A RawBody reply reaches the page as a Uint8Array, which settle() rewrites as {bytes:
      // [...]}. Sent as 1, 2, 3, 250, the body comes back as 250, 3, 2, 1, and the value 250 shows
      // that bytes above 127 survive both directions.
      return fw::ReplyValue(fw::RawBody{std::move(out)});
    });
    h.commands().add("byte_sum", fw::CommandMode::Sync, [](fw::CommandContext& ctx) -> fw::CommandResult {
      std::uint64_t sum = 0;
      for (auto b : *ctx.raw_body()) sum += b;
      // The length is returned beside the sum because most bytes of the large buffer are zero: a
      // truncated or an oversized body could have the right sum and still the wrong length.
      return Json{{"length", ctx.raw_body()->size()}, {"sum", sum}};
    });
    h.commands().add("async_echo", fw::CommandMode::Async, [](fw::CommandContext& ctx) -> fw::CommandResult {
      auto value = ZTRY(ctx.arg<Json>("value"));
      auto& app = static_cast<fw::App&>(ctx.app());
      // The pause keeps the five parallel calls in flight together for a while, so their replies
      // have to be matched to the right promises. onMain records which thread the handler ran on.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return Json{{"value", value}, {"onMain", app.on_main_thread()}};
    });
    EXPECT_EQ(h.run(), 0);
    const Json* r = h.report("results");
    ASSERT_NE(r, nullptr);
    Json results = *r;  // a copy: missing members read as null
    SCOPED_TRACE(results.dump());
    // A command without a result answers null, which settle() keeps as {ok: null}. That differs
    // from an error and from a missing entry.
    EXPECT_EQ(results["ready"], Json({{"ok", nullptr}}));
    EXPECT_EQ(results["nope"], Json({{"err", "Command nope not found"}}));
    // Names must match exactly: a different capital letter or a mere prefix of renderer_ready is
    // reported as not found, with the name echoed as the page wrote it.
    EXPECT_EQ(results["capital"], Json({{"err", "Command Renderer_ready not found"}}));
    EXPECT_EQ(results["cut"], Json({{"err", "Command renderer not found"}}));
    EXPECT_EQ(results["echo"]["ok"]["text"], "quote \" slash </script> line \u2028 end");
    EXPECT_EQ(results["echo"]["ok"]["n"], Json::parse("[1, 2.5, null, true]"));
    EXPECT_EQ(results["missing"]["err"], "invalid args `value` for command `echo`: command echo missing required key value");
    EXPECT_EQ(results["bytesToJson"]["err"],
              "invalid args `value` for command `echo`: command echo expected a value for key value but the IPC call "
              "used a bytes payload");
    EXPECT_EQ(results["reversed"], Json({{"ok", {{"bytes", {250, 3, 2, 1}}}}}));
    EXPECT_EQ(results["noHeader"], Json({{"err", "the name header is missing"}}));
    EXPECT_EQ(results["viewOnly"]["ok"]["length"], 8) << "a view was sent with its whole buffer";
    // window8 starts at offset 4096 of the large buffer, where the page stored 4096 % 251 = 80,
    // and its other seven bytes are zero. The sum is therefore 80, while the whole buffer would
    // give a length of 8388608.
    EXPECT_EQ(results["viewOnly"]["ok"]["sum"], 4096 % 251);
    EXPECT_EQ(unordered(results["empty"]), unordered(Json({{"ok", {{"length", 0}, {"sum", 0}}}})));
    std::uint64_t expected_sum = 0;
    // Repeats the page's fill loop: one byte is set in each 4096, so 2048 bytes carry a value and
    // the rest add nothing. Change the step or the modulus here and in main.js together.
    for (std::uint64_t i = 0; i < 8 * 1024 * 1024; i += 4096) expected_sum += i % 251;
    EXPECT_EQ(results["big"]["ok"]["length"], 8 * 1024 * 1024);
    EXPECT_EQ(results["big"]["ok"]["sum"], expected_sum);
    // onMain must be false: an Async command runs off the main thread, so its 20 ms sleep does not
    // hold up the window.
    EXPECT_EQ(results["async"], Json({{"ok", {{"value", 42}, {"onMain", false}}}}));
    ASSERT_EQ(results["parallel"].size(), 5U);
    // Promise.all keeps the order of its inputs whichever reply arrives first, so entry i must
    // hold i + 1. A reply handed to the wrong call would show up as a swapped value.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(results["parallel"][i]["ok"]["value"], i + 1);
    // maximize is outside the granted commands and is stopped with the ACL text, while is_visible
    // is granted and answers. It answers false because nothing in this test shows the window.
    EXPECT_EQ(results["acl"], Json({{"err", "Command plugin:window|maximize not allowed by ACL"}}));
    EXPECT_EQ(results["visible"], Json({{"ok", false}}));
  });
}

// Every way into the bridge that is not the app page's own top frame.
TEST(FrameworkGui, OnlyTheMainPagesTopFrameWithTheTokenReachesTheCommands) {
  in_app_process([] {
    // The server stands on another origin than the app page. Its frame tries the page global, the
    // message channel, the parent's global and the ipc scheme in turn, then posts what it found to
    // the parent, since it cannot report through the bridge itself.
    zt::LoopbackServer loopback({
        {"/frame.html", html(R"(<!doctype html><script>
(async () => {
  const out = { hasGlobal: typeof window.__ZELVO__ !== "undefined" };
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zelvo;
  out.hasChannel = !!channel;
  if (channel) {
    try { out.reply = await channel.postMessage({ t: "guess", c: "canary", p: "{}", h: "{}" }); }
    catch (e) { out.error = String(e); }
  }
  try { out.parentGlobal = typeof window.parent.__ZELVO__; } catch (e) { out.parentGlobal = "blocked"; }
  out.ipc = await fetch("ipc://localhost/canary", { method: "POST", body: "x", headers: { "Zelvo-Token": "guess" } })
    .then(async (r) => [r.headers.get("Zelvo-Reply"), await r.text()], (e) => "failed: " + e);
  parent.postMessage(out, "*");
})();
</script>)")},
        {"/plain.html", html("<!doctype html><title>plain</title>")},
    });
    // The main page makes its refused calls by hand, without the helper that would add the token:
    // once with no token, once with a wrong one of 64 characters, and once by a raw fetch. It
    // never calls finish(), because the callbacks below go on after its report and end the run
    // with app.exit(0).
    zt::Harness h({
        {"/index.html", html(R"(<!doctype html><script type="module" src="/main.js"></script>)")},
        {"/other.html", html("<!doctype html><title>other</title>")},
        {"/main.js", js(R"JS(
import { report, finish, settle } from "./harness.js";
const port = new URLSearchParams(location.search).get("port");
const channel = window.webkit.messageHandlers.zelvo;
const noToken = await channel.postMessage({ c: "canary", p: "{}", h: "{}" });
const wrongToken = await channel.postMessage({ t: "0".repeat(64), c: "canary", p: "{}", h: "{}" });
const rawNoToken = await fetch("ipc://localhost/canary", { method: "POST", body: new Uint8Array([1]) })
  .then(async (r) => [r.headers.get("Zelvo-Reply"), await r.text()]);
const frame = await new Promise((resolve) => {
  window.addEventListener("message", (e) => resolve(e.data), { once: true });
  const f = document.createElement("iframe");
  f.src = `http://127.0.0.1:${port}/frame.html`;
  document.body.appendChild(f);
});
window.open(`http://127.0.0.1:${port}/plain.html`);
await report("refusals", { noToken, wrongToken, rawNoToken, frame });
)JS")},
    });
    // The port is known only at run time, so it travels in the query string. The fixture resolver
    // cuts the query off before it looks up the file, while the page still reads it from
    // location.search.
    h.entry_url = "index.html?port=" + std::to_string(loopback.port());
    // Counts real runs of the handler. Each attempt names this registered command, so a refusal
    // cannot be mistaken for an unknown name, and the count shows that nothing ran behind a
    // refused reply.
    std::atomic<int> canary_calls{0};
    h.commands().add("canary", fw::CommandMode::Sync, [&](fw::CommandContext&) -> fw::CommandResult {
      ++canary_calls;
      return Json("ran");
    });
    // These variables and functions live outside the callbacks because the work hops through
    // several of them, each started after the one before has returned. The polling functions also
    // call themselves by these names, so they must exist until run() is over.
    Json other, isolated;
    std::string main_uri_after;
    std::function<void()> check_home;
    std::function<void(fw::App&)> ask_other;
    h.on_setup = [&](fw::App& app) {
      // Both extra views sit in the main window, so what sets them apart from the page that may
      // use the bridge is their label and kind, not their window.
      EXPECT_TRUE(app.create_webview({"main", "other", fw::WebviewKind::Application, "other.html"}));
      EXPECT_TRUE(app.create_webview({"main", "iso", fw::WebviewKind::Isolated, loopback.url("/plain.html")}));
    };
    std::function<void()> when_other_loaded;
    h.on_report = [&](fw::App& app, const zt::Report& r) {
      if (r.name != "refusals") return;
      // A loaded machine may still be loading the second view's page; a
      // script run before its document is in place would be cut off by it.
      when_other_loaded = [&, &app_ref = app, tries = 0]() mutable {
        // evaluate() hands the result back as JSON text, which is why the expected state below
        // carries its own quotation marks. With 100 ms between tries, 600 tries last about a
        // minute, after which the questions are asked anyway and the final checks decide.
        app_ref.evaluate("other", "location.pathname + ' ' + document.readyState",
                         [&](zelvo::Result<std::string> state) {
                           if ((state && *state == "\"/other.html complete\"") || ++tries >= 600)
                             ask_other(app_ref);
                           else
                             after(100, [&] { when_other_loaded(); });
                         });
      };
      when_other_loaded();
    };
    // The sequence from here is the other view, then the isolated view, then the main view's
    // navigation, each started from the result callback of the one before. The script waits up to
    // 200 times 25 ms, about 5 s, for the page global and then tries the command with a JSON
    // payload and with a byte payload.
    ask_other = [&](fw::App& app) {
      // A page of the app in a second application view: the gate answers.
      app.evaluate(
          "other",
          R"JS(
for (let i = 0; i < 200 && !window.__ZELVO__; i++) await new Promise((r) => setTimeout(r, 25));
const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
return [await settle(window.__ZELVO__.invoke("canary")),
        await settle(window.__ZELVO__.invoke("canary", new Uint8Array([1])))];
)JS",
          [&, &app_ref = app](zelvo::Result<std::string> result) {
            // A failed evaluation is stored as its error text, so it fails the comparison after
            // run() with a readable message and the sequence still reaches app.exit().
            other = result ? Json::parse(*result) : Json(result.error());
            // An isolated view: no bridge, no page global, no app scheme.
            app_ref.evaluate(
                "iso",
                R"JS(
for (let i = 0; i < 200 && document.readyState !== "complete"; i++) await new Promise((r) => setTimeout(r, 25));
const fetched = await fetch("zelvo-app://localhost/index.html").then(() => "loaded", () => "refused");
const ipc = await fetch("ipc://localhost/canary", { method: "POST", body: "x" }).then(() => "answered", () => "refused");
return {
  global: typeof window.__ZELVO__,
  channel: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zelvo),
  fetched,
  ipc,
};
)JS",
                [&, &app2 = app_ref](zelvo::Result<std::string> iso) {
                  isolated = iso ? Json::parse(*iso) : Json(iso.error());
                  // The top frame is asked to leave the app; it stays.
                  app2.evaluate("main", "location.href = '" + loopback.url("/plain.html") + "'; 1",
                                [&](zelvo::Result<std::string>) {
                                  // The view may show the other page for a moment before it is
                                  // taken back; poll, bounded, until it is home again.
                                  check_home = [&, tries = 0]() mutable {
                                    // location.href is read from the view at each try, so the
                                    // check follows wherever the top frame is at that moment and
                                    // not where it was asked to go.
                                    app2.evaluate("main", "location.href", [&](zelvo::Result<std::string> uri) {
                                      main_uri_after = uri ? Json::parse(*uri).get<std::string>() : uri.error();
                                      // rfind with position 0 tests for a prefix. After 100 tries,
                                      // about 10 s, the run ends wherever the view is, and the
                                      // comparison of main_uri_after then fails with the address
                                      // it was left on.
                                      if (main_uri_after.rfind("zelvo-app://", 0) == 0 || ++tries >= 100) {
                                        app2.exit(0);
                                      } else {
                                        after(100, [&] { check_home(); });
                                      }
                                    });
                                  };
                                  // The first look waits 300 ms. Asked at once, the view could
                                  // still be at home simply because the navigation had not begun.
                                  after(300, [&] { check_home(); });
                                });
                },
                true);
          },
          true);
    };
    EXPECT_EQ(h.run(), 0);
    const Json* r = h.report("refusals");
    ASSERT_NE(r, nullptr);
    // The two ways in refuse in different shapes: the message channel resolves to an array of 2
    // and the text, while the ipc fetch yields the Zelvo-Reply header "error" and the text as its
    // body. The text itself is the same for both.
    const Json refused = Json::array({2, fw::kOnlyMainWebview});
    EXPECT_EQ((*r)["noToken"], refused);
    EXPECT_EQ((*r)["wrongToken"], refused);
    const Json refused_raw = Json::array({"error", fw::kOnlyMainWebview});
    EXPECT_EQ((*r)["rawNoToken"], refused_raw);
    const Json& frame = (*r)["frame"];
    EXPECT_EQ(frame["hasGlobal"], false);
    // The parent's global reads as "blocked" because access across origins throws. The next check
    // shows that seeing the channel is expected, so the refusal has to come from the token and not
    // from hiding the channel.
    EXPECT_EQ(frame["parentGlobal"], "blocked");
    // The channel itself is there in every frame; the token is not.
    EXPECT_EQ(frame["hasChannel"], true);
    EXPECT_EQ(frame["reply"], refused) << frame.dump();
    EXPECT_EQ(frame["ipc"], refused_raw) << frame.dump();
    // This page belongs to the app and has the page global, yet both payload kinds are refused:
    // being served from the app scheme is not enough, the call must come from the main webview.
    EXPECT_EQ(other, Json::array({{{"err", fw::kOnlyMainWebview}}, {{"err", fw::kOnlyMainWebview}}}));
    EXPECT_EQ(unordered(isolated), unordered(Json({{"global", "undefined"},
                                                   {"channel", "undefined"},
                                                   {"fetched", "refused"},
                                                   {"ipc", "refused"}})));
    // Zero is the point of the whole test: an error reply alone would not show that the command's
    // side effects had been held back.
    EXPECT_EQ(canary_calls.load(), 0);
    EXPECT_EQ(main_uri_after, "zelvo-app://localhost/index.html?port=" + std::to_string(loopback.port()));
    // In creation order; a view that window.open made would be a fourth.
    const std::vector<std::string> views = h.app().webview_labels();
    EXPECT_EQ(views, (std::vector<std::string>{"main", "other", "iso"})) << "window.open made a view";
  });
}

// What the main view's top frame showed and did, as the UI process sees it.
struct TopFrameWatch {
  // One entry for each change of the title, in order, with a missing title stored as empty text.
  // Keeping the history matters because a foreign page might be shown only briefly before it is
  // replaced.
  std::vector<std::string> titles;
  std::vector<std::string> dialogs;
  // Addresses whose load WebKit gave up. The test compares the length of this list at two moments
  // to show that each way out was really tried.
  std::vector<std::string> failed_loads;

  // The handlers keep the address of this object as their data, so it must not be moved after
  // attaching and has to stay alive while the view can emit. The plus sign turns each captureless
  // lambda into the plain function pointer that G_CALLBACK needs.
  void attach(WebKitWebView* view) {
    g_signal_connect(view, "notify::title", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer data) {
                       const char* title = webkit_web_view_get_title(v);
                       static_cast<TopFrameWatch*>(data)->titles.push_back(title ? title : "");
                     }),
                     this);
    // Handled here: the test records the dialog instead of showing it.
    g_signal_connect(view, "script-dialog", G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* d, gpointer data) -> gboolean {
                       static_cast<TopFrameWatch*>(data)->dialogs.push_back(webkit_script_dialog_get_message(d));
                       // TRUE tells WebKit that the dialog has been dealt with, so no prompt
                       // appears to hold the page and the test. The load-failed handler returns
                       // FALSE because it only listens and leaves the usual handling in place.
                       return TRUE;
                     }),
                     this);
    g_signal_connect(view, "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, const char* uri, GError*, gpointer data) -> gboolean {
                       static_cast<TopFrameWatch*>(data)->failed_loads.push_back(uri ? uri : "");
                       return FALSE;
                     }),
                     this);
  }
  // The foreign page names itself "evil loaded", "evil ran" or "evil heard ...", so one word finds
  // all its stages. A dialog counts as well, because the app's fixture page opens none.
  bool saw_foreign_page() const {
    for (const auto& t : titles)
      if (t.find("evil") != std::string::npos) return true;
    return !dialogs.empty();
  }
};

// Clicks the middle of the main view the way a user does, through the X server.
void click_middle_of(WebKitWebView* view) {
  // The view must be realized and its window on the screen, otherwise there is no GdkWindow to
  // locate and no place for the click to land. That is why the caller shows the window first.
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(view));
  int x = 0, y = 0;
  gdk_window_get_origin(window, &x, &y);
  GtkAllocation size;
  gtk_widget_get_allocation(GTK_WIDGET(view), &size);
  // xdotool wants root coordinates. With a window origin of 100, 50 and an allocation of 760 by
  // 560 at 0, 0, the click lands on 480, 330.
  x += size.x + size.width / 2;
  y += size.y + size.height / 2;
  EXPECT_EQ(zt::sh("xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " click 1"), 0);
}

// A loopback page that would hold the window with a prompt and listen to
// the shell's events, if it ever ran in the main view's top frame: reached
// by a link of the app's page (rendered model output, say) and by a
// loopback frame that sends the top frame there after a click.
TEST(FrameworkGui, TheMainViewsTopFrameNeverShowsAnotherPage) {
  in_app_process([] {
    zt::LoopbackServer loopback({
        {"/evil.html", html(R"(<!doctype html><title>evil loaded</title><script>
document.title = "evil ran";
window.__ZELVO_DISPATCH__ = function (event) { document.title = "evil heard " + event; };
prompt("please re-enter your password");
</script>)")},
        {"/frame.html", html(R"(<!doctype html><body style="margin:0">
<div id="all" style="position:fixed;top:0;left:0;right:0;bottom:0"></div><script>
document.getElementById("all").addEventListener("click", () => {
  parent.postMessage("clicked", "*");
  top.location = location.origin + "/evil.html";
});
</script></body>)")},
    });
    // The page clicks the link itself, waits 2 s and reports, then covers itself with the loopback
    // frame so that the click from the X server must hit it. The sessionStorage mark outlives a
    // reload of the same view, so a second load takes the "reloaded" branch, which the test
    // expects never to see.
    zt::Harness h({
        {"/index.html", html(R"(<!doctype html><body style="margin:0"><script type="module" src="/main.js"></script></body>)")},
        {"/main.js", js(R"JS(
import { report } from "./harness.js";
const port = new URLSearchParams(location.search).get("port");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
if (sessionStorage.getItem("started")) {
  await report("reloaded", location.href);
} else {
  sessionStorage.setItem("started", "yes");
  const link = document.createElement("a");
  link.href = `http://127.0.0.1:${port}/evil.html`;
  link.textContent = "a link in model output";
  document.body.appendChild(link);
  link.click();
  await sleep(2000);
  await report("after-link", location.href);
  window.addEventListener("message", (e) => { if (e.data === "clicked") report("clicked", true); });
  const frame = document.createElement("iframe");
  frame.style = "position:fixed;top:0;left:0;width:100vw;height:100vh;border:0";
  await new Promise((resolve) => {
    frame.onload = resolve;
    frame.src = `http://127.0.0.1:${port}/frame.html`;
    document.body.appendChild(frame);
  });
  await report("frame-ready", location.href);
}
)JS")},
    });
    h.entry_url = "index.html?port=" + std::to_string(loopback.port());
    const std::string home = "zelvo-app://localhost/index.html?port=" + std::to_string(loopback.port());
    TopFrameWatch watch;
    // These two hold the state at the "after-link" report. They separate what the link caused from
    // what the frame causes later, as the watch itself only accumulates.
    bool after_link_seen_foreign = false;
    std::size_t refused_by_link = 0;
    h.on_setup = [&](fw::App& app) {
      // Attached during setup, so the signals are watched before the page reports anything.
      watch.attach(fw::native_webview(app, "main"));
      // The shell talks to its page all the while, as the backend's output does.
      g_timeout_add_full(G_PRIORITY_DEFAULT, 25, [](gpointer data) -> gboolean {
        // The foreign page defines the dispatch function that events call. If it ever stood in the
        // top frame, one of these events, sent every 25 ms, would turn its title into "evil heard
        // ..." and so be recorded.
        static_cast<fw::App*>(data)->emit("server-log", "a line of backend output");
        return G_SOURCE_CONTINUE;
      }, &app, nullptr);
    };
    h.on_report = [&](fw::App& app, const zt::Report& r) {
      if (r.name == "after-link") {
        after_link_seen_foreign = watch.saw_foreign_page();
        refused_by_link = watch.failed_loads.size();
      }
      if (r.name != "frame-ready") return;
      // The main window starts hidden, and a hidden window cannot receive a click from the X
      // server.
      EXPECT_TRUE(app.show_window("main"));
      // The 800 ms give the window time to appear before the click. The 2500 ms after it leave the
      // navigation time to be tried and refused before the run ends.
      after(800, [&] {
        click_middle_of(fw::native_webview(app, "main"));
        after(2500, [&] { app.exit(0); });
      });
    };
    EXPECT_EQ(h.run(), 0);
    EXPECT_FALSE(after_link_seen_foreign) << "the link's page ran in the top frame";
    EXPECT_FALSE(watch.saw_foreign_page()) << "the frame's page ran in the top frame";
    EXPECT_EQ(watch.dialogs, std::vector<std::string>{});
    for (const auto& title : watch.titles) EXPECT_EQ(title.find("evil"), std::string::npos) << title;
    ASSERT_NE(h.report("after-link"), nullptr);
    EXPECT_EQ(*h.report("after-link"), home);
    ASSERT_NE(h.report("frame-ready"), nullptr);
    EXPECT_EQ(*h.report("frame-ready"), home) << "the app's page was replaced";
    // Guards against an empty success: if the click missed the frame, no navigation would have
    // been tried and the checks above would pass for the wrong reason.
    EXPECT_NE(h.report("clicked"), nullptr) << "the click never reached the frame";
    EXPECT_EQ(h.report("reloaded"), nullptr) << "the app's page was left and loaded again";
    // Both ways were tried and refused (not left undone or stopped elsewhere).
    EXPECT_GE(refused_by_link, 1u) << "the link was not followed";
    // Strictly greater, because the link's refusals are already in the list. Only a further failed
    // load after the "after-link" report shows that the frame tried to move the top frame.
    EXPECT_GT(watch.failed_loads.size(), refused_by_link) << "the frame did not send the top frame away";
  });
}

// A loopback frame that posts to the bridge in a loop.
TEST(FrameworkGui, RefusedCallsInALoopFillNoLog) {
  in_app_process([] {
    // Created before the harness runs, so the refusals logged during the run are among its
    // records.
    zelvo::log::Capture capture;
    zt::LoopbackServer loopback({
        {"/flood.html", html(R"(<!doctype html><script>
(async () => {
  const channel = window.webkit.messageHandlers.zelvo;
  for (let i = 0; i < 300; i++) {
    try { await channel.postMessage({ t: "guess", c: "canary", p: "{}", h: "{}" }); } catch (e) {}
  }
  parent.postMessage("flooded", "*");
})();
</script>)")},
    });
    zt::Harness h({
        {"/index.html", html(R"(<!doctype html><script type="module" src="/main.js"></script>)")},
        {"/main.js", js(R"JS(
import { report, finish } from "./harness.js";
const port = new URLSearchParams(location.search).get("port");
await new Promise((resolve) => {
  window.addEventListener("message", (e) => { if (e.data === "flooded") resolve(); });
  const f = document.createElement("iframe");
  f.src = `http://127.0.0.1:${port}/flood.html`;
  document.body.appendChild(f);
});
await report("flooded", true);
await finish();
)JS")},
    });
    // The frame awaits each of its 300 calls before the next, and the page finishes only after the
    // frame has posted "flooded", so all the refusals have been answered by the time the log is
    // counted.
    h.entry_url = "index.html?port=" + std::to_string(loopback.port());
    EXPECT_EQ(h.run(), 0);
    ASSERT_NE(h.report("flooded"), nullptr);
    std::size_t refusal_lines = 0;
    for (const auto& r : capture.records())
      if (r.target == "zelvo_desktop::framework::bridge") ++refusal_lines;
    // Exactly one: zero would mean that refusals leave no trace, and more would let a page in a
    // frame fill the log at will.
    EXPECT_EQ(refusal_lines, 1u) << "one line at once, the rest counted for later";
  });
}

// The page removes its second listener before it reports "listening", so any "unlistened" report
// would mean that removal did not work. The payload "last" tells the page to finish, which makes
// the run end after the final event and not after a fixed wait.
TEST(FrameworkGui, EventsReachTheListenersWithTheirPayloadIntact) {
  in_app_process([] {
    zt::Harness h({
        {"/index.html", html(R"(<!doctype html><script type="module" src="/main.js"></script>)")},
        {"/main.js", js(R"JS(
import { z, report, finish } from "./harness.js";
let count = 0;
z.listen("greeting", async (e) => {
  count++;
  await report("received", { event: e.event, payload: e.payload, count });
  if (e.payload === "last") await finish();
});
const unlisten = z.listen("greeting", () => report("unlistened", true));
unlisten();
await report("listening", true);
)JS")},
    });
    // The payload gathers what could go wrong when JSON is placed in a script: both kinds of
    // quotes, a closing script tag, the two Unicode line separators and a backslash, along with
    // null and a fraction in a list.
    const Json payload = {{"text", "She said \"hi\" </script><script>alert(1)</script> \u2028 and \u2029 '"},
                          {"list", {1, 2.5, nullptr, true}},
                          {"nested", {{"key", "back\\slash"}}}};
    h.on_report = [&](fw::App& app, const zt::Report& r) {
      // Events are sent only after the page has said that its listeners are in place; one sent
      // sooner could find nobody listening and be missed.
      if (r.name != "listening") return;
      // From another thread, as the shell's workers emit.
      std::thread([&app, payload] {
        // The thread has its own copy of the payload, since it is detached and runs on after this
        // callback returns. The page, not the thread, ends the run.
        app.emit("greeting", payload);
        app.emit("not-listened", 1);
        app.emit("greeting", "last");
      }).detach();
    };
    EXPECT_EQ(h.run(), 0);
    std::vector<Json> received;
    for (const auto& r : h.reports())
      if (r.name == "received") received.push_back(r.value);
    // Three events were emitted, but "not-listened" has another name, so the greeting listener
    // must have seen two.
    ASSERT_EQ(received.size(), 2U);
    EXPECT_EQ(received[0]["event"], "greeting");
    // An ordered payload keeps its key order ("text" before "list") all the
    // way into the page.
    EXPECT_EQ(received[0]["payload"], payload);
    EXPECT_EQ(received[0]["payload"].begin().key(), "text");
    EXPECT_EQ(received[1]["payload"], "last");
    EXPECT_EQ(h.report("unlistened"), nullptr);
  });
}

// The page awaits each report, so the shell takes its "before" snapshot while the page is still
// waiting and has not yet asked for the window. The 300 ms after show leave time for the window
// system's first events, which could otherwise change the size or flags unnoticed.
TEST(FrameworkGui, TheMainWindowStartsHiddenFixedAndUndecoratedUntilThePageShowsIt) {
  in_app_process([] {
    zt::Harness h({
        {"/index.html", html(R"(<!doctype html><script type="module" src="/main.js"></script>)")},
        {"/main.js", js(R"JS(
import { z, report, finish, settle } from "./harness.js";
await report("before", true);
await report("show", await settle(z.invoke("plugin:window|show", {})));
await new Promise((r) => setTimeout(r, 300));
await report("after", await settle(z.invoke("plugin:window|is_visible", {})));
await finish();
)JS")},
    });
    // Optional, so that a report that never came is told apart from a window with default values.
    // Both must be filled before the checks below read them.
    std::optional<fw::WindowInfo> before, after;
    h.on_report = [&](fw::App& app, const zt::Report& r) {
      if (r.name == "before") before = app.window_info("main").value();
      if (r.name == "after") after = app.window_info("main").value();
    };
    EXPECT_EQ(h.run(), 0);
    ASSERT_TRUE(before && after);
    EXPECT_FALSE(before->visible);
    EXPECT_FALSE(before->decorated);
    EXPECT_FALSE(before->resizable);
    EXPECT_EQ(before->width, 760);
    EXPECT_EQ(before->height, 560);
    EXPECT_EQ(*h.report("after"), Json({{"ok", true}}));
    EXPECT_TRUE(after->visible);
    EXPECT_FALSE(after->resizable) << "the first configure event changed the resizable flag";
    EXPECT_EQ(after->width, 760);
    EXPECT_EQ(after->height, 560);
  });
}

// The page asks for code 7 and each handler asks again with 9. Getting 7 back, with two entries in
// the order list, shows that the first request wins and that asking again from inside a handler
// starts no second round.
TEST(FrameworkGui, ExitRunsTheExitRequestedThenTheExitHandlerAndEndsWithTheCode) {
  in_app_process([] {
    zt::Harness h({
        {"/index.html", html(R"(<!doctype html><script type="module" src="/main.js"></script>)")},
        {"/main.js", js(R"JS(
import { finish } from "./harness.js";
await finish(7);
)JS")},
    });
    std::vector<std::string> order;
    h.on_run_event = [&](fw::App& app, fw::RunEvent event) {
      // The thread is written into the entry itself, so a handler called elsewhere breaks the
      // comparison below and names the cause.
      order.push_back(std::string(event == fw::RunEvent::ExitRequested ? "exit-requested" : "exit") +
                      (app.on_main_thread() ? "" : " off the main thread"));
      // A second request while exiting changes nothing.
      app.exit(9);
    };
    EXPECT_EQ(h.run(), 7);
    EXPECT_EQ(order, (std::vector<std::string>{"exit-requested", "exit"}));
  });
}

TEST(FrameworkGui, RestartRunsTheExitHandlersAndStartsTheProgramAgain) {
  // The restarted program is this test binary, running only this test.
  if (const char* dir = std::getenv("ZT_RESTARTED_INTO")) {
    // This branch runs only in the restarted program, which inherits the variable set below. The
    // file is its sign of life, and the early return keeps it from restarting once more.
    zt::write_file(std::filesystem::path(dir) / "restarted", "yes");
    return;
  }
  zt::TempDir dir;
  const std::filesystem::path marker_dir = dir.path();
  in_app_process([&] {
    // Set inside the child process, so the test program that waits outside keeps its environment
    // and does not take the early branch.
    setenv("ZT_RESTARTED_INTO", marker_dir.c_str(), 1);
    zt::Harness h({
        {"/index.html", html(R"(<!doctype html><script type="module" src="/main.js"></script>)")},
        {"/main.js", js(R"JS(
import { z } from "./harness.js";
await z.invoke("restart_now");
)JS")},
    });
    // The restarted program gets these arguments, and the filter limits it to this one test. It
    // must match the test's name exactly, so rename both together.
    h.argv = {"framework_gui_test", "--gtest_filter=FrameworkGui.RestartRunsTheExitHandlersAndStartsTheProgramAgain"};
    h.commands().add("restart_now", fw::CommandMode::Sync, [](fw::CommandContext& ctx) -> fw::CommandResult {
      static_cast<fw::App&>(ctx.app()).restart();
      return Json(nullptr);
    });
    std::string order;
    h.on_run_event = [&](fw::App&, fw::RunEvent event) {
      order += event == fw::RunEvent::ExitRequested ? "exit-requested," : "exit,";
      // The whole text is written again at each event, because the memory of this program is gone
      // after the restart and only the file can tell the outer test what ran.
      zt::write_file(marker_dir / "handlers", order);
    };
    h.run();
    // Reached only when run() returns, and a restart that works does not come back here.
    ADD_FAILURE() << "the program did not start again";
  });
  // Read after the child has ended, so both files are complete: the old program left the handler
  // order, the new one left "yes".
  EXPECT_EQ(zt::read_file(dir / "handlers"), "exit-requested,exit,");
  EXPECT_EQ(zt::read_file(dir / "restarted"), "yes");
}

// A worker thread makes two calls: one with a generous limit that must succeed, and one while the
// main thread is kept busy, which must give up by itself.
TEST(FrameworkGui, CallsOnTheMainThreadAreBounded) {
  in_app_process([] {
    zt::Harness h({{"/index.html", html("<!doctype html>")}});
    bool ran_on_main = false, finished = false, late_ran = false;
    std::chrono::milliseconds late_wait{0};
    h.on_setup = [&](fw::App& app) {
      std::thread([&] {
        // The limit of 10 s leaves room for the main loop to start, since this thread is launched
        // during setup.
        finished = app.call_on_main([&] { ran_on_main = app.on_main_thread(); }, std::chrono::seconds(10));
        // Posted without waiting, so the worker goes on at once while the main thread sleeps for 3
        // s. The next call then has no chance within its 50 ms.
        app.post_to_main([] { std::this_thread::sleep_for(std::chrono::milliseconds(3000)); });
        const auto start = std::chrono::steady_clock::now();
        const bool in_time = app.call_on_main([&] { late_ran = true; }, std::chrono::milliseconds(50));
        late_wait = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_FALSE(in_time);
        app.exit(0);
      }).detach();
    };
    EXPECT_EQ(h.run(), 0);
    EXPECT_TRUE(finished);
    EXPECT_TRUE(ran_on_main);
    // Wrong would be waiting out the busy main thread's 3 s.
    EXPECT_LT(late_wait.count(), 1500) << "the bounded wait waited for the busy main thread";
  });
}

}  // namespace
