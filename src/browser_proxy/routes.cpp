/*
 * Turns proxy settings, taken from environment variables or the desktop's resolver, into the
 * routes a request may take. `system_proxies` captures the variables in matchers; `system_proxy`
 * then asks the matchers in order, and the first address that applies to the lookup key becomes an
 * `Upstream`. Desktop answers join the same path: `pac::routes` asks the resolver, `from_entries`
 * passes HTTP and SOCKS5 entries through a temporary matcher, and `finish` tidies the list. An
 * empty `Route` stands for a direct connection, but some steps also use an empty optional for "no
 * usable answer", so the two must be kept apart.
 */
#include "browser_proxy/routes.hpp"

#include <arpa/inet.h>

#include <cstdlib>

#include "logging/log.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"
#include "web_url/percent_encoding.hpp"

namespace zelvo::browser_proxy {

namespace {

// Compares the whole bytes first, then the high bits of the next one: for a /12, one byte is
// compared in full and the second under the mask 0xF0. `bits` must be 0 to 128; 0 matches every
// address.
bool prefix_matches(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b, int bits) {
  for (int i = 0; i < bits / 8; ++i) {
    if (a[static_cast<std::size_t>(i)] != b[static_cast<std::size_t>(i)]) return false;
  }
  // Also keeps a /128 from reading index 16, one past the end of the arrays.
  if (bits % 8 == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - bits % 8));
  const auto i = static_cast<std::size_t>(bits / 8);
  return (a[i] & mask) == (b[i] & mask);
}

// Most significant byte first, the order in which inet_pton fills a range, so both sides compare
// byte by byte. The last twelve bytes stay zero and are never reached, as IPv4 prefixes end at 32.
std::array<std::uint8_t, 16> ipv4_bytes(web_url::Ipv4Address address) {
  std::array<std::uint8_t, 16> out{};
  out[0] = static_cast<std::uint8_t>(address >> 24);
  out[1] = static_cast<std::uint8_t>(address >> 16);
  out[2] = static_cast<std::uint8_t>(address >> 8);
  out[3] = static_cast<std::uint8_t>(address);
  return out;
}

// The port of a proxy address, or the kind's default.
std::string joined_address(const web_url::Url& url, std::uint16_t default_port) {
  // The host is dereferenced unchecked, so callers test `has_usable_host` first.
  return url.host()->serialize() + ":" + std::to_string(url.port().value_or(default_port));
}

bool has_usable_host(const web_url::Url& url) {
  return url.host() && url.host()->kind() != web_url::Host::Kind::Empty && !url.host()->serialize().empty();
}

}  // namespace

Environment process_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    // Copied, because the buffer getenv returns may change when the environment does.
    return std::string(value);
  };
}

std::optional<std::string> variable(const Environment& env, const std::string& upper, const std::string& lower) {
  for (const auto* name : {&upper, &lower}) {
    auto value = env(*name);
    // An empty or non-UTF-8 upper-case value doesn't end the search; the lower-case name still
    // gets its turn.
    if (value && !value->empty() && util::is_valid_utf8(*value)) return value;
  }
  return std::nullopt;
}

// The text spells out the authorization value or the user and password, so it is as secret as the
// route itself.
std::string describe(const Route& route) {
  if (!route) return "direct";
  switch (route->kind) {
    case Upstream::Kind::Http:
      return "http " + route->address + (route->authorization ? " with " + *route->authorization : "");
    case Upstream::Kind::Socks5:
      return "socks5 " + route->address +
             (route->credentials ? " with " + route->credentials->user + ":" + route->credentials->password : "");
    case Upstream::Kind::Socks4:
      return "socks4 " + route->address;
  }
  return "?";
}

