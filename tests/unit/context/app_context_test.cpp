/*
 * Builds the application context from fixture web assets and compares its product data, window
 * settings, content policy, plugin settings and icon with literal expectations. The context is
 * also checked against the embedded JSON configuration, since the two repeat many of the same
 * values and must be changed together. Separate tables exercise the validators behind it: the
 * update key check, the semantic version parser and the precedence comparison. Tests that need a
 * context build their own through a shared helper, so changing one context in place does not
 * affect another test.
 */
#include "context/app_context.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixture_assets.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"

namespace zelvo::context {
namespace {

// A function that returns a value cannot use the fatal ASSERT macros, so a failed build is
// recorded with EXPECT and an empty context is returned. The calling test then continues and will
// usually report further mismatches; the first failure carries the actual build error.
AppContext built() {
  auto ctx = build_app_context(testing::fixture_web_assets());
  EXPECT_TRUE(ctx.ok()) << (ctx.ok() ? "" : ctx.error());
  return ctx.ok() ? std::move(ctx).value() : AppContext{};
}

// Directive order and spacing matter because the result is compared as a whole string. The host
// macros are string literals joined at compile time where they touch other literals, while the hub
// host is held in a std::string so that it can be added with +. frame-src has to stay last,
// without a closing semicolon, for the widening test further down.
std::string configured_policy() {
  const std::string hub = ZELVO_TEST_HUB_HOST;
  return "default-src 'self'; "
         "connect-src 'self' ipc: http://ipc.localhost http://localhost:* ws://localhost:* ws://127.0.0.1:* "
         "http://127.0.0.1:* https://" + hub + " https://*." + hub + " https://" ZELVO_TEST_HUB_DATASETS_HOST "; "
         "img-src 'self' data: blob: https:; "
         "media-src 'self' data: blob: https: http://localhost:* http://127.0.0.1:*; "
         "style-src 'self' 'unsafe-inline'; "
         "font-src 'self' data:; "
         "frame-src 'self' http://localhost:* http://127.0.0.1:*";
}

TEST(AppContext, CarriesTheProductAndPackageInformation) {
  const AppContext ctx = built();
  EXPECT_EQ(ctx.config.product_name, "Zelvo");
  EXPECT_EQ(ctx.config.identifier, "ai.zelvo.desktop");
  EXPECT_EQ(ctx.package.name, "Zelvo");
  // The version is checked as text and as parts, so a parser that kept the string but split it
  // wrongly would still be caught.
  EXPECT_EQ(ctx.package.version.to_string(), "2026.10.11-yarv.2");
  EXPECT_EQ(ctx.package.version.major, 2026u);
  EXPECT_EQ(ctx.package.version.minor, 10u);
  EXPECT_EQ(ctx.package.version.patch, 11u);
  EXPECT_EQ(ctx.package.version.pre_release, "yarv.2");
  EXPECT_EQ(ctx.package.description, "Yarv Bot Desktop App");
  EXPECT_EQ(ctx.package.package_name, "zelvo-desktop");
  EXPECT_TRUE(ctx.config.app.with_global_api);
  EXPECT_FALSE(ctx.config.app.tray_icon);
  EXPECT_EQ(ctx.config.build.dev_url, "http://localhost:5173/");
  EXPECT_EQ(ctx.config.build.frontend_dist, "../frontend/dist");
  EXPECT_EQ(ctx.config.bundle.license, "AGPL-3.0-only");
  // Vector equality makes the order part of the expectation: the 512 pixel icon comes first, and
  // the rest do not follow size.
  const std::vector<std::string> icons{"icons/linux/512x512.png", "icons/linux/16x16.png", "icons/linux/22x22.png",
                                       "icons/linux/24x24.png",   "icons/linux/32x32.png", "icons/linux/48x48.png",
                                       "icons/linux/64x64.png",   "icons/linux/96x96.png", "icons/linux/128x128.png",
                                       "icons/linux/256x256.png"};
  EXPECT_EQ(ctx.config.bundle.icons, icons);
}

TEST(AppContext, HasExactlyTheMainWindowEntry) {
  const AppContext ctx = built();
  ASSERT_EQ(ctx.config.app.windows.size(), 1u);
  const WindowConfig& w = ctx.main_window();
  // Comparing addresses shows that both lookups return the same stored entry and not two equal
  // copies. An unknown label yields a null pointer.
  EXPECT_EQ(&w, ctx.window("main"));
  EXPECT_EQ(ctx.window("other"), nullptr);
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Yarv Bot");
  EXPECT_EQ(w.width, 760);
  EXPECT_EQ(w.height, 560);
  EXPECT_TRUE(w.center);
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.decorations);
  EXPECT_FALSE(w.resizable);
  EXPECT_TRUE(w.maximizable && w.minimizable && w.closable);
  EXPECT_TRUE(w.focus && w.focusable);
  EXPECT_TRUE(w.drag_drop_enabled);
  EXPECT_TRUE(w.shadow);
  EXPECT_TRUE(w.create);
  EXPECT_FALSE(w.x || w.y || w.min_width || w.max_width);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.always_on_top || w.skip_taskbar);
  EXPECT_TRUE(w.hidden_title);
  EXPECT_EQ(w.title_bar_style, TitleBarStyle::Overlay);
  // The position is optional, so this has to stop the test before the next lines dereference it.
  ASSERT_TRUE(w.traffic_light_position.has_value());
  EXPECT_EQ(w.traffic_light_position->x, 14);
  EXPECT_EQ(w.traffic_light_position->y, 26);
}

