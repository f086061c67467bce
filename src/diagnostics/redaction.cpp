#include "diagnostics/redaction.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <fmt/format.h>
#include <vector>

#include "diagnostics/ids.hpp"
#include "quarno_home/quarno_home.hpp"
#include "util/panic.hpp"
#include "util/text.hpp"

namespace zelvo::diagnostics {

namespace fs = std::filesystem;

namespace redaction_detail {

const std::string_view kStrongKeys =
    R"re(proxy-authorization|authorization|x-api-key|api[-_]?key|apikey|(?:hf|access|refresh|auth|bearer|id|session|wandb|hub)[-_]?token|aws_session_token|client[-_]?secret|aws_secret_access_key|secret[-_]?access[-_]?key|secret[-_]?key|private[-_]?key|password|passwd|secret)re";

const std::string_view kWeakKeys = R"re((?:[A-Za-z0-9]+[-_]?)?token|credentials?)re";

const std::string_view kValuePart =
    R"re((?:\\\\\\"(?P<ev2>(?:[^"\\\r\n]|\\{4,}"|\\+[^"\\\r\n])+)(?:\\\\\\")?|\\"(?P<ev>(?:[^"\\\r\n]|\\{2,}"|\\+[^"\\\r\n])+)(?:\\")?|"(?P<dv>(?:[^"\\\r\n]|\\.)+)"?|'(?P<sv>(?:[^'\\\r\n]|\\.)+)'?|(?P<uv>[^"'\\\s,;}\]<>]{6,})))re";

}  // namespace redaction_detail

namespace {

using redaction_detail::kStrongKeys;
using redaction_detail::kValuePart;
using redaction_detail::kWeakKeys;

constexpr std::string_view kValueUnquoted = R"re((?P<uv>[^"'\\\s,;}\]<>]{6,}))re";
constexpr std::string_view kFlagValueUnquoted = R"re((?P<uv>[^-"'\\\s][^"'\\\s]*))re";

// The key-value template. Its word boundary after the key is left out: the
// separator that must follow ("\", a quote, a blank, ":" or "=") is never a
// word character and every key ends in a letter, so the boundary always holds
// there, and leaving it out keeps RE2's ASCII-only boundary from missing keys
// that end in a letter outside ASCII.
constexpr std::string_view kKvTemplate = R"re((?i)(?:^|[^A-Za-z0-9]|\\[nrt])(?P<key>{keys})(?:\\*["'])?[ \t]*[:=][ \t]*{value})re";
constexpr std::string_view kFlagTemplate = R"re((?i)(?:^|\s|\\[nrt])--(?P<key>{keys})[ \t]+{value})re";

constexpr std::string_view kAnsi = R"re(\x1b\[[0-9;?]*[ -/]*[@-~])re";
constexpr std::string_view kPrivateKey =
    R"re((?is)-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----.*?-----END [A-Z0-9 ]*PRIVATE KEY-----)re";
