// Serving the main window's requests from the asset table: the request path
// becomes a table key, routes of the single-page application fall back to
// the entry page, and HTML pages carry the policy completed with the hashes
// of every embedded script.

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "context/assets.hpp"
#include "util/text.hpp"

namespace zelvo::context {
namespace {

// The leading slash matters: table keys have the form "/" plus path, as request_key builds them,
// and serve_asset uses this one as its last candidate.
constexpr std::string_view kEntryPage = "/index.html";

// Gives -1 for anything but a hex digit, so percent_decode can test both digits before it combines
// them.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%2F" and the like become their byte; a "%" that starts no escape stays.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must be present and valid, so "100%", "%2" and "%zz" stay as they are. The text
    // is decoded in one pass: "%2541" becomes "%41" and not "A", because the loop moves past what
    // it has written.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool is_policy_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Runs of separators produce no empty words, and a text that is empty or all spaces gives an empty
// vector. Callers must check for that before they take the first word.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_policy_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_policy_space(text[i])) ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

std::string_view directive_name(CspDirective d) {
  return d == CspDirective::ScriptSrc ? "script-src" : "style-src";
}

// The extension is written in lower case and without its dot, because content_type_for compares it
// with the lowered text after the last dot. An entry written any other way would never match.
struct ExtensionType {
  std::string_view extension;
  std::string_view mime;
};

// Module scripts are refused unless served with a JavaScript type, so ".js"
// and ".mjs" must never fall through to sniffing.
constexpr std::array<ExtensionType, 28> kTypes{{
    {"html", "text/html"},
    {"htm", "text/html"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"css", "text/css"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"wasm", "application/wasm"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"ico", "image/vnd.microsoft.icon"},
    {"woff2", "font/woff2"},
    {"woff", "font/woff"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"txt", "text/plain"},
    {"md", "text/markdown"},
    {"xml", "application/xml"},
    {"pdf", "application/pdf"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"mp4", "video/mp4"},
}};

// A body shorter than the signature does not match. The cast is needed because char may be signed:
// '\x89' would then be negative and never equal the byte 0x89.
bool starts_with_bytes(std::span<const std::uint8_t> body, std::string_view magic) {
  return body.size() >= magic.size() && std::equal(magic.begin(), magic.end(), body.begin(), [](char m, std::uint8_t b) {
           return static_cast<std::uint8_t>(m) == b;
         });
}

// Judges the body by its first bytes, and only then asks whether it is text. The signatures must
// come first, since a body such as "GIF89a" or "%PDF-" can also be valid UTF-8 and would otherwise
// be called plain text.
std::string sniff_type(std::span<const std::uint8_t> body) {
  if (starts_with_bytes(body, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts_with_bytes(body, "\xff\xd8\xff")) return "image/jpeg";
  if (starts_with_bytes(body, "GIF87a") || starts_with_bytes(body, "GIF89a")) return "image/gif";
  // RIFF is a container shared with other formats such as WAV, so the form name in bytes 8 to 11
  // decides. The size check comes first because the comparison reads up to byte 12 without looking
  // at the end.
  if (body.size() >= 12 && starts_with_bytes(body, "RIFF") &&
      std::equal(body.begin() + 8, body.begin() + 12, "WEBP", [](std::uint8_t b, char m) { return b == static_cast<std::uint8_t>(m); }))
    return "image/webp";
  if (starts_with_bytes(body, "%PDF-")) return "application/pdf";
  // The length is given by hand because the signature begins with a NUL. Taken as a plain literal
  // it would be an empty view, which matches every body.
  if (starts_with_bytes(body, std::string_view("\0asm", 4))) return "application/wasm";
  if (starts_with_bytes(body, "wOF2")) return "font/woff2";
  if (starts_with_bytes(body, "wOFF")) return "font/woff";
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  // NUL is valid UTF-8, so it has to be looked for separately to keep binary data from passing as
  // text.
  const bool binary = std::find(text.begin(), text.end(), '\0') != text.end();
  if (!binary && util::is_valid_utf8(text)) return "text/plain";
  return "application/octet-stream";
}

}  // namespace

// Turns "/docs/a%20b/?x=1#top" into "/docs/a b". Query and fragment are cut before decoding, so an
// escaped "%3F" stays part of the name instead of ending the path.
std::string request_key(std::string_view request_path) {
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  // One trailing slash is dropped, so "/docs/" and "/docs" share a key. The path "/" becomes empty
  // here and is then given the entry page's name.
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded = util::lossy_utf8(percent_decode(path));
  if (decoded.empty()) decoded = "index.html";
  if (decoded.front() == '/') decoded.erase(0, 1);
  return "/" + decoded;
}

// Looks for the dot in the last path segment alone, so the folder in "/v1.2/readme" supplies no
// extension. "APP.JS" is matched as "js"; a name without a dot, one ending in a dot, or an
// extension not in the table is left to sniff_type.
std::string content_type_for(std::string_view path, std::span<const std::uint8_t> body) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot + 1 < name.size()) {
    const std::string extension = util::to_lower_ascii(name.substr(dot + 1));
    for (const auto& t : kTypes)
      if (t.extension == extension) return std::string(t.mime);
  }
  return sniff_type(body);
}

