#pragma once
// What every use of a path token relies on: the registered file is checked
// again, with the rule it was registered under, and must still be the file
// that was classified. For revealing and opening, a file edited since it was
// picked is still the user's file; for everything the backend does with it,
// the size, modification time, device and inode must also be unchanged.

#include <filesystem>
#include <string>

#include "framework/app_handle.hpp"
#include "native_intents/intake_state.hpp"
#include "util/result.hpp"

namespace zelvo::native_intents {

inline constexpr const char* kPathChanged = "Native path changed after it was selected.";
inline constexpr const char* kRevealFailed = "Failed to reveal path: {}";

// Classifies the entry's canonical path again with its rule (a refusal
// passes through) and compares the result with the entry.
Status validate_entry_path(const NativePathEntry& entry, NativePathOperation operation);

// The path's bytes as text, invalid UTF-8 replaced by U+FFFD.
std::string portable_path_string(const fs::path& path);

// Opens the folder that holds `path` with the desktop's opener (a folder
// itself; a file, or a path that no longer exists, its parent; "/" itself).
// The file is not selected.
Status reveal_in_file_manager(framework::Opener& opener, const fs::path& path);

}  // namespace zelvo::native_intents