constexpr std::string_view kUrlCredentials = R"re((?i)\b([a-z][a-z0-9+.-]*://)[^/\s:@]+(:[^/\s@]*)?@)re";
constexpr std::string_view kUrlQueryValue = R"re(([?&][^=\s&`]+)=[^&#\s`]+)re";
constexpr std::string_view kUrlFragment = R"re((?i)(https?://[^\s`#]+)#[^\s`]+)re";
constexpr std::string_view kAuthScheme =
    R"re((?i)((?:\\[nrt]|\b)(?:proxy-)?authorization(?:\\*["'])?[ \t]*[:=][ \t]*(?:\\*["'])?(?:bearer|basic|digest|token|apikey|negotiate)[ \t]+)[^\s"'\\,}\]<]+)re";
constexpr std::string_view kAuthValue =
    R"re((?i)((?:\\[nrt]|\b)(?:proxy-)?authorization(?:\\*["'])?[ \t]*[:=][ \t]*(?:\\*["'])?)(<redacted(?: token| private key)?>(?:[\s"'\\,}\]]|$)|[^\s"'\\,}\]\[{(]+))re";
constexpr std::string_view kBearer = R"re((?i)((?:\\[nrt]|\b)bearer[ \t]+)([^\s"'\\,}\]<]+))re";
constexpr std::string_view kCookie =
    R"re((?i)((?:\\[nrt]|\b)(?:set-)?cookie(?:\\*["'])?[ \t]*[:=][ \t]*)(?:(?P<eq>\\")(?:[^"\\\r\n]|\\{2,}"|\\+[^"\\\r\n])+\\"|(?P<dq>")(?:[^"\\\r\n]|\\.)+"|(?P<sq>')(?:[^'\\\r\n]|\\.)+'|(?:[^\r\n\\]|\\[^rnt])+))re";
// "sk-": the secret-key prefix of several AI providers and of the backend's own API keys.
constexpr std::string_view kSkKey = R"re((^|[^A-Za-z0-9-]|\\[nrt])sk-[A-Za-z0-9_-]{20,})re";
// Token shapes with the prefixes their vendors document, in this order: model
// hub user tokens, code host fine-grained and classic tokens, inference
// service keys, AI provider keys, second code host tokens, team chat tokens,
// identity provider OAuth tokens, cloud API keys, cloud access-key ids, JWTs.
constexpr std::string_view kToken =
    R"re(((?:\\[nrt]|\b))(?:hf_(?:oauth_[A-Za-z0-9._~+/=-]{20,}|[A-Za-z0-9]{16,})|github_pat_[A-Za-z0-9_]{20,}|gh[pousr]_[A-Za-z0-9_.-]{16,}|gsk_[A-Za-z0-9_.-]{16,}|xai-[A-Za-z0-9_.-]{16,}|glpat-[A-Za-z0-9_.-]{16,}|xox[abprs]-[A-Za-z0-9_.-]{16,}|ya29\.[A-Za-z0-9_.-]{16,}|AIza[0-9A-Za-z_-]{30,}|(?:AKIA|ASIA)[0-9A-Z]{16}\b|eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{5,}))re";
constexpr std::string_view kEnvSecret =
    R"re((?i)\b((?:[A-Z0-9]+_)*(?:TOKEN|SECRET|PASSWORD|API_KEY|ACCESS_KEY|KEY)(?:_[A-Z0-9]+)*)\s*=\s*(<redacted(?: token| private key)?>(?:[\s;&]|$)|(?:"(?:[^"\\\r\n]|\\.)*"?|'[^'\r\n]*'?)[^\s;&]*|[^\s;&"'][^\s;&]*))re";
constexpr std::string_view kNativePathLease =
    R"re((?i)(\b(?:native_path_lease|nativePathLease)[\"']?\s*[:=]\s*[\"']?)[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)re";
constexpr std::string_view kWindowsQuarno =
    R"re((?i)\b[A-Z]:[\\/]Users[\\/][^\\/:\r\n\s]+[\\/]\.zelvo-ai[\\/]quarno)re";
constexpr std::string_view kWindowsHome = R"re((?i)\b[A-Z]:[\\/]Users[\\/][^\\/:\r\n\s]+)re";
constexpr std::string_view kUnixQuarno = R"re((?i)(?:/Users|/home)/[A-Za-z0-9._-]+/\.zelvo-ai/quarno)re";
constexpr std::string_view kUnixHome = R"re((?i)(?:/Users|/home)/[A-Za-z0-9._-]+)re";
constexpr std::string_view kEmail = R"re(\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b)re";

// Unicode white space, as a class body.
constexpr std::string_view kUnicodeSpaceBody =
    R"re(\t-\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})re";
// Unicode word characters (alphabetic, marks, decimal digits, connector
// punctuation, join controls), as a class body.
constexpr std::string_view kUnicodeWordBody =
    R"re(\p{L}\p{Nl}\p{M}\p{Nd}\p{Pc}\x{200C}\x{200D}\x{24B6}-\x{24E9}\x{1F130}-\x{1F149}\x{1F150}-\x{1F169}\x{1F170}-\x{1F189})re";

