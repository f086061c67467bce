// The framework's window commands and window events as the page uses them
// for its own title bar and layout, under a private X server without a
// window manager: answers, limits and the events of real configure
// notifications. Focus changes, maximizing and moves by the window manager
// need one and are not checked here; nor is a change of the scale factor,
// which the X server cannot make (the notice it sends is checked headless).
// Also the clipboard plugin's image read against a PNG that xclip offers.

#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>

#include "framework/app.hpp"
#include "harness.hpp"
#include "main/app_shell.hpp"
#include "main/desktop_plugins.hpp"
#include "main/native_app_shell.hpp"
#include "native_clipboard/gtk_clipboard.hpp"
#include "test_env.hpp"

namespace {
namespace fw = zelvo::framework;
using Json = zelvo::framework::Json;
using zt::html;
using zt::js;
using zt::in_app_process;

// Starts the command and returns at once, which leaves the main loop free to handle the X events
// it causes. GLib splits the string into arguments but runs no shell, so pipes and redirections
// would not work. A command that cannot be started fails the test; one that starts and then exits
// with an error goes unnoticed.
void spawn(const std::string& command) {
  g_autoptr(GError) error = nullptr;
  // GLib sets the error when the call returns FALSE, so reading its message is valid inside this
  // branch.
  if (!g_spawn_command_line_async(command.c_str(), &error)) ADD_FAILURE() << command << ": " << error->message;
}

// The page script runs the commands in a fixed order, gathers the answers in one object and
// reports it once; the checks follow after the run. As the comparisons show, an answer is wrapped
// as "ok" with the value or "err" with the text, so a refused command does not stop the script.
// The page never calls finish: the run ends when the window is closed from the report handler.
TEST(WindowCommandsGui, SizesLimitsPlacesQueriesAndEventsOfTheOwnWindow) {
  in_app_process([] {
    zt::Harness h({
        {"/index.html", html(R"(<!doctype html><body style="margin:0;height:100vh"><script type="module" src="/main.js"></script></body>)")},
        {"/main.js", js(R"JS(
import { z, report, settle } from "./harness.js";
const win = (cmd, args) => settle(z.invoke("plugin:window|" + cmd, args || {}));
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const seen = { resized: [], moved: [] };
await z.listen("window://resized", (e) => seen.resized.push(e.payload));
await z.listen("window://moved", (e) => seen.moved.push(e.payload));
await win("set_resizable", { value: true });
await win("show");
const r = {};
r.current = await win("current_monitor");
r.primary = await win("primary_monitor");
r.all = await win("available_monitors");
r.limitSet = await win("set_size_constraints", { constraints: { minWidth: 800, minHeight: 600 } });
await win("set_size", { width: 400, height: 300 });
await pause(400);
r.limited = await win("inner_size");
r.lifted = await win("set_size_constraints", { constraints: null });
await win("set_size", { width: 500, height: 400 });
await win("set_position", { x: 100, y: 50 });
await pause(400);
r.inner = await win("inner_size");
r.outer = await win("outer_size");
r.position = await win("outer_position");
r.scale = await win("scale_factor");
r.flags = {
  maximized: await win("is_maximized"), minimized: await win("is_minimized"), fullscreen: await win("is_fullscreen"),
  resizable: await win("is_resizable"), decorated: await win("is_decorated"), visible: await win("is_visible"),
};
r.title = await win("title");
r.badLimits = await win("set_size_constraints", { constraints: { minWidth: 900, maxWidth: 800 } });
r.noPress = await win("start_dragging");
r.badEdge = await win("start_resize_dragging", { direction: "Up" });
r.maximize = await win("maximize");
r.dialog = await settle(z.invoke("plugin:dialog|open", {}));
r.unbuilt = await settle(z.invoke("plugin:menu|new", {}));
r.seen = seen;
document.addEventListener("mousedown", async () => {
  await report("drag", await win("start_resize_dragging", { direction: "SouthEast" }));
  await report("move", await win("start_dragging"));
}, { once: true });
await report("results", r);
)JS")},
    });
    // Control passes back and forth here. "results" arrives after the page added its mousedown
    // listener, so the press cannot come too early; the listener then calls both drag commands and
    // reports "drag" and "move".
    h.on_report = [](fw::App& app, const zt::Report& report) {
      // A press inside the window, as the user's press on the page's title bar.
      if (report.name == "results") spawn("xdotool mousemove --sync 300 250 mousedown 1");
      // The button has to stay down until both drag commands have answered, since they are refused
      // when none is held. "move" is the last report, so the release and the close belong here and
      // not at "drag".
      if (report.name == "move") {
        spawn("xdotool mouseup 1");
        // Closing goes through the shell's own close handling, which quits.
        EXPECT_TRUE(app.close_window("main"));
      }
    };
    // A page that stalled before "move" would leave the window open, and the watchdog would end
    // the run.
    EXPECT_EQ(h.run(), 0);

    const Json* r = h.report("results");
    ASSERT_NE(r, nullptr);
    // The values describe one 1280 x 800 screen at the origin. The work area equals the whole
    // screen because nothing, such as a panel, reserves an edge of it.
    const Json screen = {{"name", ""},
                         {"position", {{"x", 0}, {"y", 0}}},
                         {"size", {{"width", 1280}, {"height", 800}}},
                         {"workArea", {{"position", {{"x", 0}, {"y", 0}}}, {"size", {{"width", 1280}, {"height", 800}}}}},
                         {"scaleFactor", 1}};
    // The monitor's name is up to the X server, so it is blanked in a copy before the comparison;
    // the reported object stays as it came for the failure messages.
    Json current = (*r)["current"]["ok"];
    current["name"] = "";
    Json primary = (*r)["primary"]["ok"];
    primary["name"] = "";
    EXPECT_EQ(current, screen) << r->dump();
    EXPECT_EQ(primary, screen);
    EXPECT_EQ((*r)["all"]["ok"].size(), 1u);
    EXPECT_EQ((*r)["limitSet"], Json({{"ok", nullptr}}));
    // The page asked for 400 x 300 while the smallest size was 800 x 600, so the window has to
    // stop at 800 x 600.
    EXPECT_EQ((*r)["limited"]["ok"], Json({{"width", 800}, {"height", 600}})) << "the smallest size did not hold";
    EXPECT_EQ((*r)["lifted"], Json({{"ok", nullptr}}));
    // 500 x 400 lies below the earlier smallest size of 800 x 600. Reaching it proves that passing
    // null for the constraints removed them, which the "ok" answer alone would not show.
    EXPECT_EQ((*r)["inner"]["ok"], Json({{"width", 500}, {"height", 400}}));
    // No window manager, no frame: the outer window is the inner one.
    EXPECT_EQ((*r)["outer"]["ok"], Json({{"width", 500}, {"height", 400}}));
    EXPECT_EQ((*r)["position"]["ok"], Json({{"x", 100}, {"y", 50}}));
    EXPECT_EQ((*r)["scale"]["ok"], 1);
    // "resizable" is true because the script set it before showing the window.
    EXPECT_EQ((*r)["flags"], Json({{"maximized", {{"ok", false}}},
                                   {"minimized", {{"ok", false}}},
                                   {"fullscreen", {{"ok", false}}},
                                   {"resizable", {{"ok", true}}},
                                   {"decorated", {{"ok", false}}},
                                   {"visible", {{"ok", true}}}}));
    EXPECT_EQ((*r)["title"]["ok"], "Zelvo test");
    // The page gave a smallest width of 900 and a largest of 800 and left both heights out. The
    // message fills the missing ones in, 1 for the smallest height and 32767 for the largest.
    EXPECT_EQ((*r)["badLimits"]["err"], "the largest size 800 x 32767 is below the smallest 900 x 1");
    // The script makes this call before any press is sent. The same command succeeds later as
    // "move", while the button is down.
    EXPECT_EQ((*r)["noPress"], Json({{"err", "no mouse button is held over the window"}}));
    EXPECT_EQ((*r)["badEdge"], Json({{"err", "unknown resize direction Up"}}));
    // Two kinds of refusal are told apart: maximize and the open dialog are turned down by the
    // access list, whereas the menu command is not found at all.
    EXPECT_EQ((*r)["maximize"], Json({{"err", "Command plugin:window|maximize not allowed by ACL"}}));
    EXPECT_EQ((*r)["dialog"], Json({{"err", "Command plugin:dialog|open not allowed by ACL"}}));
    EXPECT_EQ((*r)["unbuilt"], Json({{"err", "Command plugin:menu|new not found"}}));
    // The configure notifications of the resize and the move reached the page.
    const Json& seen = (*r)["seen"];
    // Looks for one matching payload instead of comparing the whole list, because the window is
    // resized more than once and the number of notifications is not fixed. For 500 x 400, a
    // payload of 800 x 600 is passed over. A missing field reads as -1 and so matches none of the
    // sizes or places asked for.
    auto saw = [&](const char* event, const char* a, int av, const char* b, int bv) {
      for (const auto& payload : seen[event])
        if (payload.value(a, -1) == av && payload.value(b, -1) == bv) return true;
      return false;
    };
    EXPECT_TRUE(saw("resized", "width", 500, "height", 400)) << seen.dump();
    EXPECT_TRUE(saw("moved", "x", 100, "y", 50)) << seen.dump();
    // Started from a real press over the page.
    ASSERT_NE(h.report("drag"), nullptr);
    // Both answer without an error here, unlike the early start_dragging call, and the held button
    // is what differs.
    EXPECT_EQ(*h.report("drag"), Json({{"ok", nullptr}}));
    EXPECT_EQ(*h.report("move"), Json({{"ok", nullptr}}));
  });
}

// The launch link is stored before the application is built, and the page reads it back first.
// Once the page listens, the report handler plays three further launches. After the first
// announcement the page waits another 300 ms, so that a wrong extra one would show up in its list.
TEST(WindowCommandsGui, ASecondLaunchWithALinkAnnouncesItAndShowsTheWindow) {
  in_app_process([] {
    zt::Harness h({
        {"/index.html", html(R"(<!doctype html><script type="module" src="/main.js"></script>)")},
        {"/main.js", js(R"JS(
import { z, report, finish, settle } from "./harness.js";
const links = [];
await z.listen("deep-link://new-url", (e) => links.push(e.payload));
await report("launch", await settle(z.invoke("plugin:deep-link|get_current")));
await report("listening", true);
const until = Date.now() + 10000;
while (links.length < 1 && Date.now() < until) await new Promise((r) => setTimeout(r, 50));
await new Promise((r) => setTimeout(r, 300));
await report("links", links);
await report("visible", await settle(z.invoke("plugin:window|is_visible")));
await report("current", await settle(z.invoke("plugin:deep-link|get_current")));
await report("version", await settle(z.invoke("plugin:app|version")));
await report("name", await settle(z.invoke("plugin:app|name")));
await report("tel", await settle(z.invoke("plugin:opener|open_url", { url: "tel:+123" })));
await finish();
)JS")},
    });
    auto context = std::make_shared<zelvo::context::AppContext>();
    context->config.product_name = "Zelvo";
    context->config.plugins.deep_link.desktop_schemes = {"zelvo"};
    context->package.version = zelvo::context::parse_semantic_version("2026.10.11-yarv.2").value();
    zelvo::startup::DesktopPluginSettings settings;
    settings.context = context;
    // The link state is held by shared pointer, so the plugins and the second-launch handler work
    // on the same one. That is how a link set here reaches get_current and how a later launch can
    // replace it.
    settings.deep_links = std::make_shared<zelvo::startup::DeepLinkState>();
    // The link is found although another argument stands before it, and its %2F stays encoded in
    // what the page gets.
    settings.deep_links->set(zelvo::startup::launch_deep_links({"zelvo-desktop", "--hidden", "zelvo://open_from_hf?model=a%2Fb"},
                                                              {"zelvo"}));
    h.on_build = [&](fw::AppBuilder& builder) { zelvo::startup::register_desktop_plugins(builder, settings); };
    // The app shell is made from the App itself, which does not exist yet while on_build runs.
    h.on_setup = [](fw::App& app) {
      app.state().manage<zelvo::startup::AppShell>(zelvo::startup::make_native_app_shell(app, "ai.zelvo.test"));
    };
    // Starts as true so that the check after the run fails if the "listening" report never
    // arrives.
    bool visible_before = true;
    // Waiting for "listening" matters: an event sent before the page has its listener would be
    // lost. The visibility is read first because the handler calls below show the window.
    h.on_report = [&](fw::App& app, const zt::Report& report) {
      if (report.name != "listening") return;
      visible_before = app.window_info("main").value().visible;
      // Only a single link argument is announced; the others only show the window.
      zelvo::startup::second_instance_handler(app, settings, {"zelvo-desktop", "zelvo://run", "--hidden"});
      // A single argument, but not of the configured scheme. The call before it has the right
      // scheme and one argument too many.
      zelvo::startup::second_instance_handler(app, settings, {"zelvo-desktop", "https://zelvo.ai"});
      zelvo::startup::second_instance_handler(app, settings, {"zelvo-desktop", "zelvo://run"});
    };
    EXPECT_EQ(h.run(), 0);
    EXPECT_FALSE(visible_before);
    EXPECT_EQ(*h.report("launch"), Json({{"ok", {"zelvo://open_from_hf?model=a%2Fb"}}}));
    // The outer array is the page's list of events and the inner one the payload of one event,
    // itself a list of links. One entry means that two of the three launches announced nothing.
    EXPECT_EQ(*h.report("links"), Json::array({Json::array({"zelvo://run"})}));
    EXPECT_EQ(*h.report("visible"), Json({{"ok", true}})) << "the second launch did not show the window";
    // The new link took the place of the launch link; the two are not collected.
    EXPECT_EQ(*h.report("current"), Json({{"ok", {"zelvo://run"}}}));
    EXPECT_EQ(*h.report("version"), Json({{"ok", "2026.10.11-yarv.2"}}));
    EXPECT_EQ(*h.report("name"), Json({{"ok", "Zelvo"}}));
    EXPECT_EQ(*h.report("tel"), Json({{"err", "Not allowed to open url tel:+123"}}));
  });
}

// Three by two pixels, each of its own colour and opacity, as RGBA.
std::vector<int> sample_pixels() {
  std::vector<int> out;
  // Pixel 0 is 0, 255, 0, 255 and pixel 5 is 200, 55, 35, 105. With six pixels all values stay
  // between 0 and 255, so the later cast to a byte loses nothing.
  for (int i = 0; i < 6; ++i) out.insert(out.end(), {40 * i, 255 - 40 * i, 7 * i, 255 - 30 * i});
  return out;
}

// A failed ASSERT leaves this function alone, not the test that called it, and needs the return
// type to be void.
void write_sample_png(const std::string& path) {
  g_autoptr(GdkPixbuf) image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 3, 2);
  const auto pixels = sample_pixels();
  guchar* data = gdk_pixbuf_get_pixels(image);
  // Rows in a pixbuf may be padded, so the distance between them is asked for and not taken as 3 *
  // 4 bytes.
  const int stride = gdk_pixbuf_get_rowstride(image);
  // For i = 4 and c = 2 the target is row 1, column 1, third byte, and the value is pixels[18],
  // which is 28.
  for (int i = 0; i < 6; ++i)
    for (int c = 0; c < 4; ++c) data[(i / 3) * stride + (i % 3) * 4 + c] = static_cast<guchar>(pixels[i * 4 + c]);
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(gdk_pixbuf_save(image, path.c_str(), "png", &error, nullptr)) << error->message;
}

// xclip owning the clipboard with a PNG, in the foreground, until dropped.
struct PngOnClipboard {
  // Stays 0 when nothing was started, which the destructor relies on.
  GPid pid = 0;
  explicit PngOnClipboard(const std::string& png) {
    const char* argv[] = {"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i", png.c_str(), nullptr};
    g_autoptr(GError) error = nullptr;
    // Without DO_NOT_REAP_CHILD GLib would detach the process, and the waitpid in the destructor
    // would have no child to collect.
    const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                                G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
    if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, flags, nullptr, nullptr, &pid, &error)) {
      ADD_FAILURE() << "xclip: " << error->message;
      return;
    }
    // Owned once another client sees the offer.
    const bool offered = zt::eventually([] {
      g_autofree gchar* out = nullptr;
      return g_spawn_command_line_sync("xclip -selection clipboard -t TARGETS -o", &out, nullptr, nullptr, nullptr) &&
             out && std::string(out).find("image/png") != std::string::npos;
    }, 10000);
    EXPECT_TRUE(offered) << "xclip did not take the clipboard";
  }
  // The guard is needed: kill with pid 0 would signal this process's whole group. Waiting after
  // the signal makes sure the owner is gone and leaves no zombie.
  ~PngOnClipboard() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
};

}  // namespace

