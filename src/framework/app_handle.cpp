#include "framework/app_handle.hpp"

#include <nlohmann/json.hpp>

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

class NoChooser final : public ChooserService {
 public:
  ChooserAnswer choose(const ChooserRequest& request) override {
    log::warn(kTarget, "No chooser can be shown here; \"{}\" gets no answer", request.title);
    return {};
  }
};

}  // namespace

// Invalid UTF-8 in a text becomes U+FFFD rather than failing the event.
void AppHandle::emit(std::string_view event, const nlohmann::json& payload) {
  emit_serialized(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void AppHandle::emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) {
  emit_serialized(event, payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

DialogService& AppHandle::dialogs() {
  static KeepDialogService service;
  return service;
}

Opener& AppHandle::opener() {
  static NoOpener opener;
  return opener;
}

ChooserService& AppHandle::chooser() {
  static NoChooser chooser;
  return chooser;
}

void AppHandle::on_teardown(std::function<void()> fn) {
  std::lock_guard lock(teardown_mutex_);
  teardown_.push_back(std::move(fn));
}

void AppHandle::run_teardown() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(teardown_mutex_);
    hooks.swap(teardown_);
  }
  for (auto& hook : hooks) hook();
}

}  // namespace zelvo::framework
