// The managed install probe against the fake tool: outcomes, the capability
// cache and its invalidation, the busy runtime lock, the time limit and what
// the tool's children get.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "preflight/capability_cache.hpp"
#include "preflight/cli_probe.hpp"
#include "preflight/install_probe.hpp"
#include "probe_env.hpp"

namespace mp {
namespace {

using namespace zelvo::preflight;
using namespace zelvo::preflight::managed;
using zelvo::log::Capture;
using zelvo::log::Level;

// The argument vectors the tests use to count the fake tool's recorded calls; kHelp is also handed
// straight to run_cli_probe below.
const std::vector<std::string> kHelp = {"-h"};
const std::vector<std::string> kCapability = {"quarno", "desktop-capabilities", "--json"};

std::string quoted(const fs::path& p) { return "\"" + p.string() + "\""; }

// Separates two ways of finding nothing. A HOME that exists but holds no install gives Missing,
// while a HOME that does not exist gives Unavailable with a reason. The body runs in a child
// because it changes HOME and the working directory of the whole process.
TEST(ManagedInstallProbe, MissingWithAHomeAndUnavailableWithoutOne) {
  zt::TempDir t;
  in_child([&] {
    const auto home = enter_probe_home(t.path(), /*with_install=*/false);
    Capture logs;
    EXPECT_EQ(probe_managed_install(), ManagedProbe(ManagedProbe::Missing{}));
    EXPECT_TRUE(has_line(logs, Level::Info, "Managed preflight: install probe result Missing in ", "ms"));

    const fs::path nowhere = t / "no-such-home";
    ::setenv("HOME", nowhere.c_str(), 1);
    logs.clear();
    EXPECT_EQ(probe_managed_install(), ManagedProbe(ManagedProbe::Unavailable{"working_directory_unavailable"}));
    EXPECT_TRUE(logs.contains(Level::Info, "Managed preflight: Home directory " + nowhere.string() + " is not reachable"));
    EXPECT_TRUE(has_line(logs, Level::Info,
                         "Managed preflight: install probe result Unavailable { reason: "
                         "\"working_directory_unavailable\" } in ",
                         "ms"));
  });
}

// The first probe runs both -h and the capability query and writes the cache. The second finds the
// install unchanged, takes the capability from the cache and runs -h alone. The recorded calls add
// up over both probes, so the counts go from 1 and 1 to 2 and 1.
TEST(ManagedInstallProbe, ReadyCachesTheCapabilityAndLaterRunsOnlyHelp) {
  zt::TempDir t;
  in_child([&] {
    const auto h = enter_probe_home(t.path());
    // Inherited homes must not reach the tool: it would look at another install.
    ::setenv("ZELVO_QUARNO_HOME", (t / "elsewhere").c_str(), 1);
    ::setenv("QUARNO_HOME", (t / "elsewhere").c_str(), 1);

    Capture logs;
    EXPECT_EQ(probe_managed_install(), ManagedProbe(ManagedProbe::Ready{h.install.bin}));
    EXPECT_TRUE(has_line(logs, Level::Info, "Managed preflight: cli ready for " + quoted(h.install.bin) + " in "));
    EXPECT_EQ(zt::count_fake_cli_calls(h.q, kHelp), 1u);
    EXPECT_EQ(zt::count_fake_cli_calls(h.q, kCapability), 1u);

    const std::string cache = zt::read_file(h.q / kCapabilityCacheFileName);
    // Searching backwards from position 0 finds a match only at the very start, so this is a
    // starts-with test. It pins the schema number, the order of the first two keys and the
    // indentation.
    EXPECT_EQ(cache.rfind("{\n  \"schema\": 4,\n  \"bin_path\": ", 0), 0u) << cache;
    // This has to stop the test on an empty file, because calling back() on an empty string is
    // undefined.
    ASSERT_FALSE(cache.empty());
    EXPECT_EQ(cache.back(), '}');

    // Checks the help call and the capability query alike. The working directory is the one
    // enter_probe_home changed into, and value() falls back to an empty string, so an absent
    // ZELVO_DESKTOP_MANAGED fails the comparison instead of throwing.
    for (const auto& call : zt::fake_cli_calls(h.q)) {
      EXPECT_EQ(call["cwd"], h.t.string());
      EXPECT_EQ(call["env"].value("ZELVO_DESKTOP_MANAGED", ""), "1");
      EXPECT_FALSE(call["env"].contains("ZELVO_QUARNO_HOME")) << call.dump();
      EXPECT_FALSE(call["env"].contains("QUARNO_HOME")) << call.dump();
    }

    logs.clear();
    EXPECT_EQ(probe_managed_install(), ManagedProbe(ManagedProbe::Ready{h.install.bin}));
    EXPECT_TRUE(has_line(logs, Level::Info,
                         "Managed preflight: using cached desktop capability for " + quoted(h.install.bin) + " in "));
    EXPECT_EQ(zt::count_fake_cli_calls(h.q, kHelp), 2u);
    EXPECT_EQ(zt::count_fake_cli_calls(h.q, kCapability), 1u);
  });
}

// The default root has no install here, so Ready can only come from following the path written in
// desktop_quarno_home. That path is stored with a line break at its end, which must not become
// part of the root.
TEST(ManagedInstallProbe, AChosenQuarnoRootIsNamedToTheTool) {
  zt::TempDir t;
  in_child([&] {
    enter_probe_home(t.path(), /*with_install=*/false);
    const fs::path chosen = t / "chosen-root";
    zt::write_file(t / "home" / ".zelvo-ai" / "desktop_quarno_home", chosen.string() + "\n");
    const auto install = zt::make_managed_install(chosen, kRootId);

    EXPECT_EQ(probe_managed_install(), ManagedProbe(ManagedProbe::Ready{install.bin}));
    // The fake finds its root through ZELVO_QUARNO_HOME: the calls land there.
    const auto calls = zt::fake_cli_calls(chosen);
    // Without this check an empty list would let the loop below pass without looking at anything.
    // The two expected calls are the -h run and the capability query.
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& call : calls) EXPECT_EQ(call["env"].value("ZELVO_QUARNO_HOME", ""), chosen.string());
    EXPECT_TRUE(fs::exists(chosen / kCapabilityCacheFileName));
  });
}

// A change of the install makes the cached capability unusable, so the
// capability query runs again; an unchanged install never asks twice.
TEST(ManagedInstallProbe, ChangesOfTheInstallInvalidateTheCachedCapability) {
  // `change` runs between two probes of the same install. `capability_queries` is the total over
  // both: 1 means the second probe used the cache, 2 means it had to ask the tool again.
  struct Case {
    const char* name;
    std::function<void(const ProbeHome&)> change;
    std::size_t capability_queries;
  };
  // Saves both file times, lets `edit` rewrite the file, then puts the times back to the
  // nanosecond. If the edit also keeps the size, only the content tells the two states apart, so a
  // cache check on size and modification time alone would miss it.
  auto keep_mtime = [](const fs::path& p, const std::function<void()>& edit) {
    struct stat st {};
    ASSERT_EQ(0, ::stat(p.c_str(), &st));
    edit();
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, p.c_str(), times, 0));
  };
  const fs::path site = fs::path("lib") / "python3.11" / "site-packages";
  const std::vector<Case> cases = {
      {"nothing changed", [](const ProbeHome&) {}, 1},
      {"uv.lock gets a new modification time",
       [](const ProbeHome& h) {
         const fs::path lock = h.install.env_dir / "uv.lock";
         struct stat st {};
         ASSERT_EQ(0, ::stat(lock.c_str(), &st));
         // Moves the time by one millisecond and keeps the nanoseconds below one second, as
         // utimensat requires. For example, 999'500'000 becomes 1'000'500'000 and wraps to
         // 500'000. The seconds stay as they are, so the time can also step backwards; it only has
         // to differ.
         const struct timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec, (st.st_mtim.tv_nsec + 1'000'000) % 1'000'000'000}};
         ASSERT_EQ(0, ::utimensat(AT_FDCWD, lock.c_str(), times, 0));
       },
       2},
      {"one byte of pyvenv.cfg changes, size and time kept",
       [&](const ProbeHome& h) {
         const fs::path cfg = h.install.env_dir / "pyvenv.cfg";
         keep_mtime(cfg, [&] {
           std::string text = zt::read_file(cfg);
           // Swaps the byte before the last one: a '2' becomes '3' and anything else becomes '2'.
           // The text therefore differs every time while its length stays the same. It needs a
           // file of at least two bytes.
           text[text.size() - 2] = text[text.size() - 2] == '2' ? '3' : '2';
           zt::write_file(cfg, text);
         });
       },
       2},
      {"a distribution is installed",
       [&](const ProbeHome& h) { fs::create_directories(h.install.env_dir / site / "rich-13.7.1.dist-info"); }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory and child for each case, so a cache written in one case cannot answer a
    // probe in the next.
    zt::TempDir t;
    in_child([&] {
      const auto h = enter_probe_home(t.path());
      // The lock file and the site-packages directory must exist before the first probe. Then the
      // cached state already covers them, and each case measures its own change and not their
      // creation.
      zt::write_file(h.install.env_dir / "uv.lock", "version = 1\n");
      fs::create_directories(h.install.env_dir / site);
      ASSERT_TRUE(probe_managed_install().is<ManagedProbe::Ready>());
      c.change(h);
      EXPECT_EQ(probe_managed_install(), ManagedProbe(ManagedProbe::Ready{h.install.bin}));
      EXPECT_EQ(zt::count_fake_cli_calls(h.q, kCapability), c.capability_queries);
      // The help run is not cached, so two probes make two help calls whatever the case changed.
      EXPECT_EQ(zt::count_fake_cli_calls(h.q, kHelp), 2u);
    });
  }
}

