#pragma once
// The download commands of the web interface: answering a prompt, acting on
// delivered files by their record id, the download folder, and saving
// page-produced files as downloads. The page never sends a path.

#include "framework/command.hpp"

namespace zelvo::browser_downloads {

inline constexpr const char* kUnknownDownload = "Unknown download.";
inline constexpr const char* kAlreadyAnswered = "This download was already answered.";
inline constexpr const char* kFileGone = "The file was moved or deleted.";

void register_commands(framework::CommandTable& table);

}  // namespace zelvo::browser_downloads
