// Starts the shell's global egress proxy, prints its port and serves until
// standard input closes.

#include <unistd.h>

#include <cstdio>

#include "browser_proxy/proxy.hpp"

int main() {
  const auto address = zelvo::browser_proxy::address();
  if (!address.ok()) {
    std::fprintf(stderr, "%s\n", address.error().c_str());
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(address->port));
  std::fflush(stdout);
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
  return 0;
}
