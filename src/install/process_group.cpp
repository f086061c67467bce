#include "install/process_group.hpp"

#include <cerrno>


namespace zelvo::install {

Status signal_child_group(spawn::Child& child, int sig) {
  auto sent = child.signal_group(sig);
  // The whole group is gone already: nothing left to signal.
  if (!sent && sent.failure().is_errno(ESRCH)) return ok();
  return sent;
}

}  // namespace zelvo::install
