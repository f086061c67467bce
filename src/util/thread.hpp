#pragma once
#include <functional>
#include <string>
#include <thread>

namespace zelvo::util {

// Starts a thread with a name (at most 15 bytes reach the kernel). The body's
// escaping exceptions are reported as a panic of that thread; the process
// keeps running.
std::thread spawn_named_thread(std::string name, std::function<void()> body);

// Names the current thread (also for threads the shell did not start itself).
void set_current_thread_name(const std::string& name);

// The name used in panic records: the name given at start, "main" for the
// main thread without one, otherwise "<unnamed>".
std::string current_thread_name();

}  // namespace zelvo::util
