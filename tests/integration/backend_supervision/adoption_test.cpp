// Adopting a backend an earlier shell process left running, and stopping
// it: over HTTP on its exact port only, never by signal.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "desktop_backend_owner/owned_probe.hpp"
#include "foreign_listener.hpp"
#include "logging/log.hpp"
#include "loopback_http/client.hpp"
#include "owned_backend_env.hpp"
#include "process/backend_process.hpp"
#include "process/backend_stop.hpp"

using namespace zelvo;
using namespace zelvo::process;
using namespace std::chrono_literals;
namespace dbo = zelvo::desktop_backend_owner;
namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// The shared desktop secret for tests where the sign-in may succeed. The hand-over test also
// searches request bodies for this exact text to recognise the sign-in, so it must be a string
// that appears in the body unescaped.
constexpr const char* kSecret = "correct horse battery";

double adoption_seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The ownership record an earlier shell wrote for `fake`: its shell is gone.
dbo::BackendOwnerState earlier_shells_record(const zt::OwnedBackendEnv& env, const zt::FakeBackend& fake) {
  auto owner = env.owner(7, static_cast<std::uint32_t>(fake.pid()));
  // A dead pid takes the place of the shell's, so the record does not name a running process as
  // the owner. Without it the backend would not look left behind.
  owner.metadata.app_pid = static_cast<std::uint32_t>(zt::dead_pid());
  owner.metadata.port = fake.port();
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
  // returns void.
  EXPECT_TRUE(owner.write().ok());
  return owner;
}

// Builds the result of a verification by hand, without asking the backend anything. The stop tests
// can then attribute each request in the fake's event list to the stop itself, which the exact
// list in AnotherUsersListenerIsRefused depends on.
dbo::VerifiedOwnedBackend verified(const dbo::BackendOwnerState& owner, std::uint16_t port) {
  return {owner, dbo::OwnedBackendReadiness::Ready(), owner.metadata.generation, owner.metadata.backend_pid, port};
}

// Looks for the prefix at position 0 only, so a line that merely mentions a signal further on does
// not count.
bool any_signal_event(const zt::FakeBackend& fake) {
  for (const auto& line : fake.events())
    if (line.rfind("signal ", 0) == 0) return true;
  return false;
}

bool has_event(const zt::FakeBackend& fake, const std::string& line) { return fake.count_events(line) > 0; }

}  // namespace

TEST(Adoption, AVerifiedBackendBecomesTheHeldOne) {
  zt::OwnedBackendEnv env;
  env.set_both_secrets(kSecret);
  zt::FakeBackend fake(env.fake_options());
  const auto owner = earlier_shells_record(env, fake);
  ASSERT_EQ(env.in_home([&] {
    // Verification has two steps: the ownership file is read and checked against the expected root
    // id first, then finish_blocking consumes that pending value and gives the outcome. Here the
    // real steps run, unlike in the stop tests, which use verified().
    auto pending = dbo::verified_owned_backend_metadata_at_path_with_expected(env.record_path(), env.root_id());
    ASSERT_TRUE(pending.ok()) << pending.error();
    const auto outcome = std::move(*pending).finish_blocking(loopback_http::CancellationToken());
    const auto* v = outcome.get_if<dbo::VerifiedOwnedBackend>();
    ASSERT_NE(v, nullptr) << outcome.describe();

    auto record = BackendProcess::create();
    // Puts a line in the ring first, so that the check for an empty ring below shows adoption
    // clearing it. On a new record that check would pass without proving anything.
    record->lock()->push_output_line("output of an older backend");
    auto first = adopt_verified_backend(*record, *v);
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(first->generation, 1u);
    EXPECT_TRUE(first->newly_adopted);
    EXPECT_TRUE(record->lock()->output_lines.empty());
    EXPECT_EQ(record->lock()->reported_port, std::optional<std::uint16_t>(fake.port()));

    // Adopting the same backend again is harmless: it succeeds, keeps generation 1 and reports
    // newly_adopted as false, so a caller can tell a repeat from a first adoption.
    auto again = adopt_verified_backend(*record, *v);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->generation, 1u);
    EXPECT_FALSE(again->newly_adopted);

    const auto snapshot = *owned_backend_snapshot(*record);
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(snapshot->adopted);
    // Compares with the record the test wrote, so adoption has to hand on the earlier shell's
    // metadata unchanged, its dead pid included.
    EXPECT_EQ(snapshot->owner, owner);
    EXPECT_EQ(snapshot->reported_port, std::optional<std::uint16_t>(fake.port()));
    EXPECT_EQ(*owned_backend_port(*record), std::optional<std::uint16_t>(fake.port()));
  }),
            0);
}

