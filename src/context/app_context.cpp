/*
 * Assembles the application's context from values compiled into the build: window and bundle
 * settings, package data, the window icon and the asset table. `build_app_context` first checks
 * the development address and the update key, then fills the configuration, parses the version and
 * unpacks the icon; a failure in one of these steps returns an error instead of a context. Beside
 * that stand the semantic version grammar with its ordering, and lookups on a finished context.
 */
#include "context/app_context.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "context/build_settings.hpp"
#include "context/default_icon.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

namespace zelvo::context {
namespace {

constexpr std::string_view kDevUrl = "http://localhost:5173/";

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated identifiers, none empty; numeric ones without leading zeros
// when `numeric_rule` holds (pre-release, not build metadata).
bool valid_identifiers(std::string_view text, bool numeric_rule) {
  // Each pass checks the text up to the next dot, so "rc..1" and a trailing dot fail on an empty
  // identifier. Under the numeric rule "rc.01" fails too, while "0" and "01a" pass.
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view id = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return false;
    if (numeric_rule && is_digits(id) && id.size() > 1 && id.front() == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::optional<std::uint64_t> version_number(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number too large for 64 bits sets `ec`, so it is rejected instead of wrapping round.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Status validate_update_pubkey(std::string_view pubkey) {
  const auto fail = [](std::string_view why) {
    return err(fmt::format("The update-signing public key set for this build is unusable: {}.", why));
  };
  const auto text_bytes = util::base64_decode(pubkey);
  if (!text_bytes) return fail("it is not standard Base64");
  const std::string_view text(reinterpret_cast<const char*>(text_bytes->data()), text_bytes->size());
  const std::size_t first_end = text.find('\n');
  // The second newline must be the very last character, which refuses a single line, a third line
  // and a missing final newline.
  if (first_end == std::string_view::npos || text.empty() || text.back() != '\n' ||
      text.find('\n', first_end + 1) != text.size() - 1)
    return fail("it does not hold exactly two lines");
  if (!util::starts_with(text, "untrusted comment: ")) return fail("its first line is not an untrusted comment");
  // The length leaves out the first line and both newlines: in a text of 100 bytes with the first
  // newline at 40, it takes the 58 bytes from 41 to 98.
  const std::string_view record_b64 = text.substr(first_end + 1, text.size() - first_end - 2);
  const auto record = util::base64_decode(util::trim_ascii_ws(record_b64));
  // The size is tested before the two leading bytes are read, which keeps the indexing in range.
  if (!record || record->size() != 42 || (*record)[0] != 'E' || (*record)[1] != 'd')
    return fail("its second line is not an Ed25519 key record");
  return ok();
}

namespace {

Status check_dev_url(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return err(fmt::format("The development address {} is not a URL.", url));
  const std::string_view scheme = url.substr(0, sep);
  const std::string_view rest = url.substr(sep + 3);
  if ((scheme != "http" && scheme != "https") || rest.empty() || rest.front() == '/' || rest.front() == ':')
    return err(fmt::format("The development address {} is not a URL.", url));
  return ok();
}

WindowConfig main_window_entry() {
  WindowConfig w;
  // `AppContext::main_window` finds the entry by this label and aborts without it, so both strings
  // must change together.
  w.label = "main";
  w.url = "index.html";
  w.title = "Yarv Bot";
  w.width = 760;
  w.height = 560;
  w.center = true;
  w.visible = false;
  w.decorations = false;
  w.resizable = false;
  w.maximizable = true;
  w.minimizable = true;
  w.closable = true;
  w.focus = true;
  w.focusable = true;
  w.drag_drop_enabled = true;
  w.shadow = true;
  w.create = true;
  w.hidden_title = true;
  w.title_bar_style = TitleBarStyle::Overlay;
  w.traffic_light_position = WindowPosition{14, 26};
  return w;
}

Result<WindowIcon> default_window_icon() {
  const std::string_view stream = generated::kDefaultIconRgbaBrotli;
  // Four bytes per pixel: a 128 by 128 icon needs 65536. Converting the width first makes the
  // whole product a `size_t`.
  const std::size_t expected = std::size_t{generated::kDefaultIconWidth} * generated::kDefaultIconHeight * 4;
  auto rgba = decompress_stream({reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()}, expected);
  if (!rgba || rgba->size() != expected) return err("The default window icon compiled into this build is damaged.");
  return WindowIcon{generated::kDefaultIconWidth, generated::kDefaultIconHeight, std::move(*rgba)};
}

}  // namespace

std::string SemanticVersion::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre_release.empty()) out += "-" + pre_release;
  if (!build.empty()) out += "+" + build;
  return out;
}

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  const auto fail = [&] { return err(fmt::format("{} is not a semantic version.", text)); };
  SemanticVersion v;
  std::string_view rest = text;
  // Build metadata is cut off first because it may itself contain "-": "1.2.3+a-b" has the build
  // "a-b" and no pre-release. A trailing "+" fails, as the empty rest is no identifier.
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return fail();
    rest = rest.substr(0, plus);
  }
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(rest.substr(dash + 1));
    if (!valid_identifiers(v.pre_release, true)) return fail();
    rest = rest.substr(0, dash);
  }
  std::uint64_t* const parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return fail();
    const auto n = version_number(rest.substr(0, dot));
    if (!n) return fail();
    *parts[i] = *n;
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
  }
  return v;
}

