/*
 * Parses an address, alone or against a base URL, into the parts of a Url, and writes those parts
 * back as text. Url::parse cleans the input with prepare_input and hands it to UrlParser::run, a
 * state machine that looks at one byte per turn, gathers text in a buffer and fills url_ as the
 * parts end. Hosts go through parse_host, and the other text parts are percent-encoded before they
 * are stored, so href and the getters just join stored text. set_protocol does not use run;
 * override_scheme holds the rules for changing a scheme in place.
 */
#include "web_url/url.hpp"

#include <cstddef>

#include "util/text.hpp"
#include "web_url/percent_encoding.hpp"

namespace zelvo::web_url {

namespace {

// Cannot collide with input, since UrlParser::at returns bytes as 0 to 255, a NUL byte included.
constexpr int kEnd = -1;  // the position past the last character

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool is_single_dot_segment(std::string_view s) { return s == "." || equals_ignoring_case(s, "%2e"); }

// An escaped dot counts as a dot in either letter case, so "%2E%2E" climbs one level just as ".."
// does and is not stored as an ordinary segment.
bool is_double_dot_segment(std::string_view s) {
  return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

// "C:" or "C|"; normalized only with ":".
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}
// The two characters must end the text or be followed by a delimiter: "C:/x" and "C|" match, "C:x"
// does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char third = s[2];
  return third == '/' || third == '\\' || third == '?' || third == '#';
}

// Removes what a browser never keeps of typed or pasted text: leading and
// trailing C0 controls and spaces, and every tab and newline anywhere. Bytes
// that are no UTF-8 are read as U+FFFD first, as a browser's text already is.
std::string prepare_input(std::string_view raw) {
  std::string text = util::is_valid_utf8(raw) ? std::string(raw) : util::lossy_utf8(raw);
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  // The first and last bytes kept are above 0x20 by now, so dropping tabs and newlines in between
  // cannot bring a new space to either edge.
  for (std::size_t i = begin; i < end; ++i) {
    const char c = text[i];
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

// What the byte at the current position is read as. A state that merely decides where to go steps
// the position back, so that its successor reads the same byte.
enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

}  // namespace

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// "file" is special but has no default port, so it gives none, as unknown schemes do.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::string Origin::serialize() const {
  std::string out = scheme + "://" + host.serialize();
  if (port) out += ":" + std::to_string(*port);
  return out;
}

// The URL Standard's basic parser, one state per case, over the bytes of the
// prepared input. All characters that steer the parse are ASCII, so reading
// UTF-8 byte by byte decides exactly as reading characters does; the bytes
// of other characters are only copied or percent-encoded.
class UrlParser {
 public:
  // The base is kept as a pointer, not copied, so it must outlive the call to run. It may be null.
  UrlParser(std::string input, const Url* base) : input_(std::move(input)), base_(base) {}

  std::optional<Url> run();
  // The scheme setter: the scheme start and scheme states with an override.
  static bool override_scheme(Url& url, std::string_view value);

 private:
  // Positions on either side of the text give kEnd, which lets states look ahead with p + 1
  // unchecked. Without the unsigned cast a byte 0xFF could read as -1 and pass for the end.
  int at(std::ptrdiff_t i) const {
    return i >= 0 && static_cast<std::size_t>(i) < input_.size() ? static_cast<unsigned char>(input_[static_cast<std::size_t>(i)])
                                                                  : kEnd;
  }
  std::string_view rest_from(std::ptrdiff_t i) const {
    return i < 0 || static_cast<std::size_t>(i) >= input_.size() ? std::string_view()
                                                                  : std::string_view(input_).substr(static_cast<std::size_t>(i));
  }
  bool special() const { return is_special_scheme(url_.scheme_); }
  void shorten_path();
  void copy_authority_from_base();

