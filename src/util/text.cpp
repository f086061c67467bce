/*
 * Decodes, checks, repairs and trims UTF-8 text held in byte strings. decode_utf8 is the base:
 * validation, error texts, lossy conversion and Unicode trimming step through the text by the
 * length it returns, and treat 0 as ill-formed. When it fails, maximal_subpart tells how many
 * bytes to report or replace. The trimming and cutting functions return views into the caller's
 * bytes, so those must outlive the result.
 */
#include "util/text.hpp"

#include <fmt/format.h>

namespace zelvo::util {

// Returns the sequence length, 1 to 4, or 0 at the end of the text or on ill-formed input, leaving
// out unset. The bytes E2 82 AC give 0x2000 | 0x80 | 0x2C, which is U+20AC, and length 3.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& out) {
  const auto n = s.size();
  if (i >= n) return 0;
  const unsigned char c0 = static_cast<unsigned char>(s[i]);
  if (c0 < 0x80) { out = c0; return 1; }
  auto cont = [&](std::size_t k) { return i + k < n && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return 0;
    out = (char32_t(c0 & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const unsigned char c1 = b(1);
    if (c0 == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c0 == 0xED && c1 > 0x9F) return 0;  // surrogate
    out = (char32_t(c0 & 0x0F) << 12) | (char32_t(c1 & 0x3F) << 6) | (b(2) & 0x3F);
    return 3;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const unsigned char c1 = b(1);
    // A smaller second byte would encode a value below U+10000, which has a shorter form; after
    // F4, one above 8F would pass U+10FFFF.
    if (c0 == 0xF0 && c1 < 0x90) return 0;
    if (c0 == 0xF4 && c1 > 0x8F) return 0;
    out = (char32_t(c0 & 0x07) << 18) | (char32_t(c1 & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    return 4;
  }
  return 0;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  char32_t cp;
  while (i < s.size()) {
    const auto len = decode_utf8(s, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Picks the shortest form by range: U+00E9 becomes C3 A9. Surrogates and values above U+10FFFF are
// not checked, so the caller must not pass them.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {
// Length of the maximal subpart of an ill-formed sequence starting at i
// (at least 1), following the Unicode "substitution of maximal subparts".
std::size_t maximal_subpart(std::string_view s, std::size_t i) {
  const unsigned char c0 = static_cast<unsigned char>(s[i]);
  std::size_t need = 0;
  // Only the second byte has a narrowed range, the same limits that decode_utf8 applies.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF) need = 1;
  else if (c0 >= 0xE0 && c0 <= 0xEF) { need = 2; if (c0 == 0xE0) lo = 0xA0; if (c0 == 0xED) hi = 0x9F; }
  else if (c0 >= 0xF0 && c0 <= 0xF4) { need = 3; if (c0 == 0xF0) lo = 0x90; if (c0 == 0xF4) hi = 0x8F; }
  else return 1;
  std::size_t k = 1;
  for (; k <= need && i + k < s.size(); ++k) {
    const unsigned char c = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
    if (c < l || c > h) break;
  }
  // For E2 82 41 this is 2, as 41 cannot continue the sequence; for E0 80 it is 1, as 80 is below
  // A0.
  return k;
}
}  // namespace

std::optional<std::string> utf8_error_text(std::string_view s) {
  std::size_t i = 0;
  char32_t cp;
  while (i < s.size()) {
    const auto len = decode_utf8(s, i, cp);
    if (len > 0) {
      i += len;
      continue;
    }
    const std::size_t bad = maximal_subpart(s, i);
    // A sequence cut short by the end of the text is incomplete rather than wrong.
    if (i + bad == s.size() && static_cast<unsigned char>(s[i]) >= 0xC2 && static_cast<unsigned char>(s[i]) <= 0xF4)
      return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad, i);
  }
  return std::nullopt;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  char32_t cp;
  while (i < s.size()) {
    const auto len = decode_utf8(s, i, cp);
    if (len > 0) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // U+FFFD, once per maximal subpart: E2 82 41 becomes one replacement character and then A.
      // Since one bad byte can grow to three, the output may exceed the reserved size.
      out.append("\xEF\xBF\xBD");
      i += maximal_subpart(s, i);
    }
  }
  return out;
}

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start_unicode_ws(std::string_view s) {
  std::size_t i = 0;
  char32_t cp;
  while (i < s.size()) {
    const auto len = decode_utf8(s, i, cp);
    if (len == 0 || !is_unicode_whitespace(cp)) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trim_end_unicode_ws(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    const auto len = decode_utf8(s, start, cp);
    // The length must cover all bytes stepped over. For a space followed by a stray 80, start
    // reaches the space but len is 1, not 2, so nothing is trimmed.
    if (len != end - start || !is_unicode_whitespace(cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim_unicode_ws(std::string_view s) { return trim_end_unicode_ws(trim_start_unicode_ws(s)); }

std::string_view trim_ascii_ws(std::string_view s) {
  // Vertical tab is not in this set, though the Unicode trimming removes it.
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  std::size_t b = 0, e = s.size();
  while (b < e && ws(s[b])) ++b;
  while (e > b && ws(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string_view cut_at_char_boundary(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s[end] is the first byte dropped; while it is a continuation byte, the cut would split a
  // character. Cutting 61 E2 82 AC at 3 moves back to 1 and keeps only the first byte.
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

bool starts_with(std::string_view t, std::string_view p) { return t.substr(0, p.size()) == p; }
// The size check comes first because the subtraction would otherwise wrap and substr would throw.
bool ends_with(std::string_view t, std::string_view s) { return t.size() >= s.size() && t.substr(t.size() - s.size()) == s; }

// Bytes outside A to Z stay as they are, so multi-byte UTF-8 characters survive unchanged.
std::string to_lower_ascii(std::string_view t) {
  std::string out(t);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace zelvo::util