// Signed in with the desktop secret, the backend is asked to shut down in
// the way its login mode calls for, and counts as stopped once its port
// closes.
TEST(AdoptedStop, SignsInAndAsksForShutdownOnTheExactPort) {
  struct Case {
    const char* mode;
    // Serves twice: it tells the fake how long to linger after the shutdown request, and it is the
    // lower bound for how long the stop must take.
    double exit_delay_s;
    std::string shutdown_request;
  };
  // Token mode must use the general shutdown route with a bearer login; multi mode must use the
  // desktop route with the secret. Only the token row, with its delay of 3 seconds, can show that
  // the stop waits for the port.
  const Case cases[] = {
      {"token", 3, "request POST /api/shutdown auth=bearer"},
      {"multi", 0, "request POST /api/desktop/shutdown auth=secret"},
  };
  for (const auto& c : cases) {
    zt::OwnedBackendEnv env;
    env.set_both_secrets(kSecret);
    zt::FakeBackend fake(
        env.fake_options({{"login", {{"mode", c.mode}}}, {"shutdown", {{"exit_delay_s", c.exit_delay_s}}}}));
    const auto owner = earlier_shells_record(env, fake);
    ASSERT_EQ(env.in_home([&] {
      log::Capture capture;
      auto record = BackendProcess::create();
      ShutdownFlag flag;
      ASSERT_TRUE(adopt_verified_backend(*record, verified(owner, fake.port())).ok());
      const auto started = Clock::now();
      const Status stopped = stop_backend_record(*record, flag, nullptr, AnnounceStop::Yes);
      const double took = adoption_seconds_since(started);
      ASSERT_TRUE(stopped.ok()) << stopped.error();
      // With a delay of 3 the stop must take at least 3 and less than 23 seconds. With a delay of
      // 0 the lower bound always holds and only the upper one tests anything.
      EXPECT_GE(took, c.exit_delay_s) << "the stop did not wait for the port to close";
      EXPECT_LT(took, c.exit_delay_s + 20.0) << "the stop hung after the port closed";
      // A completed stop clears all traces of the backend: the ownership file, the handle and the
      // reported port. The shutdown flag stays set.
      EXPECT_FALSE(fs::exists(owner.path));
      EXPECT_FALSE(record->lock()->handle);
      EXPECT_FALSE(record->lock()->reported_port);
      EXPECT_TRUE(flag.is_set());
      EXPECT_TRUE(capture.contains(log::Level::Info, "Stopping adopted desktop-owned backend on exact port " +
                                                         std::to_string(fake.port()) + " (pid " +
                                                         std::to_string(fake.pid()) + ")"));
      EXPECT_TRUE(capture.contains(log::Level::Info, "Adopted backend exact-port HTTP shutdown requested on port " +
                                                         std::to_string(fake.port())));
    }),
              0)
        << c.mode;
    EXPECT_TRUE(has_event(fake, "request GET /api/liveness auth=none")) << c.mode;
    EXPECT_TRUE(has_event(fake, "request POST /api/auth/desktop-login auth=none")) << c.mode;
    EXPECT_TRUE(has_event(fake, "login valid")) << c.mode;
    EXPECT_TRUE(has_event(fake, c.shutdown_request)) << c.mode;
    EXPECT_FALSE(any_signal_event(fake)) << "an adopted backend is never signalled";
    // Checked after the absence of signals, so the exit can be put down to the HTTP request.
    EXPECT_TRUE(fake.wait_exit(30s).has_value());
  }
}

