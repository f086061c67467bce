#pragma once
#include <chrono>
#include <cstdint>
#include <functional>

namespace zelvo::util {

// Milliseconds since the Unix epoch from the real-time clock; 0 when the
// clock reads earlier than the epoch. Tests may replace the source.
std::uint64_t unix_ms();

// Replaces the source of unix_ms() for the whole process (tests only); an
// empty function restores the real clock.
void set_unix_ms_source_for_tests(std::function<std::uint64_t()> source);

// Monotonic time for deadlines and elapsed-time measurements.
using MonoClock = std::chrono::steady_clock;

}  // namespace zelvo::util
