// Runs the shell, a framework host and the floor program side by side under
// one X server and prints what each costs: time from process start until the
// page's command shows the window, peak memory of the whole process tree
// (PSS), and command round trips. Every figure is measured in this run.
// Each start gets a fresh home and fresh user folders, as a first start on a
// new account would; the shell finds no backend there and starts none.
//
//   zelvo-bench FLOOR HOST SHELL [RUNS] [startup [EARLIER_SHELL]]
//   zelvo-bench FLOOR HOST SHELL 1 trace
// With "startup" only the start-up figures are taken; an earlier build of the
// shell given after it is measured in the same rounds, for a before and
// after under the same load. With "trace" the shell starts once with its
// terminal log at debug and the start-up trace is printed: each start-up and
// setup step, every asset the page asks for and every command, on one clock
// from process start.

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

// clang-format off
#include <X11/Xlib.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr auto kStartLimit = std::chrono::seconds(60);
constexpr auto kSettle = std::chrono::seconds(2);  // memory keeps being sampled this long after the show
constexpr auto kSample = std::chrono::milliseconds(50);
constexpr auto kRoundTripLimit = std::chrono::seconds(120);

std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* e = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    if (rest >> state >> ppid) out[pid] = ppid;
  }
  closedir(proc);
  return out;
}

std::vector<pid_t> tree(pid_t root) {
  const auto parent = parents();
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i)
    for (const auto& [pid, ppid] : parent)
      if (ppid == out[i]) out.push_back(pid);
  return out;
}

long pss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "Pss:") {
      in >> value;
      return value;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return 0;
}

long tree_pss_kib(pid_t root) {
  long sum = 0;
  for (pid_t pid : tree(root)) sum += pss_kib(pid);
  return sum;
}

// A home of its own with every user folder inside it, removed afterwards.
class FreshHome {
 public:
  FreshHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zelvo-bench-home-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return;
    root_ = pattern;
    for (const char* sub : {"home", "config", "data", "cache", "state"})
      std::filesystem::create_directories(root_ / sub);
  }
  ~FreshHome() {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  FreshHome(const FreshHome&) = delete;
  FreshHome& operator=(const FreshHome&) = delete;
  // Called in the child between fork and exec.
  void enter() const {
    if (root_.empty()) return;
    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
  }

 private:
  std::filesystem::path root_;
};

pid_t spawn(const std::vector<std::string>& argv, int* out_fd, const FreshHome* home = nullptr,
            int out_stream = STDOUT_FILENO) {
  int pipe_fds[2] = {-1, -1};
  if (out_fd && pipe(pipe_fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    if (home) home->enter();
    if (out_fd) {
      dup2(pipe_fds[1], out_stream);
      close(pipe_fds[0]);
      close(pipe_fds[1]);
    }
    std::vector<char*> raw;
    for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    execv(raw[0], raw.data());
    _exit(127);
  }
  if (out_fd) {
    close(pipe_fds[1]);
    *out_fd = pipe_fds[0];
  }
  return pid;
}

void stop(pid_t root) {
  const auto members = tree(root);
  for (pid_t pid : members) kill(pid, SIGKILL);
  waitpid(root, nullptr, 0);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  for (pid_t pid : members)
    while (pid != root && kill(pid, 0) == 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

struct StartRun {
  double ms = 0;      // process start to the window's show
  double peak_mib = 0;
};

std::optional<StartRun> measure_start(Display* d, const std::vector<std::string>& argv) {
  const FreshHome home;
  XSync(d, True);  // drop anything left from earlier runs
  const auto t0 = Clock::now();
  const pid_t pid = spawn(argv, nullptr, &home);
  if (pid <= 0) return std::nullopt;
  std::optional<Clock::time_point> shown;
  long peak = 0;
  auto next_sample = t0;
  while (Clock::now() - t0 < kStartLimit) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == MapNotify && !e.xmap.override_redirect && !shown) shown = Clock::now();
    }
    if (Clock::now() >= next_sample) {
      peak = std::max(peak, tree_pss_kib(pid));
      next_sample += kSample;
    }
    if (shown && Clock::now() - *shown > kSettle) break;
    if (waitpid(pid, nullptr, WNOHANG) == pid) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop(pid);
  if (!shown) return std::nullopt;
  return StartRun{std::chrono::duration<double, std::milli>(*shown - t0).count(), peak / 1024.0};
}

std::optional<Json> measure_roundtrip(const std::string& program, std::vector<std::string> extra = {}) {
  int fd = -1;
  std::vector<std::string> argv{program, "roundtrip"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  const FreshHome home;
  const pid_t pid = spawn(argv, &fd, &home);
  if (pid <= 0) return std::nullopt;
  std::string out;
  char buf[4096];
  const auto deadline = Clock::now() + kRoundTripLimit;
  while (out.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  stop(pid);
  const auto line = out.substr(0, out.find('\n'));
  auto json = Json::parse(line, nullptr, false);
  if (json.is_discarded()) return std::nullopt;
  return json;
}

std::string fmt_ms(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "[+%7.1f] ", ms);
  return text;
}

// One start of the shell with its terminal log at debug; prints the trace
// lines (the shell's own debug lines) until the window has been shown and
// the settling time has passed.
int print_trace(Display* d, const std::string& shell) {
  const FreshHome home;
  XSync(d, True);
  setenv("ZELVO_LOG_LEVEL", "debug", 1);
  int fd = -1;
  const auto t0 = Clock::now();
  const pid_t pid = spawn({shell}, &fd, &home, STDERR_FILENO);
  unsetenv("ZELVO_LOG_LEVEL");
  if (pid <= 0) return 1;
  std::string out;
  std::optional<Clock::time_point> shown;
  char buf[4096];
  bool line_start = true;
  while (Clock::now() - t0 < kStartLimit && !(shown && Clock::now() - *shown > kSettle)) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == MapNotify && !e.xmap.override_redirect && !shown) shown = Clock::now();
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10) > 0) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        // Each line with the time it arrived here, on this program's clock
        // from the fork: the shell's own clock starts only once its code
        // runs, after the loader and the libraries' initialisers.
        const double at = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        for (ssize_t i = 0; i < n; ++i) {
          if (line_start) out += fmt_ms(at);
          out += buf[i];
          line_start = buf[i] == '\n';
        }
      }
    }
  }
  close(fd);
  stop(pid);
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (line.find("[DEBUG]") != std::string::npos) std::printf("%s\n", line.c_str());
  if (shown)
    std::printf("window shown %.1f ms after the process started (as measured here)\n",
                std::chrono::duration<double, std::milli>(*shown - t0).count());
  return shown ? 0 : 1;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The machine is shared: the load is printed beside the figures.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

