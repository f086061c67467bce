#pragma once
// The logging facade. Every record has a level, a target (the module path,
// e.g. "zelvo_desktop::preflight::managed") and a message. Records above the
// facade's maximum level (info) are not even formatted.
//
//   log::info("zelvo_desktop", "Zelvo desktop app starting");
//   log::warn(kTarget, "Could not read close-to-tray preference {}: {}", path, error);

#include <fmt/core.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::log {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

namespace detail {
extern std::atomic<int> g_max_level;
void dispatch(Level level, std::string_view target, std::string_view message);
}  // namespace detail

inline bool enabled(Level level) { return static_cast<int>(level) <= detail::g_max_level.load(std::memory_order_relaxed); }

template <class... Args>
void write(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level)) return;
  detail::dispatch(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { write(Level::Error, target, f, std::forward<Args>(a)...); }
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { write(Level::Warn, target, f, std::forward<Args>(a)...); }
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { write(Level::Info, target, f, std::forward<Args>(a)...); }
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { write(Level::Debug, target, f, std::forward<Args>(a)...); }
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { write(Level::Trace, target, f, std::forward<Args>(a)...); }

// A destination of records. Sinks filter by their own level too.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(Level level, std::string_view target, std::string_view message) = 0;
};

// The line both loggers write: "HH:MM:SS [LEVEL] message\n" in UTC.
std::string format_line(Level level, std::string_view message);

// Installs the loggers once per process with the facade's maximum level set
// to `max_level`. Returns false (and drops `sinks`) when loggers were already
// installed.
bool install(std::vector<std::unique_ptr<Sink>> sinks, Level max_level);

// Whether install() has run.
bool installed();

// Standard-error sink with the line format.
std::unique_ptr<Sink> make_stderr_sink(Level level);

// A test sink that records every record passing the facade's maximum level
// while it lives. Several may exist at once. The facade's level is left as it
// is (info unless set otherwise by `set_max_level_for_tests`).
class Capture {
 public:
  struct Record {
    Level level;
    std::string target;
    std::string message;
  };
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // Records at `level` whose message equals `message` exactly.
  std::size_t count(Level level, std::string_view message) const;
  bool contains(Level level, std::string_view message) const { return count(level, message) > 0; }
  // Whether any record's message contains `fragment`.
  bool any_contains(std::string_view fragment) const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

void set_max_level_for_tests(Level level);

}  // namespace zelvo::log