// RE2's "\b" looks at ASCII only, so a boundary between a letter outside
// ASCII and a non-word character goes unseen. Where that would let a secret
// through, the leading boundary gets a second way in that consumes the
// character before the match into the group "zb", which the replacement
// writes back unchanged:
//  - a pattern whose first character may be ASCII punctuation (the e-mail
//    address) also starts after a Unicode word character;
//  - a case-insensitive pattern whose first letter may be the Kelvin sign or
//    the long s (both fold to ASCII letters) also starts after any
//    non-word character or at the start of the text.
std::string with_leading_boundary(std::string_view pattern, std::string_view alternative) {
  for (std::size_t i = 0; i + 1 < pattern.size(); ++i) {
    if (pattern[i] != '\\') continue;
    if (pattern[i + 1] == 'b')
      return std::string(pattern.substr(0, i)) + std::string(alternative) + std::string(pattern.substr(i + 2));
    ++i;
  }
  fatal("pattern without a word boundary");
}

std::string after_word_char() { return fmt::format(R"re((?:\b|(?P<zb>[{}])))re", kUnicodeWordBody); }
std::string after_non_word_char() { return fmt::format(R"re((?:\b|(?P<zb>^|[^{}])))re", kUnicodeWordBody); }

std::string fill_template(std::string_view tmpl, std::string_view keys, std::string_view value) {
  std::string out(tmpl);
  out.replace(out.find("{keys}"), 6, keys);
  out.replace(out.find("{value}"), 7, value);
  return out;
}

std::string flag_value_part() {
  std::string v(kValuePart);
  v.replace(v.find(kValueUnquoted), kValueUnquoted.size(), kFlagValueUnquoted);
  return v;
}

std::atomic<int> g_pattern_builds{0};

RE2::Options pattern_options() {
  RE2::Options o;
  o.set_log_errors(false);
  // Room for the lazily built automata of the large Unicode classes, so that
  // long texts stay on the fast path.
  o.set_max_mem(64 << 20);
  return o;
}

struct Compiled {
  // `required` is a literal pattern that every match of `pattern` contains
  // (with the same case folding); a text without it skips the full scan.
  explicit Compiled(const std::string& pattern, std::string_view required = {})
      : re(redaction_detail::expand_unicode_space(pattern), pattern_options()) {
    if (!re.ok()) fatal(fmt::format("redaction pattern does not compile: {}", re.error()));
    if (!required.empty()) {
      prefilter = std::make_unique<RE2>(std::string(required), pattern_options());
      if (!prefilter->ok()) fatal(fmt::format("redaction prefilter does not compile: {}", prefilter->error()));
    }
    const auto& names = re.NamedCapturingGroups();
    auto it = names.find("zb");
    zb = it == names.end() ? -1 : it->second;
    groups = re.NumberOfCapturingGroups() + 1;
  }
  int group(const char* name) const {
    const auto& names = re.NamedCapturingGroups();
    auto it = names.find(name);
    return it == names.end() ? -1 : it->second;
  }
  // False when the text cannot hold a match.
  bool may_match(const std::string& text) const { return !prefilter || RE2::PartialMatch(text, *prefilter); }
  RE2 re;
  std::unique_ptr<RE2> prefilter;
  int zb = -1;
  int groups = 1;
};

struct Patterns {
  Compiled ansi{std::string(kAnsi)};
  Compiled private_key{std::string(kPrivateKey)};
  Compiled url_credentials{with_leading_boundary(kUrlCredentials, after_non_word_char()), "://"};
  Compiled url_query_value{std::string(kUrlQueryValue)};
  Compiled url_fragment{std::string(kUrlFragment)};
  Compiled auth_scheme{std::string(kAuthScheme), "(?i)authorization"};
  Compiled secret_kv{fill_template(kKvTemplate, kStrongKeys, kValuePart)};
  Compiled weak_secret_kv{fill_template(kKvTemplate, kWeakKeys, kValuePart)};
  Compiled auth_value{std::string(kAuthValue), "(?i)authorization"};
  Compiled secret_flag{fill_template(kFlagTemplate, kStrongKeys, flag_value_part()), "--"};
  Compiled bearer{std::string(kBearer), "(?i)bearer"};
  Compiled cookie{with_leading_boundary(kCookie, fmt::format(R"re(\b|(?P<zb>^|[^{}]))re", kUnicodeWordBody)),
                  "(?i)cookie"};
  Compiled sk_key{std::string(kSkKey), "sk-"};
  Compiled token{std::string(kToken)};
  Compiled env_secret{with_leading_boundary(kEnvSecret, after_non_word_char())};
  Compiled native_path_lease{std::string(kNativePathLease), "(?i)native(?:_path_lease|pathlease)"};
  Compiled windows_quarno{with_leading_boundary(kWindowsQuarno, after_non_word_char()), "(?i)users"};
  Compiled windows_home{with_leading_boundary(kWindowsHome, after_non_word_char()), "(?i)users"};
  Compiled unix_quarno{std::string(kUnixQuarno)};
  Compiled unix_home{std::string(kUnixHome)};
  Compiled email{with_leading_boundary(kEmail, after_word_char()), "@"};

