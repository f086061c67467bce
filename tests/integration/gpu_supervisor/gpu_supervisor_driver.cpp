// The GPU crash supervisor as start-up runs it, with the fake app as its
// child. Its arguments go to the child as the shell's would.
//
// Environment: ZT_GPU_LOG (the supervisor log file), ZT_GPU_CONFIG (the app
// configuration folder for the crash marker), ZT_GPU_CHILD (another child
// program), ZT_GPU_STOP_FIRST (a SIGTERM arrives before the first child).
// When the supervisor comes back (its child could not start), the driver
// exits with 42, where the shell would go on unsupervised.

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "linux_gpu_supervisor/supervisor.hpp"

int main(int argc, char** argv) {
  // A child's crash must not leave core files in the test folders.
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);

  namespace gs = zelvo::linux_gpu_supervisor;
  gs::SupervisorRun run;
  if (const char* log = std::getenv("ZT_GPU_LOG")) run.log_path = log;
  if (const char* config = std::getenv("ZT_GPU_CONFIG")) run.config_dir = config;
  run.webkit_version = {2, 56, 0};
  run.notices = {"GPU rendering fallback flag cleared: session=x11 -> session=wayland"};
  const char* child = std::getenv("ZT_GPU_CHILD");
  run.program = child ? child : ZELVO_FAKE_GPU_CHILD;
  run.argv.assign(argv, argv + argc);
  if (std::getenv("ZT_GPU_STOP_FIRST")) {
    run.before_first_attempt_for_testing = [](gs::Shared& shared) {
      ::kill(::getpid(), SIGTERM);
      while (shared.signals_seen() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
  }
  gs::run_supervisor(run);
  return 42;
}
