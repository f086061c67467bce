/*
 * Checks how the state of the managed install and the state of a backend are combined into one
 * preflight result, and how that result and the probes are turned into text. The tables feed
 * finished probe values to the choosers and compare whole result structs, so disposition, reason,
 * port, repair flag and tool path are checked together. Separate choosers cover a backend owned by
 * the desktop, where the log line is part of the expected outcome. The JSON tests reuse the
 * choosers to get realistic results and compare the text byte for byte.
 */
#include <gtest/gtest.h>

#include "logging/log.hpp"
#include "preflight/decision.hpp"
#include "preflight/types.hpp"

using namespace zelvo;
using namespace zelvo::preflight;
using D = DesktopPreflightDisposition;
using MP = ManagedProbe;
using BP = BackendProbe;

namespace {
const std::filesystem::path kBin = "/h/.zelvo-ai/quarno/zelvo_quarno/bin/zelvo";
// The line names the backend's reason, the one that gets replaced. The result carries the
// install's reason instead, so the log is where the backend's own reason can still be found.
constexpr std::string_view kHeldLine =
    "Desktop preflight: stale backend (native_path_leases_unsupported) reported as an unusable managed context";

std::optional<std::string> no_reason() { return std::nullopt; }
std::optional<std::string> some_reason(const char* t) { return std::string(t); }
}  // namespace

// An attached or conflicting backend decides the result whatever the install looks like; the
// install then adds just the tool path. With an unusable port, an ambiguous one or no backend, the
// install's state decides and no port is reported.
TEST(PreflightDecision, ChoosePreflight) {
  struct Case {
    const char* why;
    ManagedProbe managed;
    BackendProbe backend;
    DesktopPreflightResult expected;
  };
  // Repair is offered just for a stale install whose reason is neither busy nor a context reason.
  // So desktop_backend_version_outdated gives true, managed_environment_busy gives false, and
  // managed_environment_busy_x gives true again because the busy code must match in full. An
  // unavailable install is reported as ManagedStale too, but without a tool path and without
  // repair, whatever its reason.
  const Case cases[] = {
      {"attached wins over a stale install and still names its tool", MP::Stale{kBin, "cli_unusable"},
       BP::Attached{8890}, {D::AttachedReady, no_reason(), 8890, false, kBin}},
      {"a conflict carries its reason and port; no tool when none is installed", MP::Missing{},
       BP::Conflict{8891, "desktop_login_not_found"}, {D::ExternalConflict, some_reason("desktop_login_not_found"), 8891, false, std::nullopt}},
      {"a conflict over a ready install", MP::Ready{kBin}, BP::Conflict{8888, "desktop_owned_backend_active"},
       {D::ExternalConflict, some_reason("desktop_owned_backend_active"), 8888, false, kBin}},
      {"an unusable port neither serves nor blocks", MP::Ready{kBin}, BP::Unusable{8888, "quarno_root_id_mismatch"},
       {D::ManagedReady, no_reason(), std::nullopt, false, kBin}},
      {"an ambiguous port is dropped", MP::Missing{}, BP::AmbiguousRoot{8889, "ambiguous_root_external_backend_active"},
       {D::NotInstalled, no_reason(), std::nullopt, false, std::nullopt}},
      {"nothing installed", MP::Missing{}, BP::NoBackend{}, {D::NotInstalled, no_reason(), std::nullopt, false, std::nullopt}},
      {"a busy install is waited for, not repaired", MP::Stale{kBin, "managed_environment_busy"}, BP::NoBackend{},
       {D::ManagedStale, some_reason("managed_environment_busy"), std::nullopt, false, kBin}},
      {"a longer text that starts with the busy code is not busy", MP::Stale{kBin, "managed_environment_busy_x"},
       BP::NoBackend{}, {D::ManagedStale, some_reason("managed_environment_busy_x"), std::nullopt, true, kBin}},
      {"a context reason is not repaired", MP::Stale{kBin, "path_setting_unresolvable:PYTHONPATH"}, BP::NoBackend{},
       {D::ManagedStale, some_reason("path_setting_unresolvable:PYTHONPATH"), std::nullopt, false, kBin}},
      {"any other stale reason is repaired", MP::Stale{kBin, "desktop_backend_version_outdated"}, BP::NoBackend{},
       {D::ManagedStale, some_reason("desktop_backend_version_outdated"), std::nullopt, true, kBin}},
      {"an empty stale reason stays an empty text", MP::Stale{kBin, ""}, BP::NoBackend{},
       {D::ManagedStale, some_reason(""), std::nullopt, true, kBin}},
      {"unavailable never repairs and has no tool", MP::Unavailable{"working_directory_unavailable"},
       BP::Unusable{8888, "native_path_leases_unsupported"},
       {D::ManagedStale, some_reason("working_directory_unavailable"), std::nullopt, false, std::nullopt}},
      {"unavailable for a non-context reason still never repairs", MP::Unavailable{"cli_unusable"}, BP::NoBackend{},
       {D::ManagedStale, some_reason("cli_unusable"), std::nullopt, false, std::nullopt}},
  };
  for (const auto& c : cases) {
    const auto got = choose_preflight(c.managed, c.backend);
    // The message reads through the serialised results without a check, and it is built when the
    // comparison fails. A new row therefore needs a tool path in valid UTF-8, or the failure
    // message itself breaks.
    EXPECT_EQ(got, c.expected) << c.why << "\n got " << *serialize_preflight_result(got) << "\nwant "
                               << *serialize_preflight_result(c.expected);
  }
}

