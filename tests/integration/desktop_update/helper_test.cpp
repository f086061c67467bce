// The executable's elevated Debian installer, run as its own process with
// signed packages, the system's dpkg-deb and dpkg, and stand-ins for
// dpkg-query and apt-get.

#include <gtest/gtest.h>

#include "helper_world.hpp"
#include "util/text.hpp"

using zt::HelperWorld;

namespace {

constexpr const char* kInstalledRecord = "install ok installed\n1.0.0\namd64";

HelperWorld& world() {
  static HelperWorld w;
  return w;
}

void expect_failure(const zt::HelperRun& run, const std::string& message, const std::string& name) {
  EXPECT_EQ(run.status.code(), 1) << name;
  EXPECT_EQ(run.stderr_text, message + "\n") << name;
}

}  // namespace

TEST(DebianInstaller, InstallsANewerSignedPackageThroughAptWithTheGuard) {
  auto& w = world();
  w.installed(kInstalledRecord);
  w.apt_behaviour("install");
  const auto run = w.install("1.1.0", w.package("1.1.0"));
  EXPECT_EQ(run.status.code(), 0) << run.stderr_text;
  EXPECT_EQ(run.stderr_text, "");

  const auto args = w.apt_arguments();
  ASSERT_EQ(args.size(), 8u);
  EXPECT_EQ(args[0], "-o");
  EXPECT_EQ(args[1], "DPkg::Pre-Invoke::=test \"$(" + (w.temp_root().parent_path() / "tools" / "dpkg-query").string() +
                         " --show --showformat='${Version}' zel-vo)\" = '1.0.0' || { echo 'Installed Yarv Bot changed "
                         "during the update. Retry the update.' >&2; exit 1; }");
  EXPECT_EQ(std::vector<std::string>(args.begin() + 2, args.begin() + 7),
            (std::vector<std::string>{"--assume-yes", "--no-remove", "-o", "DPkg::Lock::Timeout=0", "install"}));
  // The package sat in a private folder of the temporary root while apt-get ran...
  const std::string deb = args[7];
  EXPECT_TRUE(zelvo::util::starts_with(deb, (w.temp_root() / "zelvo-update-").string())) << deb;
  EXPECT_EQ(deb.size(), (w.temp_root() / "zelvo-update-XXXXXX/zelvo.deb").string().size()) << deb;
  EXPECT_EQ(w.apt_saw_modes(), "700 600");
  // ...and is gone now.
  EXPECT_TRUE(w.temp_root_entries().empty());

  // The tools saw nothing of the caller's environment, and ran from "/".
  EXPECT_EQ(w.apt_environment(),
            (std::vector<std::string>{"DEBIAN_FRONTEND=noninteractive", "LANG=C", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}));
  EXPECT_EQ(w.apt_working_dir(), "/");
  // Inspection, the install (whose guard asks again), then the confirmation.
  EXPECT_EQ(w.tool_runs(), (std::vector<std::string>{"dpkg-query", "apt-get", "dpkg-query", "dpkg-query"}));
}

TEST(DebianInstaller, AReleaseOverItsOwnCandidateAllowsTheDebianDowngrade) {
  auto& w = world();
  w.installed("install ok installed\n1.0.0-rc.1\namd64");
  w.apt_behaviour("install");
  const auto run = w.install("1.0.0", w.package("1.0.0"));
  EXPECT_EQ(run.status.code(), 0) << run.stderr_text;
  const auto args = w.apt_arguments();
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args.front(), "--allow-downgrades");
  EXPECT_EQ(args.size(), 9u);
}

