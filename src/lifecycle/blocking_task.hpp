#pragma once
// Long work of a lifecycle command (the install script, the update command,
// a dialog) runs on a task thread of its own while the command's task waits
// for it, so that a fault of that work is reported as a fault of that task
// and comes back to the command as a text it can reply.

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "framework/runtime.hpp"

namespace zelvo::lifecycle {

// The text of a blocking task that failed instead of returning.
struct TaskPanic {
  std::string text;
};

// The text of the exception being handled; call it inside a catch block.
std::string current_exception_text();
// Records the exception being handled as a panic of the named task.
void report_task_panic(std::string_view task);

// Runs `work` on a task thread of the shared runtime and waits for its
// result; a failure that escapes it is recorded as a panic of `task_name`
// and given back as a TaskPanic.
template <class F>
auto run_blocking_task(std::string_view task_name, F&& work) -> std::variant<std::invoke_result_t<F>, TaskPanic> {
  using T = std::invoke_result_t<F>;
  using Outcome = std::variant<T, TaskPanic>;
  auto future = framework::Runtime::instance().spawn_with_result(
      [name = std::string(task_name), work = std::forward<F>(work)]() mutable -> Outcome {
        try {
          return Outcome(std::in_place_index<0>, work());
        } catch (...) {
          TaskPanic panic{current_exception_text()};
          report_task_panic(name);
          return Outcome(std::in_place_index<1>, std::move(panic));
        }
      });
  try {
    return future.get();
  } catch (...) {
    return Outcome(std::in_place_index<1>, TaskPanic{current_exception_text()});
  }
}

}  // namespace zelvo::lifecycle
