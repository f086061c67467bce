// Camera and microphone in the application's window, with the shell's own
// setup hook: what the application page gets, and what a loopback page in a
// frame of it gets with and without an `allow` attribute naming them. The
// engine's mock devices stand in for real ones.

#include <glib.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <mutex>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/native.hpp"
#include "harness.hpp"
#include "test_env.hpp"

namespace {

namespace fw = zelvo::framework;
using Json = fw::Json;

// Every user-media request that reaches a web view's handlers, whichever
// frame asked.
struct MediaRequests {
  std::mutex mutex;
  std::vector<std::string> seen;
};

gboolean note_request(GSignalInvocationHint*, guint n_values, const GValue* values, gpointer data) {
  auto* requests = static_cast<MediaRequests*>(data);
  if (n_values < 2) return TRUE;
  auto* request = static_cast<WebKitPermissionRequest*>(g_value_get_object(&values[1]));
  if (request && WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    std::lock_guard lock(requests->mutex);
    requests->seen.push_back(webkit_user_media_permission_is_for_video_device(media) ? "camera" : "microphone");
  }
  return TRUE;
}

// The page asks for each device and tells the result: "granted", or the
// error's name.
constexpr const char* kAsk = R"JS(
async function ask(constraints) {
  try {
    const stream = await navigator.mediaDevices.getUserMedia(constraints);
    stream.getTracks().forEach((t) => t.stop());
    return "granted";
  } catch (e) {
    return e && e.name ? e.name : String(e);
  }
}
async function askBoth() {
  return { microphone: await ask({ audio: true }), camera: await ask({ video: true }) };
}
)JS";

}  // namespace

TEST(MediaPermissions, TheAppPageGetsCameraAndMicrophoneAFrameOfAnotherPageOnlyWhenGivenAllow) {
  EXPECT_EQ(zt::run_in_child([] {
              zt::LoopbackServer frames(
                  {{"/ask.html", zt::html(std::string("<!doctype html><script>") + kAsk + R"JS(
askBoth().then((r) => parent.postMessage({ frame: location.hash.slice(1), ...r }, "*"));
</script>)JS")}});
              const std::string ask_url = frames.url("/ask.html");
              zt::Harness h({
                  {"/index.html", zt::html("<!doctype html><script type=\"module\" src=\"./main.js\"></script>")},
                  // The frames come once the page listens: a frame that
                  // answered before would never be heard.
                  {"/main.js", zt::js(std::string(kAsk) + "const askUrl = " + Json(ask_url).dump() + ";" + R"JS(
import { report, finish } from "./harness.js";
const heard = {};
window.addEventListener("message", async (e) => {
  heard[e.data.frame] = { microphone: e.data.microphone, camera: e.data.camera };
  if (heard.plain && heard.allowed) {
    await report("frames", heard);
    await report("top", await askBoth());
    await finish(0);
  }
});
for (const [hash, allow] of [["plain", null], ["allowed", "camera; microphone"]]) {
  const frame = document.createElement("iframe");
  if (allow) frame.allow = allow;
  frame.src = askUrl + "#" + hash;
  document.body.append(frame);
}
)JS")},
              });
              MediaRequests requests;
              h.on_setup = [&](fw::App& app) {
                (void)app.show_window("main");
                WebKitWebView* view = fw::native_webview(app, "main");
                webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(view), TRUE);
                g_signal_add_emission_hook(g_signal_lookup("permission-request", WEBKIT_TYPE_WEB_VIEW), 0, note_request,
                                           &requests, nullptr);
              };
              EXPECT_EQ(h.run(std::chrono::seconds(90)), 0);
              const Json* frames_seen = h.report("frames");
              const Json* top = h.report("top");
              ASSERT_TRUE(frames_seen && top);
              EXPECT_EQ(top->dump(), R"({"microphone":"granted","camera":"granted"})");
              // The engine keeps both devices to the top document unless the
              // page gives a frame `allow`: such a request never reaches the
              // shell.
              EXPECT_EQ((*frames_seen)["plain"].dump(), R"({"microphone":"NotAllowedError","camera":"NotAllowedError"})");
              // A frame given `allow` asks through the same view, and the
              // engine names no requesting frame: the shell cannot tell it from
              // the page and grants it as it grants the page. The web interface
              // therefore gives none of its frames `allow` (its one frame is
              // sandboxed without scripts).
              EXPECT_EQ((*frames_seen)["allowed"].dump(), R"({"microphone":"granted","camera":"granted"})");
              std::lock_guard lock(requests.mutex);
              EXPECT_EQ(requests.seen, (std::vector<std::string>{"microphone", "camera", "microphone", "camera"}))
                  << "only the allowed frame's and the page's requests reach the view";
            }),
            0);
}
