#pragma once
#include <string>
#include <system_error>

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

}  // namespace zelvo::util
