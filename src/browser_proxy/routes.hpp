#pragma once
// Which way one request leaves the machine: direct, or through the user's
// own upstream proxy (HTTP CONNECT, SOCKS5, SOCKS4/4a).
//
// The configuration is captured once per browser connection
// (`system_proxies`): the proxy environment variables when one of
// ALL_PROXY, HTTP_PROXY or HTTPS_PROXY is set (upper case before lower case;
// an empty value counts as unset), otherwise the desktop's proxy resolver,
// asked for every request. Routing by the environment uses the request
// scheme's own proxy before the catch-all ALL_PROXY.
//
// NO_PROXY: a list separated by commas (white space around members is
// ignored). "*" alone turns proxies off for every host. A name matches
// itself and every name below it, with or without a leading "." or "*."
// ("example.com" and ".example.com" both cover example.com and
// a.example.com, never badexample.com); letter case and a trailing dot do
// not matter. An IP address matches that address (IPv6 with or without
// brackets), and a CIDR range ("10.0.0.0/8", "fd00::/8") every address in
// it; names are never resolved for the comparison. A ":port" after a member
// is ignored. Members that are none of these are skipped.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "browser_proxy/request_head.hpp"
#include "util/result.hpp"
#include "web_url/url.hpp"

namespace zelvo::browser_proxy {

inline constexpr std::string_view kLogTarget = "zelvo_desktop::browser_proxy";
inline constexpr std::string_view kDesktopLogTarget = "zelvo_desktop::browser_proxy::pac::desktop";

// URI -> proxy URLs in the desktop's order ("direct://", "http://h:3128"),
// blocking; an error text when the desktop could not answer.
using DesktopResolver = std::function<Result<std::vector<std::string>>(const std::string& uri)>;

// Reads one environment variable; none when unset.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;
// The process environment.
Environment process_environment();

// The upper-case name's value when it is set, UTF-8 and not empty, else the
// lower-case name's by the same rule.
std::optional<std::string> variable(const Environment& env, const std::string& upper, const std::string& lower);

struct Credentials {
  std::string user;
  std::string password;
  friend bool operator==(const Credentials&, const Credentials&) = default;
};

// One proxy to chain through. `address` is host and port joined by a colon,
// the host as in the proxy address (IPv6 in brackets).
struct Upstream {
  enum class Kind { Http, Socks5, Socks4 };
  Kind kind = Kind::Http;
  std::string address;
  std::optional<std::string> authorization;  // Http: the Proxy-Authorization value
  std::optional<Credentials> credentials;     // Socks5: user name and password

  static Upstream http(std::string address, std::optional<std::string> authorization = std::nullopt) {
    return {Kind::Http, std::move(address), std::move(authorization), std::nullopt};
  }
  static Upstream socks5(std::string address, std::optional<Credentials> credentials = std::nullopt) {
    return {Kind::Socks5, std::move(address), std::nullopt, std::move(credentials)};
  }
  static Upstream socks4(std::string address) { return {Kind::Socks4, std::move(address), std::nullopt, std::nullopt}; }
  friend bool operator==(const Upstream&, const Upstream&) = default;
};

// A route: none is a direct connection.
using Route = std::optional<Upstream>;
using Routes = std::vector<Route>;

std::string describe(const Route& route);  // "direct", "http a:3128", ... (test output)

// The hosts NO_PROXY exempts from proxies.
class NoProxy {
 public:
  NoProxy() = default;
  static NoProxy parse(std::string_view list);
  bool covers(const web_url::Host& host) const;

 private:
  struct Range {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};
    int prefix = 0;
  };
  bool everything_ = false;
  std::vector<std::string> names_;
  std::vector<Range> ranges_;
};

// What a matcher answers for a URI that goes through a proxy: the proxy
// address, parsed when it is a URL, with the credentials of its user part.
struct Intercept {
  std::string text;                // the proxy address as configured
  std::optional<web_url::Url> url; // none when it is no URL
  // "Basic " + Base64 of the decoded user:password, when the address has
  // credentials.
  std::optional<std::string> basic_authorization;
  std::optional<Credentials> credentials;
};

// Which proxy applies to a URI: http URIs use the http proxy, https URIs the
// https proxy, either falls back to the catch-all; none when NO_PROXY
// covers the host.
class ProxyMatcher {
 public:
  ProxyMatcher() = default;
  ProxyMatcher(std::optional<std::string> all, std::optional<std::string> http, std::optional<std::string> https,
               NoProxy no_proxy);
  static ProxyMatcher from_environment(const Environment& env);

  std::optional<Intercept> intercept(const web_url::Url& uri) const;
  bool excludes(const web_url::Url& uri) const;

 private:
  std::optional<std::string> all_, http_, https_;
  NoProxy no_proxy_;
};

// The host of the sentinel proxy: under the top-level domain kept for
// invalid names, so it is never reached.
inline constexpr std::string_view kSentinelProxy = "http://desktop-proxy-lookup.invalid";

// The desktop resolver's configuration: a matcher whose only proxy is the
// sentinel, so that it intercepts exactly the URIs that NO_PROXY leaves to
// the desktop.
struct Pac {
  ProxyMatcher matcher;
};

struct Proxies {
  std::vector<ProxyMatcher> system;  // exactly one, from the environment
  std::optional<Pac> desktop;        // only when no proxy variable is set
};

// Captures the configuration for one browser connection.
Proxies system_proxies(const Environment& env);

// The URI text by which the routes of a request are looked up.
std::string route_key(const Request& request);

// The text the desktop is asked about: the key as a URL serialises it (a
// CONNECT to port 443 loses its port).
std::string desktop_lookup_text(const std::string& key);

// The upstream of the first matcher that intercepts the key; none for a
// direct connection, also for proxy kinds that cannot be chained (logged).
Route system_proxy(const std::vector<ProxyMatcher>& matchers, const web_url::Url& key);

// Whether a Proxy-Authorization value may go on the wire: visible ASCII and
// tabs only, so no value can end the header line early.
bool authorization_is_sendable(std::string_view value);

namespace pac {

// The desktop resolver's entries, in its order, as routes; entries of kinds
// that cannot be chained are skipped.
Routes from_entries(const std::vector<std::string>& entries, const web_url::Url& key);

// Adjacent duplicates dropped; [direct] when nothing is left.
Routes finish(Routes routes);

// Asks the desktop about the lookup text and maps its answer; none when it
// could not answer (logged). Blocks.
std::optional<Routes> routes(const DesktopResolver& resolver, const std::string& text);

}  // namespace pac

}  // namespace zelvo::browser_proxy
