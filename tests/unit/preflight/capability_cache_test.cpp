// The capability cache file: its exact layout, when a stored capability is
// handed out again, and what is never stored.

#include "preflight/capability_cache.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "logging/log.hpp"
#include "test_env.hpp"

namespace zelvo::preflight::managed {
namespace {

namespace fs = std::filesystem;

// Only bin_path depends on the folder; the other values are fixed and no binary has to exist. Two
// calls with the same folder therefore give equal fingerprints, which the tests rely on for a
// match.
ManagedBinFingerprint fingerprint_under(const fs::path& env_dir) {
  ManagedBinFingerprint f;
  f.bin_path = (env_dir / "bin" / "zelvo").string();
  f.bin_size = 2104;
  f.bin_mtime_ms = 1'760'000'000'123;
  f.quarno_root_id = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  f.marker_path = "markers";
  f.marker_size = 3;
  // The largest unsigned 64-bit value, 2^64 - 1. Going through a signed or floating-point number
  // would change it, so it shows that the file keeps all digits.
  f.marker_mtime_ms = 18'446'744'073'709'551'615ULL;
  f.llama_runtime = "nobin:0:0:0:0:0|root:-,-";
  return f;
}

// Passes the readiness rules with the reasons left unset; tests change single fields from here.
DesktopCapability ready_capability() {
  DesktopCapability c;
  c.desktop_protocol_version = 1;
  c.desktop_manageability_version = 2;
  c.supports_api_only = true;
  c.supports_provision_desktop_auth = true;
  c.supports_desktop_backend_ownership = true;
  c.quarno_install_ok = true;
  c.llama_runtime_ok = true;
  c.version = "2026.10.11";
  return c;
}

TEST(CapabilityCache, WritesPrettyJsonWithSchemaFirstAndNoFinalNewline) {
  ManagedBinFingerprint f = fingerprint_under("/q/zelvo_quarno");
  // Cleared to show that an absent value is written as null and its key is not left out.
  f.quarno_root_id.reset();
  DesktopCapability c = ready_capability();
  c.llama_runtime_ok.reset();
  c.llama_runtime_reason = "llama_runtime_missing:build";
  // Compared character by character, so key order, indentation and the missing final newline are
  // all fixed. The two version numbers appear twice, once beside the fingerprint and once inside
  // the capability.
  EXPECT_EQ(render_capability_cache(f, c),
            "{\n"
            "  \"schema\": 4,\n"
            "  \"bin_path\": \"/q/zelvo_quarno/bin/zelvo\",\n"
            "  \"bin_size\": 2104,\n"
            "  \"bin_mtime_ms\": 1760000000123,\n"
            "  \"quarno_root_id\": null,\n"
            "  \"marker_path\": \"markers\",\n"
            "  \"marker_size\": 3,\n"
            "  \"marker_mtime_ms\": 18446744073709551615,\n"
            "  \"llama_runtime\": \"nobin:0:0:0:0:0|root:-,-\",\n"
            "  \"desktop_protocol_version\": 1,\n"
            "  \"desktop_manageability_version\": 2,\n"
            "  \"capability\": {\n"
            "    \"desktop_protocol_version\": 1,\n"
            "    \"desktop_manageability_version\": 2,\n"
            "    \"supports_api_only\": true,\n"
            "    \"supports_provision_desktop_auth\": true,\n"
            "    \"supports_desktop_backend_ownership\": true,\n"
            "    \"desktop_auth_stale_reason\": null,\n"
            "    \"quarno_install_ok\": true,\n"
            "    \"quarno_install_reason\": null,\n"
            "    \"llama_runtime_ok\": null,\n"
            "    \"llama_runtime_reason\": \"llama_runtime_missing:build\",\n"
            "    \"version\": \"2026.10.11\"\n"
            "  }\n"
            "}");
}

TEST(CapabilityCache, ReadsBackWhatItWroteAndCreatesTheRootFolder) {
  zt::TempDir t;
  // Neither folder above the file exists yet, so the write has to create both.
  const fs::path file = t / "not-yet" / "quarno" / kCapabilityCacheFileName;
  const auto f = fingerprint_under(t / "not-yet" / "quarno" / "zelvo_quarno");
  DesktopCapability c = ready_capability();
  // Reasons are set while the matching flags stay true. The record is still handed out, so a
  // reason by itself does not make a capability stale, and the texts must survive the round trip.
  c.desktop_auth_stale_reason = "desktop_auth_disabled:policy";
  c.quarno_install_reason = "quarno_install_partial:torch";
  c.llama_runtime_reason = "llama_runtime_old:b1234";
  write_cached_capability_at(file, f, c);
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(read_cached_capability_at(file, f), c);
  // No file is an ordinary miss, not an error.
  EXPECT_FALSE(read_cached_capability_at(t / "missing.json", f));
}

// Edits of a written file, or of the fingerprint asked for, and whether the
// capability is still handed out.
TEST(CapabilityCache, HandsOutOnlyAnExactMatchOfThisBuildsRecord) {
  // edit_file changes what is on disk and edit_fingerprint what is asked for; a row uses at most
  // one of them, so a miss has one cause.
  struct Case {
    const char* name;
    std::function<void(nlohmann::ordered_json&)> edit_file;
    std::function<void(ManagedBinFingerprint&)> edit_fingerprint;
    bool used;
  };
  // The generic parameter lets the same lambda fill both function fields, which take different
  // types.
  auto none = [](auto&) {};
  // A difference of one in a fingerprint value is already a miss. Unknown extra keys do no harm,
  // but a needed key that is missing or has the wrong type rejects the whole record. The last row
  // matches in full and is still refused, because readiness is judged again on reading.
  const std::vector<Case> cases = {
      {"unchanged", none, none, true},
      {"binary one millisecond newer", none, [](ManagedBinFingerprint& f) { f.bin_mtime_ms += 1; }, false},
      {"marker hash differs", none, [](ManagedBinFingerprint& f) { *f.marker_mtime_ms -= 1; }, false},
      {"runtime stamp gone", none, [](ManagedBinFingerprint& f) { f.llama_runtime.reset(); }, false},
      {"schema 3", [](auto& j) { j["schema"] = 3; }, none, false},
      {"manageability 1", [](auto& j) { j["desktop_manageability_version"] = 1; }, none, false},
      {"protocol 2", [](auto& j) { j["desktop_protocol_version"] = 2; }, none, false},
      {"extra top-level key", [](auto& j) { j["written_by"] = "a newer build"; }, none, true},
      {"needed key missing", [](auto& j) { j.erase("bin_size"); }, none, false},
      {"size as text", [](auto& j) { j["bin_size"] = "2104"; }, none, false},
      {"capability not an object", [](auto& j) { j["capability"] = nlohmann::ordered_json::array(); }, none, false},
      {"capability key of the wrong type", [](auto& j) { j["capability"]["supports_api_only"] = 1; }, none, false},
      {"cached capability no longer ready", [](auto& j) { j["capability"]["quarno_install_ok"] = false; }, none,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zt::TempDir t;
    const fs::path file = t / kCapabilityCacheFileName;
    ManagedBinFingerprint f = fingerprint_under(t / "zelvo_quarno");
    // Starts from the real output, so the table does not have to repeat the layout; the ordered
    // type keeps the keys in their written order.
    auto json = nlohmann::ordered_json::parse(render_capability_cache(f, ready_capability()));
    c.edit_file(json);
    zt::write_file(file, json.dump(2));
    // Has to come after rendering: changed earlier, the new value would be in the file too and the
    // two would match again.
    c.edit_fingerprint(f);
    EXPECT_EQ(read_cached_capability_at(file, f).has_value(), c.used);
  }
}

TEST(CapabilityCache, RefusesFilesThatAreNotExactlyOneRecord) {
  zt::TempDir t;
  const fs::path file = t / kCapabilityCacheFileName;
  const auto f = fingerprint_under(t / "zelvo_quarno");
  const std::string good = render_capability_cache(f, ready_capability());
  // In the duplicate row, everything before the first comma is replaced by two equal schema
  // entries. Both say 4, so a parser that quietly kept the last one would accept the file; the
  // repetition itself must be refused.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"trailing text", good + "x"},
      {"two records", good + good},
      {"duplicate key", "{\"schema\": 4, \"schema\": 4" + good.substr(good.find(','))},
      {"truncated mid-write", good.substr(0, good.size() / 2)},
      {"empty", ""},
  };
  // Checked first, to show that the record is good before the spoiled variants overwrite the same
  // file.
  zt::write_file(file, good + "\n\t \r\n");
  EXPECT_TRUE(read_cached_capability_at(file, f)) << "white space after the record is fine";
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    zt::write_file(file, text);
    EXPECT_FALSE(read_cached_capability_at(file, f));
  }
}

TEST(CapabilityCache, AnAbsentRootIdOnlyMatchesAFingerprintWithoutOne) {
  zt::TempDir t;
  const fs::path file = t / kCapabilityCacheFileName;
  ManagedBinFingerprint without = fingerprint_under(t / "zelvo_quarno");
  without.quarno_root_id.reset();
  const ManagedBinFingerprint with = fingerprint_under(t / "zelvo_quarno");

  auto json = nlohmann::ordered_json::parse(render_capability_cache(without, ready_capability()));
  // The order matters: the first pass sees the key as null, and the second removes it from the
  // same object for good. Both forms mean no root id, so they match the fingerprint without one
  // and miss the other.
  for (const bool key_present : {true, false}) {
    SCOPED_TRACE(key_present ? "null" : "key missing");
    if (!key_present) json.erase("quarno_root_id");
    zt::write_file(file, json.dump(2));
    EXPECT_TRUE(read_cached_capability_at(file, without));
    EXPECT_FALSE(read_cached_capability_at(file, with));
  }
}

TEST(CapabilityCache, NeverStoresARuntimeStateTheToolCouldNotDetermine) {
  struct Case {
    std::optional<bool> ok;
    std::optional<std::string> reason;
    bool stored;
  };
  // Storing is refused when the flag is absent and the reason is exactly one of the first two
  // texts. A false flag is a definite answer and is stored, and so is
  // "llama_runtime_probe_failed:timeout", since the whole text is compared and not its start.
  const std::vector<Case> cases = {
      {std::nullopt, "llama_runtime_probe_failed", false},
      {std::nullopt, "llama_runtime_not_managed", false},
      {false, "llama_runtime_probe_failed", true},
      {std::nullopt, "llama_runtime_probe_failed:timeout", true},
      {std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason.value_or("(no reason)"));
    // A new folder for each row, so a file found below can only come from this row's write.
    zt::TempDir t;
    const fs::path file = t / kCapabilityCacheFileName;
    DesktopCapability cap = ready_capability();
    cap.llama_runtime_ok = c.ok;
    cap.llama_runtime_reason = c.reason;
    write_cached_capability_at(file, fingerprint_under(t / "zelvo_quarno"), cap);
    EXPECT_EQ(fs::exists(file), c.stored);
  }
}

TEST(CapabilityCache, AnOutdatedCapabilityIsUsedOnceTheFeedCeilingExcusesIt) {
  zt::TempDir t;
  const fs::path env_dir = t / "quarno" / "zelvo_quarno";
  const fs::path file = t / "quarno" / kCapabilityCacheFileName;
  const auto f = fingerprint_under(env_dir);
  DesktopCapability cap = ready_capability();
  // Older than the 2026.10.11 of the ready capability, which is enough to make the record stale on
  // reading.
  cap.version = "2026.9.30";
  // Writing does not judge staleness. That is left to the reader, because the verdict can change
  // later while the record stays the same.
  write_cached_capability_at(file, f, cap);  // stored although stale
  ASSERT_TRUE(fs::exists(file));
  EXPECT_FALSE(read_cached_capability_at(file, f));

  // The available version equals the cached one, so nothing newer can be had and the old version
  // is excused. The cache file and the fingerprint are untouched between the two reads; this file
  // alone turns the miss into a hit.
  zt::write_file(env_dir / kFeedCeilingFileName,
                 R"({"requested":"2026.10.11+202612110121.yarv","available":"2026.9.30"})");
  EXPECT_EQ(read_cached_capability_at(file, f), cap);
}

TEST(CapabilityCache, AFailedWriteIsAWarningOnly) {
  zt::TempDir t;
  const fs::path file = t / kCapabilityCacheFileName;
  fs::create_directories(file);  // a folder where the file belongs
  log::Capture logs;
  // Returns nothing, so the log is the one place where the failure shows.
  write_cached_capability_at(file, fingerprint_under(t / "zelvo_quarno"), ready_capability());
  EXPECT_TRUE(logs.contains(log::Level::Warn,
                            "Managed preflight: could not write capability cache: Is a directory (os error 21)"));
}

TEST(CapabilityCache, CachesOnlyUnderAFingerprintThatHeldThroughTheProbe) {
  const auto a = fingerprint_under("/q/zelvo_quarno");
  // Differs from the first in a single field, as if the marker had changed while the tool was
  // being probed.
  auto b = a;
  b.marker_mtime_ms = 7;
  EXPECT_EQ(fingerprint_to_cache_under(a, a), a);
  EXPECT_FALSE(fingerprint_to_cache_under(a, b));
  EXPECT_FALSE(fingerprint_to_cache_under(a, std::nullopt));
  EXPECT_FALSE(fingerprint_to_cache_under(std::nullopt, a));
  // Two absent fingerprints compare equal, but there is nothing to store a record under, so
  // equality alone is not enough.
  EXPECT_FALSE(fingerprint_to_cache_under(std::nullopt, std::nullopt));
}

TEST(CapabilityCache, LivesInTheQuarnoRootOfTheHome) {
  zt::TempDir t;
  // HOME is changed in a child process, which leaves the other tests' environment alone; its
  // status has to be 0 for the checks inside to count as passed.
  EXPECT_EQ(0, zt::run_in_child([&] {
              ::setenv("HOME", (t / "home").c_str(), 1);
              EXPECT_EQ(capability_cache_path(), t / "home" / ".zelvo-ai" / "quarno" / kCapabilityCacheFileName);
              // Written after the first lookup, and the next one already follows it, so the path
              // is worked out on each call and not remembered.
              zt::write_file(t / "home" / ".zelvo-ai" / "desktop_quarno_home", (t / "chosen").string());
              EXPECT_EQ(capability_cache_path(), t / "chosen" / kCapabilityCacheFileName);

              // The plain forms use that location.
              const auto f = fingerprint_under(t / "chosen" / "zelvo_quarno");
              // No path is passed here, so the file checked below shows that the chosen root is
              // used for writing, and the read after it shows the same for reading.
              write_cached_capability(f, ready_capability());
              EXPECT_TRUE(fs::exists(t / "chosen" / kCapabilityCacheFileName));
              EXPECT_EQ(read_cached_capability(f), ready_capability());
            }));
}

}  // namespace
}  // namespace zelvo::preflight::managed