TEST(AppContext, CarriesTheConfiguredPolicyAndPluginSettings) {
  // Not const, unlike in the other tests, because the policy is extended further down.
  AppContext ctx = built();
  ASSERT_TRUE(ctx.config.app.security.csp.has_value());
  EXPECT_EQ(*ctx.config.app.security.csp, configured_policy());
  // The configured policy has no script-src; the served one below does, so that directive is added
  // while serving.
  EXPECT_EQ(ctx.config.app.security.csp->find("script-src"), std::string::npos);

  EXPECT_EQ(ctx.config.plugins.deep_link.desktop_schemes, std::vector<std::string>{"zelvo"});
  EXPECT_EQ(ctx.config.plugins.updater.endpoints,
            std::vector<std::string>{"https://" ZELVO_TEST_UPDATE_HOST "/yarv/desktop/latest.json"});
  EXPECT_EQ(ctx.config.plugins.updater.windows_install_mode, "passive");

  // Start-up widens the policy in place before the pages are served.
  ctx.config.app.security.csp->append(" http://127.0.0.1:9000");
  auto served = serve_asset(ctx, "/");
  ASSERT_TRUE(served.ok());
  ASSERT_TRUE(served->csp.has_value());
  // The appended source has to land inside frame-src, which works because that directive ends the
  // configured policy. Serving then adds "; script-src 'self' " after it. The space at the end of
  // the searched text requires at least one more source to follow 'self'.
  EXPECT_NE(served->csp->find("frame-src 'self' http://localhost:* http://127.0.0.1:* http://127.0.0.1:9000; script-src 'self' "),
            std::string::npos);
}

// The sizes fit together: 114 decoded bytes encode to 114 / 3 * 4 = 152 characters without
// padding. They split into a 56-character comment line, a newline, a 56-character key line and a
// final newline.
TEST(AppContext, UpdateKeyIsATwoLineMinisignPublicKey) {
  const AppContext ctx = built();
  const std::string& pubkey = ctx.config.plugins.updater.pubkey;
  EXPECT_EQ(pubkey.size(), 152u);
  const auto decoded = util::base64_decode(pubkey);
  ASSERT_TRUE(decoded.has_value());
  const std::string text(decoded->begin(), decoded->end());
  ASSERT_EQ(text.size(), 114u);
  const std::size_t newline = text.find('\n');
  ASSERT_EQ(newline, 56u);
  EXPECT_EQ(text.substr(0, 40), "untrusted comment: minisign public key: ");
  EXPECT_EQ(text.back(), '\n');
  // Subtracting both newlines leaves 114 - 56 - 2 = 56 characters for the key line, the Base64
  // length of a 42-byte record.
  EXPECT_EQ(text.size() - newline - 2, 56u);
}

