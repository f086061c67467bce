/*
 * Covers the way from a backend's health answer to the choice of a running backend.
 * read_health_answer turns a body into an optional answer: two flags for status and service, and a
 * BackendHealth whose fields may each be absent. Two further functions turn such fields into a
 * stale reason, where no value means usable, and choose_existing_backend picks one result from a
 * list of probes. The tests hand each step its input directly instead of asking a live backend.
 * Most are tables whose rows start from a good value and change one thing.
 */
#include <gtest/gtest.h>

#include "logging/log.hpp"
#include "preflight/backend.hpp"

using namespace zelvo;
using namespace zelvo::preflight;
using BP = BackendProbe;

namespace {
// Wraps the text in an optional, so that a present but empty string stays distinct from no value.
std::optional<std::string> s(const char* t) { return std::string(t); }
// Has the same type as what s() returns, so either can fill an expected field.
const std::optional<std::string> kNone;
}  // namespace

TEST(BackendHealthAnswer, WhetherAnAnswerCountsAndWhatIsKeptOfIt) {
  const std::string id(64, 'a');
  // The raw string is cut in two so that the 64-character id can be spliced in. The body also
  // carries keys that must be ignored: "extra" inside the owner and "unknown" at the top.
  const auto answer = read_health_answer(R"({"status":"healthy","service":"Lornith UI Backend","quarno_root_id":")" + id +
                                         R"(","version":"2026.9.1","desktop_auth_stale_reason":"",
      "desktop_owner":{"kind":"tauri","token_sha256":"abc","extra":1},"desktop_protocol_version":1,
      "desktop_manageability_version":2,"supports_desktop_auth":true,"supports_desktop_backend_ownership":false,
      "native_path_leases_supported":true,"unknown":[1,{"x":1,"x":2}]})");
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->healthy);
  EXPECT_TRUE(answer->service_ok);
  // Compared as a whole below, so a field that was wrongly filled in is caught as well as one that
  // was lost.
  BackendHealth want;
  want.quarno_root_id = id;
  want.version = "2026.9.1";
  // An empty reason is kept as a present, empty string; the capability rules further down tell it
  // apart from a missing one.
  want.desktop_auth_stale_reason = "";
  want.desktop_owner = DesktopOwnerHealth{s("tauri"), s("abc")};
  want.desktop_protocol_version = 1;
  want.desktop_manageability_version = 2;
  want.supports_desktop_auth = true;
  want.supports_desktop_backend_ownership = false;
  want.native_path_leases_supported = true;
  EXPECT_EQ(answer->health, want) << "a repeated key deep in a key nobody reads is no concern";

  struct Case {
    const char* why;
    std::string body;
    // readable means that the body is one complete JSON document. When it is false there is no
    // answer, and the other two flags in the row are not compared.
    bool readable, healthy, service_ok;
  };
  // Unreadable and unhealthy are different outcomes: broken JSON gives no answer, while valid JSON
  // of the wrong shape, even an array, gives one with both flags false. For a repeated status the
  // last value counts, so "healthy" then "ok" is not healthy and the reverse order is. Only the
  // word "healthy" sets the flag, and the service name is compared with its letter case.
  const Case counted[] = {
      {"not JSON", "not json", false, false, false},
      {"text after the document", R"({"status":"healthy"} x)", false, false, false},
      {"a top-level key given twice counts with its last value",
       R"({"status":"healthy","service":"Zelvo UI Backend","status":"ok"})", true, false, true},
      {"a working backend that repeats a key", R"({"status":"ok","service":"Zelvo UI Backend","status":"healthy"})",
       true, true, true},
      {"white space around the document", " \n{\"status\":\"healthy\",\"service\":\"Zelvo UI Backend\"}\n ", true, true,
       true},
      {"only the liveness word", R"({"status":"alive","service":"Zelvo UI Backend"})", true, false, true},
      {"status ok", R"({"status":"ok","service":"Zelvo UI Backend"})", true, false, true},
      {"another service", R"({"status":"healthy","service":"other"})", true, true, false},
      {"service in other letter case", R"({"status":"healthy","service":"zelvo ui backend"})", true, true, false},
      {"status not a string", R"({"status":true,"service":"Zelvo UI Backend"})", true, false, true},
      {"an array answer", R"(["healthy","Zelvo UI Backend"])", true, false, false},
      {"an array of objects that repeat keys", R"([{"a":1,"a":2}])", true, false, false},
  };
  for (const auto& c : counted) {
    const auto got = read_health_answer(c.body);
    // Stops on a mismatch, because the lines below read through the result.
    ASSERT_EQ(got.has_value(), c.readable) << c.why;
    if (!got) continue;
    EXPECT_EQ(got->healthy, c.healthy) << c.why;
    EXPECT_EQ(got->service_ok, c.service_ok) << c.why;
  }
}

