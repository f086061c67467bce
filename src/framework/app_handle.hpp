#pragma once
// What modules without a display see of the application: shared state,
// events to the web interface, the resource folder, main-thread posting and
// exit. The GTK application implements it; tests use FakeApp
// (tests/support/fake_app.hpp).

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "framework/state.hpp"

namespace zelvo::framework {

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
};

}  // namespace zelvo::framework
