#pragma once
// The save and import commands of the web interface: the one-shot save and
// the chunked saves (through a native save dialog and a staging file), the
// chat-history import read in chunks, the training configuration pick, the
// save of a loopback URL's body and the log archive download.
//
// Besides the gate, each command answers only the main window. The
// commands reach dialogs through the application's chooser service, from
// their runtime task, never from the GTK thread.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_auth/response.hpp"
#include "framework/command.hpp"
#include "framework/shared_body.hpp"
#include "native_file_dialogs/loopback_save.hpp"

namespace zelvo::native_file_dialogs {

inline constexpr std::size_t kMaxChunkBytes = 8'388'608;
inline constexpr const char* kSaveTokenHeader = "x-zelvo-save-token";

inline constexpr const char* kSaveTokenMissing = "Native export token is missing.";
inline constexpr const char* kSaveTokenInvalid = "Invalid native export token.";
inline constexpr const char* kSaveGone = "That native export is no longer available.";
inline constexpr const char* kChunkTooLarge = "Native export chunk is too large.";
inline constexpr const char* kSaveHandleUnavailable = "Native export handle is unavailable.";
inline constexpr const char* kSaveStillWriting = "Native export is still being written.";
inline constexpr const char* kChunkTaskFailed = "Failed to write the native export: {}";
inline constexpr const char* kFinishTaskFailed = "Failed to finish the native export: {}";

inline constexpr const char* kInspectFailed = "Failed to inspect {}: {}";
inline constexpr const char* kOpenFailed = "Failed to open {}: {}";
inline constexpr const char* kReadFailed = "Failed to read {}: {}";
inline constexpr const char* kChatImportExtension = "Chat import must be a .json, .jsonl, .ndjson, .csv, or .md file.";
inline constexpr const char* kChatImportNotFile = "Chat import is not a file: {}";
inline constexpr const char* kImportGone = "That import is no longer available -- pick the file again.";
inline constexpr const char* kImportHandlePoisoned = "Failed to read {}: handle poisoned";
inline constexpr const char* kImportTaskFailed = "Failed to read the import: {}";

inline constexpr const char* kOnlyLogExport = "Only the local log export endpoint can be downloaded.";
inline constexpr const char* kLogExportNeedsSignIn = "Log export requires a signed-in Zelvo session.";
inline constexpr std::string_view kLogExportRoute = "/api/settings/debug/logs/export";

// What the commands read of the application; registered once at start, and
// the product's values when no object is registered (tests shorten limits).
struct NativeFileSettings {
  // Names the configuration folder that holds "last-save-dir.txt".
  std::string app_identifier = "ai.zelvo.desktop";
  StreamSettings url_save{};
  StreamSettings log_download{};
};

// save_native_file, begin/append/finish/cancel_native_file_save,
// pick_native_chat_import, read_native_chat_import_chunk,
// pick_native_training_config, save_native_file_from_url and
// download_logs_to_downloads. They need NativeSaveRegistry and
// ChatImportRegistry registered as shared state; the log download also
// BackendProcess and DiagnosticsSnapshot.
void register_commands(framework::CommandTable& table);

// The raw-body caps of these commands for the shell's early size check, so a
// chunk over its limit is refused with the command's own text before the
// shell copies it; the commands still check the size themselves.
std::optional<framework::CommandBodyLimit> command_body_limit(std::string_view command);

// The import side, registered by register_commands.
void register_import_commands(framework::CommandTable& table);

// The bearer token of the log download: the sign-in's access token; else a
// UI token that holds more than white space, used as passed; else the
// sign-in's error, or "Log export requires a signed-in Zelvo session.".
Result<std::string> log_bearer_token(const Result<desktop_auth::DesktopAuthResponse>& signed_in,
                                     const std::optional<std::string>& ui_token);

// The log download after sign-in: checks the route of `url`, then fetches
// the export route from 127.0.0.1:`port` into a free name of the archive
// folder, never replacing a file. Gives the stored file's path.
Result<std::filesystem::path> download_log_archive(const StreamSettings& settings, const web_url::Url& url,
                                                   std::string_view filename, const std::string& bearer,
                                                   std::uint16_t port);

// The settings registered, or the product's.
NativeFileSettings native_file_settings(const framework::CommandContext& ctx);
// The configuration folder, none when it cannot be resolved.
std::optional<std::filesystem::path> config_dir_of(const framework::CommandContext& ctx);

}  // namespace zelvo::native_file_dialogs
