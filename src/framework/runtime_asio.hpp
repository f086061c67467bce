#pragma once
// The runtime's io_context, for modules that use asio timers and sockets.
// Include only in .cpp files: asio is heavy.

#include <asio/io_context.hpp>

#include "framework/runtime.hpp"

namespace zelvo::framework {

// The io_context run by the runtime's io threads (started on first call).
asio::io_context& runtime_io();

}  // namespace zelvo::framework
