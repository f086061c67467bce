#include <gtest/gtest.h>

#include <fstream>

#include "test_env.hpp"

// Granted-page tests need local pages that the page address policy does not
// take for the shell's own: below the ephemeral range and outside the
// backend's ports.
TEST(TestPorts, FixedPortsStayBelowTheEphemeralRangeAndOutsideTheBackendsOwn) {
  for (int i = 0; i < 100; ++i) {
    const std::uint16_t port = zt::free_loopback_port(zt::PortRange::Fixed);
    ASSERT_GE(port, 1024);
    ASSERT_LE(port, 32767);
    ASSERT_FALSE(port >= 8888 && port <= 8908) << port;
  }
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  range >> low;
  EXPECT_GE(zt::free_loopback_port(), low) << "the default stays the kernel's ephemeral choice";
}