// The page reads twice, before and after the PNG is offered. Its "empty" report is the signal to
// start the owner, so the clipboard must hold no image when the test begins.
TEST(WindowCommandsGui, TheClipboardImageReachesThePageAsSizeAndRgbaPixels) {
  in_app_process([] {
    zt::TempDir tmp;
    const std::string png = (tmp / "sample.png").string();
    write_sample_png(png);
    zt::Harness h({
        {"/index.html", html(R"(<!doctype html><script type="module" src="/main.js"></script>)")},
        {"/main.js", js(R"JS(
import { z, report, finish, settle } from "./harness.js";
await report("empty", await settle(z.invoke("plugin:clipboard-manager|read_image")));
const read = await settle(z.invoke("plugin:clipboard-manager|read_image"));
const r = { read };
if (typeof read.ok === "number") {
  const rid = read.ok;
  r.size = await settle(z.invoke("plugin:image|size", { rid }));
  r.rgba = await settle(z.invoke("plugin:image|rgba", { rid }));
  r.close = await settle(z.invoke("plugin:resources|close", { rid }));
  r.closed = await settle(z.invoke("plugin:image|size", { rid }));
}
await report("image", r);
await finish();
)JS")},
    });
    auto context = std::make_shared<zelvo::context::AppContext>();
    zelvo::startup::DesktopPluginSettings settings;
    settings.context = context;
    settings.deep_links = std::make_shared<zelvo::startup::DeepLinkState>();
    h.on_build = [&](fw::AppBuilder& builder) {
      // The clipboard reader is handed to the builder as state, beside the plugins whose
      // read_image command the page calls.
      builder.manage(zelvo::native_clipboard::make_gtk_clipboard_reader());
      zelvo::startup::register_desktop_plugins(builder, settings);
    };
    // Lives outside the callback so that the offer outlasts it and is still there when the page
    // reads.
    std::unique_ptr<PngOnClipboard> owner;
    // The page read the empty clipboard: now a PNG goes on it.
    h.on_report = [&](fw::App&, const zt::Report& report) {
      if (report.name == "empty") owner = std::make_unique<PngOnClipboard>(png);
    };
    EXPECT_EQ(h.run(), 0);
    owner.reset();

    EXPECT_EQ(*h.report("empty"), Json({{"err", "Clipboard does not contain an image."}}));
    const Json* r = h.report("image");
    ASSERT_NE(r, nullptr);
    // The answer is a resource id, not the image. The page asks for size and pixels only when it
    // got a number, so the checks below depend on this one.
    ASSERT_TRUE((*r)["read"]["ok"].is_number()) << r->dump();
    EXPECT_EQ((*r)["size"], Json({{"ok", {{"width", 3}, {"height", 2}}}})) << r->dump();
    // Compares 3 * 2 * 4 = 24 numbers, opacity included: the pixels must arrive row by row,
    // without row padding and with colours not multiplied by the opacity.
    EXPECT_EQ((*r)["rgba"]["ok"]["bytes"], Json(sample_pixels())) << r->dump();
    EXPECT_EQ((*r)["close"], Json({{"ok", nullptr}}));
    // After the close the same id must no longer resolve. For id 7 the text would be "Image
    // resource 7 not found".
    EXPECT_EQ((*r)["closed"]["err"], "Image resource " + (*r)["read"]["ok"].dump() + " not found");
  });
}
