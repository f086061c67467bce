// Backend output readers and port announcement, measured against baselines
// taken in the same run:
//   1. reader capacity: lines pushed through a pipe in this process, read by
//      the backend's output reader (phase log, ring, log, event for every
//      line) against a bare loop that only counts lines;
//   2. a chatty fake backend launched as the backend: lines per second from
//      its first chat line to its last "server-log", nothing lost, order
//      kept, against the same fake read by a bare loop;
//   3. the time from the port line's "server-log" to "server-port", against
//      one liveness request to the same backend.
// Usage: launch_bench [lines]   (default 200000)

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/state.hpp"
#include "framework/app_handle.hpp"
#include "logging/log.hpp"
#include "loopback_http/client.hpp"
#include "process/backend_launch.hpp"
#include "process/backend_output.hpp"
#include "process/backend_stop.hpp"
#include "spawn/child.hpp"

namespace fs = std::filesystem;
using namespace zelvo;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The text of a "server-log" payload, a JSON string. The bench's own lines
// need no unescaping; any other line is read as JSON.
std::string line_of(const std::string& payload_json) {
  if (payload_json.size() >= 2 && payload_json.front() == '"' && payload_json.back() == '"' &&
      payload_json.find('\\') == std::string::npos)
    return payload_json.substr(1, payload_json.size() - 2);
  const auto parsed = json::parse(payload_json, nullptr, false);
  return parsed.is_string() ? parsed.get<std::string>() : std::string();
}

// Counts "server-log" lines, checks that chat lines arrive complete and in
// order, and notes when the port line and "server-port" arrived.
class BenchApp : public framework::AppHandle {
 public:
  ~BenchApp() override { run_teardown(); }
  framework::StateRegistry& state() override { return state_; }
  void emit_serialized(std::string_view event, std::string payload_json) override {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    if (event == "server-port") {
      port_at_ = now;
      cv_.notify_all();
      return;
    }
    if (event != "server-log") return;
    const std::string line = line_of(payload_json);
    if (line.rfind("TAURI_PORT=", 0) == 0) marker_at_ = now;
    if (line.rfind("chat ", 0) == 0) {
      const long index = std::strtol(line.c_str() + 5, nullptr, 10);
      if (index != next_chat_ || line.size() != chat_bytes_) out_of_order_ = true;
      if (next_chat_ == 0) first_chat_ = now;
      next_chat_ = index + 1;
      last_chat_ = now;
      // Waking the waiter for every line would cost more than the line itself.
      if (next_chat_ % 4096 == 0 || next_chat_ >= wanted_) cv_.notify_all();
    }
  }
  fs::path resource_dir() const override { return {}; }
  void post_to_main(std::function<void()> fn) override { fn(); }
  bool call_on_main(std::function<void()> fn, std::chrono::milliseconds) override {
    fn();
    return true;
  }
  void exit(int) override {}

  void reset(std::size_t chat_bytes) {
    std::lock_guard lock(mutex_);
    next_chat_ = 0;
    out_of_order_ = false;
    chat_bytes_ = chat_bytes;
    marker_at_.reset();
    port_at_.reset();
  }
  bool wait_chats(long n, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    wanted_ = n;
    return cv_.wait_for(lock, limit, [&] { return next_chat_ >= n; });
  }
  bool wait_port(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return port_at_.has_value(); });
  }
  long chats() {
    std::lock_guard lock(mutex_);
    return next_chat_;
  }
  bool in_order() {
    std::lock_guard lock(mutex_);
    return !out_of_order_;
  }
  Clock::duration chat_span() {
    std::lock_guard lock(mutex_);
    return last_chat_ - first_chat_;
  }
  std::optional<Clock::duration> port_latency() {
    std::lock_guard lock(mutex_);
    if (!marker_at_ || !port_at_) return std::nullopt;
    return *port_at_ - *marker_at_;
  }

 private:
  framework::StateRegistry state_;
  std::mutex mutex_;
  std::condition_variable cv_;
  long next_chat_ = 0;
  long wanted_ = 0;
  bool out_of_order_ = false;
  std::size_t chat_bytes_ = 0;
  Clock::time_point first_chat_, last_chat_;
  std::optional<Clock::time_point> marker_at_, port_at_;
};

