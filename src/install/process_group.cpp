#include "install/process_group.hpp"

#include <cerrno>

#include "util/os_error.hpp"

namespace zelvo::install {

Status signal_child_group(spawn::Child& child, int sig) {
  auto sent = child.signal_group(sig);
  if (!sent && sent.error() == util::os_error_text(ESRCH)) return ok();
  return sent;
}

}  // namespace zelvo::install
