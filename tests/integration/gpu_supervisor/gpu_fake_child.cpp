// The app as the GPU crash supervisor sees it: started the way the shell
// starts (the supervisor's variables taken once), then a script of actions.
//
//   gpu_fake_child RECORD_DIR FIRST_ACTIONS RELAUNCH_ACTIONS [more args]
//
// The relaunch (ZELVO_GPU_FALLBACK present) runs RELAUNCH_ACTIONS. Actions,
// comma separated, in order:
//   S R E        send that notice to the supervisor
//   exit=N       exit with N
//   segv         die of SIGSEGV
//   reader       the control reader: "T" or the supervisor's end records
//                "stop" and exits 143
//   trap-sigint  record "sigint" for each SIGINT instead of dying
//   count-sigint wait for a SIGINT, give copies half a second to arrive,
//                record "sigints=N" and exit 130
//   hold-sigint  with count-sigint after it: keep SIGINT blocked after
//                "ready" for at least 200 ms and until one is pending, record
//                "held", and only then wait, so the signal certainly lands
//                between the test of the count and the wait
//   ready        record "ready" (the test waits for it)
//   pause        wait for signals for good
//   restart-once restart in place the way the app does, the first time only
// Every start records "run pid=.. pgid=.. attempt=.. supervised=.. hidden=..".

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "framework/exec_self.hpp"
#include "linux_gpu_supervisor/channel.hpp"
#include "main/supervisor_env.hpp"

namespace {

namespace gs = zelvo::linux_gpu_supervisor;

std::string g_record;
volatile sig_atomic_t g_sigints = 0;
bool g_hold_sigint = false;

void record(const std::string& line) {
  const int fd = ::open(g_record.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

void on_sigint(int) {
  g_sigints = g_sigints + 1;
  const int fd = ::open(g_record.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd >= 0) {
    (void)!::write(fd, "sigint\n", 7);
    ::close(fd);
  }
}

// The gap of "hold-sigint": at least 200 ms, and on until the test's SIGINT
// is pending (a busy machine may send it later than that), at most two
// minutes.
void hold_until_sigint_pending() {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    const auto held = std::chrono::steady_clock::now() - start;
    if (sigismember(&pending, SIGINT) && held >= std::chrono::milliseconds(200)) {
      record("held");
      return;
    }
    if (held > std::chrono::minutes(2)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    out.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const auto supervisor = zelvo::startup::take_supervisor_env();
  if (supervisor.control_fd) gs::set_channel(*supervisor.control_fd);
  if (argc < 4) return 2;
  const std::vector<std::string> args(argv, argv + argc);
  g_record = (std::filesystem::path(args[1]) / "record").string();
  const int attempt = supervisor.fallback ? 2 : 1;
  bool hidden = false;
  for (const auto& a : args) hidden = hidden || a == "--hidden";
  record("run pid=" + std::to_string(::getpid()) + " pgid=" + std::to_string(::getpgrp()) +
         " attempt=" + std::to_string(attempt) + " fallback=" + supervisor.fallback.value_or("none") +
         " supervised=" + (gs::channel() ? "yes" : "no") + " hidden=" + (hidden ? "yes" : "no"));

  for (const auto& action : split(args[attempt == 1 ? 2 : 3])) {
    if (action == "S") gs::send_to_supervisor(gs::Message::Shown);
    if (action == "R") gs::send_to_supervisor(gs::Message::Ready);
    if (action == "E") gs::send_to_supervisor(gs::Message::ProtocolError);
    if (action.rfind("exit=", 0) == 0) std::_Exit(std::atoi(action.c_str() + 5));
    if (action == "segv") {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(SIGSEGV, &dfl, nullptr);
      ::raise(SIGSEGV);
    }
    if (action == "reader" && gs::channel()) {
      gs::start_control_reader(::fcntl(*gs::channel(), F_DUPFD_CLOEXEC, 3), [] {
        record("stop");
        std::_Exit(143);
      });
    }
    if (action == "hold-sigint") g_hold_sigint = true;
    if (action == "trap-sigint" || action == "count-sigint") {
      struct sigaction sa {};
      sa.sa_handler = on_sigint;
      sigemptyset(&sa.sa_mask);
      ::sigaction(SIGINT, &sa, nullptr);
    }
    if (action == "count-sigint") {
      // SIGINT stays blocked from before "ready" until sigsuspend unblocks
      // it and waits in one step: a signal that comes after the count was
      // tested stays pending and ends that very wait. Testing and then
      // calling pause() would lose it and wait for good.
      sigset_t sigint_only, unblocked;
      sigemptyset(&sigint_only);
      sigaddset(&sigint_only, SIGINT);
      ::sigprocmask(SIG_BLOCK, &sigint_only, &unblocked);
      sigdelset(&unblocked, SIGINT);
      record("ready");
      if (g_hold_sigint) hold_until_sigint_pending();
      while (g_sigints == 0) ::sigsuspend(&unblocked);
      ::sigprocmask(SIG_SETMASK, &unblocked, nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      record("sigints=" + std::to_string(g_sigints));
      std::_Exit(130);
    }
    if (action == "ready") record("ready");
    if (action == "pause")
      for (;;) ::pause();
    if (action == "restart-once") {
      const auto marker = std::filesystem::path(args[1]) / "restarted";
      if (!std::filesystem::exists(marker)) {
        record("restarting");
        ::close(::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        zelvo::framework::exec_self(args, gs::restart_carry());
      }
    }
  }
  return 0;
}
