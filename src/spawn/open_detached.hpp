#pragma once
// Opening a file or folder with the desktop's own handler, so that the
// opened application belongs to the system rather than to the shell: it is
// neither the shell's child nor in its session, survives the shell, and
// never writes into the shell's terminal.

#include <filesystem>
#include <string>
#include <vector>

#include "spawn/child.hpp"
#include "util/result.hpp"

namespace zelvo::spawn {

// The opener commands tried for `path`, in order (xdg-open, gio open,
// gnome-open, kde-open6/5/kde-open with "--"); a path beginning with "-" is
// passed as "./" followed by it. Under the Windows Subsystem for Linux the
// launcher that hands the path to Windows comes first.
std::vector<ChildCommand> opener_commands(const std::filesystem::path& path);

// Starts the first opener command that can be executed, detached, with the
// portable-bundle scrub and its standard streams on the null device. Returns
// once a program was executed, without waiting for it; otherwise the system
// error text of the last command that could not be started.
Status open_detached(const std::filesystem::path& path);

}  // namespace zelvo::spawn
