/*
 * Decides where log lines go: stderr at a level taken from the environment, and a rotating file at
 * info when it can be opened. The sinks are collected first and installed together. The GPU
 * supervisor's log path comes from the same folder lookup. The panic log's path is set here too,
 * before main installs the terminate handler that reports to it.
 */
#include "main/logging_setup.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <exception>
#include <system_error>
#include <vector>

#include "logging/log.hpp"
#include "logging/rotating_file.hpp"
#include "quarno_home/quarno_home.hpp"
#include "util/panic.hpp"

namespace zelvo::startup {

namespace fs = std::filesystem;

std::optional<fs::path> tauri_log_dir() {
  const auto home = quarno_home::home_dir_opt();
  if (!home) return std::nullopt;
  if (auto chosen = quarno_home::chosen_root_for_home(*home)) {
    std::error_code ec;
    // With the error code, a root that cannot be examined falls through to the default instead of
    // throwing.
    if (fs::is_directory(*chosen, ec)) return *chosen;
  }
  return quarno_home::default_root_for_home(*home);
}

log::Level terminal_log_level(const char* setting) {
  if (!setting) return log::Level::Info;
  const std::string_view value(setting);
  if (value == "debug") return log::Level::Debug;
  if (value == "trace") return log::Level::Trace;
  return log::Level::Info;
}

void setup_logging() {
  std::vector<std::unique_ptr<log::Sink>> sinks;
  // A developer may ask the terminal for the start-up and command trace; the
  // file keeps what users send us at info.
  const log::Level terminal = terminal_log_level(std::getenv(kLogLevelVariable));
  sinks.push_back(log::make_stderr_sink(terminal));
  if (auto dir = tauri_log_dir()) {
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (!ec || fs::is_directory(*dir)) {
      auto file = std::make_unique<log::RotatingLogFile>(*dir / "tauri.log", *dir / "tauri.log.1");
      if (file->reopen()) {
        // Copied before the move below gives the file to its sink.
        const fs::path log_path = file->log_path();
        sinks.push_back(log::make_file_sink(std::move(file), log::Level::Info));
        panic_log::set_path(log_path);
      }
    }
  }
  log::install(std::move(sinks), std::max(terminal, log::Level::Info));
}

void log_panics() {
  std::set_terminate([] {
    if (std::current_exception())
      panic_log::report_current_exception("uncaught exception");
    else
      report_panic("terminate called without an active exception");
    // Skips static destructors and exit handlers, which other threads might still depend on.
    std::_Exit(101);
  });
}

}  // namespace zelvo::startup
