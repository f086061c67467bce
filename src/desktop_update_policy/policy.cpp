/*
 * Tells the web interface how this install is updated and, for manual-package runs, whether the
 * feed offers a newer release. The check fetches the feed into memory, sorts out transport and
 * HTTP failures, parses the document, and validates its version and every platform before
 * comparing versions. The order matters: the download prefix is built from the feed's version, so
 * the version must parse first. Null means that there is nothing to offer, while a feed that fails
 * a check is an error even when its release is not newer. Both commands work from settings
 * captured at registration.
 */
#include "desktop_update_policy/policy.hpp"

#include <cstdlib>
#include <fmt/format.h>

#include "context/app_context.hpp"
#include "context/build_settings.hpp"
#include "desktop_update_policy/version.hpp"
#include "desktop_updater/channel_metadata.hpp"
#include "logging/log.hpp"
#include "util/text.hpp"

namespace zelvo::desktop_update_policy {

namespace {

using framework::Json;

// The feed's version as the rules read it: no surrounding white space, one
// leading "v" dropped.
std::string_view bare_version(std::string_view written) {
  // Turns " v1.4.0 " into "1.4.0". The result is a view into `written`, which must outlive it.
  std::string_view v = util::trim_unicode_ws(written);
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  return v;
}

// Packages may only come from the versioned release folder; the rolling
// "latest" addresses would let the feed point at a release other than the
// one it names.
bool is_untrusted_url(std::string_view url, std::string_view trusted_prefix) {
  // The two rolling addresses are refused wherever they appear in the URL, even behind the right
  // prefix. The prefix ends in a slash, so the folder for v1.4.0 does not also admit v1.4.01.
  return url.find("/releases/latest/") != std::string_view::npos ||
         url.find("/releases/download/desktop-latest/") != std::string_view::npos || !util::starts_with(url, trusted_prefix);
}

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Stops at the first platform that fails. Blank is judged after trimming, but the prefix test sees
// the URL as written, so leading white space makes it fail.
Status check_platforms(const desktop_updater::ChannelMetadata& feed, std::string_view trusted_prefix) {
  for (const auto& [key, platform] : feed.platforms) {
    if (util::trim_unicode_ws(platform.url).empty()) return err(fmt::format("Desktop updater metadata missing URL for {}", key));
    if (util::trim_unicode_ws(platform.signature).empty())
      return err(fmt::format("Desktop updater metadata missing signature for {}", key));
    if (is_untrusted_url(platform.url, trusted_prefix))
      return err(fmt::format("Desktop updater metadata has untrusted URL for {}: {}", key, platform.url));
  }
  return ok();
}

}  // namespace

// `http` and `install` keep their default values.
PolicySettings PolicySettings::product() {
  PolicySettings s;
  s.update_origin = std::string(context::build_settings::kUpdateOrigin);
  s.current_version = std::string(context::app_version());
  return s;
}

InstallKind install_kind(const PolicySettings& settings) {
  // A set APPIMAGE decides at once, without the Debian probe. The environment is read on each
  // call, not fixed when the commands are registered.
  if (std::getenv("APPIMAGE")) return InstallKind::InApp;
  return debian_update::is_supported_install(settings.install) ? InstallKind::InApp : InstallKind::ManualPackage;
}

std::string feed_address(const PolicySettings& settings) { return settings.update_origin + "/yarv/desktop/latest.json"; }
std::string release_page_base(const PolicySettings& settings) { return settings.update_origin + "/yarv/desktop/"; }

Json update_policy(const PolicySettings& settings) {
  Json reply = Json::object();
  reply["mode"] = install_kind(settings) == InstallKind::InApp ? "in_app" : "manual_linux_package";
  // This base and the tag prefix are the same two parts from which check_manual_update builds the
  // release folder it accepts.
  reply["releasePageBaseUrl"] = release_page_base(settings);
  reply["releaseTagPrefix"] = kReleaseTagPrefix;
  return reply;
}

Result<Json> check_manual_update(const PolicySettings& settings) {
  // In-app runs get null before any client is created, so they send no request from here.
  if (install_kind(settings) == InstallKind::InApp) return Json(nullptr);
  const auto client = ZTRY(https_client::Client::create(settings.http));

  std::string body;
  const auto outcome = client.get(feed_address(settings), {}, [&](std::span<const std::uint8_t> piece, const auto&) {
    body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return true;
  });
  // A failure can still carry a response head, when the server answered but the transfer then
  // failed. `head` is therefore null only when there was no answer to judge.
  const auto* failure = std::get_if<https_client::Failure>(&outcome);
  const https_client::ResponseHead* head =
      failure ? (failure->head ? &*failure->head : nullptr) : &std::get<https_client::ResponseHead>(outcome);
  if (!head) {
    log::warn(kPolicyTarget, "Manual update metadata check failed: {}", failure->message);
    return err(fmt::format("Could not check for desktop updates: {}", failure->message));
  }
  // Tested before `failure`, so an error status is reported as such even if its body also broke
  // off.
  if (!head->success()) {
    log::warn(kPolicyTarget, "Manual update metadata check returned HTTP {}", head->status_text());
    return err(fmt::format("Could not check for desktop updates: server returned HTTP {}", head->status_text()));
  }
  // A success status with a failed transfer leaves an incomplete body, which must not reach the
  // parser.
  if (failure) return err(fmt::format("Invalid desktop updater metadata: {}", failure->message));

  auto document = desktop_updater::read_channel_document(body);
  if (!document) return err(fmt::format("Invalid desktop updater metadata: {}", document.error()));
  const auto& feed = document->metadata;
  // `version` points into the feed's text, so `document` has to live until the reply is built.
  const std::string_view version = bare_version(feed.version);
  const auto offered = parse_version(version);
  if (!offered) return err(fmt::format("Desktop updater metadata has invalid version: {}", feed.version));
  if (feed.platforms.empty()) return err("Desktop updater metadata has no platforms");
  // bare_version dropped the feed's "v" and the tag prefix puts one back, so "v1.4.0" and "1.4.0"
  // both give a folder ending in "/v1.4.0/".
  const std::string trusted_prefix = fmt::format("{}{}{}/", release_page_base(settings), kReleaseTagPrefix, version);
  ZTRY_STATUS(check_platforms(feed, trusted_prefix));

  const auto running = parse_version(settings.current_version);
  // An unreadable running version gives null, not an error, and so does an equal or older release.
  if (!running || compare_update_versions(*offered, *running) <= 0) return Json(nullptr);
  Json info = Json::object();
  // Sent without the leading "v"; `currentVersion` goes out exactly as configured.
  info["version"] = std::string(version);
  info["currentVersion"] = settings.current_version;
  info["pypiVersion"] = text_or_null(feed.pypi_version);
  info["body"] = text_or_null(feed.notes);
  info["date"] = text_or_null(feed.pub_date);
  return info;
}

void register_commands(framework::CommandTable& table) { register_commands(table, PolicySettings::product()); }

void register_commands(framework::CommandTable& table, PolicySettings settings) {
  table.add("desktop_update_policy", framework::CommandMode::Sync,
            [settings](framework::CommandContext&) -> framework::CommandResult {
              return framework::ReplyValue(update_policy(settings));
            });
  table.add("check_desktop_manual_update", framework::CommandMode::Async,
            [settings](framework::CommandContext&) -> framework::CommandResult {
              return framework::ReplyValue(ZTRY(check_manual_update(settings)));
            });
}

}  // namespace zelvo::desktop_update_policy
