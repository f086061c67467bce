#pragma once
// The install script's two output readers. Each line becomes, in order: a
// phase-log line, watchdog state, failure evidence, the pending elevation
// request, diagnostics records, and events for the web interface.

#include <string>

#include "diagnostics/state.hpp"
#include "framework/app_handle.hpp"
#include "install/failure.hpp"
#include "install/install_process.hpp"
#include "install/watchdog.hpp"

namespace zelvo::install {

// What one run shares with its readers; everything outlives the readers.
struct InstallReaderShared {
  framework::AppHandle& app;
  diagnostics::AttemptLog attempt;
  ProgressWatch& watch;
  InstallFailureContext& failure;
  InstallProcess& install;
  diagnostics::DiagnosticsSnapshot& diagnostics;
  InstallEventMode mode;
};

void handle_install_stdout_line(const InstallReaderShared& shared, const std::string& line);
void handle_install_stderr_line(const InstallReaderShared& shared, const std::string& line);

// Read `fd` to its end (or a read error, logged as a warning).
void stream_install_stdout(const InstallReaderShared& shared, int fd);
void stream_install_stderr(const InstallReaderShared& shared, int fd);

}  // namespace zelvo::install
