/*
 * Finds, downloads and installs an update of the desktop program. A Builder makes an
 * UpdateChecker, whose check fetches the feed and returns a FoundUpdate when the feed's version is
 * newer. download_update uses that record's address and signature, collects the package in memory
 * under a size limit and returns it after verification; install_update writes such bytes over the
 * AppImage. These steps share no state here, so the caller carries the record and the bytes from
 * one to the next. Date helpers turn the feed's release date into fields and back to text.
 */
#include "desktop_updater/update_plugin.hpp"

#include <cstdlib>
#include <fmt/format.h>

#include "context/app_context.hpp"
#include "context/build_settings.hpp"
#include "desktop_updater/channel_metadata.hpp"
#include "desktop_updater/debian_update.hpp"
#include "desktop_updater/signature.hpp"
#include "util/os_error.hpp"
#include "util/private_file.hpp"
#include "util/text.hpp"

namespace zelvo::desktop_updater {

namespace {

// Becomes part of the target name looked up in the feed, so a changed spelling here would no
// longer find its package there.
constexpr const char* kArchitecture =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#elif defined(__i386__)
    "i686";
#elif defined(__arm__)
    "armv7";
#else
    "unknown";
#endif

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads `count` digits at `pos`.
std::optional<int> digits_at(std::string_view text, std::size_t pos, std::size_t count) {
  // Makes calls on short text harmless: for "2024-02", the day at position 8 needs 10 characters
  // and gives nothing.
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Centuries need division by 400: 2000 is a leap year, 1900 is not.
bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table; parse_rfc3339 tests the month before it calls
// this.
int days_in_month(int y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : days[m - 1];
}

// The feed's version without surrounding white space and one leading "v".
std::string_view bare_version(std::string_view version) {
  // " v1.4.0 " becomes "1.4.0", and "vv1" loses one "v". The result is a view into the argument,
  // so that text must stay alive.
  version = util::trim_unicode_ws(version);
  if (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  return version;
}

// "512 MiB", or the exact count when it is no whole number of MiB.
std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  // 536870912 bytes give "512 MiB"; 1572864 bytes, one and a half MiB, stay an exact count.
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

}  // namespace

PluginSettings PluginSettings::product() {
  PluginSettings s;
  s.endpoint = std::string(context::build_settings::kUpdateEndpoint);
  s.current_version = std::string(context::app_version());
  return s;
}

Result<ReleaseDate> parse_rfc3339(std::string_view t) {
  const auto bad = [&] { return err(fmt::format("{} is not an RFC 3339 date and time", t)); };
  ReleaseDate d;
  const auto year = digits_at(t, 0, 4), month = digits_at(t, 5, 2), day = digits_at(t, 8, 2);
  const auto hour = digits_at(t, 11, 2), minute = digits_at(t, 14, 2), second = digits_at(t, 17, 2);
  // The length test precedes the indexed characters, so short text is refused before t[4] is read.
  // 20 is the shortest valid form: 19 characters of date and time plus "Z".
  if (!year || !month || !day || !hour || !minute || !second || t.size() < 20 || t[4] != '-' || t[7] != '-' ||
      (t[10] != 'T' && t[10] != 't') || t[13] != ':' || t[16] != ':')
    return bad();
  d.year = *year, d.month = *month, d.day = *day, d.hour = *hour, d.minute = *minute, d.second = *second;
  // The month's range comes before days_in_month in the chain, which keeps its table index valid.
  // A leap second, written as 60, is refused.
  if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > days_in_month(d.year, d.month) || d.hour > 23 ||
      d.minute > 59 || d.second > 59)
    return bad();
  std::size_t pos = 19;
  if (pos < t.size() && t[pos] == '.') {
    std::size_t digits = 0;
    std::uint32_t nanos = 0;
    // Digits past the ninth are consumed but dropped, so the value stays below 10^9 and fits 32
    // bits. Shorter fractions are scaled up below: ".5" starts as 5 and is multiplied by 10 eight
    // times, giving 500000000.
    for (++pos; pos < t.size() && is_digit(t[pos]); ++pos, ++digits)
      if (digits < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(t[pos] - '0');
    if (digits == 0) return bad();
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
    d.nanosecond = nanos;
  }
  if (pos < t.size() && (t[pos] == 'Z' || t[pos] == 'z') && pos + 1 == t.size()) return d;
  // Exactly six characters must remain, which keeps t[pos + 3] in range and refuses trailing text.
  if (pos + 6 != t.size() || (t[pos] != '+' && t[pos] != '-') || t[pos + 3] != ':') return bad();
  const auto oh = digits_at(t, pos + 1, 2), om = digits_at(t, pos + 4, 2);
  if (!oh || !om || *oh > 23 || *om > 59) return bad();
  // The sign applies to hours and minutes together: "-05:30" gives -(5 * 60 + 30) = -330.
  d.offset_minutes = (t[pos] == '-' ? -1 : 1) * (*oh * 60 + *om);
  return d;
}

Result<std::string> format_rfc3339(const ReleaseDate& d) {
  if (d.year < 0 || d.year > 9999) return err(fmt::format("the year {} cannot be written in RFC 3339", d.year));
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", d.year, d.month, d.day, d.hour, d.minute, d.second);
  // Padding to nine digits keeps leading zeros before trailing ones go: 1000 becomes "000001000",
  // then ".000001". The value is not zero here, so the trimming stops at a digit.
  if (d.nanosecond != 0) {
    std::string fraction = fmt::format("{:09}", d.nanosecond);
    while (fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  if (d.offset_minutes == 0) {
    out += "Z";
  } else {
    // Works on the absolute value, since -330 / 60 and -330 % 60 would both carry a minus sign.
    // With the sign written once, -330 becomes "-05:30".
    const int m = d.offset_minutes < 0 ? -d.offset_minutes : d.offset_minutes;
    out += fmt::format("{}{:02}:{:02}", d.offset_minutes < 0 ? '-' : '+', m / 60, m % 60);
  }
  return out;
}

std::string default_target() { return fmt::format("linux-{}", kArchitecture); }
std::string debian_target() { return default_target() + "-deb"; }

Result<UpdateChecker> UpdateChecker::Builder::build() const {
  if (!util::starts_with(settings_.endpoint, "https://"))
    return err(fmt::format("The update endpoint {} is not an HTTPS address.", settings_.endpoint));
  auto client = ZTRY(https_client::Client::create(settings_.feed_http));
  return UpdateChecker(settings_, target_.value_or(default_target()), std::move(client));
}

// Has three results: an error, an empty optional when the feed offers nothing newer, or the update
// found.
Result<std::optional<FoundUpdate>> UpdateChecker::check() const {
  std::string body;
  const auto outcome = client_.get(settings_.endpoint, {{"Accept", "application/json"}},
                                   [&](std::span<const std::uint8_t> piece, const https_client::ResponseHead&) {
                                     // Pieces are joined first and parsed after the transfer, when
                                     // the status is known to be a success.
                                     body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
                                     return true;
                                   });
  if (const auto* failure = std::get_if<https_client::Failure>(&outcome))
    return err(fmt::format("Could not fetch the desktop update feed: {}", failure->message));
  const auto& head = std::get<https_client::ResponseHead>(outcome);
  if (!head.success()) return err(fmt::format("The desktop update feed answered HTTP {}", head.status_text()));

  auto document = read_channel_document(body);
  if (!document) return err(fmt::format("The desktop update feed is invalid: {}", document.error()));
  const ChannelMetadata& feed = document->metadata;
  const std::string_view version = bare_version(feed.version);
  auto remote = context::parse_semantic_version(version);
  if (!remote) return err(fmt::format("The desktop update feed has an invalid version: {}", remote.error()));
  auto current = context::parse_semantic_version(settings_.current_version);
  if (!current) return err(fmt::format("The running version is invalid: {}", current.error()));
  // Equal versions count as no update. This comes before the platform lookup, so a feed that lacks
  // this target is an error just when it offers something newer.
  if (context::compare_precedence(*remote, *current) <= 0) return std::optional<FoundUpdate>();

  const auto platform = feed.platforms.find(target_);
  if (platform == feed.platforms.end())
    return err(fmt::format("The desktop update feed has no package for {}", target_));
  FoundUpdate found;
  found.current_version = settings_.current_version;
  found.version = std::string(version);
  if (feed.pub_date) {
    auto date = parse_rfc3339(*feed.pub_date);
    if (!date) return err(fmt::format("The desktop update feed has an invalid release date: {}", date.error()));
    found.date = *date;
  }
  found.body = feed.notes;
  // Moves the raw document alone; `feed` and `platform` refer to the metadata beside it and are
  // still read below.
  found.raw_json = std::move(document->raw);
  found.target = target_;
  found.download_url = platform->second.url;
  found.signature = platform->second.signature;
  return std::optional<FoundUpdate>(std::move(found));
}

// The package is returned after its signature has held; a failed check returns an error and drops
// the bytes.
Result<std::vector<std::uint8_t>> download_update(const PluginSettings& settings, const FoundUpdate& update,
                                                  const PieceCallback& on_piece, const std::function<void()>& on_finish) {
  auto client = ZTRY(https_client::Client::create(settings.download_http));
  const std::uint64_t limit = settings.max_package_bytes;
  std::vector<std::uint8_t> bytes;
  bool reserved = false;
  bool too_large = false;
  const auto outcome = client.get(
      update.download_url, {{"Accept", "application/octet-stream"}},
      [&](std::span<const std::uint8_t> piece, const https_client::ResponseHead& head) {
        // Whatever the server announces or sends, no more than the installer
        // would accept is ever held.
        if ((head.content_length && *head.content_length > limit) || piece.size() > limit - bytes.size()) {
          too_large = true;
          return false;
        }
        // One buffer for the whole package, sized by the announced length.
        if (!reserved && head.content_length) {
          bytes.reserve(static_cast<std::size_t>(*head.content_length));
          reserved = true;
        }
        bytes.insert(bytes.end(), piece.begin(), piece.end());
        on_piece(piece.size(), head.content_length);
        return true;
      });
  // Asked before the outcome is examined, so a transfer stopped by the callback gets the message
  // about the size.
  if (too_large)
    return err(fmt::format("Could not download the desktop update: the package is larger than the {} the installer "
                           "accepts",
                           size_text(limit)));
  if (const auto* failure = std::get_if<https_client::Failure>(&outcome))
    return err(fmt::format("Could not download the desktop update: {}", failure->message));
  const auto& head = std::get<https_client::ResponseHead>(outcome);
  if (!head.success())
    return err(fmt::format("Could not download the desktop update: server returned HTTP {}", head.status_text()));
  // Marks the end of the transfer, not of the checks: the verification below can still fail after
  // this call.
  on_finish();
  ZTRY_STATUS(verify_update(settings, update, bytes));
  return bytes;
}

// A key in the settings replaces the embedded configuration's key, the same choice the Debian
// installer makes.
Status verify_update(const PluginSettings& settings, const FoundUpdate& update, std::span<const std::uint8_t> bytes) {
  if (settings.pubkey) return verify_signature_with_key(bytes, update.signature, *settings.pubkey);
  return verify_bundle_signature(bytes, update.signature);
}

// Does not look at the signature, so the bytes must already have passed verify_update, as those
// from download_update have. Packaging kinds other than AppImage are refused before a path is
// looked up.
Status install_update(const PluginSettings& settings, PackagingKind packaging, const FoundUpdate&,
                      std::span<const std::uint8_t> bytes) {
  if (packaging != PackagingKind::AppImage)
    return err("This installation cannot install updates itself. Install the update from the release page.");
  std::filesystem::path target;
  if (settings.appimage) {
    // A path in the settings wins over APPIMAGE, the variable in which the AppImage runtime puts
    // the path of the running file.
    target = *settings.appimage;
  } else if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) {
    target = appimage;
  } else {
    return err("The running AppImage could not be found.");
  }
  // The file itself is replaced, not a link that leads to it.
  std::error_code ec;
  // Resolves links to the real file, which must exist. Writing to the unresolved path would
  // replace a link and leave the old program behind it.
  const auto real = std::filesystem::canonical(target, ec);
  if (ec) return err(fmt::format("Could not find the AppImage {}: {}", target.string(), util::os_error_text(ec)));
  util::PrivateWriteOptions options;
  options.link_at_target = util::LinkAtTarget::Replace;
  // The new file needs its execute bits, or the updated program could not be started.
  options.mode = 0755;
  if (auto written = util::write_private_file(real, {reinterpret_cast<const char*>(bytes.data()), bytes.size()}, options);
      !written)
    return err(fmt::format("Could not replace the AppImage {}: {}", real.string(), written.error()));
  return ok();
}

}  // namespace zelvo::desktop_updater
