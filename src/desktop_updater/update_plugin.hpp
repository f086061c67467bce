#pragma once
// The self-update plugin: reads the update feed from its one endpoint,
// decides by semantic-versioning precedence whether the release it names
// for this machine's target is newer than the running build, downloads the
// package with progress callbacks and checks its minisign signature, and
// installs a verified package on the AppImage route by replacing the
// running AppImage.
//
// Its order is semantic versioning (build metadata ignored), not the
// shell's own version order that the manual check uses: the feed and the
// running build both carry semantic versions, and here every pre-release
// of a version ranks below that version's release.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "desktop_updater/debian_update.hpp"
#include "desktop_updater/packaging.hpp"
#include "framework/command.hpp"
#include "https_client/client.hpp"
#include "util/result.hpp"

namespace zelvo::desktop_updater {

struct PluginSettings {
  // The feed address ("https://<update host>/yarv/desktop/latest.json").
  std::string endpoint;
  // Base64 of the minisign public-key text; none: the embedded configuration's.
  std::optional<std::string> pubkey;
  // The running build's version.
  std::string current_version;
  https_client::Settings feed_http;
  // A package takes as long as it takes, as long as it keeps moving.
  https_client::Settings download_http{std::nullopt, std::chrono::seconds(10), std::chrono::seconds(30), std::nullopt};
  // The AppImage to replace; none: the one $APPIMAGE names.
  std::optional<std::filesystem::path> appimage;
  // The largest package a download keeps: the most the Debian installer
  // accepts. A longer answer fails the download instead of growing the
  // buffer without end.
  std::uint64_t max_package_bytes = debian_update::kMaxPackageBytes;

  // The product's: the configuration compiled into this build.
  static PluginSettings product();
};

// A release date with its offset, as RFC 3339 writes it.
struct ReleaseDate {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t nanosecond = 0;
  int offset_minutes = 0;
};
Result<ReleaseDate> parse_rfc3339(std::string_view text);
// "2026-10-12T08:30:00Z", "2026-10-12T10:30:00.5+02:00"
Result<std::string> format_rfc3339(const ReleaseDate& date);

// One release the feed offers for this machine.
struct FoundUpdate {
  std::string current_version;
  std::string version;
  std::optional<ReleaseDate> date;
  std::optional<std::string> body;
  framework::Json raw_json;  // the feed document as read
  std::string target;
  std::string download_url;
  std::string signature;  // Base64 of the minisign signature text
};

// "linux-x86_64" on this machine; the Debian build's target adds "-deb".
std::string default_target();
std::string debian_target();

class UpdateChecker {
 public:
  class Builder {
   public:
    explicit Builder(PluginSettings settings) : settings_(std::move(settings)) {}
    Builder& target(std::string target) {
      target_ = std::move(target);
      return *this;
    }
    Result<UpdateChecker> build() const;

   private:
    PluginSettings settings_;
    std::optional<std::string> target_;
  };

  // The newer release for the target, none when the feed names no newer
  // version, or an error text.
  Result<std::optional<FoundUpdate>> check() const;

 private:
  UpdateChecker(PluginSettings settings, std::string target, https_client::Client client)
      : settings_(std::move(settings)), target_(std::move(target)), client_(std::move(client)) {}
  PluginSettings settings_;
  std::string target_;
  https_client::Client client_;
};

// Called for every piece of the body: its length and the total the server
// announced, if any.
using PieceCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

// The whole package once its signature held; `on_finish` runs once the body
// has ended.
Result<std::vector<std::uint8_t>> download_update(const PluginSettings& settings, const FoundUpdate& update,
                                                  const PieceCallback& on_piece, const std::function<void()>& on_finish);

Status verify_update(const PluginSettings& settings, const FoundUpdate& update, std::span<const std::uint8_t> bytes);

// Installs verified bytes for the packaging kind: an AppImage replaces the
// running one atomically (mode 0755); other kinds cannot install here.
Status install_update(const PluginSettings& settings, PackagingKind packaging, const FoundUpdate& update,
                      std::span<const std::uint8_t> bytes);

}  // namespace zelvo::desktop_updater
