#pragma once
// URLs as web browsers read them (the WHATWG URL Standard), so that what the
// shell checks is exactly what the web engine will load.
//
// `parse` strips leading and trailing C0 controls and spaces and every tab
// and newline, lower-cases the scheme, reads "\" as "/" in special URLs,
// parses the host (IDNA, IPv4 number forms, IPv6), drops a default port,
// resolves "." and ".." path segments and percent-encodes what the standard
// encodes in each component. The accessors answer what a browser's `URL`
// object shows (`protocol`, `host`, `pathname`, `search`, ...).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web_url/host.hpp"

namespace zelvo::web_url {

// http, https, ws, wss, ftp and file.
bool is_special_scheme(std::string_view scheme);
// 80 for http and ws, 443 for https and wss, 21 for ftp; none otherwise.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// An origin of the tuple kind: scheme, host and port (none when the port is
// the scheme's default, as the URL itself keeps it). Two tuple origins are
// the same origin when all three parts are equal.
struct Origin {
  std::string scheme;
  Host host;
  std::optional<std::uint16_t> port;

  // "https://example.com", "http://localhost:3000", "http://[::1]:8080"
  std::string serialize() const;
  friend bool operator==(const Origin& a, const Origin& b) = default;
};

class Url {
 public:
  // Parses `input` on its own, or relative to `base` when one is given.
  // None when the text is no URL (a relative text without base, a bad host,
  // a port above 65535, ...).
  static std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  const std::optional<Host>& host() const { return host_; }
  // The explicit port; none when absent or the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  // The explicit port, else the scheme's default (none for schemes without one).
  std::optional<std::uint16_t> port_or_default() const;
  // Opaque paths belong to URLs like "mailto:a@b" and "data:,x": one text
  // instead of a list of segments.
  bool has_opaque_path() const { return opaque_path_.has_value(); }
  const std::string& opaque_path() const;
  // The segments of a hierarchical path; empty for an opaque path.
  const std::vector<std::string>& path_segments() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  bool is_special() const { return is_special_scheme(scheme_); }
  bool includes_credentials() const { return !username_.empty() || !password_.empty(); }

  // The whole URL as text.
  std::string href() const;
  // The tuple origin of http(s), ws(s) and ftp URLs, and of a blob URL whose
  // inner URL is http(s); none where the origin is opaque.
  std::optional<Origin> origin() const;
  // The origin as text; "null" where it is opaque.
  std::string origin_text() const;

  // The parts as a browser's URL object shows them.
  std::string protocol() const;  // "https:"
  std::string host_text() const; // "example.com:8080", "" without host
  std::string hostname() const;  // "example.com", "[::1]"
  std::string port_text() const; // "8080", or "" when none
  std::string pathname() const;  // "/a/b", or the opaque path
  std::string search() const;    // "?q=1", or "" when the query is absent or empty
  std::string hash() const;      // "#top", or "" when the fragment is absent or empty

  // Switches the scheme the way setting `protocol` does: only between two
  // special schemes or two non-special ones, never to "file" while the URL
  // has credentials or a port, never away from "file" with an empty host.
  // A port that is the new scheme's default is dropped. False when the
  // scheme was left unchanged for one of these reasons or `scheme` is no
  // valid scheme.
  bool set_protocol(std::string_view scheme);

  friend bool operator==(const Url& a, const Url& b) = default;

 private:
  friend class UrlParser;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<Host> host_;
  std::optional<std::uint16_t> port_;
  std::optional<std::string> opaque_path_;
  std::vector<std::string> path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

}  // namespace zelvo::web_url