// Each member is tried as "*", then IPv6, then IPv4, then a name. A member that fits none is
// dropped by `continue` without affecting the others.
NoProxy NoProxy::parse(std::string_view list) {
  NoProxy out;
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string member(util::trim_ascii_ws(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (member.empty()) continue;
    if (member == "*") {
      out.everything_ = true;
      continue;
    }
    // "[v6]", "[v6]:port" and "[v6]/prefix" lose their brackets and port.
    if (member.front() == '[') {
      const auto close = member.find(']');
      if (close == std::string::npos) continue;
      std::string after = member.substr(close + 1);
      // "[fd00::1]:8080" becomes "fd00::1", while "[fd00::]/8" becomes "fd00::/8".
      member = member.substr(1, close - 1) + (util::starts_with(after, "/") ? after : "");
    }
    std::string address = member;
    // -1 means no prefix was written, which must stay distinct from an explicit "/0".
    int prefix = -1;
    if (const auto slash = member.find('/'); slash != std::string::npos) {
      address = member.substr(0, slash);
      const std::string bits = member.substr(slash + 1);
      // At most three digits, all decimal, so std::stoi can neither throw nor overflow. The upper
      // bound depends on the address family and is tested below.
      if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos) continue;
      prefix = std::stoi(bits);
    }
    unsigned char raw[16];
    Range range;
    if (inet_pton(AF_INET6, address.c_str(), raw) == 1) {
      range.v6 = true;
      std::copy(raw, raw + 16, range.bytes.begin());
      range.prefix = prefix < 0 ? 128 : prefix;
      if (range.prefix > 128) continue;
      out.ranges_.push_back(range);
      continue;
    }
    if (std::count(address.begin(), address.end(), ':') == 1 && prefix < 0) address = address.substr(0, address.find(':'));
    if (inet_pton(AF_INET, address.c_str(), raw) == 1) {
      std::copy(raw, raw + 4, range.bytes.begin());
      range.prefix = prefix < 0 ? 32 : prefix;
      if (range.prefix > 32) continue;
      out.ranges_.push_back(range);
      continue;
    }
    // A prefix makes sense only on an address, so "example.com/8" is skipped.
    if (prefix >= 0) continue;
    std::string_view name = address;
    if (util::starts_with(name, "*.")) name.remove_prefix(2);
    else if (util::starts_with(name, ".")) name.remove_prefix(1);
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
    // Going through the URL parser gives the entry the same spelling as the hosts it is later
    // compared with.
    const auto host = web_url::parse_host(name);
    if (!host || !host->is_domain() || host->name().empty()) continue;
    out.names_.push_back(host->name());
  }
  return out;
}

bool NoProxy::covers(const web_url::Host& host) const {
  if (everything_) return true;
  if (host.is_domain()) {
    std::string_view name = host.name();
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
    for (const auto& entry : names_) {
      if (name == entry) return true;
      // The character before the suffix must be a dot. With the entry "example.com",
      // "a.example.com" has one at index 13 - 11 - 1 = 1, but "badexample.com" has "d" at index 2.
      // The size test comes first so that the index can't wrap.
      if (name.size() > entry.size() && util::ends_with(name, entry) && name[name.size() - entry.size() - 1] == '.') {
        return true;
      }
    }
    return false;
  }
  if (!host.is_ipv4() && !host.is_ipv6()) return false;
  const bool v6 = host.is_ipv6();
  const auto bytes = v6 ? host.ipv6_address() : ipv4_bytes(host.ipv4_address());
  for (const auto& range : ranges_) {
    // The families are kept apart because both use 16-byte arrays: an IPv4-mapped IPv6 host is not
    // covered by an IPv4 range.
    if (range.v6 == v6 && prefix_matches(range.bytes, bytes, range.prefix)) return true;
  }
  return false;
}

ProxyMatcher::ProxyMatcher(std::optional<std::string> all, std::optional<std::string> http,
                           std::optional<std::string> https, NoProxy no_proxy)
    : all_(std::move(all)), http_(std::move(http)), https_(std::move(https)), no_proxy_(std::move(no_proxy)) {}

ProxyMatcher ProxyMatcher::from_environment(const Environment& env) {
  const auto no_proxy = variable(env, "NO_PROXY", "no_proxy");
  return ProxyMatcher(variable(env, "ALL_PROXY", "all_proxy"), variable(env, "HTTP_PROXY", "http_proxy"),
                      variable(env, "HTTPS_PROXY", "https_proxy"), NoProxy::parse(no_proxy.value_or("")));
}

bool ProxyMatcher::excludes(const web_url::Url& uri) const { return uri.host() && no_proxy_.covers(*uri.host()); }

std::optional<Intercept> ProxyMatcher::intercept(const web_url::Url& uri) const {
  if (excludes(uri)) return std::nullopt;
  // The catch-all is the starting choice; a scheme other than http or https can use nothing else.
  const std::optional<std::string>* chosen = &all_;
  if (uri.scheme() == "http" && http_) chosen = &http_;
  if (uri.scheme() == "https" && https_) chosen = &https_;
  if (!*chosen) return std::nullopt;

  Intercept out;
  out.text = **chosen;
  // As with curl: an address without a scheme is an HTTP proxy.
  const std::string text = out.text.find("://") == std::string::npos ? "http://" + out.text : out.text;
  out.url = web_url::Url::parse(text);
  if (out.url && out.url->includes_credentials()) {
    Credentials credentials{web_url::percent_decode(out.url->username()), web_url::percent_decode(out.url->password())};
    const std::string pair = credentials.user + ":" + credentials.password;
    out.basic_authorization = "Basic " + util::base64_encode(util::as_bytes(pair));
    out.credentials = std::move(credentials);
  }
  return out;
}

