/*
 * Turns the exception being handled into a text or a panic report, rethrowing it to learn its
 * type.
 */
#include "lifecycle/blocking_task.hpp"

#include <exception>

#include "util/panic.hpp"

namespace zelvo::lifecycle {

std::string current_exception_text() {
  try {
    // Outside a catch block, a bare throw calls std::terminate.
    throw;
  } catch (const PanicException& p) {
    return p.message;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

void report_task_panic(std::string_view task) { panic_log::report_current_exception(task); }

}  // namespace zelvo::lifecycle