// Without a reason the owned backend is ready, even over a stale install. With one it is
// OwnedStale and repairable, unless the install is held back by a busy or context reason: then
// that reason replaces the backend's and repair turns false, since repairing could not go ahead.
TEST(PreflightDecision, OwnedBackend) {
  struct Case {
    const char* why;
    ManagedProbe managed;
    VerifiedOwnedBackendView owned;
    DesktopPreflightResult expected;
    bool held_line;
  };
  const Case cases[] = {
      {"usable owned backend", MP::Stale{kBin, "cli_unusable"}, {8889, std::nullopt},
       {D::OwnedReady, no_reason(), 8889, false, kBin}, false},
      {"stale owned backend, install fine", MP::Ready{kBin}, {8889, some_reason("native_path_leases_unsupported")},
       {D::OwnedStale, some_reason("native_path_leases_unsupported"), 8889, true, kBin}, false},
      {"stale owned backend, nothing installed", MP::Missing{}, {8889, some_reason("native_path_leases_unsupported")},
       {D::OwnedStale, some_reason("native_path_leases_unsupported"), 8889, true, std::nullopt}, false},
      {"a held install's reason wins", MP::Stale{kBin, "path_setting_unresolvable"}, {8889, some_reason("native_path_leases_unsupported")},
       {D::OwnedStale, some_reason("path_setting_unresolvable"), 8889, false, kBin}, true},
      {"a busy install's reason wins", MP::Unavailable{"managed_environment_busy"}, {8888, some_reason("native_path_leases_unsupported")},
       {D::OwnedStale, some_reason("managed_environment_busy"), 8888, false, std::nullopt}, true},
      {"a stale but not held install does not override", MP::Stale{kBin, "cli_unusable"}, {8888, some_reason("desktop_login_not_found")},
       {D::OwnedStale, some_reason("desktop_login_not_found"), 8888, true, kBin}, false},
  };
  for (const auto& c : cases) {
    log::Capture capture;
    EXPECT_EQ(choose_owned_preflight(c.managed, c.owned), c.expected) << c.why;
    // An exact count, so a line written twice fails as well as a missing one. The capture is made
    // anew for each case and starts empty.
    EXPECT_EQ(capture.count(log::Level::Info, kHeldLine), c.held_line ? 1u : 0u) << c.why;
    if (c.held_line) {
      // Looks at the first record, so in the held cases the chooser must log nothing ahead of this
      // line.
      EXPECT_EQ(capture.records().at(0).target, "zelvo_desktop::preflight");
    }
  }
}

TEST(PreflightDecision, OwnTransitionalAndUnmanageable) {
  // The expected struct stands in parentheses because the macro would otherwise split its
  // arguments at the commas inside the braces. The port is passed on as given, and a missing one
  // stays missing in the next check.
  EXPECT_EQ(choose_owned_transitional_preflight(MP::Ready{kBin}, 8890),
            (DesktopPreflightResult{D::ExternalConflict, some_reason("desktop_owned_backend_starting"), 8890, false, kBin}));
  EXPECT_EQ(choose_owned_transitional_preflight(MP::Missing{}, std::nullopt),
            (DesktopPreflightResult{D::ExternalConflict, some_reason("desktop_owned_backend_starting"), std::nullopt, false, std::nullopt}));
  // The given cause is appended after a colon, so the fixed code in front can still be recognised.
  EXPECT_EQ(choose_unmanageable_owned_preflight(MP::Stale{kBin, "cli_unusable"}, 8888, "desktop_auth_secret_rejected"),
            (DesktopPreflightResult{D::ExternalConflict, some_reason("desktop_owned_backend_unmanageable:desktop_auth_secret_rejected"),
                                    8888, false, kBin}));
}

TEST(PreflightDecision, ReasonPredicates) {
  // A path_setting_unresolvable reason may carry a detail after a colon, and the colon alone is
  // enough. The rows with extra letters but no colon guard against a plain prefix match, which
  // would withhold repair for unrelated reasons.
  const std::pair<const char*, bool> context[] = {
      {"working_directory_unavailable", true},   {"path_setting_unresolvable", true},
      {"path_setting_unresolvable:HOME", true},  {"path_setting_unresolvable:", true},
      {"path_setting_unresolvablex", false},     {"working_directory_unavailable_now", false},
      {"managed_environment_busy", false},       {"cli_unusable", false},
      {"", false},
  };
  for (const auto& [reason, expected] : context) EXPECT_EQ(is_context_reason(reason), expected) << reason;
  EXPECT_TRUE(is_busy_reason("managed_environment_busy"));
  // Unlike the context reasons, the busy code takes no detail after a colon.
  EXPECT_FALSE(is_busy_reason("managed_environment_busy:x"));
  EXPECT_FALSE(is_busy_reason("managed_environment_bus"));
}

