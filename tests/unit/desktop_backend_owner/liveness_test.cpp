/*
 * Checks how a backend's liveness answer is read and then judged. parse_desktop_liveness turns an
 * object or an array into a struct of optional fields. liveness_verifies_metadata compares that
 * struct with an ownership record, and lifecycle_control_block_reason looks at its versions and
 * capability flags without needing a record. The answer and the record are built from the same
 * root id and hash, so they agree until a table row changes something.
 */
#include "desktop_backend_owner/liveness.hpp"

#include <gtest/gtest.h>

using namespace zelvo::desktop_backend_owner;

namespace {

// Only the length and the difference matter here: the two values must differ from each other and
// from the runs of c and d used as foreign values below.
const std::string kRoot = std::string(64, 'a');
const std::string kHash = std::string(64, 'b');

// Fills all eight fields of the struct. The version key is a ninth one that the struct does not
// take, so reading this text also shows that unknown keys are passed over.
std::string full_answer() {
  return R"({"status":"healthy","service":"Zelvo UI Backend","desktop_protocol_version":1,)"
         R"("desktop_manageability_version":1,"supports_desktop_auth":true,)"
         R"("supports_desktop_backend_ownership":true,"desktop_owner":{"kind":"tauri","token_sha256":")" +
         kHash + R"("},"quarno_root_id":")" + kRoot + R"(","version":"2026.10.11"})";
}

// Sets only the fields compared with the answer and leaves the rest at their defaults. No token is
// set, so verification has to work from the stored hash alone.
DesktopBackendMetadata record() {
  DesktopBackendMetadata m;
  m.quarno_root_id = kRoot;
  m.token_sha256 = kHash;
  return m;
}

}  // namespace

TEST(Liveness, ReadingAnswers) {
  auto full = parse_desktop_liveness(full_answer());
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->status, "healthy");
  EXPECT_EQ(full->desktop_protocol_version, 1);
  ASSERT_TRUE(full->desktop_owner.has_value());
  EXPECT_EQ(full->desktop_owner->token_sha256, kHash);

  // The array form lists the fields by position, with the owner as a nested array of kind and
  // hash. The two versions are 1 and 2, so reading them in swapped order would show.
  auto array = parse_desktop_liveness(R"(["alive","Lornith UI Backend",1,2,true,true,["tauri",")" + kHash + R"("],")" +
                                      kRoot + R"("])");
  ASSERT_TRUE(array.ok()) << array.error();
  EXPECT_EQ(array->service, "Lornith UI Backend");
  EXPECT_EQ(array->desktop_manageability_version, 2);
  EXPECT_EQ(array->desktop_owner, (HealthDesktopOwner{"tauri", kHash}));

  // A null value and a missing key both leave a field unset, so this answer equals a default
  // struct.
  auto empty = parse_desktop_liveness(R"({"desktop_owner":null,"status":null})");
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(*empty, DesktopLiveness{});

  // A u16 ends at 65535, so 70000 is refused instead of wrapping around, and so is -1. Repeated
  // keys are refused inside desktop_owner as well as at the top level. An array must have all
  // eight elements, although an object may leave keys out.
  const struct {
    const char* body;
    const char* error_fragment;
  } bad[] = {
      {R"({"status":"healthy","status":"alive"})", "duplicate key `status`"},
      {R"({"desktop_protocol_version":70000})", "expected u16"},
      {R"({"desktop_protocol_version":-1})", "expected u16"},
      {R"({"supports_desktop_auth":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"desktop_owner":{"kind":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"desktop_owner":{"kind":"tauri","kind":"x"}})", "duplicate key `kind`"},
      {R"({"status":"healthy"} trailing)", "parse error"},
      {R"(["healthy"])", "invalid length 1, expected struct DesktopLiveness with 8 elements"},
      {"not-json", "parse error"},
      {"42", "invalid type: integer `42`, expected struct DesktopLiveness"},
  };
  for (const auto& b : bad) {
    auto r = parse_desktop_liveness(b.body);
    ASSERT_FALSE(r.ok()) << b.body;
    EXPECT_NE(r.error().find(b.error_fragment), std::string::npos) << b.body << ": " << r.error();
  }
}

