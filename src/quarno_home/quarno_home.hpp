#pragma once
// Where the managed backend lives: the default quarno root under the user's
// home, or a chosen root named by the choice file; and the quarno dir that
// the shell's own files (runtime lock, phase logs, log file) use.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "util/result.hpp"
#include "util/user_dirs.hpp"

namespace zelvo::quarno_home {

namespace fs = std::filesystem;

// The home folder that every quarno path starts from is the shell's one
// home lookup (HOME, else the user database), shared with the XDG folders.
using util::home_dir;
using util::home_dir_opt;
using util::kHomeUnknown;
using util::set_user_db_home_lookup_for_tests;

// <home>/.zelvo-ai
fs::path zelvo_ai_dir(const fs::path& home);
// <home>/.zelvo-ai/quarno
fs::path default_root_for_home(const fs::path& home);
// <home>/.zelvo-ai/desktop_quarno_home
fs::path choice_file_for_home(const fs::path& home);

std::optional<fs::path> chosen_root_for_home(const fs::path& home);
std::optional<fs::path> chosen_root();
fs::path quarno_root_for_home(const fs::path& home);
// The quarno root of the current home, or the home error text.
Result<fs::path> quarno_root();

// The chosen root when it is an existing folder (following links), else the
// default root; "." stands in for an unknown home. Creates nothing.
fs::path quarno_dir();

// Textual comparison: "/" becomes "\", trailing "\" removed, then byte equality.
bool same_path(const fs::path& a, const fs::path& b);

// Success when the folder may receive an install, else
// "{} already contains other files. Choose another folder.".
Status validate_root(const fs::path& candidate);

struct QuarnoInstallLocation {
  std::string path;  // lossy UTF-8
  bool is_default = true;
  bool can_change = false;
};

QuarnoInstallLocation location_for_home(const fs::path& home);
// {"path":...,"is_default":...,"can_change":false} with the keys in this order.
std::string location_json(const QuarnoInstallLocation& location);

}  // namespace zelvo::quarno_home