Proxies system_proxies(const Environment& env) {
  Proxies proxies;
  proxies.system.push_back(ProxyMatcher::from_environment(env));
  // NO_PROXY is left out on purpose of this test: set alone, it still leaves the desktop in
  // charge, with its exemptions applied to the sentinel matcher.
  const bool configured = variable(env, "ALL_PROXY", "all_proxy") || variable(env, "HTTP_PROXY", "http_proxy") ||
                          variable(env, "HTTPS_PROXY", "https_proxy");
  if (!configured) {
    const auto no_proxy = variable(env, "NO_PROXY", "no_proxy");
    proxies.desktop = Pac{ProxyMatcher(std::string(kSentinelProxy), std::nullopt, std::nullopt,
                                       NoProxy::parse(no_proxy.value_or("")))};
  }
  return proxies;
}

std::string route_key(const Request& request) {
  if (request.forward) return request.forward->url.href();
  const char* scheme = request.plain_tunnel ? "http" : "https";
  return std::string(scheme) + "://" + request.host + ":" + std::to_string(request.port) + "/";
}

std::string desktop_lookup_text(const std::string& key) {
  const auto url = web_url::Url::parse(key);
  return url ? url->href() : key;
}

bool authorization_is_sendable(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

// The first matcher that intercepts settles the matter: if its proxy can't be chained, later
// matchers are not tried.
Route system_proxy(const std::vector<ProxyMatcher>& matchers, const web_url::Url& key) {
  for (const auto& matcher : matchers) {
    auto intercept = matcher.intercept(key);
    if (!intercept) continue;
    // An address that didn't parse leaves the scheme empty, which also stops the condition below
    // before it dereferences the missing URL.
    const std::string scheme = intercept->url ? intercept->url->scheme() : std::string();
    if ((scheme == "http" || scheme == "socks5" || scheme == "socks5h") && has_usable_host(*intercept->url)) {
      if (scheme == "http") {
        std::optional<std::string> authorization;
        // An unsendable value is left out, but the proxy is still used.
        if (intercept->basic_authorization && authorization_is_sendable(*intercept->basic_authorization)) {
          authorization = intercept->basic_authorization;
        }
        return Upstream::http(joined_address(*intercept->url, 80), std::move(authorization));
      }
      return Upstream::socks5(joined_address(*intercept->url, 1080), intercept->credentials);
    }
    log::info(kLogTarget, "browser proxy can't chain to a {} proxy", scheme.empty() ? "schemeless" : scheme);
    return std::nullopt;
  }
  return std::nullopt;
}

namespace pac {

Routes from_entries(const std::vector<std::string>& entries, const web_url::Url& key) {
  Routes routes;
  for (const auto& entry : entries) {
    const auto url = web_url::Url::parse(entry);
    if (!url) continue;
    const std::string& scheme = url->scheme();
    if (scheme == "direct") {
      // Here the empty route is a real answer, "direct", and keeps its place in the order.
      routes.push_back(std::nullopt);
    } else if (scheme == "http" || scheme == "socks" || scheme == "socks5") {
      std::string text = entry;
      if (scheme == "socks") text.replace(text.find("socks"), 5, "socks5");
      // The catch-all slot and an empty `NoProxy` make this matcher intercept any key, so
      // `system_proxy` merely converts the entry.
      const std::vector<ProxyMatcher> matcher{ProxyMatcher(text, std::nullopt, std::nullopt, NoProxy())};
      // An empty result means the entry is unusable; pushing it would turn it into a direct route.
      if (auto route = system_proxy(matcher, key)) routes.push_back(std::move(route));
    } else if (scheme == "socks4" || scheme == "socks4a") {
      if (has_usable_host(*url)) routes.push_back(Upstream::socks4(joined_address(*url, 1080)));
    }
  }
  return routes;
}

// Only neighbours are compared, credentials included: A, A, B, A becomes A, B, A, preserving the
// order of attempts.
Routes finish(Routes routes) {
  Routes out;
  for (auto& route : routes) {
    if (!out.empty() && out.back() == route) continue;
    out.push_back(std::move(route));
  }
  if (out.empty()) out.push_back(std::nullopt);
  return out;
}

std::optional<Routes> routes(const DesktopResolver& resolver, const std::string& text) {
  const auto key = web_url::Url::parse(text);
  if (!key) return std::nullopt;
  auto entries = resolver(text);
  if (!entries.ok()) {
    log::info(kDesktopLogTarget, "browser proxy couldn't ask the desktop: {}", entries.error());
    return std::nullopt;
  }
  // An answer without usable entries ends as [direct], unlike the failures above, which return
  // none.
  return finish(from_entries(*entries, *key));
}

}  // namespace pac

}  // namespace zelvo::browser_proxy