// A field with an unexpected type is treated as if it had not been sent, and the rest of the
// answer stays usable.
TEST(BackendHealthAnswer, FieldsOfAnotherTypeAreAbsent) {
  struct Case {
    const char* why;
    std::string fields;
    std::function<bool(const BackendHealth&)> check;
  };
  using H = BackendHealth;
  // Version numbers must be whole and fit 16 bits: 65535 is kept, while 65536 is dropped and not
  // wrapped round to 0. The owner is all or nothing: one member of the wrong type or a repeated
  // key drops it entirely, but an empty object is an owner with both parts absent. An array of two
  // is read by position, kind and then token hash. Given twice at the top level, the owner is
  // dropped, whereas version keeps its last value, "b".
  const Case cases[] = {
      {"protocol as text", R"("desktop_protocol_version":"1")", [](const H& h) { return !h.desktop_protocol_version; }},
      {"protocol as float", R"("desktop_protocol_version":1.0)", [](const H& h) { return !h.desktop_protocol_version; }},
      {"protocol negative", R"("desktop_protocol_version":-1)", [](const H& h) { return !h.desktop_protocol_version; }},
      {"manageability beyond 16 bits", R"("desktop_manageability_version":65536)",
       [](const H& h) { return !h.desktop_manageability_version; }},
      {"manageability at the top of 16 bits", R"("desktop_manageability_version":65535)",
       [](const H& h) { return h.desktop_manageability_version == std::optional<std::uint16_t>(65535); }},
      {"auth support as text", R"("supports_desktop_auth":"true")", [](const H& h) { return !h.supports_desktop_auth; }},
      {"leases as number", R"("native_path_leases_supported":1)",
       [](const H& h) { return !h.native_path_leases_supported; }},
      {"root id as number", R"("quarno_root_id":5)", [](const H& h) { return !h.quarno_root_id; }},
      {"owner null", R"("desktop_owner":null)", [](const H& h) { return !h.desktop_owner; }},
      {"owner as text", R"("desktop_owner":"tauri")", [](const H& h) { return !h.desktop_owner; }},
      {"owner as a pair", R"("desktop_owner":["tauri","abc"])",
       [](const H& h) { return h.desktop_owner == DesktopOwnerHealth{s("tauri"), s("abc")}; }},
      {"owner pair with a null", R"("desktop_owner":[null,"abc"])",
       [](const H& h) { return h.desktop_owner == DesktopOwnerHealth{kNone, s("abc")}; }},
      {"owner array of three", R"("desktop_owner":["tauri","abc","x"])", [](const H& h) { return !h.desktop_owner; }},
      {"owner with a repeated key", R"("desktop_owner":{"kind":"tauri","kind":"other"},"version":"v")",
       [](const H& h) { return !h.desktop_owner && h.version == s("v"); }},
      {"owner given twice", R"("desktop_owner":{"kind":"tauri"},"version":"v","desktop_owner":{"kind":"tauri"})",
       [](const H& h) { return !h.desktop_owner && h.version == s("v"); }},
      {"owner given twice, the second time as a pair", R"("desktop_owner":null,"desktop_owner":["tauri","abc"])",
       [](const H& h) { return !h.desktop_owner; }},
      {"another key given twice", R"("version":"a","desktop_protocol_version":1,"version":"b")",
       [](const H& h) { return h.version == s("b") && h.desktop_protocol_version == std::optional<std::uint16_t>(1); }},
      {"owner kind as number", R"("desktop_owner":{"kind":5,"token_sha256":"abc"})",
       [](const H& h) { return !h.desktop_owner; }},
      {"owner with neither field", R"("desktop_owner":{})",
       [](const H& h) { return h.desktop_owner == DesktopOwnerHealth{}; }},
  };
  for (const auto& c : cases) {
    // The row's text goes between a comma and the closing brace, so it must hold at least one
    // member and no trailing comma.
    const auto got = read_health_answer(R"({"status":"healthy","service":"Zelvo UI Backend",)" + c.fields + "}");
    ASSERT_TRUE(got.has_value()) << c.why;
    EXPECT_TRUE(got->healthy) << c.why << ": a bad field never spoils the whole answer";
    EXPECT_TRUE(c.check(got->health)) << c.why;
  }
}

