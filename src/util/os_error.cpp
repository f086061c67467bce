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

}  // namespace zelvo::util
