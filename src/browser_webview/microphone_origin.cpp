/*
 * Reduces a window's address to its serialized origin for http and https with a non-empty
 * hostname, and otherwise returns an error that carries the address.
 */
#include "browser_webview/microphone_origin.hpp"

#include "web_url/url.hpp"

namespace zelvo::browser_webview {

Result<std::string> microphone_origin(std::string_view window_url) {
  const auto url = web_url::Url::parse(window_url);
  if (url && (url->scheme() == "http" || url->scheme() == "https") && url->host()) {
    if (auto origin = url->origin(); origin && !url->hostname().empty()) return origin->serialize();
  }
  return Error(std::string(kNoOriginToReset) + std::string(window_url));
}

}  // namespace zelvo::browser_webview