  Patterns() { g_pattern_builds.fetch_add(1); }
};

const Patterns& patterns() {
  // Built once, on first use; C++ guarantees that concurrent first uses wait
  // for the one build.
  static const Patterns* const built = new Patterns();
  return *built;
}

using Groups = std::vector<re2::StringPiece>;

std::optional<std::string_view> group_text(const Groups& g, int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= g.size() || g[index].data() == nullptr) return std::nullopt;
  return std::string_view(g[index].data(), g[index].size());
}

std::string_view group_or_empty(const Groups& g, int index) { return group_text(g, index).value_or(""); }

// Walks the non-overlapping matches left to right; `fn` returns the
// replacement of a match, or nothing to keep it (uncounted). The text is
// changed in place and copied only when something was replaced. Only the
// first `wanted` groups are extracted (group 0 is the whole match): fewer
// groups keep RE2 on its fastest path for patterns that match often.
// One redaction's working buffers: each step writes into the spare one and
// swaps, so a long text is not reallocated (and faulted in again) per step.
struct Buffers {
  std::string text;
  std::string spare;
};

template <class Fn>
void replace_with(Buffers& b, const Compiled& pattern, std::uint64_t& counter, Fn&& fn, int wanted = 0) {
  std::string& text = b.text;
  if (!pattern.may_match(text)) return;
  const int groups = wanted > 0 ? wanted : pattern.groups;
  const re2::StringPiece input(text.data(), text.size());
  Groups g(static_cast<std::size_t>(groups));
  std::string& out = b.spare;
  out.clear();
  std::size_t pos = 0;
  std::size_t copied = 0;
  std::uint64_t replaced = 0;
  while (pos <= text.size() && pattern.re.Match(input, pos, text.size(), RE2::UNANCHORED, g.data(), groups)) {
    const std::size_t start = static_cast<std::size_t>(g[0].data() - text.data());
    const std::size_t end = start + g[0].size();
    if (std::optional<std::string> replacement = fn(g)) {
      out.append(text, copied, start - copied);
      out += *replacement;
      copied = end;
      ++replaced;
    }
    pos = end > start ? end : end + 1;
  }
  if (replaced == 0) return;
  out.append(text, copied, std::string::npos);
  counter += replaced;
  text.swap(out);
}

// Colour sequences start with the escape character, which never occurs
// inside one: each escape is tried once with an anchored match, so the work
// stays linear and ordinary text is skipped at memchr speed.
bool remove_colour_sequences(Buffers& b, const Compiled& pattern) {
  std::string& text = b.text;
  const char* data = text.data();
  const re2::StringPiece input(data, text.size());
  std::string& out = b.spare;
  out.clear();
  std::size_t copied = 0;
  std::size_t pos = 0;
  bool removed = false;
  re2::StringPiece match;
  while (pos < text.size()) {
    const void* esc = std::memchr(data + pos, '\x1b', text.size() - pos);
    if (!esc) break;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(esc) - data);
    if (pattern.re.Match(input, at, text.size(), RE2::ANCHOR_START, &match, 1)) {
      out.append(text, copied, at - copied);
      copied = at + match.size();
      removed = true;
      pos = copied;
    } else {
      pos = at + 1;
    }
  }
  if (!removed) return false;
  out.append(text, copied, std::string::npos);
  text.swap(out);
  return true;
}

