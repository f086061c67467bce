#pragma once
// How a failed start-up ends the process: a fatal panic "Failed to setup
// app: {}" with the failure's text (status 101). The setup hook ends this
// way, and so does a part of start-up that the hook only set in motion, such
// as the tray icon that waits for the session bus.

#include <fmt/format.h>

#include <source_location>
#include <string_view>

#include "util/panic.hpp"

namespace zelvo::framework {

[[noreturn]] inline void fail_setup(std::string_view error,
                                    std::source_location where = std::source_location::current()) {
  fatal(fmt::format("Failed to setup app: {}", error), where);
}

}  // namespace zelvo::framework
