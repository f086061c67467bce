/*
 * Delivers each log record to the installed sinks and to the captures alive at that moment.
 * Callers pass the level check in the header first, then dispatch writes to the sinks under the
 * global mutex and appends to the captures after releasing it. Sinks can be installed once per
 * process; captures come and go independently and work without any sink.
 */
#include "logging/log.hpp"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fmt/format.h>
#include <mutex>

#include "util/fd_io.hpp"

namespace zelvo::log {

namespace detail {
// Until loggers are installed, the maximum level is info so that test
// captures see what production would write; records without sinks are dropped.
std::atomic<int> g_max_level{static_cast<int>(Level::Info)};
}  // namespace detail

struct Capture::State {
  mutable std::mutex mutex;
  std::vector<Record> records;
};

namespace {
// Guards the three variables below; the maximum level is a separate atomic, so the level check
// takes no lock.
std::mutex g_mutex;
std::vector<std::unique_ptr<Sink>> g_sinks;
bool g_installed = false;
// Weak, so that the list alone does not keep a capture's records alive.
std::vector<std::weak_ptr<Capture::State>> g_captures;

class StderrSink final : public Sink {
 public:
  explicit StderrSink(Level level) : level_(level) {}
  void write(Level level, std::string_view, std::string_view message) override {
    // A higher number is more verbose: a sink at Info (3) writes Warn (2) and drops Debug (4).
    if (static_cast<int>(level) > static_cast<int>(level_)) return;
    // Standard error that cannot take the line has nobody to tell.
    (void)util::write_all(STDERR_FILENO, format_line(level, message));
  }

 private:
  Level level_;
};
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

std::string format_line(Level level, std::string_view message) {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:02}:{:02}:{:02} [{}] {}\n", tm.tm_hour, tm.tm_min, tm.tm_sec, level_name(level), message);
}

namespace detail {
void dispatch(Level level, std::string_view target, std::string_view message) {
  std::vector<std::shared_ptr<Capture::State>> captures;
  {
    std::lock_guard lock(g_mutex);
    // Sinks run while g_mutex is held, so a sink's write must not log or call install itself: the
    // mutex is not recursive.
    for (auto& sink : g_sinks) sink->write(level, target, message);
    for (auto it = g_captures.begin(); it != g_captures.end();) {
      if (auto s = it->lock()) {
        // The shared pointer keeps the state valid after the unlock, even if its Capture is
        // destroyed meanwhile.
        captures.push_back(std::move(s));
        ++it;
      } else {
        it = g_captures.erase(it);
      }
    }
  }
  for (auto& c : captures) {
    std::lock_guard lock(c->mutex);
    c->records.push_back({level, std::string(target), std::string(message)});
  }
}
}  // namespace detail

bool install(std::vector<std::unique_ptr<Sink>> sinks, Level max_level) {
  std::lock_guard lock(g_mutex);
  // Leaves before the level is touched, so a refused call changes nothing.
  if (g_installed) return false;
  g_sinks = std::move(sinks);
  g_installed = true;
  detail::g_max_level.store(static_cast<int>(max_level));
  return true;
}

bool installed() {
  std::lock_guard lock(g_mutex);
  return g_installed;
}

std::unique_ptr<Sink> make_stderr_sink(Level level) { return std::make_unique<StderrSink>(level); }

Capture::Capture() : state_(std::make_shared<State>()) {
  std::lock_guard lock(g_mutex);
  g_captures.push_back(state_);
}

Capture::~Capture() {
  std::lock_guard lock(g_mutex);
  for (auto it = g_captures.begin(); it != g_captures.end(); ++it) {
    // Compares identity, so of several live captures just this one is removed.
    if (it->lock() == state_) {
      g_captures.erase(it);
      break;
    }
  }
}

// Returns a copy, which later records do not alter.
std::vector<Capture::Record> Capture::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

std::size_t Capture::count(Level level, std::string_view message) const {
  std::lock_guard lock(state_->mutex);
  std::size_t n = 0;
  for (const auto& r : state_->records)
    if (r.level == level && r.message == message) ++n;
  return n;
}

// An empty fragment matches as soon as there is one record.
bool Capture::any_contains(std::string_view fragment) const {
  std::lock_guard lock(state_->mutex);
  for (const auto& r : state_->records)
    if (r.message.find(fragment) != std::string::npos) return true;
  return false;
}

void Capture::clear() {
  std::lock_guard lock(state_->mutex);
  state_->records.clear();
}

// Works whether or not sinks are installed, and the level stays until it is set again; a Capture
// going away does not restore it.
void set_max_level_for_tests(Level level) { detail::g_max_level.store(static_cast<int>(level)); }

}  // namespace zelvo::log
