// Starts the shell's global egress proxy with the product's settings, prints
// its port and serves until standard input closes.
//
//   browser_proxy_bench_server [--io-threads N]

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "browser_proxy/engine.hpp"
#include "browser_proxy/listeners.hpp"

int main(int argc, char** argv) {
  namespace bp = zelvo::browser_proxy;
  bp::ProxySettings settings;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--io-threads") == 0) settings.io_threads = std::strtoul(argv[i + 1], nullptr, 10);
  }
  bp::Engine engine(settings);
  bp::GlobalProxy global(engine);
  const auto address = global.address();
  if (!address.ok()) {
    std::fprintf(stderr, "%s\n", address.error().c_str());
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(address->port));
  std::fflush(stdout);
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
  std::fflush(nullptr);
  std::_Exit(0);
}