// Every match is replaced and counted.
template <class Fn>
void replace_regex(Buffers& b, const Compiled& pattern, std::uint64_t& counter, Fn&& fn) {
  replace_with(b, pattern, counter, [&](const Groups& g) { return std::optional<std::string>(fn(g)); });
}

bool is_scheme_word(std::string_view word) {
  const std::string lower = util::to_lower_ascii(word);
  return lower == "basic" || lower == "token" || lower == "negotiate" || lower == "bearer" || lower == "digest" ||
         lower == "apikey";
}

bool holds_digit_or_token_punctuation(std::string_view value) {
  return std::any_of(value.begin(), value.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == '/' || c == '=' || c == '_' ||
           c == '~';
  });
}

bool all_ascii_digits(std::string_view value) {
  return !value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct KvGroups {
  int key, ev2, ev, dv, sv, uv;
  explicit KvGroups(const Compiled& c)
      : key(c.group("key")), ev2(c.group("ev2")), ev(c.group("ev")), dv(c.group("dv")), sv(c.group("sv")),
        uv(c.group("uv")) {}
};

std::optional<std::string_view> kv_value(const Groups& g, const KvGroups& k) {
  for (int index : {k.ev2, k.ev, k.dv, k.sv, k.uv})
    if (auto v = group_text(g, index)) return v;
  return std::nullopt;
}

std::optional<std::string> redact_kv(const Groups& g, const KvGroups& k) {
  const auto value = kv_value(g, k);
  if (!value) return std::nullopt;
  const std::string key = util::to_lower_ascii(group_or_empty(g, k.key));
  const bool secret_like = util::starts_with(key, "pass") || util::ends_with(key, "secret");
  if (all_ascii_digits(*value) && !secret_like) return std::nullopt;

  std::string new_value = "<redacted>";
  if (util::ends_with(key, "authorization")) {
    const std::size_t blank = value->find(' ');
    const std::string_view word = value->substr(0, blank);
    if (is_scheme_word(word)) {
      const std::string_view rest =
          blank == std::string_view::npos ? std::string_view() : util::trim_start_unicode_ws(value->substr(blank + 1));
      if (rest.empty() || rest == "<redacted>") return std::nullopt;
      new_value = std::string(word) + " <redacted>";
    }
  }
  const std::string_view whole(g[0].data(), g[0].size());
  const std::size_t offset = static_cast<std::size_t>(value->data() - whole.data());
  std::string out(whole.substr(0, offset));
  out += new_value;
  out += whole.substr(offset + value->size());
  return out;
}

std::optional<std::string> redact_weak_kv(const Groups& g, const KvGroups& k) {
  const auto value = kv_value(g, k);
  if (!value || util::starts_with(*value, "[")) return std::nullopt;
  if (value->size() < 8 || util::starts_with(*value, "<")) return std::nullopt;
  if (value->size() < 20 && !holds_digit_or_token_punctuation(*value)) return std::nullopt;
  return redact_kv(g, k);
}

std::optional<std::string> redact_bearer(const Groups& g) {
  const std::string_view token = group_or_empty(g, 2);
  if (token.size() < 8 || util::starts_with(token, "<")) return std::nullopt;
  if (token.size() < 20 && !holds_digit_or_token_punctuation(token)) return std::nullopt;
  return std::string(group_or_empty(g, 1)) + "<redacted>";
}

void replace_path_literal(Buffers& b, const fs::path& path, std::string_view placeholder,
                          std::uint64_t& counter) {
  std::string& text = b.text;
  const std::string literal = util::lossy_utf8(path.native());
  // A folder that is only the file-system root would turn every separator of
  // the report into the placeholder; such a folder is never replaced.
  if (literal.find_first_not_of("/\\") == std::string::npos) return;
  std::array<std::string, 3> forms{literal, literal, literal};
  std::replace(forms[1].begin(), forms[1].end(), '/', '\\');
  std::replace(forms[2].begin(), forms[2].end(), '\\', '/');
  std::sort(forms.begin(), forms.end());
  const auto last = std::unique(forms.begin(), forms.end());
  for (auto it = forms.begin(); it != last; ++it) {
    const std::string& form = *it;
    if (form.empty()) continue;
    std::size_t found = text.find(form);
    if (found == std::string::npos) continue;
    std::string& out = b.spare;
    out.clear();
    std::size_t copied = 0;
    std::uint64_t count = 0;
    while (found != std::string::npos) {
      out.append(text, copied, found - copied);
      out += placeholder;
      copied = found + form.size();
      ++count;
      found = text.find(form, copied);
    }
    out.append(text, copied, std::string::npos);
    counter += count;
    text.swap(out);
  }
}

// The character before the match that a widened leading boundary consumed.
std::string before(const Groups& g, const Compiled& c) { return std::string(group_or_empty(g, c.zb)); }

}  // namespace