namespace {
// Pre-release identifiers have passed the grammar: numeric ones have no
// leading zeros, so the longer digit string is the larger number.
std::strong_ordering compare_pre_release_identifier(std::string_view a, std::string_view b) {
  const bool na = is_digits(a);
  const bool nb = is_digits(b);
  if (na && nb) {
    // Comparing lengths avoids a conversion that could overflow: "9" ranks below "10" because it
    // is shorter, though plain text order would put it above.
    if (const auto c = a.size() <=> b.size(); c != 0) return c;
    return a.compare(b) <=> 0;
  }
  // A numeric identifier ranks below one with other characters, so "5" comes before "rc".
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}
}  // namespace

// Build metadata takes no part, so "1.0.0+a" and "1.0.0+b" compare equal.
std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b) {
  if (const auto c = a.major <=> b.major; c != 0) return c;
  if (const auto c = a.minor <=> b.minor; c != 0) return c;
  if (const auto c = a.patch <=> b.patch; c != 0) return c;
  // True orders above false, so a release outranks its own pre-releases: "1.0.0" is greater than
  // "1.0.0-rc".
  if (a.pre_release.empty() || b.pre_release.empty()) return a.pre_release.empty() <=> b.pre_release.empty();
  std::string_view x = a.pre_release;
  std::string_view y = b.pre_release;
  for (;;) {
    const std::size_t dx = x.find('.');
    const std::size_t dy = y.find('.');
    if (const auto c = compare_pre_release_identifier(x.substr(0, dx), y.substr(0, dy)); c != 0) return c;
    const bool more_x = dx != std::string_view::npos;
    const bool more_y = dy != std::string_view::npos;
    // The identifiers so far were equal, so the side with more left is greater: "rc.1" ranks above
    // "rc".
    if (!more_x || !more_y) return more_x <=> more_y;
    x.remove_prefix(dx + 1);
    y.remove_prefix(dy + 1);
  }
}

// The pointer leads into `config.app.windows`, so it must not be kept past a change to that vector
// or the end of the context. Null means no window has the label.
const WindowConfig* AppContext::window(std::string_view label) const {
  for (const WindowConfig& w : config.app.windows)
    if (w.label == label) return &w;
  return nullptr;
}

const WindowConfig& AppContext::main_window() const {
  const WindowConfig* w = window("main");
  // A built context always has it; reaching here is a fault of this file.
  if (!w) std::abort();
  return *w;
}

Result<AppContext> build_app_context(const AssetTableData& assets) {
  ZTRY_STATUS(check_dev_url(kDevUrl));
  ZTRY_STATUS(validate_update_pubkey(build_settings::kUpdaterPubkey));

  AppContext ctx;
  ProductConfig& c = ctx.config;
  c.product_name = "Zelvo";
  c.identifier = std::string(build_settings::kIdentifier);
  c.app.windows.push_back(main_window_entry());
  c.app.security.csp = std::string(build_settings::kConfiguredCsp);
  c.app.with_global_api = true;
  c.app.macos_private_api = false;
  c.app.tray_icon = false;
  c.build.dev_url = std::string(kDevUrl);
  c.build.frontend_dist = "../frontend/dist";
  for (const int size : {512, 16, 22, 24, 32, 48, 64, 96, 128, 256})
    c.bundle.icons.push_back(fmt::format("icons/linux/{}x{}.png", size, size));
  c.bundle.license = "AGPL-3.0-only";
  c.plugins.deep_link.desktop_schemes = {"zelvo"};
  c.plugins.updater.endpoints = {std::string(build_settings::kUpdateEndpoint)};
  c.plugins.updater.pubkey = std::string(build_settings::kUpdaterPubkey);
  c.plugins.updater.windows_install_mode = "passive";

  ctx.package.name = "Zelvo";
  ctx.package.version = ZTRY(parse_semantic_version(app_version()));
  ctx.package.authors = "Zelvo";
  ctx.package.description = "Yarv Bot Desktop App";
  ctx.package.package_name = "zelvo-desktop";

  ctx.default_window_icon = ZTRY(default_window_icon());
  ctx.assets = AssetTable(&assets);
  return ctx;
}

Result<ServedAsset> serve_asset(const AppContext& ctx, std::string_view request_path) {
  return serve_asset(ctx.assets, ctx.config.app.security.csp, request_path);
}

// `build_app_context` does not read this text; it fills its configuration field by field, so an
// edit to one does not reach the other.
std::string_view embedded_config_text() { return build_settings::kEmbeddedConfigText; }

std::string_view app_version() { return build_settings::kAppVersion; }

}  // namespace zelvo::context