TEST(DebianInstaller, RefusesWhatIsNotTheInstalledPackagesNextVersion) {
  auto& w = world();
  zt::MinisignKeys stranger;
  const std::string newer = w.package("1.1.0");
  struct Case {
    std::string name;
    std::string installed;  // empty: not installed
    std::string version;
    std::string package;
    const zt::MinisignKeys* keys;
    std::string message;
  };
  const Case cases[] = {
      {"another signing key", kInstalledRecord, "1.1.0", newer, &stranger, "Desktop update signature verification failed: "},
      {"another package", kInstalledRecord, "1.1.0", w.package("1.1.0", "amd64", "zel-vo-other"), nullptr,
       "The signed update does not match the installed Yarv Bot package, version, or architecture."},
      {"a version argument with a v", kInstalledRecord, "v1.1.0", newer, nullptr,
       "The signed update does not match the installed Yarv Bot package, version, or architecture."},
      {"another architecture", kInstalledRecord, "1.1.0", w.package("1.1.0", "arm64"), nullptr,
       "The signed update does not match the installed Yarv Bot package, version, or architecture."},
      {"a half-configured install", "install ok half-configured\n1.0.0\namd64", "1.1.0", newer, nullptr,
       "Repair the existing Yarv Bot package with the system package manager before updating."},
      {"the installed version", kInstalledRecord, "1.0.0", w.package("1.0.0"), nullptr,
       "The Debian update must be newer than the installed Yarv Bot package."},
      {"an older version", "install ok installed\n1.2.0\namd64", "1.1.0", newer, nullptr,
       "The Debian update must be newer than the installed Yarv Bot package."},
      {"an installed version with a quote", "install ok installed\n1.0'0\namd64", "1.1.0", newer, nullptr,
       "1.0'0 is not a semantic version."},
      {"nothing installed", "", "1.1.0", newer, nullptr,
       "Installed package inspection failed (exit status: 1): dpkg-query: no packages found matching zel-vo"},
  };
  for (const auto& c : cases) {
    w.installed(c.installed.empty() ? std::nullopt : std::optional<std::string>(c.installed));
    const auto run = w.install(c.version, c.package, c.keys);
    EXPECT_EQ(run.status.code(), 1) << c.name;
    EXPECT_TRUE(zelvo::util::starts_with(run.stderr_text, c.message)) << c.name << ": " << run.stderr_text;
    const auto runs = w.tool_runs();
    EXPECT_EQ(std::count(runs.begin(), runs.end(), "apt-get"), 0) << c.name;
    EXPECT_TRUE(w.temp_root_entries().empty()) << c.name;
  }
  // A package that fails its signature is refused before anything is
  // written or asked.
  w.installed(kInstalledRecord);
  w.install("1.1.0", newer, &stranger);
  EXPECT_TRUE(w.tool_runs().empty());
}

TEST(DebianInstaller, ThePackageManagersOutcomeIsChecked) {
  auto& w = world();
  const std::string newer = w.package("1.1.0");
  struct Case {
    std::string behaviour;
    std::string message;
  };
  const Case cases[] = {
      {"fail", "Debian package installation failed (exit status: 100): E: Could not get lock /var/lib/dpkg/lock-frontend"},
      {"changed", "Debian package installation failed (exit status: 100): Installed Yarv Bot changed during the update. "
                  "Retry the update."},
      {"nothing", "The package manager did not finish installing the requested Yarv Bot version."},
  };
  for (const auto& c : cases) {
    w.installed(kInstalledRecord);
    w.apt_behaviour(c.behaviour);
    expect_failure(w.install("1.1.0", newer), c.message, c.behaviour);
    EXPECT_TRUE(w.temp_root_entries().empty()) << c.behaviour;
  }
}

TEST(DebianInstaller, ArgumentsAndInputAreCheckedFirst) {
  auto& w = world();
  w.installed(kInstalledRecord);
  const std::string newer = w.package("1.1.0");
  const std::string signature = w.keys().sign(newer);
  expect_failure(w.run({std::string(129, '1'), signature}, newer), "Invalid Debian installer arguments.", "long version");
  expect_failure(w.run({"1.1.0", signature, "more"}, newer), "Invalid Debian installer arguments.", "a fourth argument");
  expect_failure(w.run({"1.1.0", signature}, ""), "The Debian update is empty or exceeds the 512 MiB limit.", "no input");
  EXPECT_TRUE(w.tool_runs().empty());

  // Another user gets the root message and the installer reads nothing: a
  // megabyte of input stays unread in the pipe.
  const auto other_user = w.run({"1.1.0", signature}, std::string(1 << 20, 'x'),
                                {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  expect_failure(other_user, "Debian updates require system administrator authentication.", "another user");
  EXPECT_TRUE(w.tool_runs().empty());
}