namespace redaction_detail {

int pattern_builds() { return g_pattern_builds.load(); }
void ensure_patterns() { (void)patterns(); }

std::string expand_unicode_space(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 64);
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      if (pattern[i + 1] == 's') {
        if (in_class)
          out += kUnicodeSpaceBody;
        else
          out += fmt::format("[{}]", kUnicodeSpaceBody);
      } else {
        out += c;
        out += pattern[i + 1];
      }
      ++i;
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out += c;
      // A "]" right after "[" or "[^" is a literal member.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
      continue;
    }
    if (in_class && c == ']') in_class = false;
    out += c;
  }
  return out;
}

}  // namespace redaction_detail

bool is_sentinel(std::string_view text) {
  if (text.empty()) return false;
  std::size_t last = text.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(text[last]) & 0xC0) == 0x80) --last;
  char32_t cp = 0;
  const std::size_t used = util::decode_utf8(text, last, cp);
  const bool drop_last = (used > 0 && util::is_unicode_whitespace(cp)) ||
                         (used == 1 && std::string_view("\"'\\,}];&").find(static_cast<char>(cp)) != std::string_view::npos);
  if (drop_last) {
    text = text.substr(0, last);
    if (text.empty()) return false;
  }
  while (!text.empty() && (text.front() == '"' || text.front() == '\'')) text.remove_prefix(1);
  return text == "<redacted>" || text == "<redacted token>" || text == "<redacted private key>";
}

RedactionFolders current_redaction_folders() {
  RedactionFolders folders;
  folders.home = quarno_home::home_dir_opt();
  if (folders.home) folders.chosen_root = quarno_home::chosen_root_for_home(*folders.home);
  folders.quarno_dir = quarno_dir();
  return folders;
}

std::string redact_text(std::string_view text, std::uint64_t& counter) {
  return redact_text_with(text, counter, current_redaction_folders());
}

