#pragma once
// The shell assembled as the executable does (zelvo-web-host), run as a
// child process with its own home, read through its report file and acted
// on through its actions file; and the window manager a test of focus runs
// beside it.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gui_log_guard.hpp"
#include "managed_install.hpp"
#include "test_env.hpp"

namespace zt {

namespace web_host {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline const std::string kHost = ZELVO_WEB_HOST;
// The shell as a child process with its own home; stopped as the desktop
// stops it (SIGTERM), killed if it does not go.
class Host {
 public:
  Host(const fs::path& home, const std::vector<std::string>& args,
       const std::vector<std::pair<std::string, std::string>>& env = {})
      : report_(home / "report.jsonl") {
    pid_ = ::fork();
    if (pid_ == 0) {
      stderr_.redirect();
      zt::clear_backend_env();
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
      ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
      ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
      ::setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<std::string> all{kHost, report_.string()};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(kHost.c_str(), argv.data());
      _exit(127);
    }
  }
  ~Host() { (void)stop(); }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // SIGTERM, then the exit status (or none after the limit, then SIGKILL).
  // What the host logged then fails the test when it holds warnings or
  // criticals of its own.
  std::optional<int> stop(std::chrono::milliseconds limit = 20s) {
    if (pid_ <= 0) return std::nullopt;
    const pid_t pid = std::exchange(pid_, -1);
    ::kill(pid, SIGTERM);
    const auto deadline = Clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (Clock::now() >= deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        stderr_.check(pid, "zelvo-web-host");
        return std::nullopt;
      }
      std::this_thread::sleep_for(20ms);
    }
    stderr_.check(pid, "zelvo-web-host");
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Runs a line of script in the page, as the user's action would.
  void act(const std::string& script) const {
    std::ofstream(report_.string() + ".actions", std::ios::app) << script << "\n";
  }

  bool running() const {
    int status = 0;
    return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
  }

  std::vector<Json> lines() const {
    std::vector<Json> out;
    std::ifstream in(report_);
    std::string line;
    while (std::getline(in, line)) {
      Json j = Json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }

  Json last(const char* key) const {
    Json found;
    for (auto& line : lines())
      if (line.contains(key)) found = line[key];
    return found;
  }

  std::string page(const char* field) const {
    const Json p = last("page");
    return p.is_object() && p[field].is_string() ? p[field].get<std::string>() : std::string();
  }

  std::vector<Json> renderer_ready() const {
    std::vector<Json> out;
    for (auto& line : lines())
      if (line.contains("renderer_ready")) out.push_back(line);
    return out;
  }

  // The noted command calls in order: {"command", "args"} on the way in,
  // {"done", "ok", "reply" | "error"} on the way out.
  std::vector<Json> calls() const {
    std::vector<Json> out;
    for (auto& line : lines())
      if (line.contains("command") || line.contains("done")) out.push_back(line);
    return out;
  }
  // The outcomes of `name`'s calls so far.
  std::vector<Json> done(const std::string& name) const {
    std::vector<Json> out;
    for (auto& line : calls())
      if (line.value("done", "") == name) out.push_back(line);
    return out;
  }
  // Every page state the probe saw, oldest first.
  std::vector<Json> pages() const {
    std::vector<Json> out;
    for (auto& line : lines())
      if (line.contains("page")) out.push_back(line["page"]);
    return out;
  }

  bool was_ever_visible() const {
    for (auto& line : lines())
      if (line.contains("window") && line["window"].is_object() && line["window"].value("visible", false)) return true;
    return false;
  }

  std::string dump() const {
    std::ostringstream out;
    for (auto& line : lines()) out << line.dump() << "\n";
    return out.str();
  }

 private:
  fs::path report_;
  gui_log::ChildStderr stderr_;
  pid_t pid_ = -1;
};


// A home holding a managed install of the fake backend, with the control
// file that steers it and the folder where it records what it did.
struct ManagedHome {
  zt::TempDir home;
  fs::path quarno = home.path() / ".zelvo-ai" / "quarno";
  fs::path records = home.path() / "records";

  explicit ManagedHome(const std::string& control = R"({"models": ["fake-model-7b"]})") {
    // The install id is 64 lowercase hex characters, as the installer writes it.
    zt::make_managed_install(quarno, std::string(64, '7'));
    fs::create_directories(records);
    zt::write_file(records / "control.json", control);
  }
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"FAKE_QUARNO_CONTROL", (records / "control.json").string()}, {"FAKE_QUARNO_RECORD_DIR", records.string()}};
  }
};

// What a shell command printed.
inline std::string capture(const std::string& command) {
  std::string out;
  if (std::FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// A small window manager inside the test's X server, for focus.
struct WindowManager {
  pid_t pid = -1;
  WindowManager() {
    pid = ::fork();
    if (pid == 0) {
      ::execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
      _exit(127);
    }
    zt::eventually(
        [] { return capture("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").find("window id") != std::string::npos; },
        // A busy machine can take many seconds to start it.
        60000);
  }
  ~WindowManager() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;
};

}  // namespace web_host

}  // namespace zt
