// Runs the shell, a framework host and the floor program side by side under
// one X server and prints what each costs: time from process start until the
// page's command shows the window, peak memory of the whole process tree
// (PSS, RSS and USS), and command round trips. Every figure is measured in
// this run. Each start gets a fresh home and fresh user folders, as a first
// start on a new account would; the shell finds no backend there and starts
// none.
//
// There are two floors: the bare one (a page of one script that shows the
// window at once) and the one with the shell's own page (the floor program
// loading the shell's built web interface, the "frontend/dist" folder
// beside the shell, with a stub of the bridge). The second tells what the
// page costs and the first what the stack does.
//
//   zelvo-bench FLOOR HOST SHELL [RUNS] [startup [EARLIER_SHELL]]
//   zelvo-bench FLOOR HOST SHELL [RUNS] roundtrip [EARLIER_HOST]
//   zelvo-bench FLOOR HOST SHELL [RUNS] roads [EARLIER_HOST]
//   zelvo-bench FLOOR HOST SHELL 1 trace
// With "startup" only the start-up figures are taken; an earlier build of the
// shell given after it is measured in the same rounds (with its own page
// under the floor program), for a before and after under the same load.
// With "roundtrip" only the command round trips are taken, RUNS times each,
// interleaved with those of an earlier build's framework host when one is
// given; a run that ends without its report (a crash) is counted. With
// "roads" only the bytes are taken, on both roads, each with the machine as
// it is and with load made by this program on top (ZELVO_BENCH_LOAD_WORKERS
// workers of memory churn, twice the cores by default), in rounds of a new
// order each: how much each road slows under the same load. With "trace" the shell starts once with its
// terminal log at debug and the start-up trace is printed: each start-up and
// setup step, every asset the page asks for and every command, on one clock
// from process start.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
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
#include <numeric>
#include <optional>
#include <random>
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
// Without the extension 64 MiB replies travel as Base64 text: several seconds
// each on a loaded machine.
constexpr auto kRoundTripLimit = std::chrono::seconds(300);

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

// Memory of a process or a tree of them, in KiB. PSS shares library pages
// with whatever else maps them, so it moves with the rest of the machine;
// RSS counts them whole and USS (private pages only) not at all.
struct Memory {
  long pss = 0, rss = 0, uss = 0;
};

Memory memory_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  Memory m;
  while (in >> key) {
    long value = 0;
    if (key == "Pss:" && in >> value) m.pss = value;
    else if (key == "Rss:" && in >> value) m.rss = value;
    else if ((key == "Private_Clean:" || key == "Private_Dirty:") && in >> value) m.uss += value;
    std::string rest;
    std::getline(in, rest);
  }
  return m;
}

Memory tree_memory_kib(pid_t root) {
  Memory sum;
  for (pid_t pid : tree(root)) {
    const Memory m = memory_kib(pid);
    sum.pss += m.pss;
    sum.rss += m.rss;
    sum.uss += m.uss;
  }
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
    if (!out_fd) {
      // The programs' own log lines would only bury the figures.
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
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
  double ms = 0;  // process start to the window's show
  double pss_mib = 0, rss_mib = 0, uss_mib = 0;  // peaks until the settling time after the show
};

std::optional<StartRun> measure_start(Display* d, const std::vector<std::string>& argv) {
  const FreshHome home;
  XSync(d, True);  // drop anything left from earlier runs
  const auto t0 = Clock::now();
  const pid_t pid = spawn(argv, nullptr, &home);
  if (pid <= 0) return std::nullopt;
  std::optional<Clock::time_point> shown;
  Memory peak;
  auto next_sample = t0;
  while (Clock::now() - t0 < kStartLimit) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == MapNotify && !e.xmap.override_redirect && !shown) shown = Clock::now();
    }
    if (Clock::now() >= next_sample) {
      const Memory now = tree_memory_kib(pid);
      peak.pss = std::max(peak.pss, now.pss);
      peak.rss = std::max(peak.rss, now.rss);
      peak.uss = std::max(peak.uss, now.uss);
      next_sample += kSample;
    }
    if (shown && Clock::now() - *shown > kSettle) break;
    if (waitpid(pid, nullptr, WNOHANG) == pid) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop(pid);
  if (!shown) return std::nullopt;
  return StartRun{std::chrono::duration<double, std::milli>(*shown - t0).count(), peak.pss / 1024.0,
                  peak.rss / 1024.0, peak.uss / 1024.0};
}

