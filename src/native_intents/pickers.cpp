// The folder and model pickers of the web interface. Each runs as a task of
// the runtime and waits there for the user's answer in the native chooser,
// so the main thread and every other command stay free while it is open.

#include <optional>

#include "framework/app_handle.hpp"
#include "native_intents/commands.hpp"
#include "native_intents/picked_paths.hpp"
#include "native_path_policy/document_folder.hpp"

namespace zelvo::native_intents {

namespace {

using framework::ChooserAction;
using framework::ChooserAnswer;
using framework::ChooserRequest;
using framework::CommandContext;
using framework::CommandResult;
using framework::ReplyValue;

// The one local path the user chose; none when the chooser was cancelled.
Result<std::optional<fs::path>> ask_for_path(CommandContext& ctx, ChooserAction action, std::string title,
                                             std::vector<framework::FileFilter> filters, const char* not_local) {
  ChooserRequest request;
  request.action = action;
  request.title = std::move(title);
  request.filters = std::move(filters);
  const ChooserAnswer answer = ctx.app().chooser().choose(request);
  switch (answer.outcome) {
    case ChooserAnswer::Outcome::Chosen:
      if (answer.paths.empty()) return std::optional<fs::path>();
      return std::optional<fs::path>(answer.paths.front());
    case ChooserAnswer::Outcome::Cancelled: return std::optional<fs::path>();
    case ChooserAnswer::Outcome::NotLocal: return err(not_local);
    case ChooserAnswer::Outcome::Closed: break;
  }
  return err(framework::kChooserClosed);
}

// A plain folder pick: the canonical folder as text, or null when cancelled.
CommandResult pick_local_folder(CommandContext& ctx, std::string title) {
  ZTRY_STATUS(require_main_window(ctx));
  const auto chosen = ZTRY(ask_for_path(ctx, ChooserAction::PickFolder, std::move(title), {}, kOnlyLocalFolders));
  if (!chosen) return ReplyValue();
  return ReplyValue(ZTRY(use_picked_folder(*chosen)));
}

}  // namespace

CommandResult pick_native_model_folder(CommandContext& ctx) { return pick_local_folder(ctx, kModelFolderTitle); }

CommandResult pick_hugging_face_cache_dir(CommandContext& ctx) {
  return pick_local_folder(ctx, kModelDownloadFolderTitle);
}

CommandResult pick_native_document_folder(CommandContext& ctx) {
  ZTRY_STATUS(require_main_window(ctx));
  auto state = ctx.state<NativeIntakeState>();
  const auto chosen =
      ZTRY(ask_for_path(ctx, ChooserAction::PickFolder, kDocumentFolderTitle, {}, kOnlyLocalFolders));
  if (!chosen) return ReplyValue();
  // Built afresh for every pick: the backend's chosen home may have moved.
  const auto roots =
      native_path_policy::document_folder_roots(native_path_policy::current_document_folder_environment());
  return ReplyValue(ZTRY(document_folder_selection(*state, *chosen, roots)));
}

CommandResult pick_native_model(CommandContext& ctx) {
  ZTRY_STATUS(require_main_window(ctx));
  auto state = ctx.state<NativeIntakeState>();
  const auto chosen = ZTRY(ask_for_path(ctx, ChooserAction::OpenFile, kModelFileTitle,
                                        {{kModelFileFilter, {"gguf"}}}, kOnlyLocalModelPaths));
  if (!chosen) return ReplyValue();
  return ReplyValue(intent_json(ZTRY(register_picked_model(*state, *chosen))));
}

}  // namespace zelvo::native_intents
