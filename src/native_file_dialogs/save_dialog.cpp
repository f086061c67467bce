/*
 * Reads the name and bytes out of the request before any dialog opens, so a bad request fails
 * without asking the user, then writes to the location chosen. Cancelling is a success without a
 * path; a closed dialog or a non-local location is an error.
 */
#include "native_file_dialogs/file_layer.hpp"

namespace zelvo::native_file_dialogs {

Result<std::optional<fs::path>> save_request_with_dialog(framework::AppHandle& app,
                                                         const std::optional<fs::path>& start_folder,
                                                         const framework::CommandContext& request) {
  auto file = ZTRY(request_file(request));
  framework::ChooserRequest dialog;
  dialog.action = framework::ChooserAction::SaveFile;
  dialog.title = "Save Yarv Bot export";
  dialog.filters = {save_filter(file.name)};
  dialog.suggested_name = file.name;
  dialog.start_folder = start_folder;
  auto answer = app.chooser().choose(dialog);
  using Outcome = framework::ChooserAnswer::Outcome;
  switch (answer.outcome) {
    case Outcome::Closed:
      return err(kDialogClosed);
    case Outcome::Cancelled:
      return std::optional<fs::path>();
    case Outcome::NotLocal:
      return err(kNotLocalPath);
    case Outcome::Chosen:
      break;
  }
  // Taking the front of an empty list is undefined, so a choice without a path is treated like a
  // closed dialog.
  if (answer.paths.empty()) return err(kDialogClosed);
  return save_selected_file(answer.paths.front(), file.bytes);
}

}  // namespace zelvo::native_file_dialogs
