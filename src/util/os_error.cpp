#include "util/os_error.hpp"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace zelvo::util {

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, errnum);
}

std::string last_os_error() { return os_error_text(errno); }

Error last_system_error() { return system_error(errno); }

Error system_error(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return system_error(ec.value());
  return Error(ec.message());
}

}  // namespace zelvo::util
