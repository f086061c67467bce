#pragma once

namespace zelvo::util {

// Milliseconds of the monotonic clock since this process's static objects
// were set up, just before main: the time line of the start-up trace.
double ms_since_start();

// Bytes of the C heap in use now, in KiB: the trace's view of where start-up
// memory goes.
long heap_in_use_kib();

}  // namespace zelvo::util