TEST(AdoptedStop, FailuresKeepTheBackendUnlessItIsGone) {
  struct Case {
    const char* name;
    json control;
    // The secret the shell signs in with; the fake itself is always given kSecret. A different
    // value here makes the fake reject the sign-in.
    std::string shell_secret;
    bool killed_first;
    std::optional<std::string> error;  // none: the stop succeeds
    std::optional<std::string> warning;
    // Whether the ownership file is still there after the stop. It does not simply follow success:
    // "gone before the stop" succeeds and still keeps the file, while the health fallback row
    // succeeds and removes it.
    bool file_kept;
  };
  const std::string did_not_stop = kAdoptedDidNotStop;
  const Case cases[] = {
      {"another owner's hash", {{"liveness", {{"token_sha256", std::string(64, '0')}}}}, kSecret, false,
       std::string(kAdoptedOwnershipUnverified), std::nullopt, true},
      {"wrong secret", json::object(), "a stale secret", false, did_not_stop,
       "Adopted backend exact-port HTTP shutdown failed on port P: desktop auth secret rejected", true},
      {"shutdown ignored", {{"shutdown", {{"ignore", true}}}}, kSecret, false, did_not_stop, std::nullopt, true},
      {"gone before the stop", json::object(), kSecret, true, std::nullopt,
       "Clearing adopted backend state after adopted port disappeared during stop", true},
      {"liveness missing, health matching", {{"liveness", {{"status", 404}}}}, kSecret, false, std::nullopt,
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    zt::OwnedBackendEnv env;
    env.set_fake_secret(kSecret);
    env.set_shell_secret(c.shell_secret);
    zt::FakeBackend fake(env.fake_options(c.control));
    const auto owner = earlier_shells_record(env, fake);
    if (c.killed_first) {
      fake.signal_group(SIGKILL);
      // The fake must have ended before the stop begins, otherwise its port might still answer and
      // the row would test an ordinary stop.
      ASSERT_TRUE(fake.wait_exit(30s).has_value());
    }
    const std::string port = std::to_string(fake.port());
    ASSERT_EQ(env.in_home([&] {
      log::Capture capture;
      SupervisionTimings timings;
      // Shortens the wait for the port to close to one second, so the row whose backend ignores
      // the shutdown fails quickly. The lower bound of 1.0 further down relies on this value.
      timings.adopted_stop.port_close_wait = 1s;
      auto record = BackendProcess::create(timings);
      ShutdownFlag flag;
      ASSERT_TRUE(adopt_verified_backend(*record, verified(owner, fake.port())).ok());
      const auto started = Clock::now();
      const Status stopped = stop_backend_record(*record, flag, nullptr, AnnounceStop::Yes);
      // A failed stop keeps the handle, so the backend is still held and can be stopped again.
      // stop_requested stays true, but the shutdown flag goes back to unset, as it was before the
      // call.
      if (c.error) {
        ASSERT_FALSE(stopped.ok()) << c.name;
        EXPECT_EQ(stopped.error(), *c.error) << c.name;
        EXPECT_TRUE(record->lock()->handle.has_value()) << c.name;
        EXPECT_TRUE(record->lock()->stop_requested) << c.name;
        EXPECT_FALSE(flag.is_set()) << c.name << ": back to what it was";
      } else {
        ASSERT_TRUE(stopped.ok()) << c.name << ": " << stopped.error();
        EXPECT_FALSE(record->lock()->handle.has_value()) << c.name;
        EXPECT_TRUE(flag.is_set()) << c.name;
      }
      if (std::string(c.name) == "shutdown ignored") {
        EXPECT_GE(adoption_seconds_since(started), 1.0) << "waited for the port to close";
      }
      // Each exchange and wait is bounded: wrong would be a stop that hangs.
      EXPECT_LT(adoption_seconds_since(started), 30.0) << c.name;
      if (c.warning) {
        std::string warning = *c.warning;
        // The port is known only at run time, so the table writes it as P. "port " is five
        // characters long, so at + 5 is the P: "on port P:" becomes, say, "on port 41000:". The
        // "adopted port disappeared" text has no "port P" and stays as it is.
        if (auto at = warning.find("port P"); at != std::string::npos) warning.replace(at + 5, 1, port);
        EXPECT_TRUE(capture.contains(log::Level::Warn, warning)) << c.name;
      }
      EXPECT_EQ(fs::exists(owner.path), c.file_kept) << c.name;
    }),
              0)
        << c.name;
    EXPECT_FALSE(any_signal_event(fake)) << c.name;
    // The mismatched hash must end the stop before the sign-in. A valid login here would mean that
    // the secret went to a backend that had not proved whose it is.
    if (std::string(c.name) == "another owner's hash") {
      EXPECT_FALSE(has_event(fake, "login valid")) << "no secret for an unproven backend";
    }
    // A 404 from liveness is not final: the stop asks the health route instead, and a matching
    // answer there is enough to go on and succeed.
    if (std::string(c.name) == "liveness missing, health matching") {
      EXPECT_TRUE(has_event(fake, "request GET /api/health auth=none"));
    }
  }
}

// A listener of another local user that replays our backend's liveness
// answer never gets the desktop secret.
TEST(AdoptedStop, AnotherUsersListenerIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a listener as another user";
  zt::OwnedBackendEnv env;
  env.set_both_secrets(kSecret);
  // Opens the home folder to other users, because the fake is about to run under a different uid
  // and needs to get at its files.
  fs::permissions(env.home(), fs::perms(0755));
  // Merges the right root id into the liveness answer, so the reply itself looks like ours. What
  // is left to give the listener away is the user it runs as.
  auto options = env.fake_options({{"liveness", {{"merge", {{"quarno_root_id", env.root_id()}}}}}});
  options.run_as_uid = 65534;
  zt::FakeBackend foreign(options);
  const auto owner = earlier_shells_record(env, foreign);
  ASSERT_EQ(env.in_home([&] {
    auto record = BackendProcess::create();
    ShutdownFlag flag;
    ASSERT_TRUE(adopt_verified_backend(*record, verified(owner, foreign.port())).ok());
    const Status stopped = stop_backend_record(*record, flag, nullptr, AnnounceStop::Yes);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error(), kAdoptedOwnershipUnverified);
    EXPECT_TRUE(record->lock()->handle.has_value());
  }),
            0);
  // The whole list is compared, so a single liveness request is allowed and nothing after it: no
  // health fallback, no sign-in, no shutdown request.
  EXPECT_EQ(foreign.events(), std::vector<std::string>{"request GET /api/liveness auth=none"});
}

