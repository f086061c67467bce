/*
 * Sets SIGPIPE to ignored through sigaction, with no flags and an empty mask.
 */
#include "main/startup_signals.hpp"

#include <csignal>

namespace zelvo::startup {

void ignore_broken_pipes() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace zelvo::startup
