/*
 * Checks how the quarno folder follows from a home directory and an optional choice file, which
 * folders are accepted as a root, and what the three install-location commands reply. The
 * *_for_home functions get a temporary home passed in. The tests that change HOME or the
 * user-database lookup do so inside run_in_child, because both are process-wide state that would
 * otherwise leak into later tests. Commands go through call(), which looks them up in a newly
 * registered table.
 */
#include "quarno_home/quarno_home.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "command_call.hpp"
#include "fake_app.hpp"
#include "framework/command.hpp"
#include "quarno_home/commands.hpp"
#include "test_env.hpp"

using namespace zelvo;
using namespace zelvo::quarno_home;
namespace fs = std::filesystem;

namespace {

struct Reply {
  bool ok;
  std::string text;  // the JSON reply, or the error
};

// Calls a registered command as the dispatcher does, without the gate.
Reply call(const std::string& name, const std::string& webview = "main") {
  // A new table and app for each call, so nothing carries over from one command to the next.
  framework::CommandTable table;
  register_commands(table);
  zt::FakeApp app;
  zt::CommandRequest request;
  request.command = name;
  request.webview_label = webview;
  const auto reply = zt::call_command(table, app, std::move(request));
  return {reply.ok, reply.ok ? reply.value.dump() : reply.error};
}

// Directory iteration has no fixed order, so the paths are sorted; otherwise two listings of an
// unchanged tree could differ. Only names are listed, so a change of content needs its own check.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(QuarnoHome, ChosenRootFromTheChoiceFile) {
  zt::TempDir home;
  const std::string def = (home / ".zelvo-ai" / "quarno").string();
  struct Case {
    const char* what;
    // A missing file and a file of blanks are separate cases, though both lead to the default.
    std::optional<std::string> choice;  // none: no choice file
    std::string path;
    bool is_default;
  };
  // Relative text, blanks and invalid UTF-8 fall back to the default. Trailing slashes don't
  // matter when the choice is compared with the default, so def + "//" is reported as def. A
  // doubled slash inside does matter: that text counts as a chosen path and is kept as written.
  const std::vector<Case> cases = {
      {"no choice file", std::nullopt, def, true},
      {"trimmed path", "  /data/quarno \n", "/data/quarno", false},
      {"Unicode blanks trimmed", "\xe2\x80\x83/data/q\xc2\xa0", "/data/q", false},
      {"relative text", "data/quarno", def, true},
      {"only blanks", " \n\t", def, true},
      {"the default with trailing slashes", def + "//", def, true},
      {"the default with a doubled slash inside", (home / ".zelvo-ai").string() + "//quarno", (home / ".zelvo-ai").string() + "//quarno", false},
      {"the file-system root", "/", "/", false},
      {"a second line becomes part of the path", "/a\n/b", "/a\n/b", false},
      {"not UTF-8", "/data/\xff", def, true},
  };
  for (const auto& k : cases) {
    // The cases share one home, so what the previous case left must go first.
    fs::remove_all(home / ".zelvo-ai");
    if (k.choice) zt::write_file(choice_file_for_home(home.path()), *k.choice);
    const auto location = location_for_home(home.path());
    EXPECT_EQ(location.path, k.path) << k.what;
    EXPECT_EQ(location.is_default, k.is_default) << k.what;
    // Holds for default and chosen roots alike.
    EXPECT_FALSE(location.can_change) << k.what;
    EXPECT_EQ(quarno_root_for_home(home.path()).string(), k.path) << k.what;
    // A choice file that names the default counts as no choice: def + "//" gives nullopt here
    // although the file exists.
    EXPECT_EQ(chosen_root_for_home(home.path()).has_value(), !k.is_default) << k.what;
  }
  // Compared as text, not as parsed JSON, so the order of the keys is checked too.
  EXPECT_EQ(location_json({"/q", true, false}), R"({"path":"/q","is_default":true,"can_change":false})");
}

TEST(QuarnoHome, SamePathIsTextual) {
  // Trailing slashes are dropped and a backslash equals a slash, but case, doubled inner slashes
  // and "." segments still make two paths differ. "/" matches "" because nothing is left once its
  // slash is dropped.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"/a/b", "/a/b///", true}, {"/A/b", "/a/b", false}, {"/a//b", "/a/b", false},
      {"/a/./b", "/a/b", false}, {"/", "", true},          {"/a\\b", "/a/b", true},
  };
  for (const auto& [a, b, same] : cases) EXPECT_EQ(same_path(a, b), same) << a << " vs " << b;
}

TEST(QuarnoHome, ValidateRoot) {
  zt::TempDir tmp;
  // A path that is missing, empty or not a folder passes; only a folder with contents has to show
  // that it belongs to quarno.
  EXPECT_TRUE(validate_root(tmp / "missing").ok());
  fs::create_directories(tmp / "empty");
  EXPECT_TRUE(validate_root(tmp / "empty").ok());
  zt::write_file(tmp / "not-a-folder", "x");
  EXPECT_TRUE(validate_root(tmp / "not-a-folder").ok());
  // share/quarno.conf is enough, even next to an unrelated file.
  zt::write_file(tmp / "ours" / "share" / "quarno.conf", "");
  zt::write_file(tmp / "ours" / "other", "");
  EXPECT_TRUE(validate_root(tmp / "ours").ok());
  zt::write_file(tmp / "nested" / "zelvo_quarno" / ".zelvo-quarno-owned", "");
  EXPECT_TRUE(validate_root(tmp / "nested").ok());

  // The marker's name alone proves nothing: here it is a directory, and directly in the root
  // instead of under zelvo_quarno, so the folder counts as foreign.
  fs::create_directories(tmp / "foreign" / ".zelvo-quarno-owned");
  auto refused = validate_root(tmp / "foreign");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), (tmp / "foreign").string() + " already contains other files. Choose another folder.");
}

