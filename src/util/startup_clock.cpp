#include "util/startup_clock.hpp"

#include <chrono>

namespace zelvo::util {

namespace {
const std::chrono::steady_clock::time_point g_process_start = std::chrono::steady_clock::now();
}  // namespace

double ms_since_start() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_process_start).count();
}

}  // namespace zelvo::util