// Every row after the first changes a copy of the full answer. Status may be healthy or alive and
// the service one of two names; owner kind, token hash and root id must equal the record's.
// Comparison is case-sensitive, and an unset field counts as a mismatch, never as a match.
TEST(Liveness, VerifyingARecord) {
  const auto base = *parse_desktop_liveness(full_answer());
  struct Case {
    const char* name;
    void (*change)(DesktopLiveness&);
    bool verifies;
  };
  const Case cases[] = {
      {"full answer", [](DesktopLiveness&) {}, true},
      {"alive and the other service name",
       [](DesktopLiveness& l) {
         l.status = "alive";
         l.service = "Lornith UI Backend";
       },
       true},
      {"status Healthy", [](DesktopLiveness& l) { l.status = "Healthy"; }, false},
      {"no status", [](DesktopLiveness& l) { l.status.reset(); }, false},
      {"other service", [](DesktopLiveness& l) { l.service = "Other"; }, false},
      {"no owner", [](DesktopLiveness& l) { l.desktop_owner.reset(); }, false},
      {"other root", [](DesktopLiveness& l) { l.quarno_root_id = std::string(64, 'c'); }, false},
      {"no root", [](DesktopLiveness& l) { l.quarno_root_id.reset(); }, false},
      {"kind Tauri", [](DesktopLiveness& l) { l.desktop_owner->kind = "Tauri"; }, false},
      {"no kind", [](DesktopLiveness& l) { l.desktop_owner->kind.reset(); }, false},
      {"foreign hash", [](DesktopLiveness& l) { l.desktop_owner->token_sha256 = std::string(64, 'd'); }, false},
      {"no hash", [](DesktopLiveness& l) { l.desktop_owner->token_sha256.reset(); }, false},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row, so one row's change cannot carry over and make a later row fail
    // for the wrong reason.
    auto l = base;
    c.change(l);
    EXPECT_EQ(liveness_verifies_metadata(l, record()), c.verifies) << c.name;
  }
}

// The checks run in a fixed order of protocol, auth, manageability, ownership, and the first that
// fails gives the reason. With 0, false, 0, false everything fails and the protocol is reported;
// with 1, false, 0, true it is auth. No reason means control is allowed.
TEST(Liveness, LifecycleControlBlockReason) {
  struct Case {
    std::optional<std::uint16_t> protocol;
    std::optional<bool> auth;
    std::optional<std::uint16_t> manageability;
    std::optional<bool> ownership;
    std::optional<std::string> reason;
  };
  // The protocol version must match exactly, so 2 is refused, while manageability is a minimum: 3
  // passes and 0 does not. An unset value blocks just as a failing one does.
  const Case cases[] = {
      {1, true, 1, true, std::nullopt},
      {1, true, 3, true, std::nullopt},
      {2, true, 1, true, "desktop_protocol_incompatible"},
      {std::nullopt, true, 1, true, "desktop_protocol_incompatible"},
      {0, false, 0, false, "desktop_protocol_incompatible"},
      {1, false, 0, true, "desktop_auth_unsupported"},
      {1, std::nullopt, 1, true, "desktop_auth_unsupported"},
      {1, true, 0, true, "desktop_manageability_unsupported"},
      {1, true, std::nullopt, true, "desktop_manageability_unsupported"},
      {1, true, 3, std::nullopt, "desktop_backend_ownership_unsupported"},
      {1, true, 3, false, "desktop_backend_ownership_unsupported"},
  };
  for (const auto& c : cases) {
    DesktopLiveness l;
    l.desktop_protocol_version = c.protocol;
    l.supports_desktop_auth = c.auth;
    l.desktop_manageability_version = c.manageability;
    l.supports_desktop_backend_ownership = c.ownership;
    // 999 marks an unset version in the failure text, which keeps it apart from the real 0 in some
    // rows.
    EXPECT_EQ(lifecycle_control_block_reason(l), c.reason)
        << c.protocol.value_or(999) << "/" << c.auth.value_or(false) << "/" << c.manageability.value_or(999);
  }
}
