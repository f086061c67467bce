/*
 * Lets a test arrange the records and flags of an application, start a quit or a signal, and then
 * read what the dialogs, the shell and the stop log recorded. The application state and the test
 * share these objects by pointer, so both see the same changes. The question, exit and stop lists
 * can be written on another thread while the test reads them, so they are guarded by mutexes and
 * handed out as copies. Building a world replaces the process-wide child stoppers and destroying
 * it resets them, so two worlds must not be alive at the same time.
 */
#pragma once
// A display-free application holding every object the quit flow and the
// termination signals read, with a scripted user and fake stops that record
// their order.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app_fixture.hpp"
#include "app_state/app_state.hpp"
#include "main/app_commands.hpp"
#include "main/quit_flow.hpp"
#include "spawn/child.hpp"

namespace zt {

using namespace std::chrono_literals;
namespace fw = zelvo::framework;

// The user: each question is recorded and answered by `answer` (keep when
// unset); `answer` may block to hold a dialog open.
class ScriptedDialogs : public FakeDialogService {
 public:
  // The answer is copied under the lock but called after it is released. A blocking answer would
  // otherwise hold the mutex and stall `wait_asked`, `titles` and `asked`, just when a test wants
  // to look at an open dialog. Waiters are notified before the answer for the same reason.
  bool ask(const fw::MessageDialog& dialog) override {
    std::function<bool(const fw::MessageDialog&)> answer;
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(dialog);
      answer = this->answer;
    }
    cv_.notify_all();
    return answer ? answer(dialog) : false;
  }
  std::vector<std::string> titles() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& d : asked_) out.push_back(d.title);
    return out;
  }
  std::vector<fw::MessageDialog> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  // Counts all questions since the world was built, so a second quit has to add those of the
  // first. Returns false when the limit passes.
  bool wait_asked(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return asked_.size() >= n; });
  }
  // Assigned by tests without the lock, so set it before a flow starts or after `quit_released`.
  std::function<bool(const fw::MessageDialog&)> answer;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<fw::MessageDialog> asked_;
};

// Keeps the whole list of exit codes, so that a test can tell one exit request from two.
class DialogApp : public FakeApp {
 public:
  ScriptedDialogs& dialogs() override { return dialogs_; }
  // Every exit request in order: the application ends with the first one.
  void exit(int code) override {
    {
      std::lock_guard lock(exits_mutex_);
      // Recorded before the base class sees the request, so whoever waits for the exit code finds
      // it in this list too.
      exits_.push_back(code);
    }
    FakeApp::exit(code);
  }
  std::vector<int> exits() const {
    std::lock_guard lock(exits_mutex_);
    return exits_;
  }

 private:
  ScriptedDialogs dialogs_;
  mutable std::mutex exits_mutex_;
  std::vector<int> exits_;
};

// Fake stops that record their order; a stop may take time or fault.
struct StopLog {
  std::mutex mutex;
  std::vector<std::string> order;
  std::chrono::milliseconds each{0};
  // Each stop takes one off and faults if the value was above zero. With 1 the first stop throws
  // and the next ones see 0 and -1, which both pass.
  std::atomic<int> faults_left{0};
  void stop(const char* what) {
    // The delay comes before the record and outside the lock: `seen` stays readable meanwhile, and
    // a first entry means that the first stop has ended with the others still to come.
    std::this_thread::sleep_for(each);
    if (faults_left.fetch_sub(1) > 0) throw std::runtime_error("stop failed");
    std::lock_guard lock(mutex);
    order.emplace_back(what);
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return order;
  }
};

