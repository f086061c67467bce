/*
 * Works out which quarno root belongs to a home folder: the one named in the choice file when that
 * text is usable, else the default. chosen_root_for_home reads the file afresh on each call and
 * holds the rules for what counts as a choice; the root, directory and location functions build on
 * it and differ in how they treat an unknown home or a missing folder. No state is kept between
 * calls.
 */
#include "quarno_home/quarno_home.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <vector>

#include "util/private_file.hpp"
#include "util/text.hpp"

namespace zelvo::quarno_home {

fs::path zelvo_ai_dir(const fs::path& home) { return home / ".zelvo-ai"; }
fs::path default_root_for_home(const fs::path& home) { return zelvo_ai_dir(home) / "quarno"; }
fs::path choice_file_for_home(const fs::path& home) { return zelvo_ai_dir(home) / "desktop_quarno_home"; }

// Works on the text alone, so links and ".." are not resolved. "/data/q/" and "/data/q" both
// become "\data\q" and compare equal.
bool same_path(const fs::path& a, const fs::path& b) {
  auto norm = [](const fs::path& p) {
    std::string t = util::lossy_utf8(p.native());
    for (auto& c : t)
      if (c == '/') c = '\\';
    while (!t.empty() && t.back() == '\\') t.pop_back();
    return t;
  };
  return norm(a) == norm(b);
}

std::optional<fs::path> chosen_root_for_home(const fs::path& home) {
  auto text = util::read_file(choice_file_for_home(home));
  if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
  const std::string_view trimmed = util::trim_unicode_ws(*text);
  // A relative path is refused because its meaning would change with the working directory.
  if (trimmed.empty() || trimmed.front() != '/') return std::nullopt;
  const fs::path chosen{std::string(trimmed)};
  // A choice that spells out the default root counts as no choice, so location_for_home then
  // reports is_default as true.
  if (same_path(chosen, default_root_for_home(home))) return std::nullopt;
  return chosen;
}

std::optional<fs::path> chosen_root() {
  const auto home = home_dir_opt();
  if (!home) return std::nullopt;
  return chosen_root_for_home(*home);
}

fs::path quarno_root_for_home(const fs::path& home) {
  if (auto chosen = chosen_root_for_home(home)) return *chosen;
  return default_root_for_home(home);
}

Result<fs::path> quarno_root() {
  const auto home = ZTRY(home_dir());
  return quarno_root_for_home(home);
}

fs::path quarno_dir() {
  const fs::path home = home_dir_opt().value_or(fs::path("."));
  if (auto chosen = chosen_root_for_home(home)) {
    std::error_code ec;
    // The error-code overload turns a failed check into false instead of an exception, which leads
    // to the default root.
    if (fs::is_directory(*chosen, ec)) return *chosen;
  }
  return default_root_for_home(home);
}

Status validate_root(const fs::path& candidate) {
  std::error_code ec;
  fs::directory_iterator it(candidate, ec);
  // A folder that does not exist yet ends up here and is accepted, like an empty one.
  if (ec) return ok();
  if (it == fs::directory_iterator()) return ok();
  for (const auto& marker : {candidate / ".zelvo-quarno-owned", candidate / "share" / "quarno.conf",
                             candidate / "zelvo_quarno" / ".zelvo-quarno-owned"}) {
    std::error_code mec;
    // One of the marker files is enough to accept a folder that has content.
    if (fs::is_regular_file(marker, mec)) return ok();
  }
  return err(fmt::format("{} already contains other files. Choose another folder.", util::lossy_utf8(candidate.native())));
}

QuarnoInstallLocation location_for_home(const fs::path& home) {
  QuarnoInstallLocation location;
  if (auto chosen = chosen_root_for_home(home)) {
    location.path = util::lossy_utf8(chosen->native());
    location.is_default = false;
  } else {
    location.path = util::lossy_utf8(default_root_for_home(home).native());
    location.is_default = true;
  }
  location.can_change = false;
  return location;
}

std::string location_json(const QuarnoInstallLocation& location) {
  nlohmann::ordered_json j;
  j["path"] = location.path;
  j["is_default"] = location.is_default;
  j["can_change"] = location.can_change;
  return j.dump();
}

}  // namespace zelvo::quarno_home
