// The install script on its own, run as the shell runs it ("bash install.sh
// --tauri" with the shell's variables), against the package index of the
// test: each variable it is given changes what it does, and the settings it
// takes from the environment cannot turn into something else.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "net_namespace.hpp"
#include "package_index.hpp"
#include "scripted_server.hpp"
#include "test_env.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct ScriptRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the build's install script with exactly `env` (and PATH). The child
// allocates nothing before it runs bash: a test's scripted server may have
// threads of its own in this process.
ScriptRun run_script(const fs::path& work, const std::map<std::string, std::string>& env) {
  const fs::path script = fs::path(ZELVO_BINARY_DIR) / "install.sh";
  const fs::path out = work / "script.out";
  const fs::path err = work / "script.err";
  std::vector<std::string> vars{"PATH=" + std::string(std::getenv("PATH"))};
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, STDOUT_FILENO);
    ::dup2(e, STDERR_FILENO);
    ::execle("/bin/bash", "bash", script.c_str(), "--tauri", nullptr, envp.data());
    _exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, zt::read_file(out), zt::read_file(err)};
}

// What one of the script's own functions prints for `args`: the script's
// definitions of display_url and redact_urls, and nothing else of it, run by
// bash.
std::string script_function(const std::vector<std::string>& args) {
  const fs::path script = fs::path(ZELVO_BINARY_DIR) / "install.sh";
  int out[2];
  if (::pipe(out) != 0) return "(no pipe)";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<std::string> argv{"bash", "-c",
                                  "eval \"$(sed -n '/^display_url() {/,/^}/p;/^redact_urls() {/,/^}/p' \"$0\")\" && \"$@\"",
                                  script.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execv("/bin/bash", raw.data());
    _exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return text;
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

TEST(InstallScript, AnIndexAddressWithAQueryOrFragmentIsRefusedWithoutShowingIt) {
  EXPECT_EQ(zt::run_in_child([] {
    zt::TempDir tmp;
    zt::PackageIndex index(tmp / "index");
    ASSERT_TRUE(index.serving());
    // pip would add the project's path after the query or fragment. A "?"
    // or "#" in a password starts one too, as pip reads the address.
    const std::string addresses[] = {
        index.url() + "?token=SECRET0123456789",
        index.url() + "#SECRET0123456789",
        "https://user:p?ss@index.example/simple/",
    };
    for (const auto& address : addresses) {
      const auto run = run_script(tmp.path(), {{"HOME", (tmp / "home").string()},
                                               {"ZELVO_INSTALL_INDEX_URL", address},
                                               {"ZELVO_NO_TORCH", "1"}});
      EXPECT_EQ(run.status, 1) << address;
      // The refusal alone: nothing of the address, no diagnostics line, no
      // step.
      EXPECT_EQ(run.out,
                "[TAURI:ERROR] The package index address can't contain '?' or '#'. "
                "Put a token in the address's user or password part instead.\n")
          << address;
      EXPECT_EQ(run.err, "") << address;
    }
    EXPECT_EQ(index.requests(), "") << "pip ran";
    EXPECT_FALSE(fs::exists(tmp / "home" / ".zelvo-ai"));
  }), 0);
}

TEST(InstallScript, AddressesAreShownWithoutCredentialsOrTokens) {
  struct Row {
    std::string given;
    std::string shown;
  };
  // Addresses as the diagnostics line, the failure labels and the manifest
  // show them.
  const Row addresses[] = {
      {"https://index.example/simple/", "https://index.example/simple/"},
      {"https://user:p@ss@index.example/simple/", "https://index.example/simple/"},
      {"https://user:p?ss@index.example/simple/", "https://index.example/simple/"},
      {"https://user:p#ss@index.example:8443/simple/", "https://index.example:8443/simple/"},
      {"https://token@index.example", "https://index.example"},
      {"https://index.example/simple/?token=abc", "https://index.example/simple/"},
      {"https://index.example/simple/#frag", "https://index.example/simple/"},
      {"https://index.example?token=abc", "https://index.example"},
      // An "@" in the path is no credential.
      {"https://index.example/simple/@scope/", "https://index.example/simple/@scope/"},
      {"file:///etc/", "file:///etc/"},
  };
  for (const auto& row : addresses) EXPECT_EQ(script_function({"display_url", row.given}), row.shown) << row.given;

  // pip's own lines, which reach the Output and the failure's evidence.
  const Row lines[] = {
      {"Looking in indexes: https://user:****@index.example/simple/?token=abc",
       "Looking in indexes: https://index.example/simple/"},
      {"Looking in indexes: https://a.example/simple/?t=1,2, https://u:p@ss@b.example/?t=3",
       "Looking in indexes: https://a.example/simple/, https://b.example/"},
      {"  Downloading https://index.example/packages/zelvo-1-py3-none-any.whl?token=abc (12 kB)",
       "  Downloading https://index.example/packages/zelvo-1-py3-none-any.whl (12 kB)"},
      {"ERROR: HTTP error 401 while getting https://index.example/simple/zelvo/?token=abc",
       "ERROR: HTTP error 401 while getting https://index.example/simple/zelvo/"},
      {"ERROR: No matching distribution found for zelvo==2026.10.11",
       "ERROR: No matching distribution found for zelvo==2026.10.11"},
      // A retry warning names the request's path alone, the index's query
      // and the project after it.
      {"WARNING: Retrying (Retry(total=4)) after connection broken by 'ReadTimeoutError(\"x\")': "
       "/simple/?token=abc/zelvo/",
       "WARNING: Retrying (Retry(total=4)) after connection broken by 'ReadTimeoutError(\"x\")': /simple/"},
      {"GET '/simple/zelvo/#frag' and (/simple/?t=1)", "GET '/simple/zelvo/' and (/simple/)"},
      {"Proceed (y/n)? y", "Proceed (y/n)? y"},
  };
  for (const auto& row : lines) EXPECT_EQ(script_function({"redact_urls", row.given}), row.shown) << row.given;
}

TEST(InstallScript, PipsOwnLinesKeepTheIndexCredentialsAndTokenOut) {
  EXPECT_EQ(zt::run_in_child([] {
    zt::TempDir tmp;
    zt::PackageIndex index(tmp / "index", zt::kPublicBackendVersion);
    ASSERT_TRUE(index.serving());
    // A token as the user name, where the refusal of a query sends it, and a
    // password with an "@" of its own. The index holds no such version: the
    // run fails, with pip's lines as evidence.
    std::string address = index.url();
    address.replace(address.find("//") + 2, 0, "SECRET0123456789:p@ss@");
    const auto run = run_script(tmp.path(), {{"HOME", (tmp / "home").string()},
                                             {"ZELVO_INSTALL_INDEX_URL", address},
                                             {"ZELVO_DESKTOP_BACKEND_VERSION", "2099.1.1"},
                                             {"ZELVO_NO_TORCH", "1"}});
    ASSERT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("Looking in indexes: " + index.url() + "\n"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("No matching distribution found for zelvo==2099.1.1"), std::string::npos) << run.err;
    // pip asked this index, and found no such version there.
    EXPECT_NE(index.requests().find("GET /simple/zelvo/ 200"), std::string::npos) << index.requests();
    EXPECT_NE(run.err.find("[TAURI:ERROR_OUTPUT] Could not download the Yarv Bot backend from " + index.url() + "\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(count(run.err, "[TAURI:ERROR_OUTPUT] "), 1u) << run.err;
    for (const auto* secret : {"SECRET0123456789", "p@ss", ":****@"}) {
      EXPECT_EQ(run.out.find(secret), std::string::npos) << secret << " in " << run.out;
      EXPECT_EQ(run.err.find(secret), std::string::npos) << secret << " in " << run.err;
    }
  }), 0);
}

TEST(InstallScript, AnIndexWhoseRootAnswers404StillInstalls) {
  EXPECT_EQ(zt::run_in_child([] {
    zt::TempDir tmp;
    zt::PackageIndex index(tmp / "index", zt::kPublicBackendVersion, zt::IndexRoot::NotFound);
    ASSERT_TRUE(index.serving());
    const auto run = run_script(tmp.path(), {{"HOME", (tmp / "home").string()},
                                             {"ZELVO_INSTALL_INDEX_URL", index.url()},
                                             {"ZELVO_DESKTOP_BACKEND_VERSION", zt::kFakeBackendVersion},
                                             {"ZELVO_NO_TORCH", "1"}});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(index.requests().find(" /simple/ 404\n"), std::string::npos) << index.requests();
    EXPECT_TRUE(fs::exists(tmp / "home" / ".zelvo-ai" / "quarno" / "zelvo_quarno" / "bin" / "zelvo"));
  }), 0);
}

// pip takes its proxy from the environment: the index scheme's variable,
// else all_proxy, none for a host that no_proxy names. The index check goes
// the same way, or a machine whose only way out is its ALL_PROXY would be
// told that the index cannot be reached. Here the index's name does not
// resolve (no name server answers inside the test's network), so only a
// proxy can reach it. The scripted proxy refuses every request it relays,
// so a run that gets past the check fails in pip; a proxy port that refuses
// connections shows that the check itself went to it, since the index
// cannot refuse what it never hears.
TEST(InstallScript, TheIndexCheckGoesThroughTheProxyPipTakes) {
  const auto status = zt::run_in_private_network([] {
    zt::TempDir tmp;
    zt::ScriptedServer proxy(
        {zt::ScriptedReply::bytes("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")});
    zt::RefusingPort refusing;
    const std::string scripted = "http://127.0.0.1:" + std::to_string(proxy.port());
    const std::string refused = "127.0.0.1:" + std::to_string(refusing.port());
    const std::string http_index = "http://index.zelvo.invalid/simple/";
    const std::string https_index = "https://user:secret@index.zelvo.invalid/simple/";
    const std::string head = "HEAD http://index.zelvo.invalid/simple/ HTTP/1.";
    const std::string connect = "CONNECT index.zelvo.invalid:443 HTTP/1.";
    enum class Check { Passes, CannotReach };
    struct Row {
      std::string index;
      std::map<std::string, std::string> proxies;
      Check check;
      // How the scripted proxy's first request begins; empty: the proxy
      // hears nothing.
      std::string asked;
      // The connection's own words in the check's failure.
      std::string cause;
    };
    const Row rows[] = {
        {http_index, {{"ALL_PROXY", scripted}}, Check::Passes, head, ""},
        {https_index, {{"all_proxy", scripted}}, Check::Passes, connect, ""},
        {https_index, {{"ALL_PROXY", "http://" + refused}}, Check::CannotReach, "", "Connection refused"},
        // The scheme's own variable comes first.
        {https_index, {{"HTTPS_PROXY", scripted}, {"ALL_PROXY", "http://" + refused}}, Check::Passes, connect, ""},
        // A proxy the check cannot speak leaves the question to pip.
        {https_index, {{"ALL_PROXY", "socks5://" + refused}}, Check::Passes, "", ""},
        // no_proxy names the host, a domain above it or a network around
        // its address: straight to the index, which cannot be reached.
        {http_index, {{"ALL_PROXY", scripted}, {"no_proxy", "localhost,index.zelvo.invalid"}}, Check::CannotReach, "",
         ""},
        {https_index, {{"ALL_PROXY", scripted}, {"NO_PROXY", ".zelvo.invalid"}}, Check::CannotReach, "", ""},
        {"http://" + refused + "/simple/", {{"ALL_PROXY", scripted}, {"no_proxy", "10.0.0.0/8, 127.0.0.0/8"}},
         Check::CannotReach, "", "Connection refused"},
    };
    for (const auto& row : rows) {
      std::string given = row.index;
      for (const auto& [name, value] : row.proxies) given += " " + name + "=" + value;
      SCOPED_TRACE(given);
      std::map<std::string, std::string> env{
          {"HOME", (tmp / "home").string()}, {"ZELVO_INSTALL_INDEX_URL", row.index}, {"ZELVO_NO_TORCH", "1"}};
      env.insert(row.proxies.begin(), row.proxies.end());
      const std::size_t heard = proxy.requests().size();
      const auto run = run_script(tmp.path(), env);
      EXPECT_EQ(run.out.find("Could not check the package index"), std::string::npos) << run.out;
      if (row.check == Check::Passes) {
        // The check passed: pip ran, and failed at the proxy.
        EXPECT_NE(run.status, 0);
        EXPECT_EQ(run.out.find("Can't reach the package index"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("[TAURI:STEP] Downloading the Yarv Bot backend\n"), std::string::npos) << run.out;
      } else {
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.out.find("[TAURI:ERROR] Can't reach the package index "), std::string::npos) << run.out;
        const auto said = run.out.find(" did not answer: ");
        ASSERT_NE(said, std::string::npos) << run.out;
        const std::string line = run.out.substr(said, run.out.find('\n', said) - said);
        EXPECT_NE(line.find(row.cause), std::string::npos) << line;
      }
      const auto asked = proxy.requests();
      if (row.asked.empty()) {
        EXPECT_EQ(asked.size(), heard) << asked.back();
      } else {
        ASSERT_GT(asked.size(), heard) << run.out;
        EXPECT_TRUE(asked[heard].starts_with(row.asked)) << asked[heard];
      }
      // The index's credentials are the index's, not the proxy's.
      for (std::size_t i = heard; i < asked.size(); ++i)
        EXPECT_EQ(asked[i].find("secret"), std::string::npos) << asked[i];
    }
  });
  if (!status) GTEST_SKIP() << "this machine allows no private network namespace";
  EXPECT_EQ(*status, 0) << "the forked test body failed";
}

TEST(InstallScript, ARecreatedEnvironmentKeepsTheChatOnlyRecordAndTheOwnershipMarker) {
  EXPECT_EQ(zt::run_in_child([] {
    zt::TempDir tmp;
    zt::PackageIndex index(tmp / "index");
    ASSERT_TRUE(index.serving());
    std::map<std::string, std::string> env{{"HOME", (tmp / "home").string()},
                                           {"ZELVO_INSTALL_INDEX_URL", index.url()},
                                           {"ZELVO_DESKTOP_BACKEND_VERSION", zt::kFakeBackendVersion},
                                           {"ZELVO_NO_TORCH", "1"}};
    auto run = run_script(tmp.path(), env);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const fs::path tree = tmp / "home" / ".zelvo-ai" / "quarno" / "zelvo_quarno";
    const std::string manifest = zt::read_file(tree / "zelvo_install_manifest.json");
    ASSERT_EQ(Json::parse(manifest)["no_torch"], true);
    ASSERT_TRUE(fs::is_regular_file(tree / ".zelvo-quarno-owned"));

    // pip breaks, so the next run makes the environment anew; that run then
    // fails (the index has no such release): the record of the chat-only
    // install and the marker stay, so a repair keeps it chat-only.
    ASSERT_EQ(zt::sh("rm -rf '" + tree.string() + "'/lib/python3*/site-packages/pip"), 0);
    env["ZELVO_DESKTOP_BACKEND_VERSION"] = "2099.1.1";
    run = run_script(tmp.path(), env);
    ASSERT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("[TAURI:PROGRESS] Creating the Python environment in " + tree.string() + "\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.err.find("No matching distribution found for zelvo==2099.1.1"), std::string::npos) << run.err;
    EXPECT_EQ(zt::read_file(tree / "zelvo_install_manifest.json"), manifest);
    EXPECT_TRUE(fs::is_regular_file(tree / ".zelvo-quarno-owned"));
  }), 0);
}

}  // namespace
