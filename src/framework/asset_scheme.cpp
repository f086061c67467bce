// The application's URI scheme: every request of an application web view to
// its origin is answered from the asset source, off the main thread, and
// finished on the main thread (WebKit's request objects live there).

#include <fmt/format.h>
#include <libsoup/soup.h>

#include <string>

#include "framework/app_impl.hpp"
#include "framework/asset_workers.hpp"
#include "framework/origin.hpp"
#include "logging/log.hpp"
#include "util/startup_clock.hpp"

namespace zelvo::framework {

namespace {
constexpr const char* kAssetsTarget = "zelvo_desktop::framework::assets";

void free_body(gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }

void finish_request(WebKitURISchemeRequest* request, AssetResponse response) {
  auto* body = new std::vector<std::uint8_t>(std::move(response.body));
  const gsize size = body->size();
  g_autoptr(GBytes) bytes = g_bytes_new_with_free_func(body->data(), size, free_body, body);
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
  g_autoptr(WebKitURISchemeResponse) reply = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  const std::string content_type =
      response.content_type.empty() ? std::string("application/octet-stream") : response.content_type;
  const char* reason = soup_status_get_phrase(static_cast<guint>(response.status));
  webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), reason ? reason : "");
  webkit_uri_scheme_response_set_content_type(reply, content_type.c_str());
  // Once headers are given, WebKit takes the type from them and ignores the
  // response's own content type, so both go here.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", content_type.c_str());
  if (response.content_security_policy)
    soup_message_headers_replace(headers, "Content-Security-Policy", response.content_security_policy->c_str());
  webkit_uri_scheme_response_set_http_headers(reply, headers);
  webkit_uri_scheme_request_finish_with_response(request, reply);
}

AssetResponse plain_response(int status, std::string text) {
  AssetResponse r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body.assign(text.begin(), text.end());
  return r;
}

void on_app_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::string path = app_request_path(uri);
  log::debug(kAssetsTarget, "asset {} asked at {:.1f} ms", path, util::ms_since_start());
  if (path.empty()) {
    // Another host on the scheme: nothing of ours lives there.
    finish_request(request, plain_response(404, "Not found"));
    return;
  }
  // The request crosses to a worker and back: its reference is taken here
  // and given back on the main thread, where WebKit's objects live.
  g_object_ref(request);
  impl->asset_workers->post([impl, request, path = std::move(path)] {
    AssetResponse response;
    try {
      response = impl->config.assets(path);
    } catch (...) {
      log::error(kAssetsTarget, "Asset source failed for {}", path);
      response = plain_response(500, "Internal error");
    }
    log::debug(kAssetsTarget, "asset {} ({} bytes) ready at {:.1f} ms", path, response.body.size(),
               util::ms_since_start());
    impl->app.post_to_main([request, response = std::move(response)]() mutable {
      finish_request(request, std::move(response));
      g_object_unref(request);
    });
  });
}
}  // namespace

void App::Impl::register_app_scheme() {
  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(app_context, scheme.c_str(), on_app_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(app_context);
  // A secure context for the pages (crypto, media devices), and module scripts
  // and fetches within the origin.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace zelvo::framework
