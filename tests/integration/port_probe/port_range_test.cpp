// The probes on the backend's real port range, 8888 to 8908, in a private
// network namespace so that nothing else on the machine can hold a port.

#include <gtest/gtest.h>

#include "lifecycle/external_conflict.hpp"
#include "net_namespace.hpp"
#include "preflight/backend.hpp"
#include "probe_home.hpp"

using namespace zelvo;
using BP = preflight::BackendProbe;
using nlohmann::json;
using namespace std::chrono_literals;

TEST(BackendPortRange, ProbesTheWholeRange) {
  zt::ProbeHome home;
  std::string why;
  const auto status = zt::run_with_free_ports(8888, 8908, [&] {
    zt::ScopedEnv h("HOME", home.home().string());
    auto attached_options = home.fake();
    attached_options.port = 8890;
    zt::FakeBackend attached(attached_options);
    auto conflict_options = home.fake({{"login", {{"invalid_status", 404}}}});
    conflict_options.port = 8895;
    zt::FakeBackend conflict(conflict_options);
    ASSERT_EQ(attached.port(), 8890);
    ASSERT_EQ(conflict.port(), 8895);

    // The whole default range, with a request limit a busy fake backend
    // meets: with the product's 2 s a starved fake's answer came too late,
    // and an answering port looked silent.
    lifecycle::ExternalConflictSettings guard;
    guard.port_probe.request_timeout = 30s;
    const preflight::PortProbeSettings& range = guard.port_probe;

    const std::vector<BP> expected = {BP::Attached{8890}, BP::Conflict{8895, "desktop_login_not_found"}};
    EXPECT_EQ(preflight::probe_backend_ports({}, range), expected);
    EXPECT_EQ(preflight::probe_existing_backends({}, range), expected[1]);
    EXPECT_EQ(preflight::probe_existing_backends({8895}, range), expected[0]);

    // The guard stops at the first blocking port, whatever blocks after it.
    Status verdict = lifecycle::block_external_conflict({}, guard);
    ASSERT_FALSE(verdict.ok());
    EXPECT_NE(verdict.error().find("running from a terminal on port 8890."), std::string::npos) << verdict.error();
    verdict = lifecycle::block_external_conflict({8890}, guard);
    ASSERT_FALSE(verdict.ok());
    EXPECT_NE(verdict.error().find("running from a terminal on port 8895."), std::string::npos) << verdict.error();
    EXPECT_TRUE(lifecycle::block_external_conflict({8890, 8895}, guard).ok());
  }, &why);
  if (!status) GTEST_SKIP() << why;
  EXPECT_EQ(*status, 0);
}
