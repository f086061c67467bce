#pragma once
// Whether the managed install is present and its command-line tool starts:
// "zelvo -h" run in the managed environment, true exactly when it exits with
// status 0 within the limit. Lighter than the managed install probe: no
// capability document, no cache, no launch-time results.

#include <chrono>

#include "framework/command.hpp"

namespace zelvo::lifecycle {

struct InstallStatusSettings {
  // A tool that has not exited by then is killed and reaped.
  std::chrono::milliseconds limit{10'000};
};

// Blocks until the tool has ended or was killed; every failure is false,
// with its reason in the log.
bool check_install_status(const InstallStatusSettings& settings = {});

// check_install_status (async): JSON true or false, never an error.
void register_install_status_commands(framework::CommandTable& table);

}  // namespace zelvo::lifecycle
