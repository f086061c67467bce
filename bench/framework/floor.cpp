// The floor of this stack: the least a GTK + WebKitGTK program does to load
// one page from a custom scheme and hear from it. It shows its window when
// the page's first message arrives, as the shell's page does through the
// shell's window command.
//
//   zelvo-bench-floor [startup|roundtrip]
//   zelvo-bench-floor page DIST
// In "roundtrip" mode the page also times message round trips and prints
// them as one JSON line on standard output, then the program ends.
//
// In "page" mode it loads the shell's own built web interface from DIST
// (index.html and whatever it asks for) on the shell's scheme and address,
// with a stub of the shell's bridge that answers the commands the interface
// calls on its way to the first window from a table, as the shell answers
// them on a first start in a fresh home (no backend installed). It shows
// the window when the page asks the window to show: the floor of the shell
// with the same page.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <map>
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

// The shell's bridge as the page sees it: window.__ZELVO__ with invoke and
// listen. Replies come as [0, JSON text] or [1, error text].
const char* kBridgeStub = R"JS((function () {
  var channel = window.webkit.messageHandlers.zelvo;
  var post = channel.postMessage.bind(channel);
  function invoke(command, args) {
    return post({ c: String(command), p: JSON.stringify(args === undefined ? {} : args) }).then(function (reply) {
      if (reply[0] === 0) return JSON.parse(reply[1]);
      throw reply[1];
    });
  }
  function listen() { return function () {}; }
  Object.defineProperty(window, "__ZELVO__", { value: Object.freeze({ invoke: invoke, listen: listen }) });
})();)JS";

// What the shell answers on a first start in a fresh home, by command; any
// other command gets the shell's answer for a name it does not know.
const std::map<std::string, std::string>& answers() {
  static const std::map<std::string, std::string> table = {
      {"desktop_preflight",
       R"({"disposition":"not_installed","reason":null,"port":null,"can_auto_repair":false,"managed_bin":null})"},
      {"plugin:deep-link|get_current", "null"},
      {"plugin:window|is_maximized", "false"},
      {"plugin:window|is_resizable", "false"},
      {"was_launched_hidden", "false"},
      {"reset_app_window_layout_initialized", "null"},
      {"set_tray_server_status", "null"},
      {"renderer_ready", "null"},
      {"quarno_install_location", R"({"path":"/home/user/.zelvo-ai/quarno","is_default":true,"can_change":false})"},
      {"plugin:window|unmaximize", "null"},
      {"plugin:window|set_size_constraints", "null"},
      {"plugin:window|set_resizable", "null"},
      {"plugin:window|set_position", "null"},
      {"plugin:window|center", "null"},
      {"plugin:window|current_monitor",
       R"({"name":"screen","position":{"x":0,"y":0},"size":{"width":1280,"height":800},)"
       R"("workArea":{"position":{"x":0,"y":0},"size":{"width":1280,"height":800}},"scaleFactor":1})"},
      {"plugin:window|inner_size", R"({"width":760,"height":560})"},
      {"plugin:window|outer_size", R"({"width":760,"height":560})"},
      {"plugin:window|scale_factor", "1"},
  };
  return table;
}

std::string dist_dir;

const char* content_type_of(const std::string& path) {
  static const std::map<std::string, const char*> types = {
      {".html", "text/html"},    {".js", "text/javascript"}, {".css", "text/css"},
      {".svg", "image/svg+xml"}, {".png", "image/png"},      {".json", "application/json"},
      {".woff2", "font/woff2"},  {".ico", "image/x-icon"},   {".txt", "text/plain"}};
  const auto dot = path.rfind('.');
  const auto it = dot == std::string::npos ? types.end() : types.find(path.substr(dot));
  return it == types.end() ? "application/octet-stream" : it->second;
}

// The built interface from its folder, as the shell serves it from its table.
void serve_dist(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  char* contents = nullptr;
  gsize length = 0;
  const std::string file = dist_dir + path;
  if (path.find("..") != std::string::npos || !g_file_get_contents(file.c_str(), &contents, &length, nullptr)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(contents, static_cast<gssize>(length), g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  webkit_uri_scheme_response_set_content_type(response, content_type_of(path));
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean on_page_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* command_value = jsc_value_object_get_property(message, "c");
  char* command = jsc_value_to_string(command_value);
  JSCContext* context = jsc_value_get_context(message);
  const std::string name = command;
  int kind = 0;
  std::string text;
  if (name == "plugin:window|show") {
    gtk_widget_show(window);
    text = "null";
  } else if (name == "plugin:window|set_size") {
    JSCValue* payload = jsc_value_object_get_property(message, "p");
    char* json = jsc_value_to_string(payload);
    JSCValue* args = jsc_value_new_from_json(context, json);
    JSCValue* width = jsc_value_object_get_property(args, "width");
    JSCValue* height = jsc_value_object_get_property(args, "height");
    gtk_window_resize(GTK_WINDOW(window), jsc_value_to_int32(width), jsc_value_to_int32(height));
    g_object_unref(width);
    g_object_unref(height);
    g_object_unref(args);
    g_free(json);
    g_object_unref(payload);
    text = "null";
  } else if (auto it = answers().find(name); it != answers().end()) {
    text = it->second;
  } else {
    kind = 1;
    text = "Command " + name + " not found";
  }
  JSCValue* value = jsc_value_new_array(context, G_TYPE_INT, kind, G_TYPE_STRING, text.c_str(), G_TYPE_NONE);
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  g_free(command);
  g_object_unref(command_value);
  return TRUE;
}

// The shell's own page beside a stub of its bridge.
int run_page(const char* dist) {
  dist_dir = dist;
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "zelvo-app", serve_dist, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "zelvo-app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "zelvo-app");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "zelvo", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::zelvo", G_CALLBACK(on_page_call), nullptr);
  WebKitUserScript* stub = webkit_user_script_new(kBridgeStub, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, stub);
  webkit_user_script_unref(stub);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 760, 560);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  gtk_widget_realize(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "zelvo-app://localhost/index.html");
  gtk_main();
  return 0;
}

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
  if (argc > 2 && std::strcmp(argv[1], "page") == 0) return run_page(argv[2]);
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
