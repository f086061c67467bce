#pragma once
// Finds the inline scripts of an HTML page, whose hashes the page's policy
// must list for them to run.

#include <string>
#include <string_view>
#include <vector>

namespace zelvo::asset_gen {

// The text of every <script> element without a "src" attribute, in page
// order, exactly as it stands between the tags. Comments are skipped.
std::vector<std::string_view> inline_scripts(std::string_view html);

// "'sha256-<standard Base64 of the digest>'".
std::string sha256_source(std::string_view bytes);

}  // namespace zelvo::asset_gen
