/*
 * Pins down how the managed command line program is found under the home folder, which folder it
 * runs in, how its command is put together and how the runtime launch lock keeps a second holder
 * out. HOME, APPDIR, the umask and the current folder belong to the whole process, so a test that
 * changes one runs its body through zt::run_in_child and expects status 0. The remaining tests
 * pass their inputs as arguments and run directly.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "spawn/child.hpp"
#include "process/managed_cli.hpp"
#include "process_inspect.hpp"
#include "quarno_home/quarno_home.hpp"
#include "test_env.hpp"
#include "util/os_error.hpp"

using namespace zelvo;
using namespace zelvo::process;
using namespace zelvo::spawn;
namespace fs = std::filesystem;

namespace {

void touch(const fs::path& p) { zt::write_file(p, ""); }

// Asks from another process whether the lock is free. The tool runs true and exits 0 when it gets
// the lock, and exits 1 at once when someone holds it; -1 means that it did not start or ended
// without an exit code.
int flock_nb(const fs::path& lock) {
  ChildCommand c("/usr/bin/flock");
  c.args({"-n", lock.string(), "true"});
  auto child = spawn::spawn(c);
  if (!child) return -1;
  auto status = child->wait();
  return status.ok() && status->code() ? *status->code() : -1;
}

}  // namespace

TEST(FindZelvoBinary, CandidatesInOrderUnderTheQuarnoRoot) {
  EXPECT_EQ(zt::run_in_child([] {
              zt::TempDir home;
              ::setenv("HOME", home.path().c_str(), 1);
              const fs::path root = home / ".zelvo-ai" / "quarno";
              EXPECT_EQ(find_zelvo_binary(), std::nullopt);

              touch(root / ".venv" / "bin" / "zelvo");
              EXPECT_EQ(find_zelvo_binary(), root / ".venv" / "bin" / "zelvo");

              // A folder counts: only the status must be readable.
              fs::create_directories(root / "zelvo_quarno" / "bin" / "zelvo");
              // The .venv candidate is still there, so this result shows that zelvo_quarno/bin
              // comes first.
              EXPECT_EQ(find_zelvo_binary(), root / "zelvo_quarno" / "bin" / "zelvo");

              // A chosen root moves both candidates, even before it exists.
              const fs::path chosen = home / "elsewhere";
              // The line feed after the path is not part of it. Both default candidates still
              // exist, so the nullopt that follows shows there is no fallback to the default root.
              zt::write_file(home / ".zelvo-ai" / "desktop_quarno_home", chosen.string() + "\n");
              EXPECT_EQ(find_zelvo_binary(), std::nullopt);
              touch(chosen / ".venv" / "bin" / "zelvo");
              EXPECT_EQ(find_zelvo_binary(), chosen / ".venv" / "bin" / "zelvo");

              ::unsetenv("HOME");
              // Without HOME the user database could still supply a home folder, and the real
              // user's might hold a zelvo. The replaced lookup finds none.
              quarno_home::set_user_db_home_lookup_for_tests([] { return std::nullopt; });
              EXPECT_EQ(find_zelvo_binary(), std::nullopt);
            }),
            0);
}

TEST(WorkingDir, HomeAndManagedFolderRules) {
  zt::TempDir tmp;
  // One home has a file where the managed folder belongs; the other is a file itself. The first
  // fails the directory check, the second the creation, with ENOTDIR.
  touch(tmp / "file-home" / ".zelvo-ai");
  touch(tmp / "plain-file");

  auto missing = usable_home_dir(std::nullopt, RequireDirectory::No);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Could not determine the home directory");

  auto unreachable = usable_home_dir(tmp / "nope", RequireDirectory::Yes);
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error(), "Home directory " + (tmp / "nope").string() + " is not reachable");
  // The same missing path passes when no directory is required, which lets working_dir_under
  // create it.
  EXPECT_EQ(usable_home_dir(tmp / "nope", RequireDirectory::No).value(), tmp / "nope");

  // Missing: created with its parents.
  auto created = working_dir_under(tmp / "new-home", RequireDirectory::No);
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_EQ(*created, tmp / "new-home" / ".zelvo-ai");
  EXPECT_TRUE(fs::is_directory(*created));

  auto not_dir = working_dir_under(tmp / "file-home", RequireDirectory::Yes);
  ASSERT_FALSE(not_dir.ok());
  EXPECT_EQ(not_dir.error(), (tmp / "file-home" / ".zelvo-ai").string() + " is not a directory");

  auto cannot_create = working_dir_under(tmp / "plain-file", RequireDirectory::No);
  ASSERT_FALSE(cannot_create.ok());
  EXPECT_EQ(cannot_create.error(),
            "Failed to create " + (tmp / "plain-file" / ".zelvo-ai").string() + ": " + util::os_error_text(ENOTDIR));
}

TEST(WorkingDir, ManagedCliWorkingDirCases) {
  struct Case {
    const char* what;
    const char* cwd;      // relative to the temp folder; "" = deleted
    const char* appdir;   // relative to the temp folder; nullptr = unset
    const char* home;     // relative to the temp folder
    const char* expected; // relative to the temp folder, or an error text with {tmp}
  };
  // The bundle check goes by whole path parts: .mount_xy/sub starts with the letters of .mount_x
  // but lies outside it. Inside the bundle, or with the current folder gone, the managed folder in
  // the home is used. The last case shows that a missing home is an error there and is not
  // created.
  const Case cases[] = {
      {"outside the bundle", "work", nullptr, "home", "work"},
      {"outside a set bundle", "work", ".mount_x", "home", "work"},
      {"sibling whose name extends the bundle's", ".mount_xy/sub", ".mount_x", "home", ".mount_xy/sub"},
      {"inside the bundle", ".mount_x/sub", ".mount_x", "home", "home/.zelvo-ai"},
      {"deleted current directory", "", nullptr, "home", "home/.zelvo-ai"},
      {"deleted current directory, home missing", "", nullptr, "gone-home",
       "Home directory {tmp}/gone-home is not reachable"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(zt::run_in_child([&] {
                zt::TempDir tmp;
                fs::create_directories(tmp / "home");
                fs::create_directories(tmp / ".mount_x" / "sub");
                fs::create_directories(tmp / ".mount_xy" / "sub");
                fs::create_directories(tmp / "work");
                if (*k.cwd) {
                  fs::current_path(tmp / k.cwd);
                } else {
                  // Linux lets a process stay in a folder that has been removed, and asking for
                  // the current path then fails. This sets up that state.
                  fs::create_directories(tmp / "doomed");
                  fs::current_path(tmp / "doomed");
                  fs::remove(tmp / "doomed");
                }
                if (k.appdir)
                  ::setenv("APPDIR", (tmp / k.appdir).c_str(), 1);
                else
                  ::unsetenv("APPDIR");
                ::setenv("HOME", (tmp / k.home).c_str(), 1);
                auto dir = managed_cli_working_dir();
                std::string expected = k.expected;
                // A {tmp} in the expected text marks an error case, and its five characters give
                // way to the folder made for this run. Without it the text is a path below that
                // folder.
                if (expected.find("{tmp}") != std::string::npos) {
                  expected.replace(expected.find("{tmp}"), 5, tmp.path().string());
                  ASSERT_FALSE(dir.ok()) << k.what;
                  EXPECT_EQ(dir.error(), expected) << k.what;
                } else {
                  ASSERT_TRUE(dir.ok()) << k.what << ": " << dir.error();
                  EXPECT_EQ(*dir, tmp / expected) << k.what;
                  EXPECT_TRUE(fs::is_directory(*dir)) << k.what;
                }
              }),
              0)
        << k.what;
  }
}

TEST(WorkingDir, NeedsExplicitCwd) {
  EXPECT_EQ(zt::run_in_child([] {
              zt::TempDir tmp;
              fs::create_directories(tmp / "a");
              fs::current_path(tmp / "a");
              EXPECT_FALSE(needs_explicit_cwd(tmp / "a"));
              EXPECT_FALSE(needs_explicit_cwd((tmp / "a").string() + "/"));
              EXPECT_TRUE(needs_explicit_cwd(tmp.path()));
              fs::remove(tmp / "a");
              // The process still sits in the removed folder, but the path no longer leads there,
              // so an explicit folder is asked for.
              EXPECT_TRUE(needs_explicit_cwd(tmp / "a"));
            }),
            0);
}

TEST(RuntimeLaunchLock, ExclusiveAcrossHoldersAndNeverInherited) {
  EXPECT_EQ(zt::run_in_child([] {
              zt::TempDir home;
              ::setenv("HOME", home.path().c_str(), 1);
              ::umask(022);
              const fs::path dir = home / ".zelvo-ai" / "quarno";
              const fs::path lock = dir / ".quarno-runtime.lock";
              ASSERT_FALSE(fs::exists(dir));

              auto guard = acquire_quarno_runtime_launch_guard();
              ASSERT_TRUE(guard.ok()) << guard.error();
              struct stat st {};
              ASSERT_EQ(::stat(lock.c_str(), &st), 0);
              // The umask is fixed at 022 beforehand, since the mode of a new file depends on it:
              // 0666 without the bits of 022 is 0644.
              EXPECT_EQ(st.st_mode & 0777, 0644u);
              EXPECT_TRUE(::fcntl(guard->fd(), F_GETFD) & FD_CLOEXEC);

              // The lock belongs to the open file and not to the process, so even a second attempt
              // from the same process is turned away.
              auto second = acquire_quarno_runtime_launch_guard();
              ASSERT_FALSE(second.ok());
              EXPECT_EQ(second.error(),
                        "Yarv Bot installation is modifying the managed environment. Wait for it to finish, then "
                        "start the backend again.");
              EXPECT_EQ(flock_nb(lock), 1);

              // The child has to be alive while its descriptors are listed, hence the long sleep,
              // which the kill cuts short. An inherited descriptor would keep the lock held after
              // this process had let go of it.
              ChildCommand c("/bin/sleep");
              c.arg("30");
              auto child = spawn::spawn(c);
              ASSERT_TRUE(child.ok());
              for (const int fd : pt::open_fds(child->pid()))
                EXPECT_NE(pt::fd_target(child->pid(), fd), lock.string()) << fd;
              (void)child->kill(SIGKILL);
              (void)child->wait();

              // Putting an error in the result destroys the guard it held, and that releases the
              // lock.
              guard = err("dropped");
              EXPECT_EQ(flock_nb(lock), 0);
              auto again = acquire_quarno_runtime_launch_guard();
              EXPECT_TRUE(again.ok());
            }),
            0);
}

TEST(RuntimeLaunchLock, FailureTexts) {
  EXPECT_EQ(zt::run_in_child([] {
              zt::TempDir home;
              ::setenv("HOME", home.path().c_str(), 1);
              touch(home / ".zelvo-ai");
              auto no_dir = acquire_quarno_runtime_launch_guard();
              ASSERT_FALSE(no_dir.ok());
              EXPECT_EQ(no_dir.error(),
                        "Could not create the Yarv Bot runtime lock directory: " + util::os_error_text(ENOTDIR));

              fs::remove(home / ".zelvo-ai");
              // A folder with the lock's name lets the directory step succeed and makes the open
              // fail with EISDIR, so the second text is reached.
              fs::create_directories(home / ".zelvo-ai" / "quarno" / ".quarno-runtime.lock");
              auto no_file = acquire_quarno_runtime_launch_guard();
              ASSERT_FALSE(no_file.ok());
              EXPECT_EQ(no_file.error(), "Could not open the Yarv Bot runtime lock: " + util::os_error_text(EISDIR));
            }),
            0);
}

TEST(ManagedCliInvocation, ProgramAndArgumentsOnly) {
  const auto invocation = resolve_managed_cli_invocation_with("zelvo", {"quarno", "-h"});
  EXPECT_EQ(invocation.program, "zelvo");
  EXPECT_EQ(invocation.args, (std::vector<std::string>{"quarno", "-h"}));

  const auto command = build_managed_cli_command("/q/bin/zelvo", {"quarno", "update"});
  EXPECT_EQ(command.program(), "/q/bin/zelvo");
  EXPECT_EQ(command.arguments(), (std::vector<std::string>{"quarno", "update"}));
  // The command carries no environment edits, folder or process group, so a caller that wants the
  // folder from managed_cli_working_dir has to set it.
  EXPECT_TRUE(command.env_edits().empty());
  EXPECT_FALSE(command.working_dir().has_value());
  EXPECT_FALSE(command.makes_process_group());
}