// In each row the install is present but the tool's behaviour makes it Stale. Three different
// faults of the capability query share one reason, and the log line is what separates a failed
// exit code from output that could not be used.
TEST(ManagedInstallProbe, WhatTheToolAnswersDecidesTheOutcome) {
  struct Case {
    const char* name;
    std::vector<std::string> conf;
    std::string reason;
    std::string log_line;  // a line that names the cause (prefix)
  };
  const std::vector<Case> cases = {
      {"-h exits with 2", {"HELP_EXIT=2"}, "cli_unusable", "Managed preflight probe [\"-h\"] finished ok=false in "},
      {"text after the document", {"CAP_TRAILER=x"}, "desktop_capability_probe_failed",
       "Managed desktop-capabilities probe finished ok=false in "},
      {"the query fails after printing", {"CAP_EXIT=1"}, "desktop_capability_probe_failed",
       "Managed desktop-capabilities probe exited unsuccessfully in "},
      {"the query prints nothing", {"CAP_JSON=''", "CAP_TRAILER=''"}, "desktop_capability_probe_failed",
       "Managed desktop-capabilities probe finished ok=false in "},
      {"an outdated backend",
       {"CAP_JSON='{\"desktop_protocol_version\":1,\"desktop_manageability_version\":2,\"supports_api_only\":true,"
        "\"supports_provision_desktop_auth\":true,\"supports_desktop_backend_ownership\":true,"
        "\"quarno_install_ok\":true,\"llama_runtime_ok\":true,\"version\":\"2026.9.30\"}'"},
       "desktop_backend_version_outdated", "Managed preflight: cli stale for "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zt::TempDir t;
    in_child([&] {
      const auto h = enter_probe_home(t.path());
      zt::write_fake_cli_conf(h.q, c.conf);
      Capture logs;
      EXPECT_EQ(probe_managed_install(), ManagedProbe(ManagedProbe::Stale{h.install.bin, c.reason}));
      EXPECT_TRUE(has_line(logs, Level::Info, c.log_line));
      // The tool prints its answer without a space after the colon, while the text searched for
      // has one. A match therefore shows the version in the cache's own formatting.
      if (c.reason == "desktop_backend_version_outdated") {
        // Stored although stale: a feed ceiling may excuse it later.
        EXPECT_NE(zt::read_file(h.q / kCapabilityCacheFileName).find("\"version\": \"2026.9.30\""), std::string::npos);
      }
    });
  }
}

TEST(ManagedInstallProbe, ABusyRuntimeLockRunsNothing) {
  zt::TempDir t;
  in_child([&] {
    const auto h = enter_probe_home(t.path());
    // The constructor returns once the lock is seen to be taken, so the probe below meets a held
    // lock from its first step. The holder lives to the end of the body, which also covers the log
    // and call checks.
    ExternalLockHolder holder(h.q / ".quarno-runtime.lock");
    Capture logs;
    EXPECT_EQ(probe_managed_install(), ManagedProbe(ManagedProbe::Stale{h.install.bin, "managed_environment_busy"}));
    EXPECT_TRUE(logs.contains(Level::Info, "Managed preflight probe [\"-h\"] skipped: managed environment is busy"));
    EXPECT_TRUE(logs.contains(Level::Info, "Managed desktop-capabilities probe skipped: managed environment is busy"));
    EXPECT_TRUE(zt::fake_cli_calls(h.q).empty());
  });
}

// The context for running the tool is worked out before anything is started. When a path setting
// cannot be resolved, the result names that setting and the tool is not run, not even for -h.
TEST(ManagedInstallProbe, AnUnusableManagedContextRunsNothing) {
  zt::TempDir t;
  in_child([&] {
    const auto h = enter_probe_home(t.path());
    make_path_setting_unresolvable(h.t);

    Capture logs;
    EXPECT_EQ(probe_managed_install(),
              ManagedProbe(ManagedProbe::Stale{h.install.bin, "path_setting_unresolvable:HF_HOME"}));
    EXPECT_TRUE(logs.contains(Level::Info, "Managed preflight: no usable managed context for " +
                                               quoted(h.install.bin) +
                                               ": HF_HOME is relative and the directory it was written against is gone"));
    EXPECT_TRUE(zt::fake_cli_calls(h.q).empty());
  });
}

// Real time: the product's 10 s limit itself.
TEST(ManagedInstallProbe, AHangingToolIsKilledAfterTenSecondsAndLeavesNothing) {
  zt::TempDir t;
  in_child([&] {
    const auto h = enter_probe_home(t.path());
    // The sleep is far longer than the 10 s limit, so only a kill can end the run in time. The
    // lower bound shows the limit was not cut short, and the upper bound of 35 s leaves room for a
    // slow machine while staying well below 60 s.
    zt::write_fake_cli_conf(h.q, {"HELP_SLEEP=60"});
    const auto start = std::chrono::steady_clock::now();
    const auto result = probe_managed_install();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result, ManagedProbe(ManagedProbe::Stale{h.install.bin, "cli_unusable"}));
    EXPECT_GE(elapsed, std::chrono::seconds(10));
    // Wrong would be waiting for the tool's 60 s.
    EXPECT_LT(elapsed, std::chrono::seconds(35));
    // The helper counts zombies too, so an empty list means the killed tool was also waited for.
    EXPECT_TRUE(children_of_this_process().empty());
  });
}