// Adds the hashes to the directives they belong to and keeps the others. With one script source H,
// "default-src 'self'; script-src 'self'" becomes "default-src 'self'; script-src 'self' H".
// Without sources the policy is returned exactly as given, spacing included.
std::string page_policy(std::string_view policy, std::span<const CspHashSource> sources) {
  if (sources.empty()) return std::string(policy);

  std::vector<std::string> parts;
  std::size_t start = 0;
  // The last part ends at policy.size(), which sets start to one past it and ends the loop. A
  // trailing ";" only yields an empty part, which is dropped.
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    const std::string_view part = util::trim_ascii_ws(policy.substr(start, end - start));
    if (!part.empty()) parts.emplace_back(part);
    start = end + 1;
  }

  for (const CspDirective directive : {CspDirective::ScriptSrc, CspDirective::StyleSrc}) {
    const std::string_view name = directive_name(directive);
    const bool any = std::any_of(sources.begin(), sources.end(), [&](const CspHashSource& s) { return s.directive == directive; });
    if (!any) continue;

    // The whole first word is compared, so "script-src-elem" is not taken for "script-src". The
    // first match is the one to extend, because browsers ignore later repeats of a directive.
    auto it = std::find_if(parts.begin(), parts.end(), [&](const std::string& part) {
      const auto words = split_words(part);
      return !words.empty() && util::to_lower_ascii(words.front()) == name;
    });
    // insert may move the vector's storage, so the iterator must be taken from its result. The new
    // part holds just the name and gets its sources below.
    if (it == parts.end()) it = parts.insert(parts.end(), std::string(name));

    std::vector<std::string> words = split_words(*it);
    // The search may skip one word because the part is known to hold at least the directive's
    // name.
    if (std::find(words.begin() + 1, words.end(), "'self'") == words.end()) words.emplace_back("'self'");
    for (const CspHashSource& s : sources)
      if (s.directive == directive) words.emplace_back(s.source);
    *it = join(words, " ");
  }
  return join(parts, "; ");
}

Result<ServedAsset> serve_asset(const AssetTable& table, const std::optional<std::string>& policy,
                                std::string_view request_path) {
  const std::string key = request_key(request_path);
  // Tried in order: "/about" is looked up as "/about", "/about.html", "/about/index.html" and
  // finally the entry page. An unknown path therefore gets the entry page and not an error.
  const std::array<std::string, 4> candidates{key, key + ".html", key + "/index.html", std::string(kEntryPage)};
  for (const std::string& candidate : candidates) {
    auto body = table.get(candidate);
    if (!body) continue;
    ServedAsset served;
    // Type, policy and hashes follow the candidate that was found, not the key that was asked for,
    // so a route that falls back to the entry page is served as HTML with that page's own hashes.
    served.mime_type = content_type_for(candidate, *body);
    if (policy && util::ends_with(candidate, ".html")) served.csp = page_policy(*policy, table.csp_hashes(candidate));
    served.body = std::move(*body);
    return served;
  }
  // Reached only when the entry page is missing too, since it is the last candidate for every
  // request.
  return err(fmt::format("The web interface could not be loaded: this build holds no usable entry page (asked for {}).", key));
}

}  // namespace zelvo::context
