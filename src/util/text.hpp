#pragma once
// Text helpers shared by every module: Unicode white-space trimming, lossy
// UTF-8 conversion at the edges, cutting at character boundaries.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::util {

// The error text of a file read as text that is not UTF-8.
inline constexpr std::string_view kNotUtf8Text = "stream did not contain valid UTF-8";

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Why `text` is not well-formed UTF-8, naming the first bad sequence and its
// byte index ("invalid utf-8 sequence of 1 bytes from index 3"); none when it is.
std::optional<std::string> utf8_error_text(std::string_view text);

// Replaces each maximal invalid UTF-8 sequence by U+FFFD, the way a lossy
// decoder does (one replacement per maximal subpart of an ill-formed sequence).
std::string lossy_utf8(std::string_view bytes);

// Whether the code point counts as white space in Unicode (White_Space property).
bool is_unicode_whitespace(char32_t cp);

// Removes leading and trailing Unicode white space. Invalid UTF-8 bytes are
// never white space and stop the trim.
std::string_view trim_unicode_ws(std::string_view text);
std::string_view trim_start_unicode_ws(std::string_view text);
std::string_view trim_end_unicode_ws(std::string_view text);

// ASCII white space only (space, \t, \n, \f, \r).
std::string_view trim_ascii_ws(std::string_view text);

// Largest prefix of at most `max_bytes` bytes that ends on a UTF-8 character
// boundary (continuation bytes are never split).
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

// Decodes one UTF-8 code point at `pos`; returns the number of bytes used,
// 0 when the sequence there is invalid.
std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& out);

void append_utf8(std::string& out, char32_t cp);

bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);
std::string to_lower_ascii(std::string_view text);

}  // namespace zelvo::util
