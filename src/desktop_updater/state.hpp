#pragma once
// `DesktopUpdate`: the update of the shell found by the last feed check,
// the path of its prepared bundle and whether a download runs, behind one
// mutex; created empty at start and shared by the check, download, install
// and status commands. The settings beside it (the plugin's feed and key,
// what decides a supported Debian install) are fixed when it is made; tests
// make it with their own.

#include <filesystem>
#include <optional>

#include "desktop_updater/debian_update.hpp"
#include "desktop_updater/update_plugin.hpp"
#include "util/poison.hpp"

namespace zelvo::desktop_updater {

struct UpdaterSettings {
  PluginSettings plugin = PluginSettings::product();
  // The packaging kind, the installed executable (also what pkexec runs)
  // and the system's pkexec and apt-get.
  debian_update::SupportProbe install;
};

struct DesktopUpdateFields {
  std::optional<FoundUpdate> update;
  std::optional<std::filesystem::path> prepared_bundle;
  bool downloading = false;
};

class DesktopUpdate {
 public:
  using Guard = util::PoisonMutex<DesktopUpdateFields>::Guard;

  explicit DesktopUpdate(UpdaterSettings settings = {}) : settings_(std::move(settings)) {}

  Guard lock() { return fields_.lock(); }
  const UpdaterSettings& settings() const { return settings_; }
  void poison_for_tests() { fields_.poison_for_tests(); }

 private:
  const UpdaterSettings settings_;
  util::PoisonMutex<DesktopUpdateFields> fields_;
};

}  // namespace zelvo::desktop_updater
