// The managed install probe's reasons, and what the first probe after start
// takes over from the launch-time probe. The launch-time messages here are
// built by hand, so no tool runs.

#include <gtest/gtest.h>

#include <future>

#include "logging/log.hpp"
#include "preflight/install_probe.hpp"

namespace zelvo::preflight::managed {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using MonoClock = util::MonoClock;

// The reason is a fixed label for the error kind. For an unresolvable path setting, a colon and
// the message's first word are added when that word looks like an environment variable name.
TEST(ManagedContextReason, NamesTheVariableOnlyWhenTheMessageStartsWithOne) {
  using Kind = process::ManagedContextError::Kind;
  // The words are split on Unicode white space: the em space before HF_HOME is skipped and the
  // no-break space after CUDA_PATH ends the word. "PYTHONPATH:" keeps its colon and "hf_home" is
  // lower case, so neither counts as a name and the bare label remains. A blank message has no
  // first word and gives the bare label too.
  const std::vector<std::pair<process::ManagedContextError, std::string>> cases = {
      {{Kind::WorkingDirectoryUnavailable, "Home directory /h is not reachable"}, "working_directory_unavailable"},
      {{Kind::PathSettingUnresolvable, "PYTHONPATH is relative and the directory it was written against is gone"},
       "path_setting_unresolvable:PYTHONPATH"},
      {{Kind::PathSettingUnresolvable, "\u2003HF_HOME\tnames a path this machine cannot resolve"},
       "path_setting_unresolvable:HF_HOME"},
      {{Kind::PathSettingUnresolvable, "PYTHONPATH: cannot be pinned"}, "path_setting_unresolvable"},
      {{Kind::PathSettingUnresolvable, "hf_home is relative"}, "path_setting_unresolvable"},
      {{Kind::PathSettingUnresolvable, "   "}, "path_setting_unresolvable"},
      {{Kind::PathSettingUnresolvable, "CUDA_PATH\u00a0is relative"}, "path_setting_unresolvable:CUDA_PATH"},
  };
  for (const auto& [error, reason] : cases) {
    SCOPED_TRACE(error.message);
    EXPECT_EQ(context_reason(error), reason);
    EXPECT_TRUE(is_context_reason(reason));
  }
  // A plain prefix match would accept the last two strings. After the label, the text must end or,
  // for a path setting, go on with a colon.
  for (const char* other : {"managed_environment_busy", "cli_unusable", "working_directory_unavailable_x",
                            "path_setting_unresolvableX:Y"})
    EXPECT_FALSE(is_context_reason(other)) << other;
}

// A launch-time message as the launch-time thread sends it, with results
// that are already there.
struct Launch {
  fs::path bin = "/h/.zelvo-ai/quarno/zelvo_quarno/bin/zelvo";
  HelpProbeResult help = true;
  // A fixed point on the clock, so that a test sets the exact age of the launch results by adding
  // to it.
  MonoClock::time_point started{std::chrono::seconds(1000)};
  // Without a fingerprint, offer() leaves the capability part of the message unset, so there is no
  // document to take over.
  std::optional<ManagedBinFingerprint> capability_fingerprint;
  std::optional<CapabilityProbeResult> capability;  // none: the channel closes unsent
};

// Two results of this helper differ only in the modification time, so that value alone decides
// whether the installs look the same.
ManagedBinFingerprint fingerprint(std::uint64_t mtime) {
  ManagedBinFingerprint f;
  f.bin_path = "/h/.zelvo-ai/quarno/zelvo_quarno/bin/zelvo";
  f.bin_mtime_ms = mtime;
  return f;
}

DesktopCapability document() {
  DesktopCapability c;
  c.desktop_protocol_version = 1;
  c.version = "2026.10.11";
  return c;
}

// Puts a finished launch message into the process-wide slot, replacing what was there. The
// promises are locals, but a future keeps the shared state alive, so values set here can still be
// read after the return.
void offer(const Launch& launch) {
  std::promise<HelpProbeResult> help;
  help.set_value(launch.help);
  LaunchCliProbe probe;
  probe.bin = launch.bin;
  probe.started = launch.started;
  probe.help = help.get_future().share();
  if (launch.capability_fingerprint) {
    std::promise<CapabilityProbeResult> channel;
    // With no value set, the promise dies at the end of this block and the future holds a
    // broken_promise error. That is how the "channel closed unsent" case comes about.
    if (launch.capability) channel.set_value(*launch.capability);
    probe.capability = LaunchCapabilityProbe{*launch.capability_fingerprint, channel.get_future()};
  }
  std::promise<std::optional<LaunchCliProbe>> sender;
  sender.set_value(std::move(probe));
  *launch_cli_probe_slot().lock() = sender.get_future();
}

// The clock stands still at the given time, so the age seen by the code under test does not depend
// on how fast the test runs.
ManagedProbeSettings clock_at(MonoClock::time_point now) {
  ManagedProbeSettings s;
  s.now = [now] { return now; };
  return s;
}

TEST(LaunchCliProbeReuse, HelpIsReusedUpToThirtySecondsInclusive) {
  const Launch launch;
  struct Case {
    milliseconds age;
    bool reused;
  };
  // The pair 30,000 and 30,001 ms pins the limit to the millisecond. An age cut down to whole
  // seconds would give 30 for both and reuse the second one wrongly.
  for (const Case c : {Case{milliseconds(0), true}, Case{milliseconds(30'000), true},
                       Case{milliseconds(30'001), false}, Case{milliseconds(31'000), false}}) {
    SCOPED_TRACE(c.age.count());
    // Taking the message empties the slot, so each age needs a fresh offer.
    offer(launch);
    log::Capture logs;
    const auto reuse = take_launch_cli_probe(launch.bin, std::nullopt, clock_at(launch.started + c.age));
    EXPECT_EQ(reuse.help_passed, c.reused);
    EXPECT_FALSE(reuse.document);
    // The line reports the launch result and the decision separately: at 30,001 ms it still says
    // passed=true, but reused=false.
    EXPECT_TRUE(logs.contains(log::Level::Info, fmt::format("Managed preflight: launch -h probe passed=true age={}ms "
                                                            "reused={}",
                                                            c.age.count(), c.reused)));
  }
}

TEST(LaunchCliProbeReuse, OnlyTheFirstCallerFindsTheLaunchResults) {
  const Launch launch;
  offer(launch);
  // Both calls see an age of zero, so the second refusal can only come from the emptied slot.
  const auto settings = clock_at(launch.started);
  EXPECT_TRUE(take_launch_cli_probe(launch.bin, std::nullopt, settings).help_passed);
  // Capturing starts after the first call, whose own log line would otherwise break the check that
  // an empty slot is passed over silently.
  log::Capture logs;
  EXPECT_FALSE(take_launch_cli_probe(launch.bin, std::nullopt, settings).help_passed);
  EXPECT_TRUE(logs.records().empty());
}

TEST(LaunchCliProbeReuse, NothingIsReusedFromAFailedOrForeignOrMissingLaunchProbe) {
  // At age zero the results are fresh, so each refusal below comes from the cause its block sets
  // up and not from the time limit.
  const auto settings = clock_at(Launch{}.started);
  {
    SCOPED_TRACE("the launch-time -h failed or was refused");
    // A help result holds either a plain yes or no, or a refusal with its reason. Both kinds of
    // failure are logged as passed=false.
    for (const HelpProbeResult& help : {HelpProbeResult(false), HelpProbeResult(ProbeRefused{"managed_environment_busy"})}) {
      Launch launch;
      launch.help = help;
      offer(launch);
      log::Capture logs;
      EXPECT_FALSE(take_launch_cli_probe(launch.bin, std::nullopt, settings).help_passed);
      EXPECT_TRUE(logs.contains(log::Level::Info,
                                "Managed preflight: launch -h probe passed=false age=0ms reused=false"));
    }
  }
  {
    SCOPED_TRACE("another tool");
    Launch launch;
    launch.bin = "/other/zelvo_quarno/bin/zelvo";
    offer(launch);
    log::Capture logs;
    EXPECT_FALSE(take_launch_cli_probe(Launch{}.bin, std::nullopt, settings).help_passed);
    EXPECT_TRUE(logs.contains(log::Level::Info,
                              "Managed preflight: launch -h probe was for \"/other/zelvo_quarno/bin/zelvo\", not "
                              "\"/h/.zelvo-ai/quarno/zelvo_quarno/bin/zelvo\"; not reused"));
  }
  {
    SCOPED_TRACE("the same tool written another way");
    Launch launch;
    // Path equality ignores the doubled slash but counts "." as an element of its own, so
    // comparing the two paths directly would call them different tools.
    launch.bin = "/h/.zelvo-ai/quarno/zelvo_quarno//bin/./zelvo";
    offer(launch);
    EXPECT_TRUE(take_launch_cli_probe(Launch{}.bin, std::nullopt, settings).help_passed);
  }
  {
    SCOPED_TRACE("no tool at launch: the empty message");
    std::promise<std::optional<LaunchCliProbe>> sender;
    sender.set_value(std::nullopt);
    *launch_cli_probe_slot().lock() = sender.get_future();
    EXPECT_FALSE(take_launch_cli_probe(Launch{}.bin, std::nullopt, settings).help_passed);
  }
  {
    SCOPED_TRACE("the launch thread ended without sending");
    // Held by pointer so that the promise can be destroyed after its future is already in the
    // slot.
    auto sender = std::make_unique<std::promise<std::optional<LaunchCliProbe>>>();
    *launch_cli_probe_slot().lock() = sender->get_future();
    // Destroying the unfulfilled promise makes the future ready with a broken_promise error.
    // Taking the probe must turn that into "nothing reused" and not let the exception out.
    sender.reset();
    EXPECT_FALSE(take_launch_cli_probe(Launch{}.bin, std::nullopt, settings).help_passed);
  }
  {
    SCOPED_TRACE("a poisoned slot counts as empty");
    // A message that would otherwise be reused, so the poisoning alone explains the refusal.
    offer(Launch{});
    launch_cli_probe_slot().poison_for_tests();
    EXPECT_FALSE(take_launch_cli_probe(Launch{}.bin, std::nullopt, settings).help_passed);
    // The slot outlives this test. Both the poison and any message still in it have to go, or a
    // later test would start from them.
    launch_cli_probe_slot().clear_poison();
    launch_cli_probe_slot().lock()->reset();
  }
}

// Reusing the document needs a delivered document and equal fingerprints from launch time and now.
// The -h result is judged apart from this and survives a changed install.
TEST(LaunchCliProbeReuse, TheDocumentIsReusedOnlyForTheSameInstall) {
  struct Case {
    const char* name;
    std::optional<CapabilityProbeResult> delivered;
    std::uint64_t current_mtime;
    bool document_reused;
  };
  const std::vector<Case> cases = {
      {"same fingerprint, document", CapabilityProbeResult(document()), 5, true},
      {"install changed since launch", CapabilityProbeResult(document()), 6, false},
      {"no document", CapabilityProbeResult(NoDocument{}), 5, false},
      {"refused", CapabilityProbeResult(ProbeRefused{"managed_environment_busy"}), 5, false},
      {"channel closed unsent", std::nullopt, 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Launch launch;
    // The launch side stays at 5, so a current value of 6 stands for an install that was changed
    // in between.
    launch.capability_fingerprint = fingerprint(5);
    launch.capability = c.delivered;
    offer(launch);
    log::Capture logs;
    const auto reuse = take_launch_cli_probe(launch.bin, fingerprint(c.current_mtime), clock_at(launch.started));
    EXPECT_TRUE(reuse.help_passed) << "the -h pass is reused whatever happened to the document";
    EXPECT_EQ(reuse.document.has_value(), c.document_reused);
    if (c.document_reused) {
      EXPECT_EQ(*reuse.document, document());
    }
    // The decision is logged in all five cases, including the one where the channel closed without
    // a result.
    EXPECT_TRUE(logs.contains(log::Level::Info, fmt::format("Managed preflight: launch desktop-capabilities probe "
                                                            "reused={}",
                                                            c.document_reused)));
  }
  {
    // A delivered document is still dropped when the current install has no fingerprint to compare
    // with the one from launch.
    SCOPED_TRACE("no fingerprint now");
    Launch launch;
    launch.capability_fingerprint = fingerprint(5);
    launch.capability = CapabilityProbeResult(document());
    offer(launch);
    EXPECT_FALSE(take_launch_cli_probe(launch.bin, std::nullopt, clock_at(launch.started)).document);
  }
}

}  // namespace
}  // namespace zelvo::preflight::managed