std::optional<Json> measure_roundtrip(const std::string& program, std::vector<std::string> extra = {},
                                      const std::string& mode = "roundtrip") {
  int fd = -1;
  std::vector<std::string> argv{program, mode};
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

// Round trips of this build's host beside an earlier build's, with and
// without the extension, and the floor's message, in interleaved runs.
int compare_roundtrips(const std::string& floor, const std::string& host, const std::string& earlier, int runs) {
  struct Column {
    const char* name;
    std::string program;
    std::vector<std::string> extra;
    std::vector<Json> reports;
    int lost = 0;
  };
  std::vector<Column> columns = {{"now ext", host, {}, {}, 0},
                                 {"now no ext", host, {"--no-extension"}, {}, 0}};
  if (!earlier.empty()) {
    columns.push_back({"before ext", earlier, {}, {}, 0});
    columns.push_back({"before no ext", earlier, {"--no-extension"}, {}, 0});
  }
  // The null call first, alone and in more rounds: its figure moves most
  // with the machine's load, so each round's ratio to the floor is taken.
  const int null_runs = 3 * runs;
  std::vector<std::vector<double>> null_ratios(columns.size());
  std::vector<std::vector<double>> null_us(columns.size());
  std::vector<double> null_floor;
  const std::string load_at_start = load_average();
  for (int i = 0; i < null_runs; ++i) {
    auto f = measure_roundtrip(floor, {}, "null");
    if (!f) continue;
    const double floor_us = (*f)["nullUs"].get<double>();
    null_floor.push_back(floor_us);
    for (std::size_t c = 0; c < columns.size(); ++c) {
      auto r = measure_roundtrip(columns[c].program, columns[c].extra, "null");
      if (!r) continue;
      null_us[c].push_back((*r)["nullUs"].get<double>());
      null_ratios[c].push_back(null_us[c].back() / floor_us);
    }
  }
  std::printf("Load average (1, 5, 15 min) before the null calls: %s (%u cores)\n", load_at_start.c_str(),
              std::thread::hardware_concurrency());
  std::printf("Null call, 2000 in a row, median of %d runs: floor's message %.1f us\n", null_runs, median(null_floor));
  for (std::size_t c = 0; c < columns.size(); ++c) {
    auto ratios = null_ratios[c];
    std::sort(ratios.begin(), ratios.end());
    if (ratios.empty()) continue;
    std::printf("  %-14s %7.1f us, per-round ratio to the floor %.2f (%.2f .. %.2f)\n", columns[c].name,
                median(null_us[c]), median(ratios), ratios.front(), ratios.back());
  }

  std::vector<double> floor_null;
  const std::string load_before = load_average();
  for (int i = 0; i < runs; ++i) {
    if (auto f = measure_roundtrip(floor)) floor_null.push_back((*f)["nullUs"].get<double>());
    for (auto& c : columns) {
      auto r = measure_roundtrip(c.program, c.extra);
      if (r)
        c.reports.push_back(*r);
      else
        ++c.lost;
    }
  }
  std::printf("Load average (1, 5, 15 min) before: %s, after the round trips: %s (%u cores)\n", load_before.c_str(),
              load_average().c_str(), std::thread::hardware_concurrency());
  std::printf("Command round trips, median of %d runs (null: 2000 calls; bytes: first call of its size in the\n"
              "process, then warm calls in a row, per call); floor's null message %.1f us\n",
              runs, median(floor_null));
  std::printf("  %-22s", "");
  for (const auto& c : columns) std::printf(" %18s", c.name);
  std::printf("\n");
  struct Row {
    const char* name;
    const char* key;
    double mib;  // 0: microseconds
  };
  const Row rows[] = {{"null call (us)", "nullUs", 0},           {"page->shell 8 MiB first", "in8First", 8},
                      {"page->shell 8 MiB warm", "in8Warm", 8},     {"page->shell 64 MiB first", "in64First", 64},
                      {"page->shell 64 MiB warm", "in64Warm", 64},  {"shell->page 8 MiB first", "out8First", 8},
                      {"shell->page 8 MiB warm", "out8Warm", 8},    {"shell->page 64 MiB first", "out64First", 64},
                      {"shell->page 64 MiB warm", "out64Warm", 64}};
  for (const auto& row : rows) {
    std::printf("  %-22s", row.name);
    for (const auto& c : columns) {
      std::vector<double> v;
      for (const auto& r : c.reports)
        if (r.contains(row.key)) v.push_back(r[row.key].get<double>());
      if (v.empty()) {
        std::printf(" %18s", "-");
        continue;
      }
      const double m = median(v);
      char cell[32];
      if (row.mib == 0)
        std::snprintf(cell, sizeof cell, "%.0f (%.2fx)", m, m / median(floor_null));
      else
        std::snprintf(cell, sizeof cell, "%.1f ms %.0fMB/s", m, mb_per_s(m, row.mib));
      std::printf(" %18s", cell);
    }
    std::printf("\n");
  }
  std::printf("  %-22s", "runs without a report");
  for (const auto& c : columns) std::printf(" %18d", c.lost);
  std::printf("\n");
  return 0;
}

// Load made by this program: workers that map 64 MiB, touch every page and
// unmap it again, as a compiler's memory churn does (processor time and
// page faults both), stopped when it goes out of scope.
class MadeLoad {
 public:
  explicit MadeLoad(unsigned workers) {
    for (unsigned i = 0; i < workers; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        constexpr std::size_t kBytes = std::size_t{64} << 20;
        for (;;) {
          void* p = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
          if (p == MAP_FAILED) continue;
          for (std::size_t at = 0; at < kBytes; at += 4096) static_cast<volatile char*>(p)[at] = 1;
          munmap(p, kBytes);
        }
      }
      if (pid > 0) pids_.push_back(pid);
    }
    // The workers at full speed before anything is measured.
    if (!pids_.empty()) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  ~MadeLoad() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  MadeLoad(const MadeLoad&) = delete;
  MadeLoad& operator=(const MadeLoad&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// The machine's load as it is now: the 1-minute average and the tasks
// runnable at this moment (the average lags a change of load by a minute).
std::string load_now() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen, running;
  in >> one >> five >> fifteen >> running;
  return one + ", " + running.substr(0, running.find('/')) + " runnable";
}

// Bytes both ways on both roads (the extension's, and ipc:// without it),
// each with the machine as it is and with load made here on top, in
// interleaved rounds of a new order each: how much each road slows under
// the same load. An earlier build's host, when given, runs in the same
// rounds.
int compare_roads(const std::string& host, const std::string& earlier, int runs, unsigned workers) {
  struct Column {
    std::string name;
    std::string program;
    std::vector<std::string> extra;
    bool loaded;
    std::vector<Json> reports;  // one per counted round; null when the run gave none
  };
  std::vector<Column> columns;
  auto add = [&](const std::string& who, const std::string& program) {
    for (bool loaded : {false, true}) {
      columns.push_back({who + " ext" + (loaded ? " loaded" : ""), program, {}, loaded, {}});
      columns.push_back({who + " ipc" + (loaded ? " loaded" : ""), program, {"--no-extension"}, loaded, {}});
    }
  };
  add("now", host);
  if (!earlier.empty()) add("before", earlier);
  struct Key {
    const char* name;
    const char* key;
  };
  const Key keys[] = {{"page->shell 8 MiB", "in8Warm"},   {"page->shell 64 MiB", "in64Warm"},
                      {"shell->page 8 MiB", "out8Warm"},  {"shell->page 64 MiB", "out64Warm"},
                      {"page->shell 64 MiB first", "in64First"}};
  std::printf("Bytes on both roads, warm calls in a row (per call, ms), with the machine as it is and with %u\n"
              "workers of memory churn made here on top; each round in a new order, round 0 a warm-up not counted\n"
              "(%u cores):\n",
              workers, std::thread::hardware_concurrency());
  std::mt19937 shuffle(std::random_device{}());
  for (int round = 0; round <= runs; ++round) {
    std::vector<std::size_t> order(columns.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::shuffle(order.begin(), order.end(), shuffle);
    for (std::size_t index : order) {
      auto& c = columns[index];
      std::optional<MadeLoad> load;
      if (c.loaded) load.emplace(workers);
      const std::string load_at = load_now();
      auto r = measure_roundtrip(c.program, c.extra, "bytes");
      std::printf("  round %d %-18s load %-18s", round, c.name.c_str(), load_at.c_str());
      if (!r) {
        std::printf(" no report\n");
      } else {
        for (const auto& k : keys)
          if (r->contains(k.key)) std::printf(" %s %.0f", k.key, (*r)[k.key].get<double>());
        std::printf("\n");
      }
      std::fflush(stdout);
      if (round > 0) c.reports.push_back(r.value_or(Json()));
    }
  }
  auto figure = [](const Json& r, const char* key) -> std::optional<double> {
    if (!r.is_object() || !r.contains(key)) return std::nullopt;
    return r[key].get<double>();
  };
  std::printf("Medians of %d rounds (ms per call):\n  %-26s", runs, "");
  for (const auto& c : columns) std::printf(" %17s", c.name.c_str());
  std::printf("\n");
  for (const auto& k : keys) {
    std::printf("  %-26s", k.name);
    for (const auto& c : columns) {
      std::vector<double> v;
      for (const auto& r : c.reports)
        if (auto f = figure(r, k.key)) v.push_back(*f);
      std::printf(" %17.1f", median(v));
    }
    std::printf("\n");
  }
  // Each round's loaded figure over the same round's quiet one, per road.
  std::printf("Slowdown under the made load, per-round ratio loaded / as is, median (min .. max):\n");
  for (std::size_t c = 0; c + 4 <= columns.size(); c += 4) {
    for (std::size_t road = 0; road < 2; ++road) {
      const Column& quiet = columns[c + road];
      const Column& loaded = columns[c + road + 2];
      std::printf("  %-22s", quiet.name.c_str());
      for (const auto& k : keys) {
        std::vector<double> ratios;
        for (std::size_t i = 0; i < quiet.reports.size(); ++i) {
          auto a = figure(loaded.reports[i], k.key), b = figure(quiet.reports[i], k.key);
          if (a && b && *b > 0) ratios.push_back(*a / *b);
        }
        std::sort(ratios.begin(), ratios.end());
        if (ratios.empty())
          std::printf("  %s -", k.key);
        else
          std::printf("  %s %.2f (%.2f .. %.2f)", k.key, median(ratios), ratios.front(), ratios.back());
      }
      std::printf("\n");
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: %s FLOOR HOST SHELL [RUNS] [startup [EARLIER_SHELL] | roundtrip [EARLIER_HOST] | roads "
                 "[EARLIER_HOST] | trace]\n",
                 argv[0]);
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
  if (argc > 5 && std::string(argv[5]) == "roads") {
    const unsigned workers = std::getenv("ZELVO_BENCH_LOAD_WORKERS")
                                 ? static_cast<unsigned>(std::atoi(std::getenv("ZELVO_BENCH_LOAD_WORKERS")))
                                 : 2 * std::thread::hardware_concurrency();
    const int code = compare_roads(host, argc > 6 ? argv[6] : "", runs, workers);
    XCloseDisplay(d);
    return code;
  }
  if (argc > 5 && std::string(argv[5]) == "roundtrip") {
    const int code = compare_roundtrips(floor, host, argc > 6 ? argv[6] : "", runs);
    XCloseDisplay(d);
    return code;
  }
  if (argc > 5 && std::string(argv[5]) == "trace") {
    const int code = print_trace(d, shell);
    XCloseDisplay(d);
    return code;
  }

  // The shell's built web interface, as the build tree puts it beside the
  // executable.
  auto dist_of = [](const std::string& program) {
    return (std::filesystem::path(program).parent_path() / "frontend" / "dist").string();
  };
  struct Series {
    const char* name;
    std::vector<std::string> argv;
    std::vector<StartRun> runs;
  };
  enum { kFloor, kPageFloor, kHost, kShell, kEarlierPageFloor, kEarlierShell };
  std::vector<Series> series = {{"floor", {floor, "startup"}, {}},
                                {"page floor", {floor, "page", dist_of(shell)}, {}},
                                {"framework host", {host, "startup"}, {}},
                                {"shell", {shell}, {}}};
  if (startup_only && argc > 6) {
    series.push_back({"earlier page", {floor, "page", dist_of(argv[6])}, {}});
    series.push_back({"earlier shell", {argv[6]}, {}});
  }
  const std::string load_before = load_average();
  // Interleaved, so that a busy moment of the machine hits all alike, in a
  // new order each round: whichever starts first in a round finds the
  // machine's caches as the round before left them. The first round only
  // warms the caches and is not counted.
  std::mt19937 shuffle(std::random_device{}());
  std::printf("Each round's start-ups in the order they ran (start-up ms / peak RSS MiB); round 0 is the warm-up,\n"
              "not counted:\n");
  for (int round = 0; round <= runs; ++round) {
    std::vector<std::size_t> order(series.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::shuffle(order.begin(), order.end(), shuffle);
    std::string line;
    for (std::size_t index : order) {
      auto& s = series[index];
      auto r = measure_start(d, s.argv);
      if (!r) {
        std::fprintf(stderr, "%s: no window was shown\n", s.name);
        return 1;
      }
      char cell[96];
      std::snprintf(cell, sizeof cell, "%s%s %.0f / %.0f", line.empty() ? "" : ", ", s.name, r->ms, r->rss_mib);
      line += cell;
      if (round > 0) s.runs.push_back(*r);
    }
    std::printf("  round %d (load %s): %s\n", round, load_average().c_str(), line.c_str());
    std::fflush(stdout);
  }
  const std::string load_after = load_average();

  using Figure = double StartRun::*;
  auto values = [](const Series& s, Figure f) {
    std::vector<double> out;
    for (const auto& r : s.runs) out.push_back(r.*f);
    return out;
  };
  // Ratios and differences of one round's pair, so that a busy moment
  // weighs on both sides of each.
  auto paired = [&](const Series& a, const Series& b, Figure f, bool difference) {
    std::vector<double> out;
    for (std::size_t i = 0; i < a.runs.size(); ++i)
      out.push_back(difference ? a.runs[i].*f - b.runs[i].*f : a.runs[i].*f / b.runs[i].*f);
    return out;
  };
  auto spread = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    char text[96];
    std::snprintf(text, sizeof text, "%.2f (%.2f .. %.2f)", median(v), v.front(), v.back());
    return std::string(text);
  };

  std::printf("Load average (1, 5, 15 min) before: %s, after the start-ups: %s (%u cores)\n", load_before.c_str(),
              load_after.c_str(), std::thread::hardware_concurrency());
  std::printf("Start-up to the page's command that shows the window, median of %d rounds (fresh home each):\n", runs);
  const double floor_ms = median(values(series[kFloor], &StartRun::ms));
  for (const auto& s : series) {
    const double ms = median(values(s, &StartRun::ms));
    std::printf("  %-15s %8.1f ms  %5.2fx floor\n", s.name, ms, ms / floor_ms);
  }
  std::printf("Peak memory of the process tree until %lld s after the show, median of %d runs (MiB):\n",
              static_cast<long long>(kSettle.count()), runs);
  std::printf("  %-15s %8s %8s %8s\n", "", "PSS", "RSS", "USS");
  for (const auto& s : series)
    std::printf("  %-15s %8.1f %8.1f %8.1f\n", s.name, median(values(s, &StartRun::pss_mib)),
                median(values(s, &StartRun::rss_mib)), median(values(s, &StartRun::uss_mib)));

  struct Pair {
    const char* name;
    int a, b;
  };
  std::vector<Pair> pairs = {{"shell / floor", kShell, kFloor},
                             {"shell / page floor", kShell, kPageFloor},
                             {"framework host / floor", kHost, kFloor},
                             {"page floor / floor", kPageFloor, kFloor}};
  if (series.size() > kEarlierShell) {
    pairs.push_back({"earlier shell / floor", kEarlierShell, kFloor});
    pairs.push_back({"earlier shell / its page", kEarlierShell, kEarlierPageFloor});
    pairs.push_back({"shell / earlier shell", kShell, kEarlierShell});
    pairs.push_back({"page / earlier page", kPageFloor, kEarlierPageFloor});
  }
  std::printf("Paired per-round ratios, median (min .. max): start-up, PSS, RSS, USS; RSS difference in MiB:\n");
  for (const auto& p : pairs) {
    const Series& a = series[p.a];
    const Series& b = series[p.b];
    std::printf("  %-26s start-up %s  PSS %s  RSS %s  USS %s  RSS %+.1f\n", p.name,
                spread(paired(a, b, &StartRun::ms, false)).c_str(),
                spread(paired(a, b, &StartRun::pss_mib, false)).c_str(),
                spread(paired(a, b, &StartRun::rss_mib, false)).c_str(),
                spread(paired(a, b, &StartRun::uss_mib, false)).c_str(),
                median(paired(a, b, &StartRun::rss_mib, true)));
  }
  const double page_ratio = median(paired(series[kShell], series[kPageFloor], &StartRun::ms, false));
  const double shell_ratio = median(paired(series[kShell], series[kFloor], &StartRun::ms, false));
  const double host_ratio = median(paired(series[kHost], series[kFloor], &StartRun::ms, false));
  const double rss_over_page = median(paired(series[kShell], series[kPageFloor], &StartRun::rss_mib, true));
  auto print_targets = [&] {
    std::printf("Targets:\n");
    std::printf("  start-up within 1.15x the page floor: shell %.2fx %s\n", page_ratio,
                page_ratio <= 1.15 ? "met" : "MISSED");
    std::printf("  start-up within 1.4x the floor: shell %.2fx %s, framework host %.2fx %s\n", shell_ratio,
                shell_ratio <= 1.4 ? "met" : "MISSED", host_ratio, host_ratio <= 1.4 ? "met" : "MISSED");
    std::printf("  peak RSS within 35 MiB of the page floor: shell %+.1f MiB %s\n", rss_over_page,
                rss_over_page <= 35 ? "met" : "MISSED");
  };
  if (startup_only) {
    print_targets();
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
  if (ipc_rt->contains("nullUs"))
    std::printf("  %-15s %8.1f us  %5.2fx floor\n", "without ext.", (*ipc_rt)["nullUs"].get<double>(),
                (*ipc_rt)["nullUs"].get<double>() / floor_null);
  std::printf("Command with an 8 MiB raw body (10 calls in a row, per call):\n");
  std::printf("  %-15s %8.1f ms  %7.1f MB/s\n  %-15s %8.1f ms  %7.1f MB/s\n", "floor", floor_raw, mb_per_s(floor_raw),
              "framework host", host_raw, mb_per_s(host_raw));
  std::printf("Command replying 8 MiB of bytes (10 calls in a row, per call):\n  %-15s %8.1f ms  %7.1f MB/s\n", "framework host",
              host_bytes, mb_per_s(host_bytes));

  // Bytes both ways, the extension's road beside ipc:// (the same host
  // program without the extension), in this run.
  auto figure = [](const Json& rt, const char* key) { return rt.contains(key) ? rt[key].get<double>() : 0.0; };
  std::printf("Bytes between page and shell (first: the first call of that size in the process; warm: calls\n"
              "in a row, per call):\n");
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
  print_targets();
  std::printf("  null round trip within 1.5x the floor's message: %.2fx %s\n", host_null / floor_null,
              host_null <= 1.5 * floor_null ? "met" : "MISSED");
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
  XCloseDisplay(d);
  return 0;
}
