// The preflight run's own rules: the answer while the managed install is
// being changed, and the answer for a spawned backend without ownership
// record.

#include <gtest/gtest.h>

#include "preflight/run.hpp"

using namespace zelvo::preflight;
using D = DesktopPreflightDisposition;
using R = DesktopPreflightResult;

namespace {
const std::filesystem::path kRunRulesBin = "/h/.zelvo-ai/quarno/zelvo_quarno/bin/zelvo";
}

// While the install changes, an answer that depends on it becomes stale with the updating reason,
// and its fourth value is cleared. NotInstalled and ManagedReady turn into ManagedStale, whereas
// OwnedStale keeps its disposition and its port.
TEST(PreflightMutationRule, ManagedAndOwnedStaleAnswersWaitWhileTheInstallChanges) {
  const std::string updating = "managed_environment_updating";
  struct Case {
    R in;
    R out;
  };
  // The two stale inputs arrive with a reason and a true flag of their own, which shows that both
  // are overwritten and not merely filled in when empty.
  const Case cases[] = {
      {{D::NotInstalled, std::nullopt, std::nullopt, false, std::nullopt},
       {D::ManagedStale, updating, std::nullopt, false, std::nullopt}},
      {{D::ManagedReady, std::nullopt, std::nullopt, false, kRunRulesBin}, {D::ManagedStale, updating, std::nullopt, false, kRunRulesBin}},
      {{D::ManagedStale, "desktop_protocol_incompatible", std::nullopt, true, kRunRulesBin},
       {D::ManagedStale, updating, std::nullopt, false, kRunRulesBin}},
      {{D::OwnedStale, "native_path_leases_unsupported", 8888, true, kRunRulesBin}, {D::OwnedStale, updating, 8888, false, kRunRulesBin}},
      // Running backends keep their answer.
      {{D::OwnedReady, std::nullopt, 8888, false, kRunRulesBin}, {D::OwnedReady, std::nullopt, 8888, false, kRunRulesBin}},
      {{D::AttachedReady, std::nullopt, 8889, false, std::nullopt}, {D::AttachedReady, std::nullopt, 8889, false, std::nullopt}},
      {{D::ExternalConflict, "desktop_owned_backend_active", 8890, false, kRunRulesBin},
       {D::ExternalConflict, "desktop_owned_backend_active", 8890, false, kRunRulesBin}},
  };
  for (const auto& c : cases) EXPECT_EQ(apply_mutation_rule(c.in), c.out) << debug_name(c.in.disposition);
}

// The port passed in and the tool's path from the managed probe come back in each answer, while
// the probe kind picks the disposition.
TEST(PreflightOwnerless, AnswersForASpawnedBackendWithoutRecord) {
  const ManagedProbe ready = ManagedProbe::Ready{kRunRulesBin};
  // The busy reason takes precedence over the backend's own: with "desktop_login_not_found" the
  // answer stays OwnedStale, but it carries "managed_environment_busy" and the flag goes from true
  // to false.
  const ManagedProbe held = ManagedProbe::Stale{kRunRulesBin, "managed_environment_busy"};
  using K = OwnerlessProbe::Kind;
  struct Case {
    const char* why;
    ManagedProbe managed;
    OwnerlessProbe probe;
    R expected;
  };
  // Finding nothing is reported as a backend that is still starting, a conflict and not a stale
  // install, so the flag stays false.
  const Case cases[] = {
      {"attached", ready, {K::Attached, ""}, {D::OwnedReady, std::nullopt, 8888, false, kRunRulesBin}},
      {"route missing", ready, {K::Unusable, "desktop_login_not_found"}, {D::OwnedStale, "desktop_login_not_found", 8888, true, kRunRulesBin}},
      {"route missing while the install is busy", held, {K::Unusable, "desktop_login_not_found"},
       {D::OwnedStale, "managed_environment_busy", 8888, false, kRunRulesBin}},
      {"nothing answers yet", ready, {K::NothingFound, ""},
       {D::ExternalConflict, "desktop_owned_backend_starting", 8888, false, kRunRulesBin}},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_ownerless_preflight(c.managed, 8888, c.probe), c.expected) << c.why;
}
