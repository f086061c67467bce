// The floor of this stack: the least a GTK + WebKitGTK program does to load
// one page from a custom scheme and hear from it. It shows its window when
// the page's first message arrives, as the shell's page does through the
// shell's window command.
//
//   zelvo-bench-floor [startup|roundtrip]
// In "roundtrip" mode the page also times message round trips and prints
// them as one JSON line on standard output, then the program ends.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char* kPage = R"HTML(<!doctype html><meta charset="utf-8"><title>floor</title><script>
const post = (m) => window.webkit.messageHandlers.floor.postMessage(m);
(async () => {
  await post({ kind: "ready" });
  if (!location.search.includes("roundtrip")) return;
  const n = 2000;
  let start = performance.now();
  for (let i = 0; i < n; i++) await post({ kind: "null" });
  const nullUs = ((performance.now() - start) * 1000) / n;
  const big = new Uint8Array(8 * 1024 * 1024);
  for (let i = 0; i < big.length; i++) big[i] = i & 255;
  const rounds = 5;
  start = performance.now();
  for (let i = 0; i < rounds; i++) await post({ kind: "raw", body: big.toBase64() });
  const rawMs = (performance.now() - start) / rounds;
  await post({ kind: "report", report: { nullUs, rawMs } });
})();
</script>)HTML";

GtkWidget* window = nullptr;

void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, static_cast<gssize>(std::strlen(kPage)), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(kPage)), "text/html");
  g_object_unref(stream);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* kind_value = jsc_value_object_get_property(message, "kind");
  char* kind = jsc_value_to_string(kind_value);
  JSCContext* context = jsc_value_get_context(message);
  JSCValue* answer = jsc_value_new_null(context);
  if (std::strcmp(kind, "ready") == 0) {
    gtk_widget_show(window);
  } else if (std::strcmp(kind, "raw") == 0) {
    JSCValue* body = jsc_value_object_get_property(message, "body");
    char* text = jsc_value_to_string(body);
    gsize length = 0;
    guchar* bytes = g_base64_decode(text, &length);
    g_object_unref(answer);
    answer = jsc_value_new_number(context, static_cast<double>(length));
    g_free(bytes);
    g_free(text);
    g_object_unref(body);
  } else if (std::strcmp(kind, "report") == 0) {
    JSCValue* report = jsc_value_object_get_property(message, "report");
    char* json = jsc_value_to_json(report, 0);
    std::printf("%s\n", json);
    std::fflush(stdout);
    g_free(json);
    g_object_unref(report);
    gtk_main_quit();
  }
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  g_free(kind);
  g_object_unref(kind_value);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const bool roundtrip = argc > 1 && std::strcmp(argv[1], "roundtrip") == 0;
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "floor", serve, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "floor", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::floor", G_CALLBACK(on_message), nullptr);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 760, 560);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  gtk_widget_realize(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), roundtrip ? "floor://page/?roundtrip" : "floor://page/");
  gtk_main();
  return 0;
}