std::string chat_line(long i, std::size_t bytes) {
  std::string head = "chat " + std::to_string(i) + " ";
  if (head.size() < bytes) head.append(bytes - head.size(), 'x');
  return head;
}

// A bare reader: counts lines until the end of the stream.
long count_lines(int fd) {
  char buf[8192];
  long lines = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return lines;
    lines += std::count(buf, buf + n, '\n');
  }
}

void write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// 1. The reader's own capacity, fed from a thread of this process.
void reader_capacity(long lines, std::size_t bytes, BenchApp& app, const diagnostics::SnapshotHandle& diagnostics) {
  std::string data;
  for (long i = 0; i < lines; ++i) data += chat_line(i, bytes) + "\n";

  auto run = [&](auto&& consume) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
    const auto start = Clock::now();
    std::thread writer([&] {
      write_all(p[1], data);
      ::close(p[1]);
    });
    consume(p[0]);
    writer.join();
    ::close(p[0]);
    return Clock::now() - start;
  };

  const auto bare = run([](int fd) { (void)count_lines(fd); });

  auto record = process::BackendProcess::create();
  record->lock()->generation = 1;
  const auto log = diagnostics::begin_backend_session(*diagnostics, 1, 1);
  app.reset(bytes);
  const auto ours = run([&](int fd) {
    process::ReaderContext ctx{&app, record, diagnostics, log, 1, Clock::now() + std::chrono::hours(1)};
    process::read_output_stream(util::UniqueFd(::dup(fd)), process::OutputStream::Stdout, ctx);
  });
  const bool complete = app.chats() == lines && app.in_order();
  std::printf("reader capacity: %ld lines of %zu bytes: %.0f lines/s (bare loop %.0f lines/s, ratio %.3f), %s\n", lines,
              bytes, lines / seconds(ours), lines / seconds(bare), seconds(bare) / seconds(ours),
              complete ? "nothing lost, order kept" : "LINES LOST OR OUT OF ORDER");
}

void write_control(const fs::path& path, const json& control) {
  const fs::path temp = path.string() + ".tmp";
  std::ofstream(temp) << control.dump();
  fs::rename(temp, path);
}

std::uint16_t pick_port() {
  for (std::uint16_t p = 18000; p < 19000; ++p)
    if (!process::loopback_port_accepts(p, std::chrono::milliseconds(50))) return p;
  return 18999;
}

}  // namespace

