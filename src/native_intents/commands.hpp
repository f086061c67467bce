#pragma once
// The native intake commands of the web interface: registering dropped and
// chosen paths under path tokens, acting on tokens (open, reveal, signed
// leases for the backend), registering the backend's own artifacts and
// reading chat attachments. Every command answers only the main window.

#include "framework/command.hpp"

namespace zelvo::native_intents {

inline constexpr const char* kDatasetNotDropped = "Datasets must come from a file dropped on the window.";
inline constexpr const char* kAttachmentNotDropped = "Attachments must come from a file dropped on the window.";
inline constexpr const char* kLeaseNotForShell = "Reveal/Open do not use backend path grants.";
inline constexpr const char* kOpenFailed = "Failed to open path: {}";

// The pickers' chooser titles and the model filter.
inline constexpr const char* kDocumentFolderTitle = "Choose a local folder";
inline constexpr const char* kModelFolderTitle = "Choose a model folder";
inline constexpr const char* kModelDownloadFolderTitle = "Choose model download location";
inline constexpr const char* kModelFileTitle = "Choose a GGUF model";
inline constexpr const char* kModelFileFilter = "GGUF models";

// Synchronous: register_native_dataset_path, register_native_attachment_path,
// register_native_model_path, drain_native_intents, open_path_token,
// reveal_path_token, register_artifact_path, consume_native_path_token.
// Asynchronous: read_native_attachment_file, pick_native_document_folder,
// pick_native_model_folder, pick_hugging_face_cache_dir, pick_native_model.
void register_commands(framework::CommandTable& table);

// The rule of every intake command besides the gate: only the web view
// labelled "main" may call; any other caller gets "Native path commands are
// only available to the main window.".
Status require_main_window(const framework::CommandContext& ctx);

framework::CommandResult register_native_dataset_path(framework::CommandContext& ctx);
framework::CommandResult register_native_attachment_path(framework::CommandContext& ctx);
framework::CommandResult register_native_model_path(framework::CommandContext& ctx);
framework::CommandResult drain_native_intents(framework::CommandContext& ctx);
framework::CommandResult open_path_token(framework::CommandContext& ctx);
framework::CommandResult reveal_path_token(framework::CommandContext& ctx);
framework::CommandResult register_artifact_path(framework::CommandContext& ctx);
framework::CommandResult consume_native_path_token(framework::CommandContext& ctx);
framework::CommandResult read_native_attachment_file(framework::CommandContext& ctx);

// The pickers: each waits on its task for the native chooser's answer. A
// cancelled chooser replies null; one that can no longer answer, "Dialog
// closed".
framework::CommandResult pick_native_document_folder(framework::CommandContext& ctx);
framework::CommandResult pick_native_model_folder(framework::CommandContext& ctx);
framework::CommandResult pick_hugging_face_cache_dir(framework::CommandContext& ctx);
framework::CommandResult pick_native_model(framework::CommandContext& ctx);

}  // namespace zelvo::native_intents