// Each fake holds the log by shared pointer, so the log lives as long as the stoppers do.
inline zelvo::startup::ChildStoppers fake_stoppers(std::shared_ptr<StopLog> log) {
  zelvo::startup::ChildStoppers s;
  s.stop_install = [log](zelvo::install::InstallProcess&) { log->stop("install"); };
  s.stop_update = [log](zelvo::update::UpdateProcess&) { log->stop("update"); };
  s.stop_backend = [log](zelvo::process::BackendProcess&, zelvo::process::ShutdownFlag& flag,
                         zelvo::diagnostics::DiagnosticsSnapshot*) {
    // The real backend stop is replaced, so the fake must raise the shutdown flag itself for tests
    // that check it.
    flag.swap(true);
    log->stop("backend");
  };
  return s;
}

// An application with every object the quit flow reads.
struct QuitWorld {
  QuitWorld() {
    zelvo::startup::reset_child_cleanup_for_tests();
    zelvo::startup::set_child_stoppers_for_tests(fake_stoppers(stops));
    shell->dir = tmp / "config";
    // Registered under the interface type, because the flow looks for an AppShell and not for the
    // fake class.
    app.state().manage<zelvo::startup::AppShell>(shell);
    app.state().manage(snapshot);
    app.state().manage(install);
    app.state().manage(training);
    app.state().manage(activity);
    app.state().manage(backend);
    app.state().manage(shutdown);
    app.state().manage(update);
  }
  ~QuitWorld() {
    // A negative pid signals the whole process group. That works because each sleeper leads its
    // own group, whose id equals its pid.
    for (pid_t pid : sleepers) ::kill(-pid, SIGKILL);
    zelvo::startup::set_child_stoppers_for_tests({});
  }

  // A real child held by the install (or update) record, as while it runs.
  void start_install() { install->lock()->child = spawn_sleeper(); }
  void start_update() { update->lock()->child = spawn_sleeper(); }
  zelvo::spawn::Child spawn_sleeper() {
    zelvo::spawn::ChildCommand cmd("/bin/sleep");
    cmd.arg("60").new_process_group();
    auto child = zelvo::spawn::spawn(cmd);
    EXPECT_TRUE(child.ok());
    // Noted before the child is moved into a record, so the destructor can still end it.
    sleepers.push_back(child->pid());
    return std::move(child).value();
  }
  void set_all_activity() {
    zelvo::startup::set_training_active(*training, true);
    for (const char* kind : {"downloads", "shell_update", "unsaved_transcript"})
      zelvo::startup::set_renderer_activity(*activity, kind, true);
  }
  // Waits until the pending-quit mark was released.
  bool quit_released(std::chrono::milliseconds limit = 10s) {
    // Probes by trying to begin a quit itself. The result is a temporary that is dropped at once,
    // so a successful probe leaves no quit pending. It also succeeds if none was pending at all.
    return eventually([] { return zelvo::startup::begin_quit().has_value(); }, static_cast<int>(limit.count()));
  }

  TempDir tmp;
  DialogApp app;
  std::shared_ptr<FakeAppShell> shell = std::make_shared<FakeAppShell>();
  std::shared_ptr<StopLog> stops = std::make_shared<StopLog>();
  std::shared_ptr<zelvo::diagnostics::DiagnosticsSnapshot> snapshot = zelvo::diagnostics::DiagnosticsSnapshot::create_for_app();
  std::shared_ptr<zelvo::install::InstallProcess> install = std::make_shared<zelvo::install::InstallProcess>();
  std::shared_ptr<zelvo::update::UpdateProcess> update = std::make_shared<zelvo::update::UpdateProcess>();
  std::shared_ptr<zelvo::app_state::TrainingActiveFlag> training = std::make_shared<zelvo::app_state::TrainingActiveFlag>();
  std::shared_ptr<zelvo::app_state::RendererActivity> activity = std::make_shared<zelvo::app_state::RendererActivity>();
  std::shared_ptr<zelvo::process::BackendProcess> backend = zelvo::process::BackendProcess::create();
  std::shared_ptr<zelvo::process::ShutdownFlag> shutdown = std::make_shared<zelvo::process::ShutdownFlag>();
  std::vector<pid_t> sleepers;
};

}  // namespace zt