TEST(QuarnoHome, QuarnoDirFallsBackWhileTheChosenRootIsMissing) {
  EXPECT_EQ(zt::run_in_child([] {
              zt::TempDir home;
              ::setenv("HOME", home.path().c_str(), 1);
              // Not created yet. quarno_root and chosen_root report the choice all the same; only
              // quarno_dir looks at whether it exists and falls back to the default.
              const fs::path chosen = home / "chosen";
              zt::write_file(choice_file_for_home(home.path()), chosen.string());
              EXPECT_EQ(quarno_dir(), home / ".zelvo-ai" / "quarno");
              EXPECT_EQ(quarno_root().value(), chosen);
              EXPECT_EQ(chosen_root(), chosen);
              // Nothing else changes between the two quarno_dir calls, so it must look at the file
              // system again each time and not keep its first answer.
              fs::create_directories(chosen);
              EXPECT_EQ(quarno_dir(), chosen);
              EXPECT_FALSE(fs::exists(home / ".zelvo-ai" / "quarno"));  // computing it creates nothing

              ::unsetenv("HOME");
              // HOME is unset and the database has no answer, so home_dir fails, while quarno_dir
              // still gives a path, relative to the working folder.
              set_user_db_home_lookup_for_tests([] { return std::nullopt; });
              EXPECT_EQ(quarno_dir(), fs::path("./.zelvo-ai/quarno"));
              EXPECT_EQ(chosen_root(), std::nullopt);
              EXPECT_EQ(home_dir().error(), "Could not determine home directory");
              set_user_db_home_lookup_for_tests([] { return fs::path("/from/db"); });
              EXPECT_EQ(home_dir().value(), fs::path("/from/db"));
              ::setenv("HOME", "", 1);
              // An empty HOME is treated like an unset one, so the database answer stands.
              EXPECT_EQ(home_dir().value(), fs::path("/from/db"));
            }),
            0);
}

TEST(InstallLocationCommands, Replies) {
  EXPECT_EQ(zt::run_in_child([] {
              zt::TempDir home;
              ::setenv("HOME", home.path().c_str(), 1);
              Reply r = call("quarno_install_location");
              EXPECT_TRUE(r.ok);
              // Parsed before comparing, so only the values count here; the next reply is compared
              // as text.
              EXPECT_EQ(nlohmann::json::parse(r.text),
                        (nlohmann::json{{"path", (home / ".zelvo-ai" / "quarno").string()},
                                        {"is_default", true},
                                        {"can_change", false}}));

              zt::write_file(choice_file_for_home(home.path()), "  /data/quarno \n");
              r = call("quarno_install_location");
              EXPECT_TRUE(r.ok);
              EXPECT_EQ(r.text, R"({"path":"/data/quarno","is_default":false,"can_change":false})")
                  << "the reply keeps the listed key order";

              ::unsetenv("HOME");
              set_user_db_home_lookup_for_tests([] { return std::nullopt; });
              r = call("quarno_install_location");
              EXPECT_FALSE(r.ok);
              EXPECT_EQ(r.text, "Could not determine home directory");
            }),
            0);
}

TEST(InstallLocationCommands, ChangingIsRefusedAndChangesNothing) {
  EXPECT_EQ(zt::run_in_child([] {
              zt::TempDir home;
              ::setenv("HOME", home.path().c_str(), 1);
              zt::write_file(choice_file_for_home(home.path()), "/data/quarno\n");
              // The listing shows that no file appeared or vanished; reading the choice file at
              // the end shows that its content stayed.
              const auto before = listing(home.path());
              for (const char* name : {"reset_quarno_install_location", "choose_quarno_install_location"}) {
                const Reply main = call(name, "main");
                EXPECT_FALSE(main.ok) << name;
                EXPECT_EQ(main.text, "Choosing an install location is only available on Windows.") << name;
                // The same command gives a different error for another webview, so the label is
                // checked before the platform.
                const Reply other = call(name, "browser-1");
                EXPECT_FALSE(other.ok) << name;
                EXPECT_EQ(other.text, "Native path commands are only available to the main window.") << name;
              }
              EXPECT_EQ(listing(home.path()), before);
              EXPECT_EQ(zt::read_file(choice_file_for_home(home.path())), "/data/quarno\n");
            }),
            0);

  framework::CommandTable table;
  register_commands(table);
  // The reply tests don't show the mode, so it is read from the table.
  EXPECT_EQ(table.find("quarno_install_location")->mode, framework::CommandMode::Sync);
  EXPECT_EQ(table.find("reset_quarno_install_location")->mode, framework::CommandMode::Sync);
  EXPECT_EQ(table.find("choose_quarno_install_location")->mode, framework::CommandMode::Async);
}
