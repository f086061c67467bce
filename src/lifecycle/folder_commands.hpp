#pragma once
// Showing a folder in the desktop's file manager: any folder the web
// interface names (open_models_dir) and the backend's log folder
// (open_logs_dir). Only existing directories are opened, and the opener
// runs detached from the shell, so the commands never wait for the file
// manager. Nothing is logged: the reply carries the whole outcome.

#include <filesystem>

#include "framework/app_handle.hpp"
#include "framework/command.hpp"
#include "util/result.hpp"

namespace zelvo::lifecycle {

inline constexpr const char* kNativePathMainWindowOnly = "Native path commands are only available to the main window.";

// "Directory does not exist: {path}" unless `path` resolves to a directory;
// then hands it to the opener, failing with "Failed to open directory:
// {error}" when no opener program could be started.
Status open_existing_dir(framework::Opener& opener, const std::filesystem::path& path);

// The backend's log folder: "logs" in the quarno dir. Not created.
std::filesystem::path backend_logs_dir();

// open_models_dir {path} and open_logs_dir (both synchronous).
void register_folder_commands(framework::CommandTable& table);

}  // namespace zelvo::lifecycle