std::string redact_text_with(std::string_view input, std::uint64_t& counter, const RedactionFolders& folders) {
  const Patterns& p = patterns();
  // The patterns work on characters; bytes that are not UTF-8 become U+FFFD first.
  Buffers text;
  text.text = util::is_valid_utf8(input) ? std::string(input) : util::lossy_utf8(input);
  text.spare.reserve(text.text.size() + text.text.size() / 8);

  // The rules run in a fixed order, each on what the earlier ones left: the
  // specific shapes (key blocks, URL parts, named fields) go before the
  // general token shapes that would otherwise cut them apart, and the quarno
  // home before the home folder that usually contains it.
  //
  // Colour sequences first, so that none splits a secret from its name;
  // removed, counted once however many there were.
  if (remove_colour_sequences(text, p.ansi)) counter += 1;
  // Private-key blocks, whole, before any rule could cut one apart.
  replace_regex(text, p.private_key, counter, [](const Groups&) { return std::string("<redacted private key>"); });
  // URL credentials.
  replace_regex(text, p.url_credentials, counter, [&](const Groups& g) {
    return before(g, p.url_credentials) + std::string(group_or_empty(g, p.url_credentials.zb + 1)) + "<redacted>@";
  });
  // Query values and fragments.
  // Group 1 ends at the first "=" of the match (its class excludes "="), so
  // the whole match alone tells it.
  replace_with(
      text, p.url_query_value, counter,
      [](const Groups& g) -> std::optional<std::string> {
        const std::string_view whole(g[0].data(), g[0].size());
        return std::string(whole.substr(0, whole.find('='))) + "=<redacted>";
      },
      1);
  replace_regex(text, p.url_fragment, counter,
                       [](const Groups& g) { return std::string(group_or_empty(g, 1)) + "#<redacted>"; });
  // Authorization with a scheme word: only the credential goes.
  replace_regex(text, p.auth_scheme, counter,
                       [](const Groups& g) { return std::string(group_or_empty(g, 1)) + "<redacted>"; });
  // Strong and weak key-value pairs.
  {
    static const KvGroups strong(p.secret_kv);
    replace_with(text, p.secret_kv, counter, [&](const Groups& g) { return redact_kv(g, strong); });
    static const KvGroups weak(p.weak_secret_kv);
    replace_with(text, p.weak_secret_kv, counter, [&](const Groups& g) { return redact_weak_kv(g, weak); });
  }
  // Authorization values.
  replace_with(text, p.auth_value, counter, [](const Groups& g) -> std::optional<std::string> {
    const std::string_view value = group_or_empty(g, 2);
    if (is_sentinel(value) || is_scheme_word(value)) return std::nullopt;
    return std::string(group_or_empty(g, 1)) + "<redacted>";
  });
  // Secret command-line flags.
  {
    static const KvGroups flag(p.secret_flag);
    replace_with(text, p.secret_flag, counter, [&](const Groups& g) { return redact_kv(g, flag); });
  }
  // Bearer tokens.
  replace_with(text, p.bearer, counter, [](const Groups& g) { return redact_bearer(g); });
  // Cookies: the whole value, its quotes kept.
  {
    static const int eq = p.cookie.group("eq");
    static const int dq = p.cookie.group("dq");
    static const int sq = p.cookie.group("sq");
    replace_with(text, p.cookie, counter, [](const Groups& g) -> std::optional<std::string> {
      std::string_view quote;
      if (auto q = group_text(g, eq))
        quote = *q;
      else if (auto d = group_text(g, dq))
        quote = *d;
      else if (auto s = group_text(g, sq))
        quote = *s;
      return std::string(group_or_empty(g, 1)) + std::string(quote) + "<redacted>" + std::string(quote);
    });
  }
  // API keys and access tokens by their shape alone.
  replace_regex(text, p.sk_key, counter,
                       [](const Groups& g) { return std::string(group_or_empty(g, 1)) + "<redacted token>"; });
  replace_regex(text, p.token, counter,
                       [](const Groups& g) { return std::string(group_or_empty(g, 1)) + "<redacted token>"; });
  // Secret environment assignments.
  replace_with(text, p.env_secret, counter, [&](const Groups& g) -> std::optional<std::string> {
    const int name = p.env_secret.zb + 1;
    if (is_sentinel(group_or_empty(g, name + 1))) return std::nullopt;
    return before(g, p.env_secret) + std::string(group_or_empty(g, name)) + "=<redacted>";
  });
  // Native path leases.
  replace_regex(text, p.native_path_lease, counter, [](const Groups& g) {
    return std::string(group_or_empty(g, 1)) + "<redacted native path lease>";
  });
  // The user's own folders, the quarno home before the home folder.
  if (folders.home && folders.chosen_root) replace_path_literal(text, *folders.chosen_root, "<quarno_home>", counter);
  replace_path_literal(text, folders.quarno_dir, "<quarno_home>", counter);
  if (folders.home) replace_path_literal(text, *folders.home, "$HOME", counter);
  // Other users' folders.
  replace_regex(text, p.windows_quarno, counter,
                       [&](const Groups& g) { return before(g, p.windows_quarno) + "<quarno_home>"; });
  replace_regex(text, p.windows_home, counter,
                       [&](const Groups& g) { return before(g, p.windows_home) + "%USERPROFILE%"; });
  replace_regex(text, p.unix_quarno, counter, [](const Groups&) { return std::string("<quarno_home>"); });
  replace_regex(text, p.unix_home, counter, [](const Groups&) { return std::string("$HOME"); });
  // E-mail addresses.
  replace_regex(text, p.email, counter,
                       [&](const Groups& g) { return before(g, p.email) + "<redacted email>"; });
  return std::move(text.text);
}

}  // namespace zelvo::diagnostics
