// The managed install's fingerprint: which changes of the install make the
// cached capability stale, and which must not.

#include "preflight/fingerprint.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fmt/format.h>
#include <limits>
#include <functional>
#include <string>

#include "quarno_home/quarno_home.hpp"
#include "test_env.hpp"

namespace zelvo::preflight::managed {
namespace {

namespace fs = std::filesystem;

// 64 hex digits, a form the install id reader accepts; the text "not an id" further down yields no
// id.
constexpr const char* kRootId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A temp HOME with an install at <home>/.zelvo-ai/quarno, entered in a forked
// child so that the environment change stays there.
struct Install {
  fs::path home, root, env, bin_dir, bin;
  // Call it inside in_child, because it changes HOME for the whole process. The three variables
  // are cleared so that settings of the person running the tests cannot point the fingerprint at
  // another runtime folder.
  explicit Install(const fs::path& t) {
    home = t / "home";
    root = home / ".zelvo-ai" / "quarno";
    env = root / "zelvo_quarno";
    bin_dir = env / "bin";
    bin = bin_dir / "zelvo";
    zt::write_file(bin, "#!/bin/sh\nexit 0\n");
    ::chmod(bin.c_str(), 0755);
    ::setenv("HOME", home.c_str(), 1);
    for (const char* name : {"ZELVO_LLAMA_CPP_PATH", "ZELVO_QUARNO_MANAGED_LLAMA_CPP_PATH", "ZELVO_QUARNO_HOME"})
      ::unsetenv(name);
  }
};

using zt::in_child;

// Sets access and modification time together, following links. The ASSERT leaves just this helper,
// so the calling test goes on after a failure.
void set_mtime(const fs::path& p, time_t seconds, long nanos = 0) {
  struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, p.c_str(), times, 0)) << p;
}

struct timespec mtime_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(0, ::stat(p.c_str(), &st));
  return st.st_mtim;
}

TEST(ManagedBinFingerprint, IsNoneWithoutABinaryOrForATimeBeforeTheEpoch) {
  zt::TempDir t;
  in_child([&] {
    Install install(t.path());
    EXPECT_FALSE(managed_bin_fingerprint(install.bin_dir / "missing"));
    struct timespec before_epoch[2] = {{-86400, 0}, {-86400, 0}};
    // Some file systems refuse times before 1970; the check is then skipped, not failed.
    if (::utimensat(AT_FDCWD, install.bin.c_str(), before_epoch, 0) != 0) GTEST_SKIP() << "no pre-1970 times here";
    EXPECT_FALSE(managed_bin_fingerprint(install.bin));
  });
}

TEST(ManagedBinFingerprint, DescribesTheBinaryThroughItsCanonicalPath) {
  zt::TempDir t;
  in_child([&] {
    Install install(t.path());
    // The nanoseconds show the cut to milliseconds: 1'700'000'000 s and 123'456'789 ns must give
    // 1'700'000'000'123. The id file written next ends in a newline, which must not become part of
    // the id.
    set_mtime(install.bin, 1'700'000'000, 123'456'789);
    zt::write_file(install.root / "share" / "quarno_install_id", std::string(kRootId) + "\n");
    // The link lies outside the install, so bin_path shows whether the link was resolved.
    const fs::path link = t / "link-to-zelvo";
    fs::create_symlink(install.bin, link);

    const auto f = managed_bin_fingerprint(link);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->bin_path, fs::canonical(install.bin).string());
    EXPECT_EQ(f->bin_size, fs::file_size(install.bin));
    EXPECT_EQ(f->bin_mtime_ms, 1'700'000'000'123u);
    EXPECT_EQ(f->quarno_root_id, kRootId);

    // Folders around the link (here: t itself) hold no markers at all.
    EXPECT_FALSE(f->marker_path);
    EXPECT_FALSE(f->marker_size);
    EXPECT_FALSE(f->marker_mtime_ms);

    // Content that is no id leaves the field unset while the fingerprint itself is still made.
    zt::write_file(install.root / "share" / "quarno_install_id", "not an id");
    EXPECT_FALSE(managed_bin_fingerprint(link)->quarno_root_id);
  });
}

