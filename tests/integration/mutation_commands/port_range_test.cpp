// The update command over the backend's own port range: the shell's backend
// on 8888 and a terminal backend of the same install on 8889, the guard
// probing the whole range as shipped. Runs in a private network namespace,
// or is skipped when none can be made and the ports are not free here.

#include <gtest/gtest.h>

#include "fake_backend.hpp"
#include "mutation_rig.hpp"
#include "net_namespace.hpp"
#include "process/backend_stop.hpp"

namespace {

using zelvo::framework::Json;

TEST(UpdateOnTheBackendPorts, ATerminalBackendOnTheRangeBlocksUntilItIsGone) {
  zt::MutationWorld world;
  world.make_managed_install();
  std::string why;
  const auto status = zt::run_with_free_ports(8888, 8908, [&] {
    zt::expect_passed(world.run([&] {
      auto settings = zt::quiet_settings();
      settings.guard = {};  // the whole range, as shipped
      settings.guard.port_probe.request_timeout = zt::kGuardAnswerLimit;
      zt::MutationRig rig(world, settings);
      rig.start_own_backend(8888);
      auto terminal = std::make_unique<zt::FakeBackend>([&] {
        zt::FakeBackendOptions o;
        o.home = world.home();
        o.port = 8889;
        o.control = {{"port_mode", "requested"}};
        return o;
      }());

      auto reply = rig.call("start_backend_update");
      ASSERT_FALSE(reply.ok());
      EXPECT_EQ(reply.error(),
                "A Yarv Bot server for this install is already running from a terminal on port 8889. Stop that "
                "server, or run `zelvo quarno update` from that terminal before using desktop repair/update.");
      EXPECT_TRUE(zelvo::process::loopback_port_accepts(8888, std::chrono::seconds(15)));

      terminal.reset();
      reply = rig.call("start_backend_update");
      ASSERT_TRUE(reply.ok()) << reply.error();
      EXPECT_TRUE(rig.logged("Stopping backend before update..."));
      EXPECT_EQ(world.update_calls(), 1u);
      EXPECT_FALSE(zelvo::process::loopback_port_accepts(8888, std::chrono::milliseconds(500)));
    }));
  }, &why);
  if (!status) GTEST_SKIP() << why;
  EXPECT_EQ(*status, 0);
}

}  // namespace