TEST(BackendHealthAnswer, CapabilityAndLeaseRules) {
  // A backend that passes every rule, with the lowest version that does. Lease support is left
  // unset here, which shows that the capability rules do not look at it.
  BackendHealth ready;
  ready.desktop_protocol_version = 1;
  ready.desktop_manageability_version = 2;
  ready.supports_desktop_auth = true;
  ready.supports_desktop_backend_ownership = true;
  ready.version = "2026.8.4";

  struct Case {
    const char* why;
    // Works on a copy of the ready backend and usually spoils a single field, so the expected
    // reason can be traced to that field.
    std::function<void(BackendHealth&)> change;
    std::optional<std::string> expected;
  };
  // For the protocol and auth rules, the backend's own reason replaces the standard text. A
  // missing or empty version passes, but text that is no version is refused. The minimum is
  // 2026.8.4: 2026.8.3 is too old, and so is 2026.8.4rc1, as a pre-release sorts before its
  // release.
  const Case cases[] = {
      {"ready", [](BackendHealth&) {}, kNone},
      {"no version at all passes", [](BackendHealth& h) { h.version.reset(); }, kNone},
      {"an empty version passes", [](BackendHealth& h) { h.version = ""; }, kNone},
      {"protocol 2 with the backend's own reason", [](BackendHealth& h) {
         h.desktop_protocol_version = 2;
         h.desktop_auth_stale_reason = "old_protocol";
       }, s("old_protocol")},
      {"protocol 2 with an empty reason keeps it empty", [](BackendHealth& h) {
         // What counts is whether a reason was sent, not whether it says anything, so the result
         // is a present empty string and not desktop_protocol_incompatible.
         h.desktop_protocol_version = 2;
         h.desktop_auth_stale_reason = "";
       }, s("")},
      {"protocol 2", [](BackendHealth& h) { h.desktop_protocol_version = 2; }, s("desktop_protocol_incompatible")},
      {"no protocol", [](BackendHealth& h) { h.desktop_protocol_version.reset(); }, s("desktop_protocol_incompatible")},
      {"protocol wins over everything else", [](BackendHealth& h) {
         // Three rules are broken at once and a single reason comes back, which fixes the protocol
         // check as the first.
         h.desktop_protocol_version.reset();
         h.supports_desktop_auth = false;
         h.version = "dev";
       }, s("desktop_protocol_incompatible")},
      {"no desktop auth", [](BackendHealth& h) { h.supports_desktop_auth = false; }, s("desktop_auth_unsupported")},
      {"no desktop auth, with the backend's reason", [](BackendHealth& h) {
         // Absent support is treated like a plain false; the row before this one covers false.
         h.supports_desktop_auth.reset();
         h.desktop_auth_stale_reason = "auth_disabled";
       }, s("auth_disabled")},
      {"manageability 0", [](BackendHealth& h) { h.desktop_manageability_version = 0; },
       s("desktop_manageability_unsupported")},
      {"no manageability", [](BackendHealth& h) { h.desktop_manageability_version.reset(); },
       s("desktop_manageability_unsupported")},
      {"manageability 1 is enough", [](BackendHealth& h) { h.desktop_manageability_version = 1; }, kNone},
      {"no ownership support", [](BackendHealth& h) { h.supports_desktop_backend_ownership.reset(); },
       s("desktop_backend_ownership_unsupported")},
      {"too old", [](BackendHealth& h) { h.version = "2026.8.3"; }, s("desktop_backend_version_too_old")},
      {"not a version", [](BackendHealth& h) { h.version = "dev"; }, s("desktop_backend_version_invalid")},
      {"a pre-release of the minimum", [](BackendHealth& h) { h.version = "2026.8.4rc1"; },
       s("desktop_backend_version_too_old")},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row keeps one row's change out of the next.
    BackendHealth h = ready;
    c.change(h);
    EXPECT_EQ(backend_capability_stale_reason(h), c.expected) << c.why;
  }

  // Lease support is judged separately and has to be stated: no answer on the matter gives the
  // same reason as a clear no.
  EXPECT_EQ(backend_native_lease_stale_reason(true), kNone);
  EXPECT_EQ(backend_native_lease_stale_reason(false), s("native_path_leases_unsupported"));
  EXPECT_EQ(backend_native_lease_stale_reason(std::nullopt), s("native_path_leases_unsupported"));
}