TEST(ManagedBinFingerprint, CountsMarkerFilesAndReadableSitePackagesFolders) {
  zt::TempDir t;
  in_child([&] {
    Install install(t.path());
    zt::write_file(install.env / "pyvenv.cfg", "home = /usr/bin\n");
    zt::write_file(install.bin_dir / "python", "");
    fs::create_directories(install.env / "lib" / "python3.11" / "site-packages");
    fs::create_directories(install.env / "Lib" / "site-packages");
    // A plain file in lib/ still yields a candidate folder, whose listing fails.
    zt::write_file(install.env / "lib" / "README", "x");

    const auto f = managed_bin_fingerprint(install.bin);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->marker_path, "markers");
    // Two marker files, pyvenv.cfg and python, plus two folders that can be listed, one under
    // lib/python3.11 and one under Lib. The candidate lib/README/site-packages adds nothing.
    EXPECT_EQ(f->marker_size, 2u + 2u);
  });
}

// Each case takes a fingerprint, makes one change and takes another. A false in the last column
// matters as much as a true: it keeps harmless changes from discarding the cached capability.
TEST(ManagedBinFingerprint, ChangesExactlyWhenTheInstallChangesInAWayThatMatters) {
  struct Case {
    const char* name;
    std::function<void(const Install&)> prepare;
    std::function<void(const Install&)> change;
    bool changes;
  };
  const fs::path site = fs::path("lib") / "python3.11" / "site-packages";
  // Distributions count by the names of their dist-info and egg-info folders, so an empty folder
  // is enough to stand for one. Adding six.py also changes the modification time of site-packages,
  // so that time must not enter the fingerprint. quarno.py goes from "v1" to "v22" so that its
  // size changes and the case does not depend on the clock.
  const std::vector<Case> cases = {
      {"uv.lock gets a new modification time",
       [](const Install& i) {
         zt::write_file(i.env / "uv.lock", "lock");
         // Pins the time so the change can move it by exactly 1'000'000 ns, one millisecond. Size
         // and content stay the same, so the time alone has to show it.
         set_mtime(i.env / "uv.lock", 1'700'000'000);
       },
       [](const Install& i) { set_mtime(i.env / "uv.lock", 1'700'000'000, 1'000'000); }, true},
      {"one byte of a small pyvenv.cfg changes, size and time kept",
       [](const Install& i) { zt::write_file(i.env / "pyvenv.cfg", "version = 3.11.2\n"); },
       [](const Install& i) {
         // Both texts are 17 bytes long and the old time is put back, so just the content differs.
         // This holds the rule that small marker files are compared by content.
         const auto before = mtime_of(i.env / "pyvenv.cfg");
         zt::write_file(i.env / "pyvenv.cfg", "version = 3.11.3\n");
         set_mtime(i.env / "pyvenv.cfg", before.tv_sec, before.tv_nsec);
       },
       true},
      {"one byte of a large requirements.txt changes, size and time kept",
       [](const Install& i) { zt::write_file(i.env / "requirements.txt", std::string(70'000, 'a')); },
       [](const Install& i) {
         // Here 69'999 letters and a "b" replace 70'000 letters, again with size and time kept.
         // For a file this large the content is not looked at, so the change goes unseen.
         const auto before = mtime_of(i.env / "requirements.txt");
         zt::write_file(i.env / "requirements.txt", std::string(69'999, 'a') + "b");
         set_mtime(i.env / "requirements.txt", before.tv_sec, before.tv_nsec);
       },
       false},
      {"a distribution is installed",
       [&](const Install& i) { fs::create_directories(i.env / site); },
       [&](const Install& i) { fs::create_directories(i.env / site / "requests-2.31.0.dist-info"); }, true},
      {"an egg-info distribution is removed",
       [&](const Install& i) { fs::create_directories(i.env / site / "legacy-1.0.egg-info"); },
       [&](const Install& i) { fs::remove(i.env / site / "legacy-1.0.egg-info"); }, true},
      {"a plain module appears in site-packages",
       [&](const Install& i) { fs::create_directories(i.env / site); },
       [&](const Install& i) { zt::write_file(i.env / site / "six.py", ""); }, false},
      {"the tool's own command module changes",
       [&](const Install& i) { zt::write_file(i.env / site / "zelvo_cli" / "commands" / "quarno.py", "v1"); },
       [&](const Install& i) { zt::write_file(i.env / site / "zelvo_cli" / "commands" / "quarno.py", "v22"); }, true},
      {"an interpreter appears beside the tool",
       [](const Install&) {}, [](const Install& i) { zt::write_file(i.bin_dir / "python", ""); }, true},
      {"llama-server appears in the runtime folder",
       [](const Install& i) { fs::create_directories(i.home / ".zelvo-ai" / "llama.cpp"); },
       [](const Install& i) { zt::write_file(i.home / ".zelvo-ai" / "llama.cpp" / "llama-server", "elf"); }, true},
      {"the binary is rewritten with another size",
       [](const Install&) {}, [](const Install& i) { zt::write_file(i.bin, "#!/bin/sh\nexit 10\n"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zt::TempDir t;
    // The child process takes its environment changes with it when it ends, and the new temp
    // folder keeps files of earlier cases out.
    in_child([&] {
      Install install(t.path());
      c.prepare(install);
      const auto before = managed_bin_fingerprint(install.bin);
      ASSERT_TRUE(before);
      // Without this check a fingerprint that differs on each call would pass all the rows that
      // expect a change.
      EXPECT_EQ(before, managed_bin_fingerprint(install.bin)) << "not stable without a change";
      c.change(install);
      const auto after = managed_bin_fingerprint(install.bin);
      ASSERT_TRUE(after);
      EXPECT_EQ(c.changes, !(*before == *after));
    });
  }
}

// Bytes decide the order: upper-case "Lib" comes before "lib", "README" before "python3.11", and
// "python3.11" before "python3.9" because "1" is less than "9". The paths are candidates and need
// not exist: each entry of lib/ yields one, even a plain file, and Lib/site-packages is listed for
// an absent folder too.
TEST(ManagedBinFingerprint, SitePackagesFoldersSortComponentWiseAndByteWise) {
  zt::TempDir t;
  const fs::path v = t / "venv";
  fs::create_directories(v / "lib" / "python3.11");
  fs::create_directories(v / "lib" / "python3.9");
  zt::write_file(v / "lib" / "README", "");
  EXPECT_EQ(site_packages_dirs(v), (std::vector<fs::path>{
                                       v / "Lib" / "site-packages",
                                       v / "lib" / "README" / "site-packages",
                                       v / "lib" / "python3.11" / "site-packages",
                                       v / "lib" / "python3.9" / "site-packages",
                                   }));
  EXPECT_EQ(site_packages_dirs(t / "absent"), (std::vector<fs::path>{t / "absent" / "Lib" / "site-packages"}));
}

TEST(ManagedBinFingerprint, DistributionHashIgnoresListingOrder) {
  EXPECT_EQ(installed_distributions_hash({}), kFnvOffsetBasis);
  EXPECT_EQ(installed_distributions_hash({"b-1.dist-info", "a-1.egg-info"}),
            installed_distributions_hash({"a-1.egg-info", "b-1.dist-info"}));
  // The names are sorted and then hashed as one joined text with nothing between them. Adding a
  // separator would change the stored values.
  EXPECT_EQ(installed_distributions_hash({"a-1.egg-info", "b-1.dist-info"}), fnv1a("a-1.egg-infob-1.dist-info"));
}

TEST(ManagedBinFingerprint, CountedSummarisesFilesAndLinksOnly) {
  // The multiplier of the name hash is 0x1000000001b3, not the FNV prime.
  EXPECT_EQ(counted_name_hash("abc"), 0x1922bb190541574bULL);

  zt::TempDir t;
  zt::write_file(t / "abc", "123");
  ::chmod((t / "abc").c_str(), 0640);
  fs::create_symlink("abc", t / "link");
  fs::create_directories(t / "folder");
  // The folder's name is left out, since it must not count. Adding the hashes makes the order of
  // the listing irrelevant, and unsigned overflow simply wraps.
  const std::uint64_t namesum = counted_name_hash("abc") + counted_name_hash("link");
  // The two 1s stand for one file and one link, and 3 is the file's size. The octal mode 0640 is
  // printed in decimal, as 416.
  EXPECT_EQ(counted(t.path()), fmt::format("1:3:1:{}:{}", 0640, namesum));
  EXPECT_FALSE(counted(t / "missing"));
}

// Which llama.cpp runtime folder the stamp describes. Each candidate folder
// holds a different number of files, so the stamp names the folder chosen.
TEST(ManagedBinFingerprint, LlamaRuntimeStampFollowsTheRuntimeFolderRules) {
  struct Case {
    const char* name;
    std::function<void(const Install&, const fs::path& t)> arrange;
    // The folder whose stamp is expected; empty: no stamp.
    std::function<fs::path(const Install&, const fs::path& t)> expected;
  };
  // Writes files f0, f1 and so on, one byte each, so that the number of files tells the candidate
  // folders apart.
  auto fill = [](const fs::path& dir, int files) {
    fs::create_directories(dir);
    for (int i = 0; i < files; ++i) zt::write_file(dir / ("f" + std::to_string(i)), "x");
  };
  const std::vector<Case> cases = {
      {"default folder under the home",
       [&](const Install& i, const fs::path&) { fill(i.home / ".zelvo-ai" / "llama.cpp", 1); },
       [](const Install& i, const fs::path&) { return i.home / ".zelvo-ai" / "llama.cpp"; }},
      {"no runtime folder at all", [](const Install&, const fs::path&) {},
       [](const Install&, const fs::path&) { return fs::path(); }},
      {"managed override without binaries is used as it is",
       [&](const Install& i, const fs::path& t) {
         fill(i.home / ".zelvo-ai" / "llama.cpp", 1);
         // Two files here against one in the default folder, so falling back to the default would
         // show. The variable set next has a space before the path and a newline after it, which
         // must be trimmed.
         fill(t / "managed-rt", 2);
         ::setenv("ZELVO_LLAMA_CPP_PATH", (" " + (t / "managed-rt").string() + "\n").c_str(), 1);
         ::setenv("ZELVO_QUARNO_MANAGED_LLAMA_CPP_PATH", "1", 1);
       },
       [](const Install&, const fs::path& t) { return t / "managed-rt"; }},
      {"unmanaged override without llama-server is ignored",
       [&](const Install& i, const fs::path& t) {
         fill(i.home / ".zelvo-ai" / "llama.cpp", 1);
         fill(t / "user-rt", 2);
         ::setenv("ZELVO_LLAMA_CPP_PATH", (t / "user-rt").c_str(), 1);
       },
       [](const Install& i, const fs::path&) { return i.home / ".zelvo-ai" / "llama.cpp"; }},
      {"unmanaged override in the home with a built llama-server",
       [&](const Install& i, const fs::path&) {
         fill(i.home / ".zelvo-ai" / "llama.cpp", 1);
         fill(i.home / "rt" / "build" / "bin", 3);
         // With f0 to f2 this makes four files. The override says ~/rt, so the case needs both the
         // home folder to be filled in and build/bin to be searched for llama-server.
         zt::write_file(i.home / "rt" / "build" / "bin" / "llama-server", "elf");
         ::setenv("ZELVO_LLAMA_CPP_PATH", "~/rt", 1);
       },
       [](const Install& i, const fs::path&) { return i.home / "rt" / "build" / "bin"; }},
      {"chosen quarno root",
       [&](const Install& i, const fs::path& t) {
         fill(i.home / ".zelvo-ai" / "llama.cpp", 1);
         fill(t / "chosen" / "llama.cpp", 2);
         // The chosen root is read from a file under the home folder, and its llama.cpp goes ahead
         // of the default one.
         zt::write_file(i.home / ".zelvo-ai" / "desktop_quarno_home", (t / "chosen").string() + "\n");
       },
       [](const Install&, const fs::path& t) { return t / "chosen" / "llama.cpp"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zt::TempDir t;
    in_child([&] {
      Install install(t.path());
      c.arrange(install, t.path());
      const auto f = managed_bin_fingerprint(install.bin);
      ASSERT_TRUE(f);
      const fs::path folder = c.expected(install, t.path());
      if (folder.empty()) {
        EXPECT_FALSE(f->llama_runtime);
        return;
      }
      // The stamp opens with "bin" or "nobin" depending on whether a build/bin folder was chosen;
      // here the last part of the path tells which to expect.
      const bool built = folder.filename() == "bin";
      const auto listing = counted(folder);
      ASSERT_TRUE(listing);
      // No candidate keeps llama-server or llama-quantize at its top.
      EXPECT_EQ(f->llama_runtime, fmt::format("{}:{}|root:-,-", built ? "bin" : "nobin", *listing));
    });
  }
}

// Takes three fingerprints of one install while files are added. At first the runtime is looked
// for under HOME, where there is none; with share/quarno.conf it is the one beside the install;
// with a recorded master root it is the one in the master folder. The order of the steps matters,
// as each builds on the files before it.
TEST(ManagedBinFingerprint, InstallerManagedHomeElsewhereKeepsItsRuntimeBesideIt) {
  zt::TempDir t;
  in_child([&] {
    Install install(t.path());  // only sets HOME; the install below lives elsewhere
    const fs::path master = t / "master";
    const fs::path q = master / "homes" / "q";
    const fs::path bin = q / "zelvo_quarno" / "bin" / "zelvo";
    zt::write_file(bin, "#!/bin/sh\n");
    fs::create_directories(q / "llama.cpp");
    zt::write_file(q / "llama.cpp" / "llama-server", "elf");
    ::chmod((q / "llama.cpp" / "llama-server").c_str(), 0755);
    fs::create_directories(master / "llama.cpp");

    // Without share/quarno.conf it is not an installer-managed home.
    auto f = managed_bin_fingerprint(bin);
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->llama_runtime) << "the default runtime folder does not exist";

    zt::write_file(q / "share" / "quarno.conf", "");
    f = managed_bin_fingerprint(bin);
    ASSERT_TRUE(f && f->llama_runtime);
    // The part after root: describes llama-server, with its 3 bytes and mode 0755, printed as 493;
    // the dash stands for the missing llama-quantize.
    EXPECT_EQ(*f->llama_runtime, fmt::format("nobin:{}|root:1:3:{},-", *counted(q / "llama.cpp"), 0755))
        << "runtime beside the install";

    zt::write_file(q / "share" / ".zelvo-master-root", "  " + master.string() + "\n");
    EXPECT_EQ(recorded_master_root(q), fs::canonical(master));
    f = managed_bin_fingerprint(bin);
    ASSERT_TRUE(f && f->llama_runtime);
    // The master's folder is used although it holds no llama-server and the one beside the install
    // does.
    EXPECT_EQ(*f->llama_runtime, fmt::format("nobin:{}|root:-,-", *counted(master / "llama.cpp")));
  });
}

// The recorded folder must be the quarno root itself or a folder above it. An unrelated folder, a
// plain file, a missing path and blank text all give no master root. Accepted paths come back in
// canonical form, which matters where the temp folder is reached through a link.
TEST(ManagedBinFingerprint, RecordedMasterRootMustContainTheQuarnoRoot) {
  zt::TempDir t;
  const fs::path q = t / "a" / "q";
  fs::create_directories(q / "share");
  fs::create_directories(t / "elsewhere");
  zt::write_file(t / "plain-file", "");
  struct Case {
    std::string recorded;
    std::optional<fs::path> expected;
  };
  const std::vector<Case> cases = {
      {(t / "a").string(), fs::canonical(t / "a")},
      {q.string(), fs::canonical(q)},
      {(t / "elsewhere").string(), std::nullopt},
      {(t / "plain-file").string(), std::nullopt},
      {(t / "missing").string(), std::nullopt},
      {"   \n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recorded);
    zt::write_file(q / "share" / ".zelvo-master-root", c.recorded);
    EXPECT_EQ(recorded_master_root(q), c.expected);
  }
  fs::remove(q / "share" / ".zelvo-master-root");
  EXPECT_FALSE(recorded_master_root(q));
}

TEST(ManagedBinFingerprint, ModifiedMillisecondsTruncateAndRejectTimesBeforeTheEpoch) {
  EXPECT_EQ(modified_ms({0, 0}), 0u);
  // 1 s and 999'999'999 ns give 1000 + 999 = 1999; rounding would give 2000.
  EXPECT_EQ(modified_ms({1, 999'999'999}), 1999u);
  EXPECT_FALSE(modified_ms({-1, 0}));
  // The largest time_t times 1000 does not fit, so the result is none and not a wrapped number.
  EXPECT_FALSE(modified_ms({std::numeric_limits<time_t>::max(), 0}));
}

}  // namespace
}  // namespace zelvo::preflight::managed
