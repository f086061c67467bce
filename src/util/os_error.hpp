#pragma once
#include <string>
#include <system_error>

#include "util/result.hpp"

namespace zelvo::util {

// The shell's one form of a system error text: "<description> (os error N)",
// for example "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

// os_error_text of the current errno.
std::string last_os_error();

inline std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

// An error with the system error's text that keeps its number, for callers
// that treat "absent" or "permission denied" apart.
inline Error system_error(int errnum) { return Error(os_error_text(errnum), errnum); }
// system_error of the current errno.
Error last_system_error();
// system_error of a standard library error code (its text alone when it is
// not a system error).
Error system_error(const std::error_code& ec);

}  // namespace zelvo::util
