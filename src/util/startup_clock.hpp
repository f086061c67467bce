#pragma once

namespace zelvo::util {

// Milliseconds of the monotonic clock since this process's static objects
// were set up, just before main: the time line of the start-up trace.
double ms_since_start();

}  // namespace zelvo::util
