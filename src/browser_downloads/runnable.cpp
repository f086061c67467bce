/*
 * Decides from a path's last extension whether the file counts as one that runs code. The
 * extension list is parsed from embedded JSON on first use and kept for the run. A check cuts the
 * last name out of the path, trims it, converts the extension's case in two ways and compares both
 * forms with the list, without touching the disk.
 */
#include "browser_downloads/runnable.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "util/panic.hpp"
#include "util/text.hpp"

namespace zelvo::browser_downloads {

// Generated from the shared JSON file by the build.
extern const char* const kRunnableExtensionsJson;

namespace {

std::vector<std::string> read_extensions() {
  auto doc = nlohmann::json::parse(kRunnableExtensionsJson, nullptr, false);
  // Parsing runs with exceptions off, so malformed JSON gives a discarded value that is not an
  // object and ends here too.
  if (!doc.is_object() || !doc.contains("extensions") || !doc["extensions"].is_array())
    fatal("the embedded list of runnable file types is not valid");
  std::vector<std::string> out;
  for (const auto& name : doc["extensions"]) out.push_back(name.get<std::string>());
  return out;
}

std::string utf8_of(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// The last name of the path, ignoring trailing separators and "."
// components; empty when there is none (empty, ".", the root, "..").
std::string last_name(const std::string& path) {
  std::string_view rest(path);
  // Repeats because each cut can expose another: "a/b.sh/./" becomes "a/b.sh/.", then "a/b.sh",
  // whose last name is "b.sh".
  for (;;) {
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (rest == ".") return {};
    if (rest.ends_with("/.")) {
      rest.remove_suffix(2);
      continue;
    }
    break;
  }
  const auto slash = rest.rfind('/');
  std::string_view name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  if (name == "..") return {};
  return std::string(name);
}

}  // namespace

std::span<const std::string> runnable_extensions() {
  static const std::vector<std::string> list = read_extensions();
  return list;
}

bool runs_code(const std::filesystem::path& path) {
  // Trailing dots and spaces would hide the extension: "run.sh. ." is cut back to "run.sh".
  std::string name = util::lossy_utf8(last_name(path.native()));
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const auto extension = icu::UnicodeString::fromUTF8(std::string_view(name).substr(dot + 1));
  icu::UnicodeString lower = extension;
  lower.toLower(icu::Locale::getRoot());
  // Going through upper case merges letters that plain lowering keeps apart: "ſh" with a long s
  // stays "ſh" in the first form but becomes "sh" in this one.
  icu::UnicodeString folded = extension;
  folded.toUpper(icu::Locale::getRoot()).toLower(icu::Locale::getRoot());
  const std::string first = utf8_of(lower);
  const std::string second = utf8_of(folded);
  for (const auto& known : runnable_extensions())
    if (known == first || known == second) return true;
  return false;
}

}  // namespace zelvo::browser_downloads
