#pragma once
// How this install is updated, and the manual update check of the runs that
// cannot install updates themselves.
//
// In-app runs (the portable bundle, which has APPIMAGE set, or the
// supported Debian install) update through the in-app check, download and
// install. Every other run is a manual-package run: it reads the feed with
// this module's own client, checks that the document is well formed and
// that its download addresses lie in the versioned release folder on the
// update server, and tells the web interface about a newer release, whose
// page the user then opens. Nothing is downloaded here.

#include <string>
#include <string_view>

#include "desktop_updater/debian_update.hpp"
#include "framework/command.hpp"
#include "https_client/client.hpp"
#include "util/result.hpp"

namespace zelvo::desktop_update_policy {

inline constexpr std::string_view kPolicyTarget = "zelvo_desktop::desktop_update_policy";
inline constexpr const char* kReleaseTagPrefix = "v";

struct PolicySettings {
  // "https://" and the update host.
  std::string update_origin;
  // The running build's version.
  std::string current_version;
  // One request of the manual check, 10 seconds in all.
  https_client::Settings http;
  // What decides a supported Debian install.
  debian_update::SupportProbe install;

  // The product's: the update host and version of this build.
  static PolicySettings product();
};

enum class InstallKind { InApp, ManualPackage };

// APPIMAGE set (to anything, even empty) or the supported Debian install.
InstallKind install_kind(const PolicySettings& settings);

// "<origin>/yarv/desktop/latest.json" and "<origin>/yarv/desktop/".
std::string feed_address(const PolicySettings& settings);
std::string release_page_base(const PolicySettings& settings);

// {"mode", "releasePageBaseUrl", "releaseTagPrefix"}.
framework::Json update_policy(const PolicySettings& settings);

// Null, or {"version", "currentVersion", "pypiVersion", "body", "date"} for
// a newer release; the error texts are the user's.
Result<framework::Json> check_manual_update(const PolicySettings& settings);

// `desktop_update_policy` and `check_desktop_manual_update`.
void register_commands(framework::CommandTable& table);
void register_commands(framework::CommandTable& table, PolicySettings settings);

}  // namespace zelvo::desktop_update_policy
