/*
 * Measures time from one steady_clock reading, which wall-clock changes cannot shift, and reads
 * the allocated heap bytes from glibc's mallinfo2.
 */
#include "util/startup_clock.hpp"

#include <malloc.h>

#include <chrono>

namespace zelvo::util {

namespace {
const std::chrono::steady_clock::time_point g_process_start = std::chrono::steady_clock::now();
}  // namespace

double ms_since_start() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_process_start).count();
}

long heap_in_use_kib() { return static_cast<long>(mallinfo2().uordblks / 1024); }

}  // namespace zelvo::util
