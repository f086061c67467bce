/*
 * Turns endpoints from the environment and from the backend's ownership record into sources of the
 * content-security policy. csp_candidates collects up to four raw texts, csp_sources normalises
 * and filters them, and widen_policy puts the result into the directives through
 * append_sources_to. The order is a must: the last two insert sources without checking them, so
 * every text has to pass csp_sources first.
 */
#include "main/csp_widening.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>

#include "desktop_backend_owner/metadata.hpp"
#include "util/text.hpp"

namespace zelvo::startup {

namespace {

bool is_ascii_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_ws(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view authority_of(std::string_view rest) { return rest.substr(0, rest.find_first_of("/?#")); }

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Parsing and printing gives one spelling per address, so 0:0:0:0:0:0:0:1 and ::1 are found to be
// duplicates. None for text that is no IPv6 address.
std::optional<std::string> canonical_ipv6(const std::string& text) {
  in6_addr addr{};
  if (inet_pton(AF_INET6, text.c_str(), &addr) != 1) return std::nullopt;
  char out[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, &addr, out, sizeof out)) return std::nullopt;
  return std::string(out);
}

// Leaves out untouched when the variable is unset or not UTF-8; csp_candidates relies on this to
// keep the slot empty.
bool valid_utf8_env(const char* name, std::optional<std::string>& out) {
  const char* v = std::getenv(name);
  if (!v) return false;
  std::string text(v);
  if (!util::is_valid_utf8(text)) return false;
  out = std::move(text);
  return true;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> split_scheme(std::string_view text) {
  const std::size_t at = text.find("://");
  if (at == std::string_view::npos) return std::nullopt;
  return std::make_pair(lower(text.substr(0, at)), std::string(text.substr(at + 3)));
}

bool is_loopback_host(std::string_view authority) {
  std::string_view host = authority;
  // A colon separates a port only when the text does not end in a bracket: [::1] keeps its colons,
  // while [::1]:8080 loses :8080 and then its brackets. IPv6 therefore has to arrive bracketed.
  if (host.empty() || host.back() != ']') {
    const std::size_t colon = host.rfind(':');
    if (colon != std::string_view::npos && all_digits(host.substr(colon + 1))) host = host.substr(0, colon);
  }
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  const std::string h = lower(host);
  if (h == "localhost" || (h.size() >= 10 && h.compare(h.size() - 10, 10, ".localhost") == 0)) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool is_usable_csp_source(std::string_view candidate) {
  auto split = split_scheme(candidate);
  if (!split || (split->first != "http" && split->first != "https")) return false;
  for (unsigned char c : candidate) {
    if (c < 0x21 || c > 0x7E) return false;
    // These characters could end more than the source, since a semicolon separates directives and
    // a comma separates policies; the rest of the candidate would then be read as policy text.
    if (c == '"' || c == '\'' || c == ',' || c == ';' || c == '\\') return false;
  }
  const std::string& rest = split->second;
  const std::string_view authority = authority_of(rest);
  if (authority.empty() || authority.find_first_of("@*") != std::string_view::npos) return false;
  if (rest.find_first_of("?#") != std::string::npos) return false;
  if (split->first == "http" && !is_loopback_host(authority)) return false;
  const std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.back() != ']') {
    const std::string_view port = authority.substr(colon + 1);
    if (port.empty() || !all_digits(port)) return false;
  }
  return true;
}

void append_sources_to(std::string& policy, std::string_view directive, const std::vector<std::string>& sources) {
  std::vector<std::string> parts;
  std::string_view rest = policy;
  while (true) {
    const std::size_t semi = rest.find(';');
    const std::string_view part = trim_ascii(rest.substr(0, semi));
    if (!part.empty()) parts.emplace_back(part);
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  const std::string wanted = lower(directive);
  for (auto& part : parts) {
    std::vector<std::string> words;
    std::string_view p = part;
    while (true) {
      p = trim_ascii(p);
      if (p.empty()) break;
      std::size_t end = 0;
      while (end < p.size() && !is_ascii_ws(p[end])) ++end;
      words.emplace_back(p.substr(0, end));
      p.remove_prefix(end);
    }
    if (words.empty() || lower(words.front()) != wanted) continue;
    // Sources are compared only with the words present before the loop, so a duplicate within
    // sources would be added twice; csp_sources has already removed those. begin() is taken anew
    // each time because push_back may move the words.
    const std::size_t had = words.size();
    for (const auto& source : sources)
      if (std::find(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(had), source) ==
          words.begin() + static_cast<std::ptrdiff_t>(had))
        words.push_back(source);
    std::string joined;
    for (const auto& w : words) joined += (joined.empty() ? "" : " ") + w;
    part = joined;
    // The policy is rebuilt from the trimmed parts, which also evens out its blanks and drops
    // empty parts. With the sources X and 'self', connect-src 'self' becomes connect-src 'self' X.
    std::string out;
    for (const auto& q : parts) out += (out.empty() ? "" : "; ") + q;
    policy = out;
    return;
  }
}

std::vector<std::string> csp_sources(const std::vector<std::optional<std::string>>& candidates) {
  std::vector<std::string> out;
  for (const auto& candidate : candidates) {
    if (!candidate) continue;
    std::string text(trim_ascii(*candidate));
    if (text.empty()) continue;
    // A bare host means HTTPS, even for localhost:8080.
    if (text.find("://") == std::string::npos) text = "https://" + text;
    while (!text.empty() && text.back() == '/') text.pop_back();
    if (auto split = split_scheme(text)) text = split->first + "://" + split->second;
    if (!is_usable_csp_source(text)) continue;
    auto split = split_scheme(text);
    // Only scheme, host and port go into the source. The check accepts a path, but it is dropped
    // here, so hub.example/api ends as the source for hub.example.
    std::string authority(authority_of(split->second));
    if (!authority.empty() && authority.front() == '[') {
      const std::size_t close = authority.find(']');
      if (close != std::string::npos) {
        if (auto canonical = canonical_ipv6(authority.substr(1, close - 1)))
          authority = "[" + *canonical + "]" + authority.substr(close + 1);
      }
    }
    std::string source = split->first + "://" + authority;
    if (std::find(out.begin(), out.end(), source) == out.end()) out.push_back(std::move(source));
  }
  return out;
}

void widen_policy(std::optional<std::string>& policy, const std::vector<std::string>& sources) {
  if (sources.empty() || !policy) return;
  append_sources_to(*policy, "connect-src", sources);
  // Plain-HTTP sources from csp_sources are loopback ones, as is_usable_csp_source refuses other
  // HTTP hosts. The prefix test relies on the lower-case scheme written there.
  std::vector<std::string> plain;
  for (const auto& s : sources)
    if (s.rfind("http://", 0) == 0) plain.push_back(s);
  if (plain.empty()) return;
  append_sources_to(*policy, "img-src", plain);
  append_sources_to(*policy, "media-src", plain);
}

std::vector<std::optional<std::string>> csp_candidates() {
  std::vector<std::optional<std::string>> out(4);
  valid_utf8_env("HF_ENDPOINT", out[0]);
  valid_utf8_env("HF_DATASETS_SERVER", out[1]);
  if (auto path = desktop_backend_owner::metadata_path()) {
    auto record = desktop_backend_owner::read_metadata(*path);
    // The read can fail, or succeed without a record. Both leave the last two slots empty, and
    // csp_sources skips empty slots.
    if (record && record->has_value()) {
      out[2] = (*record)->hf_endpoint;
      out[3] = (*record)->hf_datasets_server;
    }
  }
  return out;
}

}  // namespace zelvo::startup
