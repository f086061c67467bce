#pragma once
// What modules without a display see of the application: shared state,
// events to the web interface, the resource folder, main-thread posting,
// exit, modal questions to the user and the desktop's opener. The GTK
// application implements it; tests use FakeApp (tests/support/fake_app.hpp).

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "framework/state.hpp"
#include "util/result.hpp"

namespace zelvo::framework {

// A modal warning with two answers: one that goes ahead and one that keeps
// things as they are.
struct MessageDialog {
  std::string title;
  std::string message;
  std::string accept_label;  // the OK button
  std::string keep_label;    // the Cancel button
};

// Asks the user modal questions.
class DialogService {
 public:
  virtual ~DialogService() = default;

  // Shows `dialog` and blocks the calling thread until the user answers.
  // True only for the accept button; closing the dialog, any other answer,
  // and an application that is shutting down all count as keep (false).
  // Call it from a worker thread (a blocking task of the runtime): the
  // dialog lives on the main thread, which never waits for the caller, so
  // calling it on the main thread itself is a programming error.
  virtual bool ask(const MessageDialog& dialog) = 0;
};

// Opens files and folders with the desktop's own handler.
class Opener {
 public:
  virtual ~Opener() = default;

  // Hands `path` to the desktop's opener, detached from the shell, and
  // returns once an opener program was started (without waiting for it);
  // otherwise the start failure's text. Callable from any thread.
  virtual Status open_path(const std::filesystem::path& path) = 0;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  virtual StateRegistry& state() = 0;

  // Emits a named event with a JSON payload to the main web view. Callable
  // from any thread; the payload is serialised before it reaches the page.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;

  // The folder of the executable's bundled resources (the install script).
  virtual std::filesystem::path resource_dir() const = 0;

  // Runs `fn` on the main (GTK) thread later. Callable from any thread.
  virtual void post_to_main(std::function<void()> fn) = 0;

  // Runs `fn` on the main thread and waits at most `timeout` for it to
  // finish; false when it did not finish in time (it may still run later).
  // Called on the main thread, runs `fn` at once.
  virtual bool call_on_main(std::function<void()> fn, std::chrono::milliseconds timeout) = 0;

  // Ends the application with `code` after the exit handlers ran.
  virtual void exit(int code) = 0;

  // The user's modal questions. A handle without a display answers every
  // question with keep, so that nothing goes ahead unconfirmed.
  virtual DialogService& dialogs();

  // The desktop's opener. A handle without a desktop opens nothing and
  // fails with "no launcher is available".
  virtual Opener& opener();
};

}  // namespace zelvo::framework
