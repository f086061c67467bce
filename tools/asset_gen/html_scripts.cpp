#include "html_scripts.hpp"

#include "util/crypto.hpp"
#include "util/text.hpp"

namespace zelvo::asset_gen {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Case-insensitive search for an ASCII needle given in lower case.
std::size_t find_ci(std::string_view hay, std::string_view needle, std::size_t from) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    std::size_t j = 0;
    while (j < needle.size() && lower(hay[i + j]) == needle[j]) ++j;
    if (j == needle.size()) return i;
  }
  return std::string_view::npos;
}

// Parses the attributes of a start tag from `pos` (just after the tag name)
// up to its ">"; returns the position after ">" and whether "src" is set.
std::size_t scan_start_tag(std::string_view html, std::size_t pos, bool& has_src) {
  has_src = false;
  while (pos < html.size()) {
    while (pos < html.size() && (is_space(html[pos]) || html[pos] == '/')) ++pos;
    if (pos >= html.size()) break;
    if (html[pos] == '>') return pos + 1;
    const std::size_t name_start = pos;
    while (pos < html.size() && !is_space(html[pos]) && html[pos] != '=' && html[pos] != '>' && html[pos] != '/') ++pos;
    std::string name(html.substr(name_start, pos - name_start));
    for (char& c : name) c = lower(c);
    if (name == "src") has_src = true;
    while (pos < html.size() && is_space(html[pos])) ++pos;
    if (pos < html.size() && html[pos] == '=') {
      ++pos;
      while (pos < html.size() && is_space(html[pos])) ++pos;
      if (pos < html.size() && (html[pos] == '"' || html[pos] == '\'')) {
        const char quote = html[pos];
        const std::size_t close = html.find(quote, pos + 1);
        pos = close == std::string_view::npos ? html.size() : close + 1;
      } else {
        while (pos < html.size() && !is_space(html[pos]) && html[pos] != '>') ++pos;
      }
    }
  }
  return html.size();
}

}  // namespace

std::vector<std::string_view> inline_scripts(std::string_view html) {
  std::vector<std::string_view> scripts;
  std::size_t pos = 0;
  while ((pos = html.find('<', pos)) != std::string_view::npos) {
    if (html.substr(pos, 4) == "<!--") {
      const std::size_t end = html.find("-->", pos + 4);
      if (end == std::string_view::npos) break;
      pos = end + 3;
      continue;
    }
    if (find_ci(html.substr(pos, 7), "<script", 0) == 0 && pos + 7 < html.size() &&
        (is_space(html[pos + 7]) || html[pos + 7] == '>' || html[pos + 7] == '/')) {
      bool has_src = false;
      const std::size_t body = scan_start_tag(html, pos + 7, has_src);
      std::size_t end = find_ci(html, "</script", body);
      if (end == std::string_view::npos) end = html.size();
      if (!has_src) scripts.push_back(html.substr(body, end - body));
      pos = end;
      continue;
    }
    ++pos;
  }
  return scripts;
}

std::string sha256_source(std::string_view bytes) {
  return "'sha256-" + util::base64_encode(util::sha256(bytes)) + "'";
}

}  // namespace zelvo::asset_gen
