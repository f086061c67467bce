// The fake tool's provisioning mode, which the sign-in tests lean on: it
// must write a private secret, fail loudly, or do nothing, as told.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "probe_env.hpp"
#include "spawn/child.hpp"
#include "util/text.hpp"

namespace mp {
namespace {

// Runs the fake tool's provisioning command as a real child process and checks its exit code, its
// error text and the secret file it leaves. The configuration file is rewritten before a run to
// choose the mode, and the steps share one home, so their order matters: the secret must still be
// absent after the noop and fail runs.
struct Run {
  int exit_code = -1;
  std::string stderr_text;
};

Run provision(const zt::ManagedInstall& install) {
  zelvo::spawn::ChildCommand command(install.bin);
  command.arg("quarno").arg("provision-desktop-auth");
  command.stdout_to(zelvo::spawn::Stdio::Null).stderr_to(zelvo::spawn::Stdio::Pipe);
  auto child = zelvo::spawn::spawn(command);
  EXPECT_TRUE(child.ok());
  if (!child.ok()) return {};
  // Standard error is read to its end before the wait; a child blocked on a full pipe would never
  // exit.
  const auto err = child->take_stderr();
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(err.get(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  auto status = child->wait_timeout(std::chrono::seconds(30));
  EXPECT_TRUE(status.ok() && status->has_value());
  if (!status.ok() || !status->has_value()) return {};
  // A child ended by a signal has no exit code and gives -1, which no test expects.
  return {(*status)->code().value_or(-1), text};
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(0, ::stat(p.c_str(), &st)) << p;
  // The mask drops the file type bits and keeps the permissions.
  return st.st_mode & 07777;
}

TEST(FakeCli, ProvisionsAPrivateSecretOrFailsOrDoesNothingAsTold) {
  zt::TempDir t;
  in_child([&] {
    const auto h = enter_probe_home(t.path());
    const fs::path secret = h.q / "auth" / ".desktop_secret";

    zt::write_fake_cli_conf(h.q, {"PROVISION_MODE=noop"});
    EXPECT_EQ(provision(h.install).exit_code, 0);
    EXPECT_FALSE(fs::exists(secret));

    zt::write_fake_cli_conf(h.q, {"PROVISION_MODE=fail"});
    const auto failed = provision(h.install);
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_EQ(failed.stderr_text, "provision failed: boom\n");
    EXPECT_FALSE(fs::exists(secret));

    zt::write_fake_cli_conf(h.q, {});
    EXPECT_EQ(provision(h.install).exit_code, 0);
    const std::string first(zelvo::util::trim_ascii_ws(zt::read_file(secret)));
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(mode_of(secret), 0600u);
    EXPECT_EQ(mode_of(secret.parent_path()), 0700u);
    EXPECT_EQ(provision(h.install).exit_code, 0);
    EXPECT_NE(zelvo::util::trim_ascii_ws(zt::read_file(secret)), first) << "a fresh secret every time";
    // One noop, one failure and two writes: runs that create no secret are logged too.
    EXPECT_EQ(zt::count_fake_cli_calls(h.q, {"quarno", "provision-desktop-auth"}), 4u);
  });
}

}  // namespace
}  // namespace mp
