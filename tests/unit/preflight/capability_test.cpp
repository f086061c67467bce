/*
 * Checks how a backend's JSON capability document is parsed, judged and written back, and when a
 * recorded feed ceiling excuses an outdated version. The rule tables start from ready_doc(),
 * change keys through with() and pass through the parser in read(), so the rules see parsed input
 * and not hand-built structs. The document rule and the managed rule run on the same capability
 * and may differ just where a ceiling file lies in the install folder, so the last test builds
 * such a folder and watches the log too.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "logging/log.hpp"
#include "preflight/capability.hpp"
#include "test_env.hpp"

using namespace zelvo;
using namespace zelvo::preflight::managed;

namespace {
// A document that passes every check: each case below changes one thing.
nlohmann::json ready_doc() {
  // These values let the cases below probe both sides: manageability 1 is refused and 3 accepted,
  // so 2 is a minimum, while protocol 2 is refused, so that number has to match. The version must
  // be recent enough to pass.
  return {{"desktop_protocol_version", 1},     {"desktop_manageability_version", 2},
          {"supports_api_only", true},         {"supports_provision_desktop_auth", true},
          {"supports_desktop_backend_ownership", true}, {"quarno_install_ok", true},
          {"llama_runtime_ok", true},          {"version", "2026.10.11"}};
}

// Works on a copy, so the caller's document stays as it was. The text "<absent>" removes a key,
// while nullptr stores a JSON null, which the parser meets as a different input.
nlohmann::json with(nlohmann::json doc, const nlohmann::json& changes) {
  for (const auto& [k, v] : changes.items()) {
    if (v.is_string() && v == "<absent>")
      doc.erase(k);
    else
      doc[k] = v;
  }
  return doc;
}

// Goes through the text form, since the parser takes text. EXPECT is used because ASSERT cannot
// leave a function that returns a value; after a failed parse the caller gets a default capability
// and the loop over the cases goes on.
DesktopCapability read(const nlohmann::json& doc) {
  auto c = parse_desktop_capability(doc.dump());
  EXPECT_TRUE(c.ok()) << c.error() << " in " << doc.dump();
  return c.ok() ? *c : DesktopCapability{};
}

std::optional<std::string> none() { return std::nullopt; }
std::optional<std::string> some_text(const char* t) { return std::string(t); }
}  // namespace

TEST(DesktopCapabilityRules, StaleReasons) {
  struct Case {
    nlohmann::json doc;
    std::optional<std::string> reason;
  };
  const nlohmann::json absent = "<absent>";
  // Missing keys are not treated alike: without quarno_install_ok the install counts as
  // incomplete, but without llama_runtime_ok the runtime passes, even beside a runtime reason. A
  // reason given in the document replaces the general one, as missing_package:torch does for
  // quarno_install_incomplete. Of the versions, 2026.9.30 is outdated, 2026.8.1 too old and
  // 2026.10.11.post1 passes.
  const Case cases[] = {
      {ready_doc(), none()},
      {nlohmann::json::object(), some_text("desktop_protocol_incompatible")},
      // The first failing check wins, whatever else is wrong.
      {with(ready_doc(), {{"desktop_protocol_version", 2}, {"supports_api_only", false}}), some_text("desktop_protocol_incompatible")},
      {with(ready_doc(), {{"desktop_protocol_version", nullptr}}), some_text("desktop_protocol_incompatible")},
      {with(ready_doc(), {{"supports_api_only", absent}}), some_text("desktop_api_only_unsupported")},
      {with(ready_doc(), {{"supports_provision_desktop_auth", false}}), some_text("desktop_auth_unsupported")},
      {with(ready_doc(), {{"supports_provision_desktop_auth", false}, {"desktop_auth_stale_reason", ""}}), some_text("")},
      {with(ready_doc(), {{"supports_provision_desktop_auth", absent}, {"desktop_auth_stale_reason", "auth_disabled:policy"}}),
       some_text("auth_disabled:policy")},
      {with(ready_doc(), {{"desktop_manageability_version", 1}}), some_text("desktop_manageability_unsupported")},
      {with(ready_doc(), {{"desktop_manageability_version", absent}}), some_text("desktop_manageability_unsupported")},
      {with(ready_doc(), {{"desktop_manageability_version", 3}}), none()},
      {with(ready_doc(), {{"supports_desktop_backend_ownership", false}}), some_text("desktop_backend_ownership_unsupported")},
      {with(ready_doc(), {{"quarno_install_ok", absent}}), some_text("quarno_install_incomplete")},
      {with(ready_doc(), {{"quarno_install_ok", false}, {"quarno_install_reason", ""}}), some_text("")},
      {with(ready_doc(), {{"quarno_install_ok", false}, {"quarno_install_reason", "missing_package:torch"}}),
       some_text("missing_package:torch")},
      {with(ready_doc(), {{"llama_runtime_ok", false}}), some_text("llama_runtime_incomplete")},
      {with(ready_doc(), {{"llama_runtime_ok", false}, {"llama_runtime_reason", ""}}), some_text("llama_runtime_incomplete")},
      {with(ready_doc(), {{"llama_runtime_ok", false}, {"llama_runtime_reason", "llama_binary_missing:llama-server"}}),
       some_text("llama_binary_missing:llama-server")},
      // Only an explicit false counts against the runtime.
      {with(ready_doc(), {{"llama_runtime_ok", absent}, {"llama_runtime_reason", "llama_runtime_probe_failed"}}), none()},
      {with(ready_doc(), {{"version", absent}}), some_text("desktop_backend_version_missing")},
      {with(ready_doc(), {{"version", "2026.9.30"}}), some_text("desktop_backend_version_outdated")},
      {with(ready_doc(), {{"version", "2026.8.1"}}), some_text("desktop_backend_version_too_old")},
      {with(ready_doc(), {{"version", "dev"}}), some_text("desktop_backend_version_invalid")},
      {with(ready_doc(), {{"version", "2026.10.11.post1"}}), none()},
  };
  for (const auto& c : cases) {
    const auto capability = read(c.doc);
    EXPECT_EQ(desktop_capability_stale_reason(capability), c.reason) << c.doc.dump();
    // Without a ceiling file the managed rule agrees with the document rule.
    EXPECT_EQ(managed_capability_stale_reason("/nonexistent/zelvo_quarno/bin/zelvo", capability), c.reason);
    EXPECT_EQ(managed_capability_ready("/nonexistent/zelvo_quarno/bin/zelvo", capability), !c.reason.has_value());
  }
}

// One known key with a wrong type or range spoils the whole document; it does not fall back to a
// default. Protocol and manageability numbers must be JSON integers that fit 16 unsigned bits, so
// 1.0, -1 and 65536 fail while 65535 is read below. A repeated key fails even when both values are
// equal.
TEST(DesktopCapabilityDocument, UnreadableDocuments) {
  const char* unreadable[] = {
      R"({"desktop_protocol_version":1,"desktop_protocol_version":1})",
      R"({"desktop_protocol_version":"1"})",
      R"({"desktop_protocol_version":1.0})",
      R"({"desktop_protocol_version":-1})",
      R"({"desktop_manageability_version":65536})",
      R"({"supports_api_only":1})",
      R"({"quarno_install_ok":"true"})",
      R"({"version":2026})",
      R"({"llama_runtime_reason":["a"]})",
      R"([1,2,true])",
      R"("ready")",
      R"({"desktop_protocol_version":1} trailing)",
      R"({"desktop_protocol_version":1}{})",
      "",
  };
  for (const char* text : unreadable) EXPECT_FALSE(parse_desktop_capability(text).ok()) << text;

  // Unknown keys are ignored, nulls mean "not stated", white space may follow.
  const auto c = parse_desktop_capability(
      " {\"desktop_protocol_version\":65535,\"future_flag\":{\"x\":[1]},\"version\":null,\"llama_runtime_ok\":null}\r\n\t ");
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->desktop_protocol_version, 65535);
  EXPECT_FALSE(c->version.has_value());
  EXPECT_FALSE(c->llama_runtime_ok.has_value());
}

// Fields that are not set are written as null, not left out, and come back as unset, so the round
// trip gives an equal struct. The expected order is not alphabetical, as a plain nlohmann::json
// object would make it, so the writer must keep an order of its own.
TEST(DesktopCapabilityDocument, WrittenWithEveryKeyInOrder) {
  DesktopCapability c;
  c.desktop_protocol_version = 1;
  c.supports_provision_desktop_auth = false;
  c.desktop_auth_stale_reason = "";
  c.llama_runtime_reason = "llama_binary_missing:llama-server";
  c.version = "2026.10.11";
  const std::string text = desktop_capability_to_json(c).dump();
  EXPECT_EQ(text,
            R"({"desktop_protocol_version":1,"desktop_manageability_version":null,"supports_api_only":null,)"
            R"("supports_provision_desktop_auth":false,"supports_desktop_backend_ownership":null,)"
            R"("desktop_auth_stale_reason":"","quarno_install_ok":null,"quarno_install_reason":null,)"
            R"("llama_runtime_ok":null,"llama_runtime_reason":"llama_binary_missing:llama-server","version":"2026.10.11"})");
  const auto back = parse_desktop_capability(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, c);
}

TEST(FeedCeiling, Forms) {
  const FeedCeiling expected{"2026.10.11+202612110121.yarv", "2026.9.30"};
  // A failed parse becomes an empty FeedCeiling here, which differs from expected, so it shows as
  // a mismatch and nothing reads a missing value.
  EXPECT_EQ(parse_feed_ceiling(R"({"requested":"2026.10.11+202612110121.yarv","available":"2026.9.30"})").value_or({}),
            expected);
  EXPECT_EQ(parse_feed_ceiling(R"(["2026.10.11+202612110121.yarv","2026.9.30"])" "\n").value_or({}), expected);
  const char* unusable[] = {
      R"({"requested":"2026.10.11+202612110121.yarv"})",
      R"({"requested":"a","available":"b","available":"c"})",
      R"({"requested":"a","available":1})",
      R"(["a"])",
      R"(["a","b","c"])",
      R"({"requested":"a","available":"b"} trailing)",
      R"("a")",
      "not json",
  };
  for (const char* text : unusable) EXPECT_FALSE(parse_feed_ceiling(text).ok()) << text;
}

// The excuse needs several things at once: a usable file, a requested build equal to the expected
// one, an available version that parses, and an installed version not older than it. If one of
// them fails, the outdated reason stands.
TEST(FeedCeiling, ExcusesAnOutdatedBackendOnlyWhenNothingNewerIsOffered) {
  zt::TempDir dir;
  const auto install = dir / "quarno" / "zelvo_quarno";
  const auto bin = install / "bin" / "zelvo";
  // Makes the folder but no binary: the rule must find the ceiling file, two levels above bin,
  // from the path alone.
  std::filesystem::create_directories(bin.parent_path());
  const auto ceiling_file = install / "zelvo_feed_ceiling.json";
  // The whole text has to match, suffix included; a ceiling recorded for plain 2026.10.11 belongs
  // to another build.
  const std::string build = "2026.10.11+202612110121.yarv";
  const std::string excused_line = "Managed preflight: backend 2026.9.30 is the newest the package index has; not repairing";

  struct Case {
    const char* why;
    std::optional<std::string> ceiling;  // none: no file
    std::string version;
    std::optional<std::string> reason;
  };
  // With 2026.9.30 installed, an offer of 2026.9.30 or 2026.9.1 excuses it, because a repair could
  // bring nothing newer, while 2026.9.31 does not. An installed 2026.8.1 stays too old although
  // the offer, 2026.8.0, is older still.
  const Case cases[] = {
      {"no ceiling file", std::nullopt, "2026.9.30", some_text("desktop_backend_version_outdated")},
      {"installed equals the newest offered",
       R"({"requested":")" + build + R"(","available":"2026.9.30"})", "2026.9.30", none()},
      {"installed newer than offered", "[\"" + build + "\",\"2026.9.1\"]", "2026.9.30", none()},
      {"a newer release is offered", R"({"requested":")" + build + R"(","available":"2026.9.31"})", "2026.9.30",
       some_text("desktop_backend_version_outdated")},
      {"ceiling recorded for another build",
       R"({"requested":"2026.10.11","available":"2026.9.1"})", "2026.9.30", some_text("desktop_backend_version_outdated")},
      {"trailing text makes the file unusable",
       R"({"requested":")" + build + R"(","available":"2026.9.30"} extra)", "2026.9.30",
       some_text("desktop_backend_version_outdated")},
      {"available does not parse", R"({"requested":")" + build + R"(","available":"latest"})", "2026.9.30",
       some_text("desktop_backend_version_outdated")},
      {"only an outdated reason is excused", R"({"requested":")" + build + R"(","available":"2026.8.0"})", "2026.8.1",
       some_text("desktop_backend_version_too_old")},
  };
  for (const auto& c : cases) {
    // The cases share one folder, so a file left by the previous case has to go first. Removing a
    // file that is not there is no error.
    std::filesystem::remove(ceiling_file);
    if (c.ceiling) zt::write_file(ceiling_file, *c.ceiling);
    auto doc = ready_doc();
    doc["version"] = c.version;
    const auto capability = read(doc);
    log::Capture capture;
    EXPECT_EQ(managed_capability_stale_reason(bin, capability), c.reason) << c.why;
    EXPECT_EQ(managed_capability_ready(bin, capability), !c.reason.has_value()) << c.why;
    // The exception explains itself in the log, and only then.
    const bool excused = !c.reason && c.version == "2026.9.30";
    // Tests for presence and not for a count, since both managed calls above may write the line.
    EXPECT_EQ(capture.contains(log::Level::Info, excused_line), excused) << c.why;
    // The document rule alone never consults the ceiling.
    EXPECT_EQ(desktop_capability_stale_reason(capability),
              c.version == "2026.8.1" ? some_text("desktop_backend_version_too_old") : some_text("desktop_backend_version_outdated"));
  }
}