int main(int argc, char** argv) {
  const long lines = argc > 1 ? std::atol(argv[1]) : 200000;
  const std::size_t bytes = 64;

  char tmpl[] = "/tmp/zelvo-launch-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path home = tmpl;
  ::setenv("HOME", home.c_str(), 1);
  const fs::path tool = home / ".zelvo-ai" / "quarno" / "zelvo_quarno" / "bin" / "zelvo";
  fs::create_directories(tool.parent_path());
  {
    // The fake and the modules it imports, run by the system interpreter.
    const fs::path fake_dir = fs::path(ZELVO_SOURCE_DIR) / "tests" / "fake_quarno";
    std::ifstream in(fake_dir / "zelvo");
    std::stringstream script;
    script << in.rdbuf();
    std::string text = script.str();
    if (::access("/usr/bin/python3", X_OK) == 0) text.replace(0, text.find('\n'), "#!/usr/bin/python3");
    std::ofstream(tool) << text;
    ::chmod(tool.c_str(), 0755);
    for (const auto& entry : fs::directory_iterator(fake_dir))
      if (entry.path().extension() == ".py") fs::copy_file(entry.path(), tool.parent_path() / entry.path().filename());
  }
  const fs::path control = home / "control.json";
  ::setenv("FAKE_QUARNO_CONTROL", control.c_str(), 1);

  // The shell's log goes somewhere real, as in production.
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, STDERR_FILENO);
  std::vector<std::unique_ptr<log::Sink>> sinks;
  sinks.push_back(log::make_stderr_sink(log::Level::Info));
  log::install(std::move(sinks), log::Level::Info);

  BenchApp app;
  auto diagnostics = diagnostics::DiagnosticsSnapshot::create_for_app();

  reader_capacity(lines, bytes, app, diagnostics);

  // 2. A chatty fake launched as the backend.
  auto record = process::BackendProcess::create();
  auto shutdown = std::make_shared<process::ShutdownFlag>();
  const std::uint16_t port = pick_port();
  write_control(control, {{"port_mode", "requested"}, {"access_log", false},
                          {"chatty", {{"lines", lines}, {"bytes", bytes}}}});
  {
    // Baseline: the same fake read by a bare loop.
    spawn::ChildCommand bare(tool);
    bare.args(process::backend_server_args(port)).stdout_to(spawn::Stdio::Pipe).stderr_to(spawn::Stdio::Null);
    bare.new_process_group();
    auto child = spawn::spawn(bare);
    if (!child.ok()) return 1;
    auto out = child->take_stdout();
    // From the port line on, as the launched backend is measured from its first chat line.
    std::optional<Clock::time_point> start;
    long seen = 0;
    char buf[8192];
    while (seen < lines + 1) {
      const ssize_t n = ::read(out.get(), buf, sizeof buf);
      if (n <= 0) break;
      if (!start) start = Clock::now();
      seen += std::count(buf, buf + n, '\n');
    }
    const auto bare_time = Clock::now() - start.value_or(Clock::now());
    seen -= 1;  // the port line
    (void)child->signal_group(SIGKILL);
    (void)child->wait();

    app.reset(bytes);
    if (!process::start_backend(app, record, port, shutdown, diagnostics).ok()) return 1;
    const bool all = app.wait_chats(lines, std::chrono::seconds(120));
    const double ours = seconds(app.chat_span());
    std::printf("chatty fake: %ld lines: %.0f lines/s (bare loop over the same fake %.0f lines/s, ratio %.3f), %s\n",
                app.chats(), app.chats() / ours, seen / seconds(bare_time), seconds(bare_time) / ours,
                all && app.in_order() ? "nothing lost, order kept" : "LINES LOST OR OUT OF ORDER");
    (void)process::stop_backend_record(*record, *shutdown, diagnostics.get(), process::AnnounceStop::Yes);
  }

  // 3. Port line to "server-port".
  write_control(control, {{"port_mode", "requested"}});
  std::vector<double> latencies;
  for (int i = 0; i < 7; ++i) {
    app.reset(bytes);
    if (!process::start_backend(app, record, port, shutdown, diagnostics).ok()) return 1;
    if (app.wait_port(std::chrono::seconds(20))) {
      if (auto d = app.port_latency()) latencies.push_back(seconds(*d) * 1000);
    }
    (void)process::stop_backend_record(*record, *shutdown, diagnostics.get(), process::AnnounceStop::Yes);
  }
  // Baseline: one liveness request to a running fake.
  double probe_ms = 0;
  {
    app.reset(bytes);
    if (!process::start_backend(app, record, port, shutdown, diagnostics).ok()) return 1;
    app.wait_port(std::chrono::seconds(20));
    auto client = loopback_http::client(std::chrono::seconds(2));
    std::vector<double> probes;
    for (int i = 0; i < 7; ++i) {
      const auto start = Clock::now();
      (void)(*client)->get(port, "/api/liveness");
      probes.push_back(seconds(Clock::now() - start) * 1000);
    }
    std::sort(probes.begin(), probes.end());
    probe_ms = probes[probes.size() / 2];
    (void)process::stop_backend_record(*record, *shutdown, diagnostics.get(), process::AnnounceStop::Yes);
  }
  std::sort(latencies.begin(), latencies.end());
  if (latencies.empty()) {
    std::printf("port line to server-port: no announcement\n");
  } else {
    const double median = latencies[latencies.size() / 2];
    std::printf("port line to server-port: median %.1f ms, max %.1f ms over %zu launches (one liveness request %.1f ms, "
                "ratio %.1f)\n",
                median, latencies.back(), latencies.size(), probe_ms, median / probe_ms);
  }
  process::silence_supervision_threads();
  fs::remove_all(home);
  return 0;
}
