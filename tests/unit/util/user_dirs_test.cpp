/*
 * Checks how the user's base, application and download folders are found from the environment, the
 * home folder and user-dirs.dirs. Every case runs through in_clean_home, whose child process
 * starts from a known environment; the body then sets just the variables it is about. Nothing is
 * restored afterwards, because the changes end with the child.
 */
#include "util/user_dirs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "test_env.hpp"

using namespace zelvo;
namespace fs = std::filesystem;

namespace {

// Runs `body` in a child with HOME at a fresh folder and every XDG variable
// unset; no user database behind HOME.
void in_clean_home(const std::function<void(const fs::path& home)>& body) {
  // Created before the child starts, so the folder is owned by the test process and its path is
  // simply captured.
  zt::TempDir home;
  zt::in_child([&] {
    ::setenv("HOME", home.path().c_str(), 1);
    // Values from the developer's own session would otherwise decide the results.
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"})
      ::unsetenv(name);
    // Without this, unsetting HOME could still find a home through the system's user database.
    util::set_user_db_home_lookup_for_tests([] { return std::optional<fs::path>(); });
    body(home.path());
  });
}

}  // namespace

TEST(UserDirs, BaseFoldersFollowTheVariableOnlyWhenAbsolute) {
  struct Case {
    util::XdgBaseDir which;
    const char* variable;
    const char* fallback;  // under the home folder; null: the cache folder
  };
  const Case cases[] = {
      {util::XdgBaseDir::Config, "XDG_CONFIG_HOME", ".config"},
      {util::XdgBaseDir::Data, "XDG_DATA_HOME", ".local/share"},
      {util::XdgBaseDir::Cache, "XDG_CACHE_HOME", ".cache"},
      {util::XdgBaseDir::State, "XDG_STATE_HOME", ".local/state"},
      {util::XdgBaseDir::Runtime, "XDG_RUNTIME_DIR", nullptr},
  };
  for (const auto& c : cases) {
    in_clean_home([&](const fs::path& home) {
      // The runtime folder has no place of its own under the home folder, so it falls back to the
      // same path as the cache.
      const fs::path fallback = c.fallback ? home / c.fallback : home / ".cache";
      EXPECT_EQ(util::xdg_base_dir(c.which), fallback) << c.variable << " unset";
      ::setenv(c.variable, "", 1);
      // Empty and relative values count as unset; a relative one would make the result depend on
      // the working directory.
      EXPECT_EQ(util::xdg_base_dir(c.which), fallback) << c.variable << " empty";
      ::setenv(c.variable, "relative/dir", 1);
      EXPECT_EQ(util::xdg_base_dir(c.which), fallback) << c.variable << " relative";
      ::setenv(c.variable, "/elsewhere/dir", 1);
      EXPECT_EQ(util::xdg_base_dir(c.which), fs::path("/elsewhere/dir")) << c.variable << " absolute";
    });
  }
}

// Starts with neither HOME nor any XDG variable and expects errors, then sets two variables in the
// same child and expects answers, so earlier failures must not be remembered.
TEST(UserDirs, WithoutAHomeOnlyAbsoluteVariablesAnswer) {
  in_clean_home([](const fs::path&) {
    ::unsetenv("HOME");
    EXPECT_EQ(util::xdg_base_dir(util::XdgBaseDir::Config), std::nullopt);
    EXPECT_EQ(util::home_dir().error(), "Could not determine home directory");
    EXPECT_EQ(util::download_dir_or_home().error(), "Could not determine home directory");
    EXPECT_EQ(util::app_config_dir("ai.zelvo.desktop").error(), "Could not determine home directory");
    ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
    ::setenv("XDG_DATA_HOME", "/data", 1);
    // The identifier is appended to the base folder as it stands, and no home folder is needed
    // once the variable is absolute.
    EXPECT_EQ(*util::app_config_dir("ai.zelvo.desktop"), fs::path("/cfg/ai.zelvo.desktop"));
    EXPECT_EQ(*util::app_data_dir("ai.zelvo.desktop"), fs::path("/data/ai.zelvo.desktop"));
  });
}

TEST(UserDirs, DownloadFolderFromTheUserDirectorySettings) {
  struct Case {
    const char* name;
    std::string file;  // user-dirs.dirs; empty: no file
    // Three outcomes: no value means that no usable entry was found, empty text means the home
    // folder itself, and other text is a path.
    std::optional<std::string> expected;  // relative to the home folder when it starts without "/"
  };
  // Values must be quoted and begin with "$HOME/" or "/". A trailing slash is dropped:
  // "/srv/incoming/" has to come back as "/srv/incoming", which matters because fs::path compares
  // the two as different.
  const Case cases[] = {
      {"no file", "", std::nullopt},
      {"the desktop default", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "Downloads"},
      {"comments and blanks around the entry", "# written by xdg-user-dirs-update\n  XDG_DOWNLOAD_DIR = \"$HOME/Téléchargements\"\n",
       "Téléchargements"},
      {"an absolute folder", "XDG_DOWNLOAD_DIR=\"/srv/incoming/\"", "/srv/incoming"},
      {"the home folder itself", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", ""},
      {"the last entry wins", "XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", "b"},
      {"a relative folder is refused", "XDG_DOWNLOAD_DIR=\"Downloads\"\n", std::nullopt},
      {"another variable's name is not read", "XDG_DOWNLOAD_DIRS=\"$HOME/x\"\nMY_XDG_DOWNLOAD_DIR=\"/y\"\n", std::nullopt},
      {"$HOMEWORK is not the home folder", "XDG_DOWNLOAD_DIR=\"$HOMEWORK/x\"\n", std::nullopt},
      {"a value without quotes", "XDG_DOWNLOAD_DIR=$HOME/Downloads\n", std::nullopt},
      {"a commented-out entry", "# XDG_DOWNLOAD_DIR=\"$HOME/old\"\n", std::nullopt},
  };
  for (const auto& c : cases) {
    in_clean_home([&](const fs::path& home) {
      // Deliberately not ".config", so the settings file is found only if the lookup honours
      // XDG_CONFIG_HOME.
      const fs::path config = home / "cfg";
      ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
      // Without file text the configuration folder is not made either, so a missing folder has to
      // be handled like a missing file.
      if (!c.file.empty()) zt::write_file(config / "user-dirs.dirs", c.file);
      std::optional<fs::path> expected;
      // Turns the table's shorthand into a full path under this child's home, which is not known
      // when the table is written.
      if (c.expected) expected = c.expected->starts_with('/') ? fs::path(*c.expected)
                                 : c.expected->empty()         ? home
                                                               : home / *c.expected;
      // The download folders under the fresh home are never created, so the answer comes from the
      // settings alone and not from a check that the folder exists.
      EXPECT_EQ(util::user_download_dir(), expected) << c.name;
      // Where the settings give no answer, this variant returns the home folder instead of
      // nothing.
      EXPECT_EQ(*util::download_dir_or_home(), expected.value_or(home)) << c.name;
    });
  }
}
