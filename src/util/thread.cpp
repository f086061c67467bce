/*
 * Starts threads that report an escaping exception instead of letting it end the process, and
 * keeps each thread's full name in thread-local storage.
 */
#include "util/thread.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "util/panic.hpp"

namespace zelvo::util {

namespace {
thread_local std::string t_name;
}

void set_current_thread_name(const std::string& name) {
  t_name = name;
  // Linux refuses a name longer than 15 bytes plus the terminating zero, so without the cut a long
  // name would not be set.
  const std::string kernel_name = name.substr(0, 15);
  pthread_setname_np(pthread_self(), kernel_name.c_str());
}

std::string current_thread_name() {
  if (!t_name.empty()) return t_name;
  // On Linux the main thread's id equals the process id.
  if (static_cast<pid_t>(syscall(SYS_gettid)) == getpid()) return "main";
  return "<unnamed>";
}

std::thread spawn_named_thread(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)]() mutable {
    set_current_thread_name(name);
    try {
      body();
    } catch (...) {
      panic_log::report_current_exception("thread body");
    }
  });
}

}  // namespace zelvo::util
