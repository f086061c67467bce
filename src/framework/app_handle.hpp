#pragma once
// What modules without a display see of the application: shared state,
// events to the web interface, the resource folder, main-thread posting,
// exit, modal questions to the user, file and folder choosers and the
// desktop's opener. The GTK application implements it; tests use FakeApp
// (tests/support/fake_app.hpp).

#include <chrono>
#include <concepts>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/state.hpp"
#include "util/result.hpp"

namespace zelvo::framework {

// A page's answer to a script of the shell that is longer than the script
// allows (`App::ScriptRun::answer_limit`), refused before it is converted.
inline constexpr std::string_view kPageAnswerTooLarge = "the page's answer is too large";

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

// One name filter of a chooser: a label and the extensions it lets through,
// without the leading dot ("gguf"); matched in any letter case.
struct FileFilter {
  std::string label;
  std::vector<std::string> extensions;
};

enum class ChooserAction {
  OpenFile,    // one existing file
  OpenFiles,   // one or several existing files
  PickFolder,  // one existing folder
  SaveFile,    // a file name to write, existing or not
};

struct ChooserRequest {
  ChooserAction action = ChooserAction::OpenFile;
  std::string title;
  // Shown in this order, the first one selected; none: every file.
  std::vector<FileFilter> filters;
  // SaveFile: the name proposed in the name field.
  std::optional<std::string> suggested_name;
  // The folder the chooser opens in; none: the chooser's own choice.
  std::optional<std::filesystem::path> start_folder;
};

struct ChooserAnswer {
  enum class Outcome {
    Chosen,     // `paths` holds the chosen local paths (one, or several for OpenFiles)
    Cancelled,  // the user closed the chooser without choosing
    NotLocal,   // the choice was not a local path (a network location, say)
    Closed,     // no answer can come: the application is shutting down, or
                // there is no display to show a chooser on
  };
  Outcome outcome = Outcome::Closed;
  std::vector<std::filesystem::path> paths;
};

// What a command replies when its chooser answered Closed.
inline constexpr const char* kChooserClosed = "Dialog closed";

// Asks the user for files and folders.
class ChooserService {
 public:
  virtual ~ChooserService() = default;

  // Shows the chooser and blocks the calling thread until the user answers;
  // the answer comes exactly once. Call it from a worker thread (a task of
  // the runtime): the chooser lives on the main thread, which never waits
  // for the caller, so calling it on the main thread itself is a
  // programming error.
  virtual ChooserAnswer choose(const ChooserRequest& request) = 0;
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

// How the executable's bundled resources (the install script, the
// web-process extension) are laid out.
enum class ResourceLayout {
  // A build tree: the resources sit beside the executable, where the build
  // put them.
  BesideExecutable,
  // An installed program, <prefix>/bin/<name>: a package put its resources in
  // <prefix>/lib/<name>, and every one it ships is there.
  Installed,
};

struct ResourceFolder {
  std::filesystem::path dir;
  ResourceLayout layout = ResourceLayout::BesideExecutable;
};

// The resource folder of the executable at `executable`: <prefix>/lib/<name>
// when it lies in a folder named "bin", else its own folder.
ResourceFolder resource_folder_for_executable(const std::filesystem::path& executable);

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  virtual StateRegistry& state() = 0;

  // Emits a named event to the main web view with `payload_json`, the JSON
  // text of one value exactly as the page is to receive it. Callable from
  // any thread.
  virtual void emit_serialized(std::string_view event, std::string payload_json) = 0;

  // Emits with a JSON payload, serialised on the calling thread. Objects of
  // nlohmann::json list their keys sorted.
  void emit(std::string_view event, const nlohmann::json& payload);
  // Emits an ordered payload (framework::Json): the keys reach the page in
  // the order they were added, for events whose key order is part of what
  // the page and support tooling rely on.
  template <class Ordered>
    requires std::same_as<Ordered, nlohmann::ordered_json>
  void emit(std::string_view event, const Ordered& payload) {
    emit_ordered(event, payload);
  }

  // The folder of the executable's bundled resources (the install script).
  virtual std::filesystem::path resource_dir() const = 0;
  virtual ResourceLayout resource_layout() const { return ResourceLayout::BesideExecutable; }

  // The path of the bundled resource `name`. Fails when the resource folder
  // is unknown, and, for an installed program, when the folder holds no
  // `name` at all: the package that should have put it there is broken, and
  // only reinstalling it brings the file back. Whether the file can be read
  // is the caller's to find out.
  Result<std::filesystem::path> resolve_resource(std::string_view name) const;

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

  // File and folder choosers. A handle without a display answers every
  // request with Closed.
  virtual ChooserService& chooser();

  // Runs `fn` once, on the thread that destroys the application, before
  // anything of it goes: background work that reaches the application from
  // other threads (the browser views' address poll) ends there, and never
  // reaches it afterwards. Callable from any thread.
  void on_teardown(std::function<void()> fn);

 protected:
  // Each implementation calls this first in its destructor.
  void run_teardown();

 private:
  void emit_ordered(std::string_view event, const nlohmann::ordered_json& payload);

  std::mutex teardown_mutex_;
  std::vector<std::function<void()>> teardown_;
};

}  // namespace zelvo::framework
