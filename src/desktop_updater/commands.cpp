/*
 * Runs the self-update as separate commands that share one locked DesktopUpdate state. A check
 * records the release found and decides whether the bundle on disk still serves it, a download
 * fills that bundle, and an install takes it out of the state, verifies it and runs the installer.
 * The feed request, the transfer and the installation run without the lock, so each command copies
 * what it needs first, and the download looks at the state again afterwards. Installing needs an
 * earlier check and a prepared bundle.
 */
#include "desktop_updater/commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lifecycle/blocking_task.hpp"
#include "desktop_updater/bundle.hpp"
#include "desktop_updater/state.hpp"
#include "install/install_process.hpp"
#include "quarno_home/quarno_home.hpp"
#include "util/poison.hpp"

namespace zelvo::desktop_updater {

namespace {

using framework::Json;

// The one place the progress payload leaves for the page, its keys in the
// order the page's listeners were written against.
void emit_download_progress(framework::AppHandle& app, const Json& payload) { app.emit(kDownloadEvent, payload); }

// Absent values are sent as null, so the page finds the same five keys each time. The date arrives
// already formatted, because formatting can fail and this function cannot.
Json update_metadata(const FoundUpdate& update, const std::optional<std::string>& date) {
  Json reply = Json::object();
  reply["currentVersion"] = update.current_version;
  reply["version"] = update.version;
  reply["date"] = date ? Json(*date) : Json(nullptr);
  reply["body"] = update.body ? Json(*update.body) : Json(nullptr);
  reply["rawJson"] = update.raw_json;
  return reply;
}

// A Debian install asks for its own target; other packaging keeps the builder's default.
UpdateChecker::Builder checker_for(const UpdaterSettings& settings) {
  UpdateChecker::Builder builder(settings.plugin);
  if (settings.install.packaging == PackagingKind::Deb) builder.target(debian_target());
  return builder;
}

// The Debian route: the installed executable's elevated installer mode,
// started by pkexec, gets the package on its standard input.
Status install_through_pkexec(const UpdaterSettings& settings, const FoundUpdate& update,
                              std::span<const std::uint8_t> bytes) {
  // Tested first, so an unsupported install is refused before any password prompt can appear.
  if (!debian_update::is_supported_install(settings.install)) return err(kDebianRouteUnavailable);
  install::PkexecRunner pkexec(settings.install.pkexec, {"--disable-internal-agent"});
  const auto run = pkexec.run_with_input(settings.install.installed_executable,
                                         {"--install-debian-update", update.version, update.signature}, bytes);
  // This alternative carries no exit status: pkexec either did not start or could not be waited
  // for.
  if (const auto* failure = std::get_if<install::ElevatedRunFailure>(&run)) {
    if (failure->stage == install::ElevatedRunFailure::Stage::Start)
      return err(fmt::format("Could not request administrator authentication: {}", failure->message));
    return err(fmt::format("Could not wait for the Debian installer: {}", failure->message));
  }
  const auto& output = std::get<install::ElevatedRunOutput>(run);
  // pkexec itself exits with 126 when the prompt is dismissed and 127 when authorization is not
  // obtained, so these codes are handled before the general test to get their own messages.
  if (output.status.code() == 126) return err(kCancelledAtPrompt);
  if (output.status.code() == 127) return err(kAuthenticationUnavailable);
  ZTRY_STATUS(debian_update::require_success(output, "Debian package installation"));
  // Looked at after the exit status, because an installer that quits early also breaks the
  // sending, and its own failure says more. An exit with success still counts as failed when the
  // input was not fully sent.
  if (output.input_error) return err(fmt::format("Could not send the update to the installer: {}", *output.input_error));
  return ok();
}

// The plugin route verifies the bytes once more inside the task; the Debian route hands the
// signature over together with them.
Status run_install_task(const UpdaterSettings& settings, const FoundUpdate& update, std::span<const std::uint8_t> bytes) {
  if (settings.install.packaging != PackagingKind::Deb) {
    ZTRY_STATUS(verify_update(settings.plugin, update, bytes));
    return install_update(settings.plugin, settings.install.packaging, update, bytes);
  }
  return install_through_pkexec(settings, update, bytes);
}

// Links are followed; a path that cannot be queried is no bundle.
bool names_regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

Json download_progress_payload(const std::string& version, std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  Json payload = Json::object();
  payload["version"] = version;
  payload["downloaded"] = downloaded;
  payload["total"] = total ? Json(*total) : Json(nullptr);
  return payload;
}

framework::CommandResult check_desktop_update(framework::CommandContext& ctx) {
  auto state = ctx.state<DesktopUpdate>();
  const UpdaterSettings& settings = state->settings();
  const auto checker = ZTRY(checker_for(settings).build());
  // The feed is asked before the lock is taken, so a slow answer does not hold up the other
  // commands. From the lock onwards, state and files change together.
  auto found = ZTRY(checker.check());

  auto fields = state->lock();
  if (fields.poisoned()) return err(util::kPoisonedLockText);
  const auto quarno = quarno_home::quarno_dir();
  const auto bundle = bundle_path_in(quarno);
  const auto metadata = bundle_metadata_path_in(quarno);
  // Without a newer release nothing may stay installable, so the remembered update and both files
  // go.
  if (!found) {
    fields->update.reset();
    fields->prepared_bundle.reset();
    remove_bundle_files(bundle, metadata);
    return framework::ReplyValue(Json(nullptr));
  }
  std::optional<std::string> date;
  // A date that cannot be formatted ends the command here, with the state and files of the
  // previous check untouched.
  if (found->date) date = ZTRY(format_rfc3339(*found->date));
  Json reply = update_metadata(*found, date);
  // Only a bundle of exactly this release, intact, is kept for it.
  if (read_prepared_bundle(bundle, metadata, found->version)) {
    fields->prepared_bundle = bundle;
  } else {
    remove_bundle_files(bundle, metadata);
    fields->prepared_bundle.reset();
  }
  // Moved last, since the reply and the bundle test above still read from it.
  fields->update = std::move(*found);
  return framework::ReplyValue(std::move(reply));
}

framework::CommandResult download_desktop_update(framework::CommandContext& ctx) {
  auto state = ctx.state<DesktopUpdate>();
  FoundUpdate update;
  {
    // The tests and the setting of the flag share one lock, so two calls cannot both start a
    // transfer. A bundle already prepared is answered as success before the flag is looked at.
    auto fields = state->lock();
    if (fields.poisoned()) return err(util::kPoisonedLockText);
    if (!fields->update) return err(kNoUpdateChecked);
    if (fields->prepared_bundle) return framework::ReplyValue(Json(nullptr));
    if (fields->downloading) return err(kDownloadRunning);
    fields->downloading = true;
    // A copy, because a check may replace the stored update while the transfer runs unlocked.
    update = *fields->update;
  }

  framework::AppHandle& app = ctx.app();
  std::uint64_t downloaded = 0;
  std::uint64_t at_last_event = 0;
  const auto on_piece = [&](std::size_t length, std::optional<std::uint64_t> total) {
    downloaded += length;
    // With a total of 1,000,000 and pieces ending at 300,000, 600,000, 900,000 and 1,000,000,
    // events go out at 600,000 (past 524,288) and at 1,000,000 (the end). The 900,000 mark is only
    // 300,000 after the last event. Without a known total, a last stretch below the step sends
    // none.
    if (downloaded - at_last_event >= kDownloadProgressStep || (total && downloaded == *total)) {
      at_last_event = downloaded;
      emit_download_progress(app, download_progress_payload(update.version, downloaded, total));
    }
  };
  // Optional only so that the result can be created inside the try block and used after it.
  std::optional<Result<std::vector<std::uint8_t>>> downloaded_bytes;
  try {
    downloaded_bytes.emplace(download_update(state->settings().plugin, update, on_piece, [] {}));
  } catch (...) {
    // A fault inside the transfer must not leave every later download refused.
    if (auto fields = state->lock(); !fields.poisoned()) fields->downloading = false;
    throw;
  }
  auto& bytes = *downloaded_bytes;

  auto fields = state->lock();
  if (fields.poisoned()) return err(util::kPoisonedLockText);
  // Cleared before any of the returns below, so a failed transfer, a stale one or a failed write
  // can be tried again.
  fields->downloading = false;
  if (!bytes) return std::move(bytes).take_error();
  // A check that found another release meanwhile makes these bytes stale.
  if (!fields->update || fields->update->version != update.version) return framework::ReplyValue(Json(nullptr));
  const auto quarno = quarno_home::quarno_dir();
  // Written with the lock held, so no check or install sees the files half replaced. The path
  // enters the state only after both files are in place.
  ZTRY_STATUS(persist_prepared_bundle(bundle_path_in(quarno), bundle_metadata_path_in(quarno), update.version, *bytes));
  fields->prepared_bundle = bundle_path_in(quarno);
  return framework::ReplyValue(Json(nullptr));
}

framework::CommandResult install_desktop_update(framework::CommandContext& ctx) {
  auto state = ctx.state<DesktopUpdate>();
  const UpdaterSettings& settings = state->settings();
  FoundUpdate update;
  std::filesystem::path bundle;
  {
    auto fields = state->lock();
    if (fields.poisoned()) return err(util::kPoisonedLockText);
    if (!fields->update) return err(kNoUpdateChecked);
    update = *fields->update;
    // A prepared bundle serves one install attempt, whatever its outcome.
    auto taken = std::exchange(fields->prepared_bundle, std::nullopt);
    if (!taken) return err(kNotDownloaded);
    bundle = std::move(*taken);
  }
  const auto metadata = bundle_metadata_path_in(quarno_home::quarno_dir());
  // The file may have changed since it was prepared, so version, size and digest are tested again.
  // A bad bundle is deleted, and the user has to download anew.
  auto bytes = read_prepared_bundle(bundle, metadata, update.version);
  if (!bytes) {
    remove_bundle_files(bundle, metadata);
    return err(fmt::format("Prepared update is invalid: {}", bytes.error()));
  }
  // Checked again here, whatever the download checked, right before the
  // bytes go anywhere.
  if (auto verified = verify_update(settings.plugin, update, *bytes); !verified) {
    remove_bundle_files(bundle, metadata);
    return std::move(verified).take_error();
  }

  // The task borrows settings, update and bytes by reference; they must stay alive until its
  // outcome is back.
  auto outcome = lifecycle::run_blocking_task("desktop-update-install",
                                             [&]() { return run_install_task(settings, update, *bytes); });
  // A task that broke returns before the removal below, so the files stay and a later check can
  // accept them again.
  if (auto* broke = std::get_if<lifecycle::TaskPanic>(&outcome))
    return err(fmt::format("Desktop installer task failed: {}", broke->text));
  // Done before the status is looked at: a refused or failed installation also clears the files.
  remove_bundle_files(bundle, metadata);
  ZTRY_STATUS(std::get<Status>(outcome));
  return framework::ReplyValue(Json(nullptr));
}

framework::CommandResult desktop_update_bundle_status(framework::CommandContext& ctx) {
  auto state = ctx.state<DesktopUpdate>();
  auto fields = state->lock();
  if (fields.poisoned()) return err(util::kPoisonedLockText);
  Json reply = Json::object();
  reply["version"] = fields->update ? Json(fields->update->version) : Json(nullptr);
  // Needs both the path in the state and a file at that path, so a bundle deleted by hand reads as
  // not downloaded. The contents are not checked here, and after a restart the answer is false
  // until a check has accepted the bundle.
  reply["downloaded"] = fields->prepared_bundle && names_regular_file(*fields->prepared_bundle);
  reply["downloading"] = fields->downloading;
  return framework::ReplyValue(std::move(reply));
}

// The three commands that use the network, write files or run an installer are Async; the status
// command only reads the state and queries one path.
void register_commands(framework::CommandTable& table) {
  table.add("check_desktop_update", framework::CommandMode::Async, check_desktop_update);
  table.add("download_desktop_update", framework::CommandMode::Async, download_desktop_update);
  table.add("install_desktop_update", framework::CommandMode::Async, install_desktop_update);
  table.add("desktop_update_bundle_status", framework::CommandMode::Sync, desktop_update_bundle_status);
}

}  // namespace zelvo::desktop_updater
