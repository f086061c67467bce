/*
 * Sorts parsed addresses by scheme and host, and checks typed text against one tab's granted
 * origin. The loopback test is the base: local_origin adds the port refusal to it, and
 * opens_in_tab falls back on it once navigation_allowed says no. parse_page_url chains these
 * checks and alone touches shared state, the granted map, under the views lock.
 */
#include "browser_webview/page_address_policy.hpp"

#include <algorithm>
#include <string>

#include "util/text.hpp"
#include "web_url/address_class.hpp"

namespace zelvo::browser_webview {

namespace {

bool is_http_or_https(const web_url::Url& url) { return url.scheme() == "http" || url.scheme() == "https"; }

}  // namespace

bool is_reserved_local_port(std::uint16_t port) { return port >= 32768 || (port >= 8888 && port <= 8908); }

std::optional<web_url::Origin> loopback_origin(const web_url::Url& url) {
  if (!url.host() || !web_url::host_is_loopback(*url.host())) return std::nullopt;
  if (!is_http_or_https(url)) return std::nullopt;
  return url.origin();
}

Result<std::optional<web_url::Origin>> local_origin(const web_url::Url& url, std::span<const std::uint16_t> own_ports) {
  auto origin = loopback_origin(url);
  if (!origin) return std::optional<web_url::Origin>();
  // http and https always have a default port.
  const std::uint16_t port = url.port_or_default().value_or(0);
  if (is_reserved_local_port(port) || std::find(own_ports.begin(), own_ports.end(), port) != own_ports.end()) {
    return err(std::string(kZelvosOwnAddress));
  }
  return origin;
}

bool navigation_allowed(const web_url::Url& url) {
  const auto& scheme = url.scheme();
  if (scheme == "data" || scheme == "blob" || scheme == "about") return true;
  if (!is_http_or_https(url)) return false;
  return url.host() && !web_url::host_is_private(*url.host());
}

bool opens_in_tab(const web_url::Url& url, RequestingTab requester) {
  if (!is_http_or_https(url)) return false;
  if (navigation_allowed(url)) return true;
  return requester == RequestingTab::LocalPage && loopback_origin(url).has_value();
}

Result<web_url::Url> parse_page_url(BrowserViews& views, std::string_view tab_id, std::string_view text,
                                    std::span<const std::uint16_t> own_ports) {
  auto url = web_url::Url::parse(util::trim_unicode_ws(text));
  if (!url) return err(std::string(kNotAUrl));
  // A reserved or own port fails here, before the grant is looked up, so even a granted origin
  // cannot pass with one.
  const auto origin = ZTRY(local_origin(*url, own_ports));

  if (!origin) {
    // The scheme is tested as well because navigation_allowed also accepts data, blob and about.
    if (!is_http_or_https(*url) || !navigation_allowed(*url)) return err(std::string(kOnlyPublicAddresses));
    // The tab leaves its local page: the next view it gets is an ordinary one.
    views.lock()->granted.erase(std::string(tab_id));
    return std::move(*url);
  }

  bool granted = false;
  {
    auto guard = views.lock();
    const auto it = guard->granted.find(tab_id);
    granted = it != guard->granted.end() && it->second == *origin;
  }
  if (!granted) return err(std::string(kLocalOnlyWhenTyped));
  return std::move(*url);
}

}  // namespace zelvo::browser_webview
