/*
 * Checks the environment and working directory that a managed child command ends up with. The
 * tests build a ChildCommand, let the context and scrub functions record edits on it, and compare
 * the recorded edits or, in one test, the output of a real child. Those functions read the
 * variables and current folder of the running process, so the test bodies run in zt::run_in_child,
 * whose result must be 0. Where both steps are used, the managed context is applied first, then
 * the bundle scrub, and only then is the child spawned.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "spawn/child.hpp"
#include "process/managed_cli.hpp"
#include "process/managed_env.hpp"
#include "process_inspect.hpp"
#include "test_env.hpp"

using namespace zelvo;
using namespace zelvo::process;
using namespace zelvo::spawn;
namespace fs = std::filesystem;

namespace {

// The variables a child gets as NAME -> VALUE, read from the output of env.
std::map<std::string, std::string> parse_env(const std::string& listing) {
  // Cuts the listing at newlines and each line at its first '=', so "A=b=c" becomes A -> "b=c".
  // When a name comes twice, the later line wins.
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  // A final newline puts start at the end of the listing, so no extra empty line is read after it.
  while (start < listing.size()) {
    const auto nl = listing.find('\n', start);
    // Without another newline nl is npos, and the huge count from nl - start is cut by substr to
    // the rest of the text. The break below then ends the loop.
    const std::string line = listing.substr(start, nl - start);
    // A line without '=', such as the second line of a value that spans lines, is dropped.
    if (const auto eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// Asks the recorded edits instead of child_env_value, because the latter also reports values the
// child merely inherits, as the "models" check further down shows. Here the difference matters: a
// PATH that needs no change must not be set at all.
bool explicitly_set(const ChildCommand& c, std::string_view name) {
  for (const auto& e : c.env_edits())
    if (e.kind == EnvEdit::Kind::Set && e.name == name) return true;
  return false;
}

}  // namespace

TEST(PortableBundleScrub, Cases) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> env;  // APPIMAGE, APPDIR, ... (nullptr value: unset)
    // nullopt means the child has no such variable, while "" means it is set and empty. The two
    // are different results and the cases below keep them apart.
    std::optional<std::string> ld_library_path;             // what the child sees
    std::optional<std::string> path_set;                   // PATH set explicitly to this, else not set
  };
  // Entries are compared by whole folder names: with APPDIR /tmp/.mount_x,
  // "/tmp/.mount_xy/lib:/tmp/.mount_x/lib" keeps its first entry and loses the second. The same
  // case shows that an empty APPIMAGE still counts as being inside the bundle. For PATH the bundle
  // entries are moved, not dropped, so "/tmp/.mount_x/usr/bin:/usr/bin:/bin" turns into
  // "/usr/bin:/bin:/tmp/.mount_x/usr/bin" and the host's programs are found first.
  const std::vector<Case> cases = {
      {"bundle entries removed from the library path",
       {{"APPIMAGE", "1"}, {"APPDIR", "/tmp/.mount_x"}, {"LD_LIBRARY_PATH", "/tmp/.mount_x/usr/lib:/opt/cuda/lib64"}},
       "/opt/cuda/lib64", std::nullopt},
      {"only bundle entries: no library path at all",
       {{"APPIMAGE", "1"}, {"APPDIR", "/tmp/.mount_x"}, {"LD_LIBRARY_PATH", "/tmp/.mount_x/usr/lib"}},
       std::nullopt, std::nullopt},
      {"host library path used when the library path is unset",
       {{"APPIMAGE", "1"}, {"APPDIR", "/tmp/.mount_x"}, {"ZELVO_HOST_LD_LIBRARY_PATH", "/usr/local/lib"}},
       "/usr/local/lib", std::nullopt},
      {"an empty library path is taken as it is",
       {{"APPIMAGE", "1"}, {"APPDIR", "/tmp/.mount_x"}, {"LD_LIBRARY_PATH", ""}, {"ZELVO_HOST_LD_LIBRARY_PATH", "/h"}},
       "", std::nullopt},
      {"a sibling whose name extends the bundle's stays",
       {{"APPIMAGE", ""}, {"APPDIR", "/tmp/.mount_x"}, {"LD_LIBRARY_PATH", "/tmp/.mount_xy/lib:/tmp/.mount_x/lib"}},
       "/tmp/.mount_xy/lib", std::nullopt},
      {"bundle program folders move to the end",
       {{"APPIMAGE", "1"}, {"APPDIR", "/tmp/.mount_x"}, {"PATH", "/tmp/.mount_x/usr/bin:/usr/bin:/bin"}},
       std::nullopt, "/usr/bin:/bin:/tmp/.mount_x/usr/bin"},
      {"no bundle folder in PATH: PATH not set",
       {{"APPIMAGE", "1"}, {"APPDIR", "/tmp/.mount_x"}, {"PATH", "/usr/bin:/bin"}, {"LD_LIBRARY_PATH", "/l"}},
       "/l", std::nullopt},
  };
  for (const auto& k : cases) {
    // The variables are cleared first, so values from the machine running the tests cannot decide
    // a case. The three set next point into the bundle in each case.
    EXPECT_EQ(zt::run_in_child([&] {
                ::clearenv();
                ::setenv("GTK_PATH", "/tmp/.mount_x/gtk", 1);
                ::setenv("PYTHONHOME", "/tmp/.mount_x/py", 1);
                ::setenv("GST_PLUGIN_SCANNER_1_0", "/tmp/.mount_x/scan", 1);
                for (const auto& [name, value] : k.env) ::setenv(name, value, 1);
                // This command is never spawned. Its edits are laid over the current variables by
                // child_env_value, which is enough to see the result.
                ChildCommand c("/usr/bin/env");
                scrub_appimage_python_env(c);
                EXPECT_EQ(c.child_env_value("LD_LIBRARY_PATH"), k.ld_library_path) << k.what;
                // The helper variable must not reach the child even in the case where its value
                // has just become the library path.
                EXPECT_EQ(c.child_env_value("ZELVO_HOST_LD_LIBRARY_PATH"), std::nullopt) << k.what;
                // Checked in both directions: a PATH without bundle folders must be inherited, not
                // set again to the same text.
                EXPECT_EQ(explicitly_set(c, "PATH"), k.path_set.has_value()) << k.what;
                if (k.path_set) {
                  EXPECT_EQ(c.child_env_value("PATH"), k.path_set) << k.what;
                }
                // The names come from the tested code itself, so one added to that list is checked
                // here without touching the test.
                for (const auto name : portable_bundle_variables())
                  EXPECT_EQ(c.child_env_value(name), std::nullopt) << k.what << " " << name;
              }),
              0)
        << k.what;
  }
}

TEST(PortableBundleScrub, NothingOutsideTheBundle) {
  // APPDIR alone does not mark the bundle. With APPIMAGE unset nothing may be edited, although
  // PATH and LD_LIBRARY_PATH both hold folders below APPDIR.
  EXPECT_EQ(zt::run_in_child([] {
              ::unsetenv("APPIMAGE");
              ::setenv("APPDIR", "/tmp/.mount_x", 1);
              ::setenv("PATH", "/tmp/.mount_x/usr/bin:/usr/bin", 1);
              ::setenv("LD_LIBRARY_PATH", "/tmp/.mount_x/lib", 1);
              ChildCommand c("/usr/bin/env");
              scrub_appimage_python_env(c);
              EXPECT_TRUE(c.env_edits().empty());
            }),
            0);
}

// The whole road of a backend child started from inside the portable bundle.
TEST(ManagedContext, BackendChildFromInsideTheBundle) {
  // Run once without and once with a choice file. Only the expected ZELVO_QUARNO_HOME differs.
  for (const bool chosen_root : {false, true}) {
    EXPECT_EQ(zt::run_in_child([&] {
                zt::TempDir tmp;
                const fs::path home = tmp / "home", appdir = tmp / ".mount_x";
                fs::create_directories(home);
                fs::create_directories(appdir / "sub");
                // The file ends in a newline, which must be gone from the value the child sees,
                // "/data/quarno".
                if (chosen_root) zt::write_file(home / ".zelvo-ai" / "desktop_quarno_home", "/data/quarno\n");
                // The start folder lies inside the bundle and differs from the child's folder, so
                // the relative HF_HOME "models" would change its meaning on the move unless it is
                // pinned to <appdir>/sub/models.
                fs::current_path(appdir / "sub");
                ::setenv("HOME", home.c_str(), 1);
                ::setenv("APPIMAGE", "1", 1);
                ::setenv("APPDIR", appdir.c_str(), 1);
                ::setenv("HF_HOME", "models", 1);
                ::setenv("PYTHONPATH", "src::/abs", 1);
                ::setenv("ZELVO_HOME", "/x", 1);
                ::setenv("QUARNO_HOME", "/y", 1);
                ::setenv("ZELVO_QUARNO_HOME", "/z", 1);
                ::setenv("ZELVO_PORTABLE", "1", 1);
                ::setenv("ZELVO_HOST_LD_LIBRARY_PATH", "/host/lib", 1);
                ::setenv("LD_LIBRARY_PATH", (appdir.string() + "/usr/lib:/opt/cuda/lib64").c_str(), 1);
                ::setenv("PATH", (appdir.string() + "/usr/bin:/usr/bin:/bin").c_str(), 1);
                ::setenv("GTK_PATH", (appdir / "gtk").c_str(), 1);

                // Follows HOME to <home>/.zelvo-ai. In the run without a choice file the test does
                // not create that folder, yet the child must be able to start in it.
                auto working_dir = managed_cli_working_dir();
                ASSERT_TRUE(working_dir.ok()) << working_dir.error();
                // The shell prints its folder first and is then replaced by env, so the output is
                // one line with the path followed by the variables.
                ChildCommand c = build_managed_cli_command("/bin/sh", {"-c", "pwd; exec /usr/bin/env"});
                ASSERT_TRUE(apply_managed_cli_context_for(c, *working_dir, kManagedContextOverrides).ok());
                scrub_appimage_python_env(c);
                c.stdout_to(Stdio::Pipe);
                auto child = spawn::spawn(c);
                ASSERT_TRUE(child.ok()) << child.error();
                auto out = child->take_stdout();
                // The pipe is read to its end before the wait. In the other order, a child with
                // more output than the pipe holds would block on writing while the parent waits
                // for it.
                const std::string listing = pt::read_all(out.get());
                ASSERT_TRUE(child->wait().ok());

                EXPECT_EQ(listing.substr(0, listing.find('\n')), (home / ".zelvo-ai").string());
                // Starts after the first newline, past the folder line. Without any newline npos +
                // 1 wraps to 0 and the whole text is parsed.
                const auto env = parse_env(listing.substr(listing.find('\n') + 1));
                auto value = [&](const char* name) -> std::optional<std::string> {
                  auto it = env.find(name);
                  if (it == env.end()) return std::nullopt;
                  return it->second;
                };
                EXPECT_EQ(value("HF_HOME"), (appdir / "sub" / "models").string());
                EXPECT_EQ(value("ZELVO_DESKTOP_MANAGED"), "1");
                // The host library path "/host/lib" is not used, since LD_LIBRARY_PATH was set and
                // still has an entry after the bundle's own is dropped.
                EXPECT_EQ(value("LD_LIBRARY_PATH"), "/opt/cuda/lib64");
                EXPECT_EQ(value("PATH"), "/usr/bin:/bin:" + appdir.string() + "/usr/bin");
                // PYTHONPATH has relative entries, but it is removed and not pinned.
                for (const char* gone : {"ZELVO_HOME", "QUARNO_HOME", "ZELVO_PORTABLE", "GTK_PATH", "PYTHONPATH",
                                         "ZELVO_HOST_LD_LIBRARY_PATH"})
                  EXPECT_EQ(value(gone), std::nullopt) << gone;
                // Named only when the choice file names a root, existing or not.
                EXPECT_EQ(value("ZELVO_QUARNO_HOME"),
                          chosen_root ? std::optional<std::string>("/data/quarno") : std::nullopt);
              }),
              0)
        << "chosen root: " << chosen_root;
  }
}

TEST(ManagedContext, StayingAndKeepingTheDirectory) {
  EXPECT_EQ(zt::run_in_child([] {
              zt::TempDir tmp;
              ::setenv("HOME", tmp.path().c_str(), 1);
              ::setenv("HF_HOME", "models", 1);
              ::setenv("ZELVO_HOME", "/x", 1);
              fs::create_directories(tmp / "work");
              fs::current_path(tmp / "work");

              // Already there: nothing pinned, no explicit directory.
              ChildCommand same("/bin/true");
              // The target equals the current folder, so relative values keep their meaning
              // without pins. The override names are still removed, as ZELVO_HOME shows below.
              ASSERT_TRUE(apply_managed_cli_context_for(same, tmp / "work", kManagedContextOverrides).ok());
              EXPECT_FALSE(same.working_dir().has_value());
              EXPECT_EQ(same.child_env_value("HF_HOME"), "models");
              EXPECT_EQ(same.child_env_value("ZELVO_HOME"), std::nullopt);

              // Started from a deleted folder with a relative setting: the
              // child keeps the shell's directory, unpinned, but is still managed.
              fs::remove(tmp / "work");
              ChildCommand kept("/bin/true");
              // The relative "models" can no longer be tied to a folder, so moving would silently
              // change it. The call still succeeds, and the target need not exist because the
              // child is not moved there.
              ASSERT_TRUE(apply_managed_cli_context_for(kept, tmp / "elsewhere", kManagedContextOverrides).ok());
              EXPECT_FALSE(kept.working_dir().has_value());
              EXPECT_EQ(kept.child_env_value("HF_HOME"), "models");
              EXPECT_EQ(kept.child_env_value("ZELVO_HOME"), std::nullopt);
              EXPECT_EQ(kept.child_env_value("ZELVO_DESKTOP_MANAGED"), "1");

              // The update runner's names keep QUARNO_LOCAL_REPO.
              ::setenv("QUARNO_LOCAL_REPO", "/repo", 1);
              ChildCommand update("/bin/true");
              // The list of override names decides what is taken away. The current folder is still
              // the deleted one, but "/repo" is absolute and does not depend on it.
              ASSERT_TRUE(apply_managed_cli_context_for(update, tmp / "elsewhere", kUpdateContextOverrides).ok());
              EXPECT_EQ(update.child_env_value("QUARNO_LOCAL_REPO"), "/repo");
            }),
            0);
}

TEST(ManagedContext, FailuresLeaveTheCommandUntouchedAndNameTheirReason) {
  EXPECT_EQ(zt::run_in_child([] {
              zt::TempDir tmp;
              fs::create_directories(tmp / "home");
              fs::create_directories(tmp / "bundle" / "sub");
              ::setenv("HOME", (tmp / "home").c_str(), 1);
              ::setenv("APPDIR", (tmp / "bundle").c_str(), 1);
              fs::current_path(tmp / "bundle" / "sub");
              // The starting point has no error, so the failures below come from the variables
              // changed after it.
              EXPECT_EQ(managed_cli_context_error(), std::nullopt);

              ::setenv("HF_HOME", "$ZT_A", 1);
              ::setenv("ZT_A", "$ZT_B/x", 1);
              ::setenv("ZT_B", "/b", 1);
              ChildCommand c("/bin/true");
              // HF_HOME expands once, from "$ZT_A" to "$ZT_B/x". That is still relative and would
              // expand again to "/b/x", so no single folder can be pinned and the call fails.
              auto applied = apply_managed_cli_context(c);
              ASSERT_FALSE(applied.ok());
              EXPECT_EQ(applied.error(), "HF_HOME does not expand to one folder");
              // A failed call must leave no partial edits, neither the removed names nor the
              // working directory.
              EXPECT_TRUE(c.env_edits().empty());
              EXPECT_FALSE(c.working_dir().has_value());

              auto pins_error = managed_cli_context_error();
              ASSERT_TRUE(pins_error.has_value());
              EXPECT_EQ(pins_error->kind, ManagedContextError::Kind::PathSettingUnresolvable);
              EXPECT_EQ(pins_error->message, "HF_HOME does not expand to one folder");
              // The reason carries the variable's name after the colon, whereas the folder error
              // below has a fixed reason without any detail.
              EXPECT_EQ(pins_error->preflight_reason(), "path_setting_unresolvable:HF_HOME");

              ::setenv("HOME", (tmp / "missing").c_str(), 1);
              // HF_HOME is still unresolvable here, so this also fixes the order: an unreachable
              // home is reported ahead of a bad path setting.
              auto dir_error = managed_cli_context_error();
              ASSERT_TRUE(dir_error.has_value());
              EXPECT_EQ(dir_error->kind, ManagedContextError::Kind::WorkingDirectoryUnavailable);
              EXPECT_EQ(dir_error->message, "Home directory " + (tmp / "missing").string() + " is not reachable");
              EXPECT_EQ(dir_error->preflight_reason(), "working_directory_unavailable");
            }),
            0);
}
