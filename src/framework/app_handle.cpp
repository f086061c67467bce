#include "framework/app_handle.hpp"

#include <fmt/format.h>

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

ResourceFolder resource_folder_for_executable(const std::filesystem::path& executable) {
  const std::filesystem::path folder = executable.parent_path();
  if (folder.filename() == "bin" && !executable.filename().empty())
    return {folder.parent_path() / "lib" / executable.filename(), ResourceLayout::Installed};
  return {folder, ResourceLayout::BesideExecutable};
}

Result<std::filesystem::path> AppHandle::resolve_resource(std::string_view name) const {
  const std::filesystem::path dir = resource_dir();
  if (dir.empty()) return err("the application's resource folder is unknown");
  std::filesystem::path path = dir / name;
  if (resource_layout() == ResourceLayout::Installed) {
    // Only a name that is not there at all: an entry that exists but cannot
    // be read is a different fault, with its own advice.
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    if (status.type() == std::filesystem::file_type::not_found)
      return err(fmt::format("{} is not part of this installation: {} does not exist. Reinstall the package to "
                             "restore it.",
                             name, path.string()));
  }
  return path;
}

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
