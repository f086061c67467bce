/*
 * Answers the web interface's save requests: a one-shot save, a save built up over several calls,
 * a save of a loopback URL and the log archive download. A chunked save begins with a dialog and a
 * staging file that NativeSaveRegistry keeps; the token handed back leads each append to the same
 * save, and finish or cancel takes it out of the registry, so a token has one ending. Refusals
 * travel back as error text, while a cancelled dialog is an empty reply and no error. The folder
 * of a save made through a dialog is remembered, when a configuration folder exists, as the next
 * dialog's starting point.
 */
#include "native_file_dialogs/commands.hpp"

#include <fmt/format.h>

#include <exception>

#include "desktop_auth/commands.hpp"
#include "desktop_auth/exchange.hpp"
#include "native_file_dialogs/registries.hpp"
#include "native_file_dialogs/save_layer.hpp"
#include "quarno_home/commands.hpp"
#include "util/text.hpp"
#include "util/user_dirs.hpp"

namespace zelvo::native_file_dialogs {

namespace {

using framework::CommandContext;
using framework::CommandResult;
using framework::Json;
using framework::ReplyValue;

// The paths these commands learn are the user's: only the main window may
// ask, even past the gate.
Status require_main_window(const CommandContext& ctx) {
  if (ctx.webview_label() != "main") return err(quarno_home::kOnlyMainWindow);
  return ok();
}

// Printable ASCII and tab pass, other control bytes and everything from 0x7F up are refused. An
// empty value passes too and is left to the registry lookup.
Status check_visible_ascii(std::string_view value, const char* refusal) {
  for (unsigned char c : value)
    if ((c < 0x20 || c > 0x7E) && c != '\t') return err(refusal);
  return ok();
}

// Rethrows to reach the message, so it needs a non-null pointer: callers pass
// std::current_exception() from inside a catch block.
std::string exception_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

CommandResult save_native_file(CommandContext& ctx) {
  ZTRY_STATUS(require_main_window(ctx));
  const auto config = config_dir_of(ctx);
  const auto chosen = ZTRY(save_request_with_dialog(ctx.app(), last_save_dir(config), ctx));
  if (!chosen) return ReplyValue();
  // Without a configuration folder the save still succeeds; only the starting folder is not
  // remembered.
  if (config) remember_save_dir(*config, *chosen);
  return ReplyValue(saved_name_reply(*chosen));
}

// Nothing is written at the chosen path here. The bytes gather in the staging file until
// finish_native_file_save moves it, so a save given up half way leaves an existing file as it was.
CommandResult begin_native_file_save(CommandContext& ctx) {
  const auto file_name = ZTRY(ctx.arg<std::string>("fileName"));
  ZTRY_STATUS(require_main_window(ctx));
  const auto name = default_file_name(file_name);
  const auto choice = ZTRY(ask_save_location(ctx.app(), name, last_save_dir(config_dir_of(ctx))));
  if (choice.kind == DialogChoice::Kind::Cancelled) return ReplyValue();
  // Created in the destination's own folder, so a folder that cannot be written to is reported
  // now, before the page sends any chunk.
  auto staged = ZTRY(staged_temp_file(choice.path));
  return ReplyValue(ctx.state<NativeSaveRegistry>()->open(choice.path, std::move(staged)));
}

// The body is the raw chunk, so the token travels in a header. No offset comes with a chunk: the
// order in which appends get the lock is the order of their writes, and the page must wait for one
// reply before it sends the next chunk.
CommandResult append_native_file_save_chunk(CommandContext& ctx) {
  ZTRY_STATUS(require_main_window(ctx));
  const auto token = ctx.header(kSaveTokenHeader);
  if (!token) return err(kSaveTokenMissing);
  ZTRY_STATUS(check_visible_ascii(*token, kSaveTokenInvalid));
  // A shared reference, not a removal: the save stays alive through this write even if a cancel
  // drops the registry's reference meanwhile.
  auto save = ctx.state<NativeSaveRegistry>()->find(*token);
  if (!save) return err(kSaveGone);
  const auto chunk = invoke_body_bytes(ctx);
  if (!chunk) return err(kContentNotBinary);
  // The limit is inclusive: 8,388,608 bytes pass, one more is refused.
  if (chunk->size() > kMaxChunkBytes) return err(kChunkTooLarge);
  // The chunk is written straight from the request's own body: this task
  // runs on a runtime thread that may block on the disk.
  try {
    // Held for the whole write, so chunks of one save never interleave and finish waits its turn.
    // The staging slot is empty once finish_save has moved the file out.
    auto guard = (*save)->lock();
    if (guard.poisoned() || !guard->staging) return err(kSaveHandleUnavailable);
    ZTRY_STATUS(guard->staging->write(chunk->span()));
  } catch (...) {
    // Only exceptions get this wording; a write that returns an error leaves through ZTRY with its
    // own text.
    return err(fmt::format(fmt::runtime(kChunkTaskFailed), exception_text(std::current_exception())));
  }
  return ReplyValue();
}

// Flushes and moves a save that only the caller still holds.
Result<fs::path> finish_save(SharedSave save) {
  // An append that still holds the save may write after the flush: refuse,
  // and let the staging file go with that append's reference.
  if (save.use_count() != 1) return err(kSaveStillWriting);
  // Declared outside the locked block so that persist() runs after the lock is released. When it
  // fails before the move, this object's destructor deletes the staging file.
  std::optional<StagedFile> staging;
  fs::path destination;
  {
    auto guard = save->lock();
    if (guard.poisoned() || !guard->staging) return err(kSaveHandleUnavailable);
    staging.emplace(std::move(*guard->staging));
    // The moved-from object no longer owns the name on disk, so destroying it deletes nothing; the
    // empty slot marks the save as used up.
    guard->staging.reset();
    destination = guard->destination;
  }
  ZTRY_STATUS(staging->persist());
  return destination;
}

// The token is spent before anything can fail: after an error here a second finish gets kSaveGone,
// and the page has to begin a new save.
CommandResult finish_native_file_save(CommandContext& ctx) {
  const auto token = ZTRY(ctx.arg<std::string>("token"));
  ZTRY_STATUS(require_main_window(ctx));
  auto save = ctx.state<NativeSaveRegistry>()->take(token);
  if (!save) return err(kSaveGone);
  {
    // Waits for a chunk being written.
    auto guard = (*save)->lock();
    if (guard.poisoned()) return err(kSaveHandleUnavailable);
  }
  std::optional<Result<fs::path>> finished;
  try {
    // The reference must be moved, not copied: a copy would raise the count to two and finish_save
    // would refuse every save.
    finished.emplace(finish_save(std::move(*save)));
  } catch (...) {
    return err(fmt::format(fmt::runtime(kFinishTaskFailed), exception_text(std::current_exception())));
  }
  if (!finished->ok()) return std::move(*finished).take_error();
  const fs::path destination = std::move(*finished).value();
  if (const auto config = config_dir_of(ctx)) remember_save_dir(*config, destination);
  return ReplyValue(saved_name_reply(destination));
}

// An unknown or already finished token is no error, so cancelling twice is harmless.
CommandResult cancel_native_file_save(CommandContext& ctx) {
  const auto token = ZTRY(ctx.arg<std::string>("token"));
  ZTRY_STATUS(require_main_window(ctx));
  // Dropping the registry's reference deletes the staging file now, or when
  // an append still running lets go of it.
  (void)ctx.state<NativeSaveRegistry>()->take(token);
  return ReplyValue();
}

CommandResult save_native_file_from_url(CommandContext& ctx) {
  const auto url_text = ZTRY(ctx.arg<std::string>("url"));
  const auto file_name = ZTRY(ctx.arg<std::string>("fileName"));
  ZTRY_STATUS(require_main_window(ctx));
  // Checked before the dialog opens, so a refused URL never asks the user for a place.
  const auto url = ZTRY(require_loopback_url(url_text));
  const auto name = default_file_name(file_name);
  const auto config = config_dir_of(ctx);
  const auto choice = ZTRY(ask_save_location(ctx.app(), name, last_save_dir(config)));
  if (choice.kind == DialogChoice::Kind::Cancelled) return ReplyValue();
  const auto settings = native_file_settings(ctx);
  ZTRY(stream_url_to_path(settings.url_save, url, choice.path, std::nullopt, FinalRename::Replace));
  if (config) remember_save_dir(*config, choice.path);
  return ReplyValue(saved_name_reply(choice.path));
}

desktop_auth::DesktopAuthSettings auth_settings_of(const CommandContext& ctx) {
  auto registered = ctx.app().state().get<desktop_auth::DesktopAuthSettings>();
  return registered ? *registered : desktop_auth::DesktopAuthSettings{};
}

CommandResult download_logs_to_downloads(CommandContext& ctx) {
  const auto url_text = ZTRY(ctx.arg<std::string>("url"));
  const auto filename = ZTRY(ctx.arg<std::string>("filename"));
  const auto ui_token = ZTRY(ctx.optional_arg<std::string>("uiToken"));
  ZTRY_STATUS(require_main_window(ctx));
  const auto url = ZTRY(require_loopback_url(url_text));
  const std::string path = url.pathname();
  // Refused before signing in.
  if (path.size() < kLogExportRoute.size() || !path.ends_with(kLogExportRoute)) return err(kOnlyLogExport);

  auto backend = ctx.state<process::BackendProcess>();
  auto diagnostics = ctx.state<diagnostics::DiagnosticsSnapshot>();
  const auto auth_settings = auth_settings_of(ctx);
  // Kept as a Result rather than unwrapped: a failed sign-in may still be made good by the UI
  // token in log_bearer_token.
  const auto signed_in = desktop_auth::desktop_auth(*backend, *diagnostics, auth_settings);
  const auto bearer = ZTRY(log_bearer_token(signed_in, ui_token));

  const auto port = ZTRY(desktop_auth::current_backend_port(*backend, *diagnostics, auth_settings));
  const auto stored =
      ZTRY(download_log_archive(native_file_settings(ctx).log_download, url, filename, bearer, port.port));
  return ReplyValue(display_path(stored));
}

}  // namespace

namespace {

// A byte that does not decode counts as visible, so only a token made wholly of white space, or an
// empty one, is treated as absent.
bool has_visible_text(const std::optional<std::string>& token) {
  if (!token) return false;
  for (std::size_t pos = 0; pos < token->size();) {
    char32_t cp = 0;
    const std::size_t used = util::decode_utf8(*token, pos, cp);
    if (used == 0 || !util::is_unicode_whitespace(cp)) return true;
    pos += used;
  }
  return false;
}

}  // namespace

Result<std::string> log_bearer_token(const Result<desktop_auth::DesktopAuthResponse>& signed_in,
                                     const std::optional<std::string>& ui_token) {
  const bool ui_present = has_visible_text(ui_token);
  if (!signed_in.ok()) {
    if (ui_present) return *ui_token;
    return err(signed_in.error());
  }
  if (const auto* tokens = std::get_if<desktop_auth::DesktopAuthResponse::Tokens>(&signed_in->value))
    return tokens->access_token;
  // The sign-in succeeded but its answer carries no tokens.
  if (ui_present) return *ui_token;
  return err(kLogExportNeedsSignIn);
}

// Only the end of the page's path is compared, so a prefix before the route passes, but it has no
// effect: the address fetched is built from the port and the constant route alone.
Result<fs::path> download_log_archive(const StreamSettings& settings, const web_url::Url& url,
                                      std::string_view filename, const std::string& bearer, std::uint16_t port) {
  const std::string path = url.pathname();
  if (path.size() < kLogExportRoute.size() || !path.ends_with(kLogExportRoute)) return err(kOnlyLogExport);
  // The archive always comes from the backend the shell signed in to: the
  // page's host, port, query and fragment are not used.
  const auto rebuilt = web_url::Url::parse(fmt::format("http://127.0.0.1:{}{}", port, kLogExportRoute));
  if (!rebuilt || port == 0) return err(kOnlyLogExport);
  const auto folder = ZTRY(log_archive_directory());
  const auto name = log_archive_file_name(filename);
  const auto destination = ZTRY(unique_destination(folder, name));
  // Two downloads started together may pick the same free name: the later
  // one moves to the next free name instead of replacing the first.
  return stream_url_to_path(settings, *rebuilt, destination, bearer, FinalRename::NoReplace);
}

NativeFileSettings native_file_settings(const CommandContext& ctx) {
  auto registered = ctx.app().state().get<NativeFileSettings>();
  return registered ? *registered : NativeFileSettings{};
}

std::optional<std::filesystem::path> config_dir_of(const CommandContext& ctx) {
  auto folder = util::app_config_dir(native_file_settings(ctx).app_identifier);
  if (!folder) return std::nullopt;
  return std::move(*folder);
}

std::optional<framework::CommandBodyLimit> command_body_limit(std::string_view command) {
  if (command == "append_native_file_save_chunk") return framework::CommandBodyLimit{kMaxChunkBytes, kChunkTooLarge};
  return std::nullopt;
}

void register_commands(framework::CommandTable& table) {
  using framework::CommandMode;
  table.add("save_native_file", CommandMode::Async, save_native_file);
  table.add("begin_native_file_save", CommandMode::Async, begin_native_file_save);
  table.add("append_native_file_save_chunk", CommandMode::Async, append_native_file_save_chunk);
  table.add("finish_native_file_save", CommandMode::Async, finish_native_file_save);
  // Synchronous, unlike the others here: it has no dialog or transfer to wait for.
  table.add("cancel_native_file_save", CommandMode::Sync, cancel_native_file_save);
  table.add("save_native_file_from_url", CommandMode::Async, save_native_file_from_url);
  table.add("download_logs_to_downloads", CommandMode::Async, download_logs_to_downloads);
  register_import_commands(table);
}

}  // namespace zelvo::native_file_dialogs
