#pragma once
// What the support diagnostics command needs of backend supervision: the
// backend record's validated port and the shared loopback HTTP client.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "diagnostics/support_command.hpp"
#include "process/backend_process.hpp"

namespace zelvo::process {

// Registers both with the diagnostics module; start-up calls it once, after
// creating the backend record.
void install_diagnostics_hooks(BackendProcessHandle record);

// GET http://127.0.0.1:<port><path> with the shared loopback client for
// `timeout`; the error is the client's text.
Result<diagnostics::HttpAnswer> diagnostics_loopback_get(std::uint16_t port, std::string_view path,
                                                         std::chrono::milliseconds timeout);

}  // namespace zelvo::process
