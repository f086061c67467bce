#include "browser_downloads/download_signals.hpp"

#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "browser_downloads/interception.hpp"
#include "browser_downloads/settlement.hpp"
#include "browser_linux/host.hpp"
#include "browser_webview/views.hpp"
#include "framework/native.hpp"

namespace zelvo::browser_downloads {

namespace {

// What one WebKit download carries between its signals.
struct Tracked {
  framework::App* app = nullptr;
  std::string tab;
  std::optional<web_url::Url> url;
  DownloadStart start;
  bool failed = false;
  // WebKit reported its end.
  bool ended = false;
  // The shell stopped it: the download ended before WebKit did.
  bool stopped = false;
  // When the free space of the staging folder is looked at next.
  std::uint64_t next_space_check = 0;
};

// A download the shell may still have to stop, from any thread. Held
// weakly: a download WebKit has let go of needs no stopping.
class DownloadRef {
 public:
  explicit DownloadRef(WebKitDownload* download) { g_weak_ref_init(&ref_, download); }
  ~DownloadRef() { g_weak_ref_clear(&ref_); }
  DownloadRef(const DownloadRef&) = delete;
  DownloadRef& operator=(const DownloadRef&) = delete;
  // A new reference, or null when the download is gone.
  WebKitDownload* get() { return static_cast<WebKitDownload*>(g_weak_ref_get(&ref_)); }

 private:
  GWeakRef ref_;
};

constexpr const char* kTrackedKey = "zelvo-download";

Tracked* tracked(WebKitDownload* download) {
  return static_cast<Tracked*>(g_object_get_data(G_OBJECT(download), kTrackedKey));
}

std::optional<std::string> tab_of_view(framework::App& app, WebKitWebView* view) {
  if (!view) return std::nullopt;
  for (const auto& label : app.webview_labels())
    if (framework::native_webview(app, label) == view) return browser_webview::tab_of_label(label);
  return std::nullopt;
}

// WebKit takes and names the destination as a path (only its
// "created-destination" signal gives a file URI); a file URI is still read,
// as older releases gave one.
std::optional<std::filesystem::path> destination_path(WebKitDownload* download) {
  const char* destination = webkit_download_get_destination(download);
  if (!destination || !*destination) return std::nullopt;
  if (g_str_has_prefix(destination, "file://")) {
    g_autofree char* path = g_filename_from_uri(destination, nullptr, nullptr);
    if (!path) return std::nullopt;
    return std::filesystem::path(path);
  }
  return std::filesystem::path(destination);
}

gboolean on_decide_destination(WebKitDownload* download, const char* suggested, gpointer) {
  Tracked* t = tracked(download);
  if (!t || !t->url) {
    webkit_download_cancel(download);
    return TRUE;
  }
  WebKitWebView* view = webkit_download_get_web_view(download);
  auto page_address = [view]() -> std::optional<std::string> {
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    if (!uri) return std::nullopt;
    return std::string(uri);
  };
  const std::filesystem::path proposed = suggested && *suggested ? suggested : "";
  // Stopping is posted to the GTK thread, where WebKit's downloads live; one
  // that ended meanwhile is left alone.
  auto ref = std::make_shared<DownloadRef>(download);
  auto cancel = [app = t->app, ref] {
    app->post_to_main([ref] {
      WebKitDownload* live = ref->get();
      if (!live) return;
      Tracked* tracked_download = tracked(live);
      if (tracked_download && !tracked_download->ended) {
        tracked_download->stopped = true;
        webkit_download_cancel(live);
      }
      g_object_unref(live);
    });
  };
  t->start = download_requested(*t->app, t->tab, *t->url, proposed, page_address, std::move(cancel));
  if (!t->start.accepted) {
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_destination(download, t->start.staged.c_str());
  return TRUE;
}

// WebKit ends a download whose connection closed before the announced
// length arrived as if it had succeeded. Fewer bytes than the response's
// Content-Length is a failure, so that a cut-off file is never delivered as
// the file the page offered. A coded body (gzip and the like) may be
// counted after decoding, so its announced length is not compared.
bool cut_short(WebKitDownload* download) {
  WebKitURIResponse* response = webkit_download_get_response(download);
  if (!response) return false;
  const guint64 announced = webkit_uri_response_get_content_length(response);
  if (announced == 0) return false;
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  const char* coding = headers ? soup_message_headers_get_one(headers, "Content-Encoding") : nullptr;
  if (coding && g_ascii_strcasecmp(coding, "identity") != 0) return false;
  return webkit_download_get_received_data_length(download) < announced;
}

void on_failed(WebKitDownload* download, GError*, gpointer) {
  if (Tracked* t = tracked(download)) t->failed = true;
}

// While the file comes in, the disk that holds it must keep room: a page
// can stream without end.
void on_received_data(WebKitDownload* download, guint64, gpointer) {
  Tracked* t = tracked(download);
  if (!t || t->ended || t->stopped) return;
  (void)download_progress(*t->app, t->start, webkit_download_get_received_data_length(download),
                          t->next_space_check);
}

void on_finished(WebKitDownload* download, gpointer) {
  Tracked* t = tracked(download);
  if (!t || !t->url) return;
  t->ended = true;
  const bool success = !t->failed && !t->stopped && !cut_short(download);
  download_finished(*t->app, t->start, *t->url, destination_path(download), success);
  // A download the shell stopped was settled already and its staging
  // folder deleted; whatever WebKit wrote there until it stopped goes too,
  // off this thread.
  if (t->stopped && t->start.accepted) discard_staging_folder(t->start.staged.parent_path());
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto& app = *static_cast<framework::App*>(data);
  auto* t = new Tracked;
  t->app = &app;
  if (auto tab = tab_of_view(app, webkit_download_get_web_view(download))) t->tab = *tab;
  WebKitURIRequest* request = webkit_download_get_request(download);
  if (request && !t->tab.empty()) t->url = web_url::Url::parse(webkit_uri_request_get_uri(request));
  g_object_set_data_full(G_OBJECT(download), kTrackedKey, t, [](gpointer p) { delete static_cast<Tracked*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), nullptr);
  g_signal_connect(download, "received-data", G_CALLBACK(on_received_data), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), nullptr);
}

}  // namespace

void install_download_handler(framework::App& app) {
  refuse_downloads_of_closed_tabs(app);
  browser_linux::on_browser_context(app, [&app](WebKitWebContext* context) {
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), &app);
  });
}

}  // namespace zelvo::browser_downloads