// The adopted backend proves itself, then leaves its port; another user's
// program takes it just before the sign-in of the stop connects.
TEST(AdoptedStop, APortThatChangedHandsBeforeTheSignInGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a listener as another user";
  zt::OwnedBackendEnv env;
  env.set_both_secrets(kSecret);
  zt::FakeBackend fake(env.fake_options());
  const std::uint16_t port = fake.port();
  const auto owner = earlier_shells_record(env, fake);
  ASSERT_EQ(env.in_home([&] {
    auto record = BackendProcess::create();
    ShutdownFlag flag;
    ASSERT_TRUE(adopt_verified_backend(*record, verified(owner, port)).ok());
    log::Capture capture;
    std::unique_ptr<zt::ForeignListener> foreign;
    // Runs as the client connects, which places the hand-over after the ownership check and before
    // the sign-in is sent. The hook is scoped and lasts until the end of this lambda.
    const loopback_http::ScopedConnectHookForTesting hand_over([&](const loopback_http::OutgoingRequest& request) {
      // Requests without the secret, such as the liveness check, pass untouched, so the real
      // backend still answers them. Once the port has changed hands, the test on foreign keeps a
      // later request from doing it again.
      if (request.body.find(kSecret) == std::string_view::npos || foreign) return;
      // The kill has to come first, because the new listener needs the port that the fake still
      // holds.
      fake.signal_group(SIGKILL);
      foreign = std::make_unique<zt::ForeignListener>(port);
    });
    const Status stopped = stop_backend_record(*record, flag, nullptr, AnnounceStop::Yes);
    ASSERT_TRUE(foreign && foreign->port() == port) << "the port was not handed over";
    const auto seen = foreign->finish();
    ASSERT_TRUE(seen.has_value());
    // A connection to the wrong listener may be opened, but not one byte may be written to it. The
    // owner of the port therefore has to be checked again after connecting.
    EXPECT_EQ(seen->bytes, "") << "the other user's listener received the sign-in";
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error(), kAdoptedOwnershipUnverified);
    EXPECT_TRUE(capture.contains(log::Level::Warn, "Adopted backend exact-port HTTP shutdown refused on port " +
                                                       std::to_string(port) + ": its listener is not this user's"));
    EXPECT_TRUE(record->lock()->handle.has_value());
  }),
            0);
}
