#pragma once
// International domain names to their ASCII form, with the options browsers
// use (UTS #46 non-transitional, bidi and joiner checks on, hyphen and DNS
// length checks off), through ICU.

#include <optional>
#include <string>
#include <string_view>

namespace zelvo::web_url {

// The ASCII form of a domain given as UTF-8 ("bücher.de" -> "xn--bcher-kva.de",
// "ＬＯＣＡＬＨＯＳＴ." -> "localhost."). None when IDNA refuses the name, when
// nothing is left of it, or when the result holds a code point no domain may
// carry (space, "%", "/", ":" and the other forbidden domain code points).
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace zelvo::web_url
