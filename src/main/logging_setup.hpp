#pragma once
#include <filesystem>
#include <optional>

namespace zelvo::startup {

// The folder of "tauri.log": the chosen quarno root when it is an existing
// folder, else <home>/.zelvo-ai/quarno; none when the home is unknown.
std::optional<std::filesystem::path> tauri_log_dir();

// Connects the logging facade to the terminal logger and, when the log
// folder and file can be made, to the rotating file logger; sets the panic
// log path. Never fails: without a file only the terminal logs.
void setup_logging();

// Records every later panic in the log file: an uncaught exception on the
// main thread ends the process with 101 after its record.
void log_panics();

}  // namespace zelvo::startup
