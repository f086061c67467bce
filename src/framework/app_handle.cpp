#include "framework/app_handle.hpp"

#include "logging/log.hpp"

namespace zelvo::framework {

namespace {

constexpr std::string_view kTarget = "zelvo_desktop::framework";

// Without a display nobody can answer, and an unanswered question must not
// let the action it guards go ahead.
class KeepDialogService final : public DialogService {
 public:
  bool ask(const MessageDialog& dialog) override {
    log::warn(kTarget, "No dialog can be shown here; treating \"{}\" as declined", dialog.title);
    return false;
  }
};

class NoOpener final : public Opener {
 public:
  Status open_path(const std::filesystem::path&) override { return err("no launcher is available"); }
};

}  // namespace

DialogService& AppHandle::dialogs() {
  static KeepDialogService service;
  return service;
}

Opener& AppHandle::opener() {
  static NoOpener opener;
  return opener;
}

}  // namespace zelvo::framework
