#pragma once
#include <filesystem>
#include <optional>

#include "logging/log.hpp"

namespace zelvo::startup {

// The folder of "tauri.log": the chosen quarno root when it is an existing
// folder, else <home>/.zelvo-ai/quarno; none when the home is unknown.
std::optional<std::filesystem::path> tauri_log_dir();

// The environment variable that raises the terminal logger to "debug" or
// "trace"; anything else, or nothing, keeps it at info.
inline constexpr const char* kLogLevelVariable = "ZELVO_LOG_LEVEL";
log::Level terminal_log_level(const char* setting);

// Connects the logging facade to the terminal logger and, when the log
// folder and file can be made, to the rotating file logger; sets the panic
// log path. Never fails: without a file only the terminal logs.
void setup_logging();

// Records every later panic in the log file: an uncaught exception on the
// main thread ends the process with 101 after its record.
void log_panics();

}  // namespace zelvo::startup
