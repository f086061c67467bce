// The install script on its own, run as the shell runs it ("bash install.sh
// --tauri" with the shell's variables), against the package index of the
// test: each variable it is given changes what it does, and the settings it
// takes from the environment cannot turn into something else.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "package_index.hpp"
#include "test_env.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct ScriptRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the build's install script with exactly `env` (and PATH).
ScriptRun run_script(const fs::path& work, const std::map<std::string, std::string>& env) {
  const fs::path script = fs::path(ZELVO_BINARY_DIR) / "install.sh";
  const fs::path out = work / "script.out";
  const fs::path err = work / "script.err";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, STDOUT_FILENO);
    ::dup2(e, STDERR_FILENO);
    std::vector<std::string> vars{"PATH=" + std::string(std::getenv("PATH"))};
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    ::execle("/bin/bash", "bash", script.c_str(), "--tauri", nullptr, envp.data());
    _exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, zt::read_file(out), zt::read_file(err)};
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(InstallScript, EachOfTheShellsVariablesChangesWhatItDoes) {
  EXPECT_EQ(zt::run_in_child([] {
    zt::TempDir tmp;
    zt::PackageIndex index(tmp / "index");
    ASSERT_TRUE(index.serving());
    const fs::path home = tmp / "home";
    const fs::path chosen = tmp / "chosen";
    fs::create_directories(home);
    std::map<std::string, std::string> env{
        {"HOME", home.string()},
        {"ZELVO_INSTALL_INDEX_URL", index.url()},
        {"ZELVO_DESKTOP_BACKEND_VERSION", zt::kFakeBackendVersion},
        // A chosen root, isolated from the user's download cache.
        {"ZELVO_QUARNO_HOME", chosen.string()},
        {"ZELVO_DESKTOP_CHOSEN_QUARNO_HOME", "1"},
        {"ZELVO_ISOLATE_UV_CACHE", "1"},
        {"ZELVO_SKIP_LONG_PATHS", "1"},
        // A chat-only install.
        {"ZELVO_NO_TORCH", "1"},
        // The user's own pip settings may add no second index (this one
        // would make every run fail).
        {"PIP_EXTRA_INDEX_URL", "http://127.0.0.1:9/simple/"},
        {"PIP_INDEX_URL", "http://127.0.0.1:9/simple/"},
    };

    auto run = run_script(tmp.path(), env);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(fs::exists(chosen / "zelvo_quarno" / "bin" / "zelvo"));
    EXPECT_FALSE(fs::exists(home / ".zelvo-ai")) << "the default root was used";
    EXPECT_TRUE(fs::is_regular_file(chosen / ".zelvo-quarno-owned")) << "the chosen root is not marked as the install's";
    EXPECT_TRUE(fs::is_directory(chosen / "cache" / "pip")) << "the download cache is not inside the root";
    EXPECT_FALSE(fs::exists(home / ".cache" / "pip")) << "the user's download cache was used";
    EXPECT_EQ(run.out.find("127.0.0.1:9/"), std::string::npos) << "the user's pip settings were read: " << run.out;
    EXPECT_NE(run.out.find("Long paths: nothing to enable on Linux."), std::string::npos) << run.out;
    EXPECT_EQ(Json::parse(zt::read_file(chosen / "zelvo_quarno" / "zelvo_install_manifest.json"))["no_torch"], true);
    EXPECT_EQ(count(index.requests(), "GET /packages/torch-"), 0u) << index.requests();
    EXPECT_EQ(count(run.out, "[TAURI:STEP] "), 7u) << run.out;
    EXPECT_NE(run.out.find("[TAURI:PROGRESS] Not needed: this is a chat-only install"), std::string::npos) << run.out;

    // The same install with PyTorch: fetched once; a repair keeps it unless
    // asked to upgrade it.
    env["ZELVO_NO_TORCH"] = "0";
    run = run_script(tmp.path(), env);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(count(index.requests(), "GET /packages/torch-"), 1u) << index.requests();
    EXPECT_EQ(Json::parse(zt::read_file(chosen / "zelvo_quarno" / "zelvo_install_manifest.json"))["no_torch"], false);
    run = run_script(tmp.path(), env);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(count(index.requests(), "GET /packages/torch-"), 1u) << index.requests();
    EXPECT_NE(run.out.find("[TAURI:PROGRESS] PyTorch is already installed"), std::string::npos) << run.out;
    env["ZELVO_TORCH_UPGRADE"] = "1";
    run = run_script(tmp.path(), env);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(count(index.requests(), "GET /packages/torch-"), 2u) << index.requests();
    EXPECT_EQ(count(run.out, "[TAURI:STEP] "), 7u) << run.out;
  }), 0);
}

TEST(InstallScript, SettingsThatWouldBecomeOptionsOrOtherRequirementsAreRefused) {
  EXPECT_EQ(zt::run_in_child([] {
    zt::TempDir tmp;
    zt::PackageIndex index(tmp / "index");
    ASSERT_TRUE(index.serving());
    struct Case {
      const char* name;
      std::string value;
      std::string refusal;
    };
    const Case cases[] = {
        {"ZELVO_INSTALL_PACKAGE", "--index-url=http://127.0.0.1:9/", "The package name --index-url=http://127.0.0.1:9/ is not valid."},
        {"ZELVO_INSTALL_PACKAGE", "zelvo other", "The package name zelvo other is not valid."},
        {"ZELVO_DESKTOP_BACKEND_VERSION", "1.0; python_version>'3'", "The backend version 1.0; python_version>'3' is not valid."},
        {"ZELVO_INSTALL_INDEX_URL", "file:///etc/", "The package index file:///etc/ is not an http or https address."},
        {"ZELVO_QUARNO_HOME", "relative/root", "The install folder relative/root is not a full path."},
    };
    for (const auto& c : cases) {
      std::map<std::string, std::string> env{{"HOME", (tmp / "home").string()}, {"ZELVO_INSTALL_INDEX_URL", index.url()}};
      env[c.name] = c.value;
      const auto run = run_script(tmp.path(), env);
      EXPECT_EQ(run.status, 1) << c.name << "=" << c.value;
      EXPECT_NE(run.out.find("[TAURI:ERROR] " + c.refusal + "\n"), std::string::npos) << run.out;
      EXPECT_EQ(run.out.find("[TAURI:STEP] "), std::string::npos) << "a step ran: " << run.out;
    }
    EXPECT_EQ(index.requests(), "");
    EXPECT_FALSE(fs::exists(tmp / "home" / ".zelvo-ai"));
  }), 0);
}

}  // namespace