// Validation looks through both layers of Base64: the outer text, its two lines, and the record on
// the second line.
TEST(AppContext, RefusesUpdateKeysTheUpdaterCouldNotUse) {
  const auto b64 = [](std::string_view s) { return util::base64_encode(util::as_bytes(s)); };
  // A usable record is 42 bytes: the two letters "Ed" followed by 40 more. The filler bytes do not
  // matter to the check.
  const std::string record = util::base64_encode(util::as_bytes(std::string("Ed") + std::string(40, '\x07')));
  struct Case {
    const char* name;
    std::string key;
    bool usable;
  };
  // Each failing row breaks one rule. The short record has 41 bytes, which still encode to 56
  // characters because of padding, so the length of the line cannot reveal it and the record has
  // to be decoded.
  const Case cases[] = {
      {"two lines with a key record", b64("untrusted comment: minisign public key: 0102030405060708\n" + record + "\n"), true},
      {"not Base64", "not*base64", false},
      {"one line only", b64("untrusted comment: x\n"), false},
      {"no final newline", b64("untrusted comment: x\n" + record), false},
      {"three lines", b64("untrusted comment: x\n" + record + "\nmore\n"), false},
      {"first line not a comment", b64("comment: x\n" + record + "\n"), false},
      {"record of another algorithm", b64("untrusted comment: x\n" + util::base64_encode(util::as_bytes(std::string("ED") + std::string(40, 'a'))) + "\n"), false},
      {"record too short", b64("untrusted comment: x\n" + util::base64_encode(util::as_bytes(std::string("Ed") + std::string(39, 'a'))) + "\n"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status status = validate_update_pubkey(c.key);
    EXPECT_EQ(status.ok(), c.usable);
    if (!status.ok()) {
      // Searching backwards from position 0 can match just at the start, which makes this a prefix
      // test. The detail after the prefix is left open.
      EXPECT_EQ(status.error().rfind("The update-signing public key set for this build is unusable: ", 0), 0u);
    }
  }
}

TEST(AppContext, EmbeddedConfigurationAgreesWithTheContext) {
  const AppContext ctx = built();
  const std::string_view text = embedded_config_text();
  // These 19 characters fix the two-space indentation and productName as the first key, so
  // reformatting or reordering the embedded text fails here.
  EXPECT_EQ(text.substr(0, 19), "{\n  \"productName\": ");
  EXPECT_EQ(text.back(), '}');  // no trailing newline

  auto parsed = util::json::parse_strict(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  // Indexing a const json object with a missing key is undefined behaviour, not an insertion of
  // null, so a key removed from the configuration may abort the test instead of failing one
  // expectation.
  const nlohmann::json& config = *parsed;
  ASSERT_TRUE(config["plugins"]["updater"]["pubkey"].is_string());
  EXPECT_EQ(config["plugins"]["updater"]["pubkey"].get<std::string>(), ctx.config.plugins.updater.pubkey);
  EXPECT_EQ(config["plugins"]["updater"]["endpoints"], nlohmann::json(ctx.config.plugins.updater.endpoints));
  EXPECT_EQ(config["plugins"]["deep-link"]["desktop"]["schemes"], nlohmann::json::array({"zelvo"}));
  EXPECT_EQ(config["app"]["security"]["csp"].get<std::string>(), *ctx.config.app.security.csp);
  EXPECT_EQ(config["identifier"], ctx.config.identifier);
  // The copy differs from the context where it says so: name and decorations.
  EXPECT_EQ(config["productName"], "Yarv Bot");
  const nlohmann::json& window = config["app"]["windows"].at(0);
  EXPECT_EQ(window["decorations"], true);
  EXPECT_EQ(window["width"], 760);
  EXPECT_EQ(window["height"], 560);
  EXPECT_EQ(window["visible"], false);
  EXPECT_EQ(window["resizable"], false);
  // The json object keeps its keys sorted, so begin() is the smallest path, not the first one
  // written. Another packaged file that sorts earlier would break this expectation.
  EXPECT_EQ(config["bundle"]["linux"]["deb"]["files"].begin().key(),
            "/usr/share/polkit-1/actions/ai.zelvo.desktop.update.policy");
}

TEST(AppContext, DefaultWindowIconIsA512PixelRgbaImage) {
  const AppContext ctx = built();
  const WindowIcon& icon = ctx.default_window_icon;
  EXPECT_EQ(icon.width, 512u);
  EXPECT_EQ(icon.height, 512u);
  // 512 * 512 pixels at 4 bytes each give 1048576. The check is fatal because the lambda below
  // indexes the buffer without a bounds check.
  ASSERT_EQ(icon.rgba.size(), 1048576u);
  // Pixels are stored row by row with alpha as the fourth byte. For (256, 2) the index is (2 * 512
  // + 256) * 4 + 3 = 5123.
  const auto alpha = [&](std::size_t x, std::size_t y) { return icon.rgba[(y * 512 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);        // rounded corner
  EXPECT_EQ(alpha(511, 511), 0);
  EXPECT_EQ(alpha(256, 256), 255);  // inside
  EXPECT_EQ(alpha(256, 2), 255);    // straight edge
}

TEST(SemanticVersion, ParsesBySemverRules) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // Leading zeros are refused in purely numeric identifiers, so "1.2.3-01" fails while "1.2.3-0a"
  // passes as alphanumeric. The last row exceeds the range of a 64-bit integer and must be
  // reported as an error, not wrapped.
  const Case cases[] = {
      {"2026.10.11-yarv.2", true}, {"1.2.3", true},          {"0.0.0", true},          {"1.2.3+build.7", true},
      {"1.2.3-rc.1+b", true},      {"1.2.3-0a", true},       {"1.2", false},           {"1.2.3.4", false},
      {"01.2.3", false},           {"1.2.3-", false},        {"1.2.3-a..b", false},    {"1.2.3-01", false},
      {"1.2.3+", false},           {"v1.2.3", false},        {"", false},              {"1.2.-3", false},
      {"99999999999999999999.0.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto v = parse_semantic_version(c.text);
    EXPECT_EQ(v.ok(), c.valid);
    if (v.ok()) {
      // Accepted text has to come back unchanged, including pre-release and build parts.
      EXPECT_EQ(v->to_string(), c.text);
    }
  }
}

TEST(SemanticVersion, PrecedenceFollowsTheSemverRules) {
  auto v = [](std::string_view text) { return parse_semantic_version(text).value(); };
  // The rules' own ascending example, then numbers wider than one digit.
  const std::string_view ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                        "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",      "1.0.0",
                                        "1.0.1-0",      "1.0.1-9",       "1.0.1-10",        "1.0.1-a",
                                        "1.0.1",        "2.0.0",         "10.0.0"};
  // Comparing every pair in both directions, and each entry with itself, also catches an ordering
  // that is asymmetric or not transitive. The index comparison supplies the expected result, so a
  // new entry must be inserted at its sorted place.
  for (std::size_t i = 0; i < std::size(ascending); ++i)
    for (std::size_t j = 0; j < std::size(ascending); ++j)
      EXPECT_EQ(compare_precedence(v(ascending[i]), v(ascending[j])), i <=> j) << ascending[i] << " vs " << ascending[j];

  EXPECT_EQ(compare_precedence(v("1.0.0+build.1"), v("1.0.0+build.2")), std::strong_ordering::equal);
  // Numeric identifiers compare as numbers: 10 is above 2, although "10" sorts before "2" as text.
  // The build suffix has no influence.
  EXPECT_EQ(compare_precedence(v("2026.10.11-yarv.10"), v("2026.10.11-yarv.2+x")), std::strong_ordering::greater);
}

}  // namespace
}  // namespace zelvo::context
