#pragma once
// The shell's "panic": an unexpected fault of a thread. A panic record goes
// to the log file (when logging installed one) and to standard error.
//
//  - `fatal(message)` is a panic that ends the process with status 101. Use it
//    for programming errors and for start-up failures that leave nothing usable.
//  - An exception that escapes the body of a thread started with
//    `spawn_named_thread` (or of an async task) is a panic of that thread:
//    it is recorded and the thread ends; the process keeps running, and every
//    `PoisonMutex` whose guard the exception unwound through is poisoned.
//  - Exceptions never cross a command or thread boundary.

#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>

namespace zelvo {

[[noreturn]] void fatal(std::string_view message, std::source_location where = std::source_location::current());

// Records a panic of the current thread without ending it: the record in the
// panic log (first four panics with a backtrace) and the report on stderr.
void report_panic(std::string_view message, std::source_location where = std::source_location::current());

// The exception type thrown by `panic()`: a deliberate fault that unwinds the
// current thread (poisoning the locks it holds) and is reported where the
// thread or task boundary catches it.
struct PanicException {
  std::string message;
  std::source_location where;
};

[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

namespace panic_log {
// Set once, by the logging set-up, when the file logger was installed.
// Later calls are ignored.
void set_path(const std::filesystem::path& path);
// Number of panics recorded so far in this process.
unsigned long count();
// Renders the text of an exception caught at a thread or task boundary and
// reports it as a panic of the current thread.
void report_current_exception(std::string_view context);
// For tests: forget the panic log path and the count.
void reset_for_tests();
}  // namespace panic_log

}  // namespace zelvo
