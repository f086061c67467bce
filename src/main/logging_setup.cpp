#include "main/logging_setup.hpp"

#include <cstdlib>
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
    if (fs::is_directory(*chosen, ec)) return *chosen;
  }
  return quarno_home::default_root_for_home(*home);
}

void setup_logging() {
  std::vector<std::unique_ptr<log::Sink>> sinks;
  sinks.push_back(log::make_stderr_sink(log::Level::Info));
  if (auto dir = tauri_log_dir()) {
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (!ec || fs::is_directory(*dir)) {
      auto file = std::make_unique<log::RotatingLogFile>(*dir / "tauri.log", *dir / "tauri.log.1");
      if (file->reopen()) {
        const fs::path log_path = file->log_path();
        sinks.push_back(log::make_file_sink(std::move(file), log::Level::Info));
        panic_log::set_path(log_path);
      }
    }
  }
  log::install(std::move(sinks), log::Level::Info);
}

void log_panics() {
  std::set_terminate([] {
    if (std::current_exception())
      panic_log::report_current_exception("uncaught exception");
    else
      report_panic("terminate called without an active exception");
    std::_Exit(101);
  });
}

}  // namespace zelvo::startup
