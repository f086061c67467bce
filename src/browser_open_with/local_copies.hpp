#pragma once
// Local copies for opening with other applications. A copy is named by the
// SHA-256 of its safe name, a zero byte and its bytes, so the same file
// always lands at the same path and is written once. Copies live for one
// run: the first copy of each run empties the "open-with" folder of the
// cache folder, and the id registry lives in memory only.

#include <filesystem>
#include <string>

#include "framework/command.hpp"
#include "util/result.hpp"

namespace zelvo::browser_open_with {

inline constexpr const char* kOpenWithFolder = "open-with";
inline constexpr const char* kFileGone = "The file is no longer there.";
inline constexpr const char* kNoAppChoice = "Choosing an app isn't supported here.";

// The registered copy of `id` while it is still a regular file.
Result<std::filesystem::path> copy_path(const std::string& id);

// Forgets every copy of this run and lets the next copy empty the folder
// again, as a new run would.
void reset_for_tests();

void register_commands(framework::CommandTable& table);

}  // namespace zelvo::browser_open_with
