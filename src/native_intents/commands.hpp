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

// Synchronous: register_native_dataset_path, register_native_attachment_path,
// register_native_model_path, drain_native_intents, open_path_token,
// reveal_path_token, register_artifact_path, consume_native_path_token.
// Asynchronous: read_native_attachment_file.
void register_commands(framework::CommandTable& table);

framework::CommandResult register_native_dataset_path(framework::CommandContext& ctx);
framework::CommandResult register_native_attachment_path(framework::CommandContext& ctx);
framework::CommandResult register_native_model_path(framework::CommandContext& ctx);
framework::CommandResult drain_native_intents(framework::CommandContext& ctx);
framework::CommandResult open_path_token(framework::CommandContext& ctx);
framework::CommandResult reveal_path_token(framework::CommandContext& ctx);
framework::CommandResult register_artifact_path(framework::CommandContext& ctx);
framework::CommandResult consume_native_path_token(framework::CommandContext& ctx);
framework::CommandResult read_native_attachment_file(framework::CommandContext& ctx);

}  // namespace zelvo::native_intents
