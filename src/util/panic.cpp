/*
 * Writes panic records to standard error and, once a path is set, to the log file. fatal,
 * report_panic and report_current_exception all end in record, which does the formatting and
 * output. panic itself records nothing: it throws, and the record appears when a catch handler
 * calls report_current_exception. The path and its flag are shared under one mutex, while the
 * count is atomic.
 */
#include "util/panic.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fmt/format.h>
#include <mutex>
#include <stdexcept>

#include "util/fd_io.hpp"
#include "util/thread.hpp"
#include "util/unique_fd.hpp"

namespace zelvo {

namespace {
std::mutex g_path_mutex;
std::filesystem::path g_path;
bool g_path_set = false;
std::atomic<unsigned long> g_count{0};

std::string backtrace_text() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += fmt::format("\n  {}: {}", i, symbols ? symbols[i] : "?");
  }
  // The strings live in one malloc block, so a single free releases them all; free also accepts
  // the null that a failed lookup gives.
  std::free(symbols);
  return out;
}

std::string describe(std::string_view message, const std::source_location& where) {
  std::string d = fmt::format("panicked at {}:{}:{}", where.file_name(), where.line(), where.column());
  if (!message.empty()) d += fmt::format(":\n{}", message);
  return d;
}

void record(std::string_view message, const std::source_location& where) {
  const std::string thread = util::current_thread_name();
  const std::string description = describe(message, where);
  std::filesystem::path path;
  bool have_path;
  {
    // The path is copied so that the lock is not held during the backtrace and the file write.
    std::lock_guard lock(g_path_mutex);
    have_path = g_path_set;
    path = g_path;
  }
  if (have_path) {
    const unsigned long before = g_count.fetch_add(1);
    // fetch_add returns the earlier value, so 0 to 3 get a backtrace and the fifth logged panic,
    // which sees 4, does not.
    const std::string bt = before < 4 ? backtrace_text() : std::string();
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    const std::string line =
        fmt::format("{:02}:{:02}:{:02} [ERROR] thread '{}' {}{}\n", tm.tm_hour, tm.tm_min, tm.tm_sec, thread, description, bt);
    // Appended through its own descriptor, never created: a deleted log stays deleted.
    const util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (fd) (void)util::write_all(fd.get(), line);
  }
  // What the default report says on standard error.
  const std::string report = fmt::format("thread '{}' {}\n", thread, description);
  (void)!::write(STDERR_FILENO, report.data(), report.size());
}
}  // namespace

void report_panic(std::string_view message, std::source_location where) { record(message, where); }

[[noreturn]] void fatal(std::string_view message, std::source_location where) {
  record(message, where);
  // _Exit runs no destructors or exit handlers and need not flush stdio, so buffered output is
  // pushed out first.
  std::fflush(nullptr);
  std::_Exit(101);
}

[[noreturn]] void panic(std::string message, std::source_location where) {
  throw PanicException{std::move(message), where};
}

namespace panic_log {

void set_path(const std::filesystem::path& path) {
  std::lock_guard lock(g_path_mutex);
  if (g_path_set) return;
  g_path = path;
  g_path_set = true;
}

unsigned long count() { return g_count.load(); }

void report_current_exception(std::string_view context) {
  try {
    // Rethrows the exception being handled to find its type, so this must be called from inside a
    // catch handler; with none active, throw ends the process through std::terminate.
    throw;
  } catch (const PanicException& p) {
    record(p.message, p.where);
  } catch (const std::exception& e) {
    // The location is this line, not the place of the throw; the context text has to tell where
    // the fault arose.
    record(fmt::format("{}: {}", context, e.what()), std::source_location::current());
  } catch (...) {
    record(fmt::format("{}: unknown exception", context), std::source_location::current());
  }
}

void reset_for_tests() {
  std::lock_guard lock(g_path_mutex);
  g_path.clear();
  g_path_set = false;
  g_count = 0;
}

}  // namespace panic_log
}  // namespace zelvo