// A lock taken with flock belongs to the open file and stays held while any process has an
// inherited descriptor for it. If the tool got that descriptor, the lock would stay taken for the
// whole 3 s run, and the tool's own check after 1 s would report it as held.
TEST(CliProbe, TheToolDoesNotInheritTheRuntimeLock) {
  zt::TempDir t;
  in_child([&] {
    const auto h = enter_probe_home(t.path());
    zt::write_fake_cli_conf(h.q, {"HELP_SLEEP=3", "CHECK_LOCK=1", "LOCK_RECHECK_SECS=1"});
    // The tool's 3 s run must finish inside the limit, also on a busy machine.
    ManagedProbeSettings patient;
    patient.cli_probe_limit = std::chrono::seconds(60);
    EXPECT_EQ(run_cli_probe(h.install.bin, kHelp, patient), HelpProbeResult(true));
    const auto calls = zt::fake_cli_calls(h.q);
    // The next check indexes the first call, so the list must not be empty. Its default of -1
    // makes a report without the lock field fail as well.
    ASSERT_EQ(calls.size(), 1u);
    // A second after its start the lock is free although the child runs on.
    EXPECT_EQ(calls[0].value("lock_free_after", -1), 0) << calls[0].dump();
  });
}

// Uses a limit of 800 ms on a query that sleeps 20 s. The 10 s bound also catches a query that
// ignores the setting and falls back to the usual 10 s limit. A timeout gives NoDocument, and the
// killed child must be gone.
TEST(CliProbe, AShortenedLimitKillsTheCapabilityQueryToo) {
  zt::TempDir t;
  in_child([&] {
    const auto h = enter_probe_home(t.path());
    zt::write_fake_cli_conf(h.q, {"CAP_SLEEP=20"});
    ManagedProbeSettings settings;
    settings.cli_probe_limit = std::chrono::milliseconds(800);
    Capture logs;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(probe_cli_capability(h.install.bin, settings), CapabilityProbeResult(NoDocument{}));
    // Wrong would be waiting for the query's 20 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(has_line(logs, Level::Info, "Managed desktop-capabilities probe timed out in "));
    EXPECT_TRUE(children_of_this_process().empty());
  });
}

}  // namespace
}  // namespace mp
