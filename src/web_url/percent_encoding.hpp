#pragma once
// Percent-encoding and -decoding with the URL Standard's encode sets. Text
// is UTF-8; every byte of a non-ASCII character is encoded on its own, which
// is what encoding the character's UTF-8 form means.

#include <string>
#include <string_view>

namespace zelvo::web_url {

enum class EncodeSet {
  C0Control,     // C0 controls and everything above "~"
  Fragment,      // C0Control, space, ", <, >, `
  Query,         // C0Control, space, ", #, <, >
  SpecialQuery,  // Query and ' (http, https, ws, wss, ftp, file)
  Path,          // Query and ?, ^, `, {, }
  Userinfo,      // Path and /, :, ;, =, @, [, \, ], |
};

bool in_encode_set(unsigned char byte, EncodeSet set);

// Appends `text` to `out`, each byte in the set written as "%XX" (upper-case hex).
void percent_encode_append(std::string& out, std::string_view text, EncodeSet set);

// Replaces every "%" followed by two hex digits by that byte; any other "%"
// stays as it is. The result may be any bytes, not only UTF-8.
std::string percent_decode(std::string_view text);

}  // namespace zelvo::web_url