double mb_per_s(double ms, double mib = 8) { return ms > 0 ? (mib * 1024 * 1024 / 1e6) / (ms / 1000.0) : 0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s FLOOR HOST SHELL [RUNS] [startup [EARLIER_SHELL] | trace]\n", argv[0]);
    return 2;
  }
  const std::string floor = argv[1], host = argv[2], shell = argv[3];
  const int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
  const bool startup_only = argc > 5 && std::string(argv[5]) == "startup";
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "no X server\n");
    return 2;
  }
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  if (argc > 5 && std::string(argv[5]) == "trace") {
    const int code = print_trace(d, shell);
    XCloseDisplay(d);
    return code;
  }

  struct Series {
    const char* name;
    std::vector<std::string> argv;
    std::vector<double> ms, mib;
  };
  std::vector<Series> series = {{"floor", {floor, "startup"}, {}, {}},
                                {"framework host", {host, "startup"}, {}, {}},
                                {"shell", {shell}, {}, {}}};
  if (startup_only && argc > 6) series.push_back({"earlier shell", {argv[6]}, {}, {}});
  const std::string load_before = load_average();
  // Interleaved, so that a busy moment of the machine hits all alike.
  for (int i = 0; i < runs; ++i) {
    for (auto& s : series) {
      auto r = measure_start(d, s.argv);
      if (!r) {
        std::fprintf(stderr, "%s: no window was shown\n", s.name);
        return 1;
      }
      s.ms.push_back(r->ms);
      s.mib.push_back(r->peak_mib);
    }
  }
  const std::string load_after = load_average();

  const double floor_ms = median(series[0].ms), floor_mib = median(series[0].mib);
  std::printf("Load average (1, 5, 15 min) before: %s, after the start-ups: %s (%u cores)\n", load_before.c_str(),
              load_after.c_str(), std::thread::hardware_concurrency());
  std::printf("Start-up to the page's command that shows the window, median of %d runs (fresh home each):\n", runs);
  for (const auto& s : series) {
    std::printf("  %-15s %8.1f ms  %5.2fx floor   runs:", s.name, median(s.ms), median(s.ms) / floor_ms);
    for (double ms : s.ms) std::printf(" %.0f", ms);
    std::printf("\n");
  }
  std::printf("Peak memory of the process tree (PSS), median of %d runs:\n", runs);
  for (const auto& s : series) {
    std::printf("  %-15s %8.1f MiB %5.2fx floor   runs:", s.name, median(s.mib), median(s.mib) / floor_mib);
    for (double mib : s.mib) std::printf(" %.0f", mib);
    std::printf("\n");
  }
  const double shell_ratio = median(series[2].ms) / floor_ms;
  const double host_ratio = median(series[1].ms) / floor_ms;
  const double memory_ratio = median(series[2].mib) / floor_mib;
  if (startup_only) {
    std::printf("Targets:\n");
    std::printf("  start-up within 1.2x floor: shell %.2fx %s, framework host %.2fx %s\n", shell_ratio,
                shell_ratio <= 1.2 ? "met" : "MISSED", host_ratio, host_ratio <= 1.2 ? "met" : "MISSED");
    std::printf("  peak memory within 1.1x floor: shell %.2fx %s\n", memory_ratio,
                memory_ratio <= 1.1 ? "met" : "MISSED");
    if (series.size() > 3)
      std::printf("  earlier shell: start-up %.2fx, peak memory %.2fx floor\n", median(series[3].ms) / floor_ms,
                  median(series[3].mib) / floor_mib);
    XCloseDisplay(d);
    return 0;
  }

  const auto floor_rt = measure_roundtrip(floor);
  const auto host_rt = measure_roundtrip(host);
  auto ipc_rt = measure_roundtrip(host, {"--no-extension"});
  if (!ipc_rt) {
    std::fprintf(stderr, "the run without the extension gave no report\n");
    ipc_rt = Json::object();
  }
  if (!floor_rt || !host_rt) {
    std::fprintf(stderr, "a round-trip run gave no report\n");
    return 1;
  }

  const double floor_null = (*floor_rt)["nullUs"].get<double>(), host_null = (*host_rt)["nullUs"].get<double>();
  const double floor_raw = (*floor_rt)["rawMs"].get<double>(), host_raw = (*host_rt)["rawMs"].get<double>();
  const double host_bytes = (*host_rt)["bytesMs"].get<double>();
  std::printf("Command round trip, null command (2000 calls):\n");
  std::printf("  %-15s %8.1f us\n  %-15s %8.1f us  %5.2fx floor\n", "floor", floor_null, "framework host", host_null,
              host_null / floor_null);
  std::printf("Command with an 8 MiB raw body (5 calls):\n");
  std::printf("  %-15s %8.1f ms  %7.1f MB/s\n  %-15s %8.1f ms  %7.1f MB/s\n", "floor", floor_raw, mb_per_s(floor_raw),
              "framework host", host_raw, mb_per_s(host_raw));
  std::printf("Command replying 8 MiB of bytes (5 calls):\n  %-15s %8.1f ms  %7.1f MB/s\n", "framework host",
              host_bytes, mb_per_s(host_bytes));

  // Bytes both ways, the extension's road beside ipc:// (the same host
  // program without the extension), in this run.
  auto figure = [](const Json& rt, const char* key) { return rt.contains(key) ? rt[key].get<double>() : 0.0; };
  std::printf("Bytes between page and shell (first: the first call of that size in the process; warm: median):\n");
  std::printf("  road: %s beside %s\n", (*host_rt).value("road", "?").c_str(), (*ipc_rt).value("road", "?").c_str());
  std::printf("  %-22s %10s %10s %10s %10s\n", "", "ext ms", "ext MB/s", "ipc ms", "ipc MB/s");
  struct Row {
    const char* name;
    const char* key;
    double mib;
  };
  const Row rows[] = {{"page->shell 8 MiB first", "in8First", 8},   {"page->shell 8 MiB warm", "in8Warm", 8},
                      {"page->shell 64 MiB first", "in64First", 64}, {"page->shell 64 MiB warm", "in64Warm", 64},
                      {"shell->page 8 MiB first", "out8First", 8},  {"shell->page 8 MiB warm", "out8Warm", 8},
                      {"shell->page 64 MiB first", "out64First", 64}, {"shell->page 64 MiB warm", "out64Warm", 64}};
  for (const auto& row : rows) {
    const double e = figure(*host_rt, row.key), i = figure(*ipc_rt, row.key);
    std::printf("  %-24s %8.1f %10.1f %10.1f %10.1f\n", row.name, e, mb_per_s(e, row.mib), i, mb_per_s(i, row.mib));
  }
  const double ipc_null = figure(*ipc_rt, "nullUs");
  std::printf("  null command: extension road %.1f us, script channel %.1f us\n", host_null, ipc_null);

  std::printf("Targets:\n");
  std::printf("  start-up within 1.2x floor: shell %.2fx %s, framework host %.2fx %s\n", shell_ratio,
              shell_ratio <= 1.2 ? "met" : "MISSED", host_ratio, host_ratio <= 1.2 ? "met" : "MISSED");
  std::printf("  null round trip under 1 ms: %.3f ms %s\n", host_null / 1000, host_null < 1000 ? "met" : "MISSED");
  std::printf("  8 MiB raw body at 100 MB/s or more: %.1f MB/s %s\n", mb_per_s(host_raw),
              mb_per_s(host_raw) >= 100 ? "met" : "MISSED");
  auto target = [&](const char* what, const char* key, double mib, double want) {
    const double rate = mb_per_s(figure(*host_rt, key), mib);
    std::printf("  %s at %.0f MB/s or more: %.1f MB/s %s\n", what, want, rate, rate >= want ? "met" : "MISSED");
  };
  target("8 MiB warm, page->shell", "in8Warm", 8, 1000);
  target("8 MiB warm, shell->page", "out8Warm", 8, 1000);
  target("8 MiB first call, page->shell", "in8First", 8, 100);
  target("8 MiB first call, shell->page", "out8First", 8, 100);
  target("64 MiB warm, page->shell", "in64Warm", 64, 500);
  target("64 MiB warm, shell->page", "out64Warm", 64, 500);
  std::printf("  peak memory within 1.1x floor: shell %.2fx %s\n", memory_ratio, memory_ratio <= 1.1 ? "met" : "MISSED");
  XCloseDisplay(d);
  return 0;
}
