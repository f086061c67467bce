/*
 * Checks the pieces used to install a Debian package with raised rights: reading the package from
 * a descriptor up to a limit, judging what a finished tool printed, building commands with a fixed
 * environment, and deciding whether this installation can be updated this way. No package tool is
 * run: finished runs are built by hand from wait statuses, and the probed programs are small files
 * in a temporary folder. The last test changes owners as well as modes, so it depends on having
 * the right to do that.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "desktop_updater/debian_update.hpp"
#include "test_env.hpp"

using namespace zelvo;
using namespace zelvo::debian_update;
namespace fs = std::filesystem;

namespace {

install::ElevatedRunOutput run_output(int code, std::string out, std::string errs) {
  install::ElevatedRunOutput o;
  // A wait status keeps the exit code in its second byte, with a zero low byte for a normal exit:
  // code 2 becomes 0x200.
  o.status = spawn::ExitStatus::from_wait_status((code & 0xff) << 8);
  o.stdout_bytes = std::move(out);
  o.stderr_bytes = std::move(errs);
  return o;
}

// What a stream of `size` bytes, written by another thread, reads as.
Result<std::vector<std::uint8_t>> read_stream(std::size_t size, std::uint64_t limit) {
  int p[2];
  if (::pipe(p) != 0) std::abort();
  // A second thread has to do the writing: a pipe holds 65,536 bytes by default, so writing
  // 100,000 before reading any would block forever.
  std::thread writer([fd = p[1], size] {
    const std::string chunk(7000, 'z');
    for (std::size_t left = size; left > 0;) {
      // The last chunk may be short: 100,000 bytes go out as fourteen chunks of 7,000 and one of
      // 2,000.
      const std::size_t n = std::min(left, chunk.size());
      if (::write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) break;
      left -= n;
    }
    ::close(fd);
  });
  auto result = read_package(p[0], limit);
  ::close(p[0]);
  // Joined only after the read end is closed. The other way round, a writer stuck on a full pipe
  // that nobody reads would never finish.
  writer.join();
  return result;
}

}  // namespace

TEST(DebianHelper, ReadsAtMostTheLimit) {
  // 512 * 1024 * 1024, which is the 512 MiB named in the message below.
  EXPECT_EQ(kMaxPackageBytes, 536'870'912u);
  const std::string too_much = "The Debian update is empty or exceeds the 512 MiB limit.";
  // An empty stream and one byte over the limit share one message, while a stream of exactly the
  // limit is accepted.
  EXPECT_EQ(read_stream(0, 100'000).error(), too_much);
  EXPECT_EQ(read_stream(100'000, 100'000)->size(), 100'000u);
  EXPECT_EQ(read_stream(100'001, 100'000).error(), too_much);
  EXPECT_EQ(read_stream(1, 100'000)->size(), 1u);

  // A folder can be opened for reading, but reading from it fails, which gives a real read error
  // instead of an early end.
  const int dir = ::open("/", O_RDONLY | O_DIRECTORY);
  const auto unreadable = read_package(dir);
  ::close(dir);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "Could not read the Debian update: Is a directory (os error 21)");
}

TEST(DebianHelper, RequireSuccessReportsTheToolsOwnWords) {
  struct Case {
    install::ElevatedRunOutput output;
    Result<std::string> expected;
  };
  // Success returns the trimmed standard output, and failure quotes the trimmed error output. Bad
  // bytes are treated differently in the two: in an error message 0xFF becomes the replacement
  // character EF BF BD, but output that is not UTF-8 fails even with exit code 0. "ok \xc3" stops
  // inside a two-byte character that begins at index 3.
  const Case cases[] = {
      {run_output(0, "  1.0.0\n", "ignored"), std::string("1.0.0")},
      {run_output(1, "", "\n dpkg-query: no packages found matching zel-vo \n"),
       err("Label failed (exit status: 1): dpkg-query: no packages found matching zel-vo")},
      {run_output(2, "", "bad \xff byte"), err("Label failed (exit status: 2): bad \xEF\xBF\xBD byte")},
      {run_output(0, "ok \xc3", ""), err("Invalid Label output: incomplete utf-8 byte sequence from index 3")},
  };
  for (const auto& c : cases) {
    const auto got = require_success(c.output, "Label");
    // Both sides must be of the same kind before the next line reads either the value or the error
    // from them.
    ASSERT_EQ(got.ok(), c.expected.ok());
    EXPECT_EQ(got.ok() ? *got : got.error(), c.expected.ok() ? *c.expected : c.expected.error());
  }
  install::ElevatedRunOutput killed;
  // A bare signal number in the low bits means death by that signal. Nothing was printed, so the
  // message ends after the colon and space.
  killed.status = spawn::ExitStatus::from_wait_status(SIGKILL);
  EXPECT_EQ(require_success(killed, "Label").error(), "Label failed (signal: 9 (SIGKILL)): ");
}

TEST(DebianHelper, ToolsRunInACleanEnvironmentAndTheGuardQuotesTheInstalledVersion) {
  const auto cmd = system_command("/usr/bin/dpkg");
  // The whole list is compared, so a variable inherited from the caller would fail the check.
  // DEBIAN_FRONTEND=noninteractive keeps package configuration from asking questions.
  EXPECT_EQ(cmd.child_environment(),
            (std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C", "DEBIAN_FRONTEND=noninteractive"}));
  EXPECT_EQ(cmd.working_dir(), fs::path("/"));
  EXPECT_EQ(cmd.stdin_mode(), spawn::Stdio::Null);

  // The single quotes keep the shell from expanding ${Version}, which dpkg-query fills in itself.
  // If the installed version differs from the quoted one, the guard prints its message to standard
  // error and exits with 1.
  EXPECT_EQ(installed_version_guard("/usr/bin/dpkg-query", "2026.10.11-yarv.2"),
            "test \"$(/usr/bin/dpkg-query --show --showformat='${Version}' zel-vo)\" = '2026.10.11-yarv.2' || { echo "
            "'Installed Yarv Bot changed during the update. Retry the update.' >&2; exit 1; }");
}

TEST(DebianHelper, SupportedInstallNeedsTheRootOwnedExecutableAndTheSystemTools) {
  zt::TempDir t;
  const fs::path exe = t / "usr-bin" / "zelvo-desktop";
  const fs::path pkexec = t / "pkexec";
  const fs::path apt = t / "apt-get";
  zt::write_file(exe, "elf");
  zt::write_file(pkexec, "");
  zt::write_file(apt, "");
  ::chmod(exe.c_str(), 0755);
  ::chown(exe.c_str(), 0, 0);
  // This probe satisfies every condition, so each refusal below is due to the one thing its row
  // changes.
  const SupportProbe base{desktop_updater::PackagingKind::Deb, exe, exe, pkexec, apt};
  ASSERT_TRUE(is_supported_install(base));

  struct Case {
    const char* name;
    std::function<void(SupportProbe&)> change;
  };
  const Case cases[] = {
      {"an AppImage build", [](SupportProbe& p) { p.packaging = desktop_updater::PackagingKind::AppImage; }},
      {"an unpackaged build", [](SupportProbe& p) { p.packaging = desktop_updater::PackagingKind::Other; }},
      {"a copy elsewhere", [&](SupportProbe& p) { p.running_executable = t / "zelvo-desktop"; }},
      {"a group-writable executable", [&](SupportProbe&) { ::chmod(exe.c_str(), 0775); }},
      {"an executable writable by others", [&](SupportProbe&) { ::chmod(exe.c_str(), 0757); }},
      {"an executable of another user", [&](SupportProbe&) { ::chown(exe.c_str(), 65534, 65534); }},
      {"no pkexec", [&](SupportProbe& p) { p.pkexec = t / "missing"; }},
      {"pkexec a folder", [&](SupportProbe& p) { p.pkexec = t.path(); }},
      {"no apt-get", [&](SupportProbe& p) { p.apt_get = t / "missing"; }},
  };
  for (const auto& c : cases) {
    // Some rows change the file on disk and not the probe, so mode and owner are also reset each
    // time; otherwise one row's change would carry over to the next.
    SupportProbe probe = base;
    ::chmod(exe.c_str(), 0755);
    ::chown(exe.c_str(), 0, 0);
    c.change(probe);
    EXPECT_FALSE(is_supported_install(probe)) << c.name;
  }
  // The component-wise comparison ignores a trailing separator, and links
  // to the executable are followed for its metadata.
  SupportProbe linked = base;
  fs::create_symlink(exe, t / "link");
  linked.installed_executable = t / "link";
  linked.running_executable = t / "link/";
  ::chmod(exe.c_str(), 0755);
  EXPECT_TRUE(is_supported_install(linked));
  // This test binary is none of that.
  EXPECT_FALSE(is_supported_install());
}