// The ranking goes by kind before position: a conflict, then an attachable backend, then an
// unusable one, and NoBackend when none of these is left. Within one kind, the first in the list
// wins.
TEST(ExistingBackendChoice, ConflictThenAttachedThenUnusable) {
  const std::string ambiguous(kAmbiguousRootExternalBackendActive);
  struct Case {
    const char* why;
    std::vector<BackendProbe> probes;
    BackendProbe expected;
    // Log lines expected in order. An empty list also demands that nothing is logged.
    std::vector<std::string> skipped_lines;
  };
  // In the second row, the conflict on 8890 wins although 8888 could be attached. In the last,
  // both ambiguous installs are logged, including the one after the unusable result that is
  // returned, so the list is walked to its end.
  const Case cases[] = {
      {"nothing answered", {}, BP::NoBackend{}, {}},
      {"a conflict on a higher port beats an attachable lower one",
       {BP::Attached{8888}, BP::Conflict{8890, "desktop_login_not_found"}},
       BP::Conflict{8890, "desktop_login_not_found"}, {}},
      {"the first conflict", {BP::Conflict{8889, "a"}, BP::Conflict{8890, "b"}}, BP::Conflict{8889, "a"}, {}},
      {"the first attachable", {BP::Unusable{8888, "x"}, BP::Attached{8889}, BP::Attached{8895}}, BP::Attached{8889}, {}},
      {"unusable only when nothing else", {BP::Unusable{8891, "x"}, BP::Unusable{8892, "y"}}, BP::Unusable{8891, "x"},
       {}},
      {"unconfirmed installs are skipped and logged",
       {BP::AmbiguousRoot{8888, ambiguous}, BP::Unusable{8889, "quarno_root_id_mismatch"},
        BP::AmbiguousRoot{8890, ambiguous}},
       BP::Unusable{8889, "quarno_root_id_mismatch"},
       {"Desktop preflight: skipping port 8888 (ambiguous_root_external_backend_active)",
        "Desktop preflight: skipping port 8890 (ambiguous_root_external_backend_active)"}},
  };
  for (const auto& c : cases) {
    // Made anew for each row and before the call, so that it holds just the lines of that one
    // choice.
    log::Capture capture;
    EXPECT_EQ(choose_existing_backend(c.probes), c.expected) << c.why;
    std::vector<std::string> lines;
    for (const auto& r : capture.records()) {
      EXPECT_EQ(r.level, log::Level::Info);
      EXPECT_EQ(r.target, "zelvo_desktop::preflight::backend");
      lines.push_back(r.message);
    }
    EXPECT_EQ(lines, c.skipped_lines) << c.why;
  }
}
