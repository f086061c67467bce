#pragma once
// The self-update commands of an in-app run (the AppImage, or the supported
// Debian install): check the feed and reconcile the prepared bundle with
// what it found, download the package as the prepared bundle with progress
// events, install it (through pkexec and the executable's elevated
// installer mode on the Debian install, through the plugin otherwise), and
// report the bundle's state. All of them act on the `DesktopUpdate` state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/command.hpp"

namespace zelvo::desktop_updater {

inline constexpr std::string_view kDownloadEvent = "desktop-update-download";
// A progress event at most every 512 KiB received, plus one at a known end.
inline constexpr std::uint64_t kDownloadProgressStep = 524'288;

inline constexpr const char* kNoUpdateChecked = "No desktop update has been checked.";
inline constexpr const char* kDownloadRunning = "Desktop update download is already running.";
inline constexpr const char* kNotDownloaded = "Desktop update has not been downloaded.";
inline constexpr const char* kDebianRouteUnavailable =
    "The installed Debian updater or system authentication is unavailable. Install the package from the release page.";
inline constexpr const char* kCancelledAtPrompt = "Update cancelled at the administrator prompt.";
inline constexpr const char* kAuthenticationUnavailable =
    "Administrator authentication was unavailable or denied. Use the release page to install the Debian package "
    "manually.";

// {"version", "downloaded", "total"} in this order.
framework::Json download_progress_payload(const std::string& version, std::uint64_t downloaded,
                                          std::optional<std::uint64_t> total);

framework::CommandResult check_desktop_update(framework::CommandContext& ctx);
framework::CommandResult download_desktop_update(framework::CommandContext& ctx);
framework::CommandResult install_desktop_update(framework::CommandContext& ctx);
framework::CommandResult desktop_update_bundle_status(framework::CommandContext& ctx);

void register_commands(framework::CommandTable& table);

}  // namespace zelvo::desktop_updater