// Compares text and not parsed JSON, so key order, spacing and escaping are all fixed. Values that
// are not set appear as null. The last two rows are built by hand to reach the largest 16-bit port
// and a path with quotes and a backslash.
TEST(PreflightResultJson, ByteExact) {
  struct Case {
    DesktopPreflightResult result;
    const char* json;
  };
  const Case cases[] = {
      {choose_preflight(MP::Stale{kBin, "managed_environment_busy"}, BP::NoBackend{}),
       R"({"disposition":"managed_stale","reason":"managed_environment_busy","port":null,"can_auto_repair":false,)"
       R"("managed_bin":"/h/.zelvo-ai/quarno/zelvo_quarno/bin/zelvo"})"},
      {choose_preflight(MP::Missing{}, BP::NoBackend{}),
       R"({"disposition":"not_installed","reason":null,"port":null,"can_auto_repair":false,"managed_bin":null})"},
      {choose_preflight(MP::Ready{kBin}, BP::Attached{8890}),
       R"({"disposition":"attached_ready","reason":null,"port":8890,"can_auto_repair":false,)"
       R"("managed_bin":"/h/.zelvo-ai/quarno/zelvo_quarno/bin/zelvo"})"},
      {choose_owned_preflight(MP::Missing{}, {8888, some_reason("native_path_leases_unsupported")}),
       R"({"disposition":"owned_stale","reason":"native_path_leases_unsupported","port":8888,"can_auto_repair":true,"managed_bin":null})"},
      {{D::OwnedReady, no_reason(), 65535, false, std::nullopt},
       R"({"disposition":"owned_ready","reason":null,"port":65535,"can_auto_repair":false,"managed_bin":null})"},
      {{D::ExternalConflict, some_reason(""), 8908, false, std::filesystem::path("/t/a \"b\"\\c")},
       R"({"disposition":"external_conflict","reason":"","port":8908,"can_auto_repair":false,"managed_bin":"/t/a \"b\"\\c"})"},
  };
  for (const auto& c : cases) {
    const auto json = serialize_preflight_result(c.result);
    ASSERT_TRUE(json.ok()) << json.error();
    EXPECT_EQ(*json, c.json);
  }

  // The byte 0xff never occurs in UTF-8. Such a path must fail with an error, not be written with
  // a replaced character, which would name a different file.
  const DesktopPreflightResult bad_bin{D::ManagedReady, no_reason(), std::nullopt, false, std::filesystem::path("/h/\xff/zelvo")};
  const auto failed = serialize_preflight_result(bad_bin);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "path contains invalid UTF-8 characters");
}

// The JSON name and the debug name are separate spellings of one value, so a new disposition needs
// both and a row here.
TEST(PreflightResultJson, DispositionNames) {
  const std::tuple<D, const char*, const char*> names[] = {
      {D::NotInstalled, "not_installed", "NotInstalled"},     {D::ManagedReady, "managed_ready", "ManagedReady"},
      {D::ManagedStale, "managed_stale", "ManagedStale"},     {D::OwnedReady, "owned_ready", "OwnedReady"},
      {D::OwnedStale, "owned_stale", "OwnedStale"},           {D::AttachedReady, "attached_ready", "AttachedReady"},
      {D::ExternalConflict, "external_conflict", "ExternalConflict"},
  };
  for (const auto& [d, json, debug] : names) {
    EXPECT_EQ(json_name(d), json);
    EXPECT_EQ(debug_name(d), debug);
  }
}

TEST(ProbeDebugForms, AsLogged) {
  EXPECT_EQ(MP(MP::Missing{}).debug_string(), "Missing");
  EXPECT_EQ(MP(MP::Ready{"/q/bin/zelvo"}).debug_string(), R"(Ready { bin: "/q/bin/zelvo" })");
  EXPECT_EQ(MP(MP::Stale{"/q/a\"b", "cli_unusable"}).debug_string(), R"(Stale { bin: "/q/a\"b", reason: "cli_unusable" })");
  EXPECT_EQ(MP(MP::Unavailable{"working_directory_unavailable"}).debug_string(),
            R"(Unavailable { reason: "working_directory_unavailable" })");
  EXPECT_EQ(BP(BP::Conflict{8890, "old_protocol"}).debug_string(), R"(Conflict { port: 8890, reason: "old_protocol" })");
  // Named escapes serve newline and tab, other control characters become a code point in braces,
  // and a byte that is not valid UTF-8 becomes two upper-case hex digits.
  EXPECT_EQ(debug_quoted("a\\b\n\t\x01\xff"), R"("a\\b\n\t\u{1}\xFF")");
}