  std::string input_;
  const Url* base_;
  Url url_;
};

void UrlParser::shorten_path() {
  auto& path = url_.path_;
  if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
  if (!path.empty()) path.pop_back();
}

// Reads base_ without a null check. Relative and RelativeSlash, which call this, are reached only
// after Scheme or NoScheme has seen a base.
void UrlParser::copy_authority_from_base() {
  url_.username_ = base_->username_;
  url_.password_ = base_->password_;
  url_.host_ = base_->host_;
  url_.port_ = base_->port_;
}

// Returns none at the first part that is invalid. On success url_ is moved out, so a parser object
// is good for one run.
std::optional<Url> UrlParser::run() {
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  const auto end = static_cast<std::ptrdiff_t>(input_.size());

  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer.push_back(lower(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(lower(c));
        } else if (c == ':') {
          url_.scheme_ = std::move(buffer);
          buffer.clear();
          // Tested ahead of special(), which is true for "file" as well: file URLs may lack a host
          // and may start with a drive letter, so they have states of their own.
          if (url_.scheme_ == "file") {
            state = State::File;
          } else if (special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
            // With a base of the same scheme "https:x" is a relative path; without one it goes
            // through the slash states below and names the host "x".
            state = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (at(p + 1) == '/') {
            state = State::PathOrAuthority;
            ++p;
          } else {
            // The optional must hold a string before OpaquePath appends through it. Being set,
            // even to "", is also what makes pathname and href treat the path as opaque.
            url_.opaque_path_ = std::string();
            state = State::OpaquePath;
          }
        } else {
          // No scheme after all: read the text again from its start.
          buffer.clear();
          state = State::NoScheme;
          // The loop's ++p turns this into 0. For "a/b" the "/" shows that "a" was no scheme, and
          // the lower-cased buffer cannot serve as path text, so the input is read afresh.
          p = -1;
        }
        break;

      case State::NoScheme:
        // A relative reference needs a base. A base such as "mailto:a@b" has no segments to
        // resolve against, so it accepts nothing but a reference starting with "#".
        if (base_ == nullptr || (base_->has_opaque_path() && c != '#')) return std::nullopt;
        if (base_->has_opaque_path() && c == '#') {
          url_.scheme_ = base_->scheme_;
          url_.opaque_path_ = base_->opaque_path_;
          url_.query_ = base_->query_;
          url_.fragment_ = std::string();
          state = State::Fragment;
        } else if (base_->scheme_ != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        // Must come before the test below, because special() looks at url_.scheme_: with the
        // scheme still empty, "\" would not count as a slash under an https base.
        url_.scheme_ = base_->scheme_;
        if (c == '/' || (special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          // An empty reference ends with these copies: the base's path and query, without its
          // fragment. "?x" replaces the query and keeps the path. Other text drops the query and
          // the last segment first, so "c" against "/a/b" leaves ["a"] and becomes "/a/c".
          copy_authority_from_base();
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          } else if (c != kEnd) {
            url_.query_.reset();
            shorten_path();
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          copy_authority_from_base();
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        if (c == '/' && at(p + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::SpecialAuthorityIgnoreSlashes;
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // Everything up to the last "@" is user information; an earlier
          // "@" belongs to it.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          // The first ":" splits name from password, and the flag outlives this loop. In
          // "a:b@c:d@h" the first "@" stores "a" and "b"; at the second, "%40c:d" goes wholly to
          // the password, which ends as "b%40c%3Ad".
          for (const char ch : buffer) {
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            const std::string_view one(&ch, 1);
            percent_encode_append(password_token_seen ? url_.password_ : url_.username_, one, EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == kEnd || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Host:
        // Colons inside brackets belong to an IPv6 address: in "[::1]:80" the one after "]" is the
        // first to start a port. A port needs a host before it whatever the scheme, so an empty
        // buffer fails here.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, special() ? HostSyntax::Special : HostSyntax::Opaque);
          if (!host) return std::nullopt;
          url_.host_ = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (c == kEnd || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --p;
          if (special() && buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, special() ? HostSyntax::Special : HostSyntax::Opaque);
          if (!host) return std::nullopt;
          url_.host_ = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == kEnd || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (const char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Checked after each digit, so the number never exceeds 655359 and a long run of
              // digits cannot wrap round to a small port. Leading zeros do no harm: "0080" is 80.
              if (port > 65535) return std::nullopt;
            }
            const auto dflt = default_port(url_.scheme_);
            if (dflt && *dflt == port) {
              url_.port_.reset();
            } else {
              url_.port_ = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return std::nullopt;
        }
        break;

      case State::File:
        // Set here because the state is also entered from NoScheme with a file base, where no
        // scheme has been stored yet.
        url_.scheme_ = "file";
        url_.host_ = Host::empty();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base_ != nullptr && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          } else if (c != kEnd) {
            url_.query_.reset();
            if (!starts_with_windows_drive_letter(rest_from(p))) {
              shorten_path();
            } else {
              url_.path_.clear();
            }
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base_ != nullptr && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            if (!starts_with_windows_drive_letter(rest_from(p)) && !base_->path_.empty() &&
                is_normalized_windows_drive_letter(base_->path_[0])) {
              url_.path_.push_back(base_->path_[0]);
            }
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEnd || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // "file://C:/x": the drive letter is the first path segment, not
            // a host; the path state takes the buffer over as it is.
            state = State::Path;
          } else if (buffer.empty()) {
            url_.host_ = Host::empty();
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, HostSyntax::Special);
            if (!host) return std::nullopt;
            if (host->is_domain() && host->name() == "localhost") host = Host::empty();
            url_.host_ = std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::PathStart:
        if (special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url_.query_ = std::string();
          state = State::Query;
        } else if (c == '#') {
          url_.fragment_ = std::string();
          state = State::Fragment;
        } else if (c != kEnd) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path:
        if (c == kEnd || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special() && c == '\\');
          // A dot segment that ends the path leaves an empty segment behind to keep the trailing
          // slash: "/a/b/.." shortens to ["a"], gains "" and is written "/a/". Before another
          // slash nothing is added, so "/a/b/../c" becomes "/a/c".
          if (is_double_dot_segment(buffer)) {
            shorten_path();
            if (!slash) url_.path_.emplace_back();
          } else if (is_single_dot_segment(buffer) && !slash) {
            url_.path_.emplace_back();
          } else if (!is_single_dot_segment(buffer)) {
            // "C|" becomes "C:" in the first segment of a file URL, the form shorten_path and
            // FileSlash look for when they protect a drive.
            if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url_.path_.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url_.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          }
        } else {
          const char ch = static_cast<char>(c);
          percent_encode_append(buffer, std::string_view(&ch, 1), EncodeSet::Path);
        }
        break;

      case State::OpaquePath:
        // An opaque path is not split into segments, so dots in it are not resolved, and just
        // control and non-ASCII bytes are encoded, apart from the space handled below.
        if (c == '?') {
          url_.query_ = std::string();
          state = State::Query;
        } else if (c == '#') {
          url_.fragment_ = std::string();
          state = State::Fragment;
        } else if (c == ' ') {
          // A space right before the query or fragment would be lost when
          // the URL is written and read again; encode that one.
          const int next = at(p + 1);
          *url_.opaque_path_ += (next == '?' || next == '#') ? "%20" : " ";
        } else if (c != kEnd) {
          const char ch = static_cast<char>(c);
          percent_encode_append(*url_.opaque_path_, std::string_view(&ch, 1), EncodeSet::C0Control);
        }
        break;

      case State::Query:
        if (c == '#' || c == kEnd) {
          // Encoded once the query is complete, with the set chosen by scheme: "'" becomes "%27"
          // in an https URL and stays as it is in a "foo" one.
          percent_encode_append(*url_.query_, buffer, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
          buffer.clear();
          if (c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Fragment:
        if (c != kEnd) {
          const char ch = static_cast<char>(c);
          percent_encode_append(*url_.fragment_, std::string_view(&ch, 1), EncodeSet::Fragment);
        }
        break;
    }
    if (p >= end) break;
  }
  return std::move(url_);
}

// All checks come before the first write, so a refused value leaves the URL unchanged. Text after
// a ":" is ignored: "wss:rest" counts as "wss".
bool UrlParser::override_scheme(Url& url, std::string_view value) {
  if (value.empty() || !is_alpha(static_cast<unsigned char>(value[0]))) return false;
  std::string scheme;
  for (const char ch : value) {
    const int c = static_cast<unsigned char>(ch);
    if (c == ':') break;
    if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return false;
    scheme.push_back(lower(c));
  }
  // Host and path were read by the rules of the old kind of scheme, so a change between special
  // and other schemes, such as "https" to "foo", is refused.
  if (is_special_scheme(url.scheme_) != is_special_scheme(scheme)) return false;
  // File URLs carry neither user information nor a port, so a URL that has either cannot become
  // one.
  if ((url.includes_credentials() || url.port_) && scheme == "file") return false;
  if (url.scheme_ == "file" && url.host_ && url.host_->kind() == Host::Kind::Empty) return false;
  url.scheme_ = std::move(scheme);
  if (url.port_ && default_port(url.scheme_) == url.port_) url.port_.reset();
  return true;
}

// Without a base, input that has no scheme of its own gives none.
std::optional<Url> Url::parse(std::string_view input, const Url* base) {
  return UrlParser(prepare_input(input), base).run();
}

bool Url::set_protocol(std::string_view scheme) {
  // The setter reads the value as if ":" followed it; tabs and newlines in
  // it are dropped first, as everywhere in a URL.
  std::string value;
  for (const char c : scheme) {
    if (c != '\t' && c != '\n' && c != '\r') value.push_back(c);
  }
  return UrlParser::override_scheme(*this, value);
}

const std::string& Url::opaque_path() const {
  // The method returns a reference, so the empty answer needs an object that outlives the call.
  static const std::string kNone;
  return opaque_path_ ? *opaque_path_ : kNone;
}

std::optional<std::uint16_t> Url::port_or_default() const {
  if (port_) return port_;
  return default_port(scheme_);
}

// Each segment is written with a slash before it: no segments give "", [""] gives "/", and ["a",
// ""] gives "/a/".
std::string Url::pathname() const {
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const auto& segment : path_) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (includes_credentials()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out.push_back('@');
    }
    out += host_->serialize();
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // "web+demo:/.//not-a-host/": without "/." the first empty segment
    // would read back as an authority.
    out += "/.";
  }
  out += pathname();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::optional<Origin> Url::origin() const {
  if (scheme_ == "blob") {
    const auto inner = Url::parse(pathname());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return std::nullopt;
  }
  if ((scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp") && host_) {
    return Origin{scheme_, *host_, port_};
  }
  return std::nullopt;
}

// URLs without an origin all give "null", so two equal texts do not prove a shared origin.
std::string Url::origin_text() const {
  const auto o = origin();
  return o ? o->serialize() : "null";
}

std::string Url::protocol() const { return scheme_ + ":"; }

std::string Url::host_text() const {
  if (!host_) return "";
  std::string out = host_->serialize();
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

std::string Url::hostname() const { return host_ ? host_->serialize() : ""; }

std::string Url::port_text() const { return port_ ? std::to_string(*port_) : ""; }

// An empty query gives "" just like a missing one, though href still writes its "?"; hash treats
// the fragment the same way.
std::string Url::search() const { return query_ && !query_->empty() ? "?" + *query_ : ""; }

std::string Url::hash() const { return fragment_ && !fragment_->empty() ? "#" + *fragment_ : ""; }

}  // namespace zelvo::web_url
