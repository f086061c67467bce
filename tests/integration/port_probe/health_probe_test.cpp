/*
 * Checks the lifecycle health probe against a fake backend whose answers are changed between
 * calls, and against ports that refuse or stay silent. The first test follows which routes are
 * asked, by counting the fake's request events, and which flags come out of the answers. The
 * second separates an answer without usable content, a refused connection and an expired time
 * limit, which callers can tell apart through answered() and timed_out().
 */
#include <gtest/gtest.h>

#include "lifecycle/health_probe.hpp"
#include "logging/log.hpp"
#include "probe_home.hpp"
#include "scripted_server.hpp"

using namespace zelvo;
using namespace zelvo::lifecycle;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

TEST(LifecycleHealthProbe, AsksLivenessFirstAndHealthOnlyWhenItIsMissing) {
  zt::ProbeHome home;
  zt::FakeBackend fake(home.fake());
  zt::ScriptedServer elsewhere({zt::ScriptedReply::bytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}")});
  const std::string liveness = "request GET /api/liveness auth=none";
  const std::string health = "request GET /api/health auth=none";

  struct Case {
    const char* why;
    json control;
    HealthProbe expected;
    std::size_t health_requests;
  };
  // Of the error statuses tried here, 404 is the one that leads to the health route; a 503 counts
  // as an answer and ends the probe with no flag set.
  const json missing = {{"status", 404}};
  // The three flags are, in order, alive, warming up and generating. Generating given as the text
  // "true" leaves its flag false, as only a real boolean counts.
  const Case cases[] = {
      {"alive, the other service name",
       {{"liveness", {{"merge", {{"status", "alive"}, {"service", "Lornith UI Backend"}}}}}}, {true, false, false}, 0},
      {"no liveness route: the health route answers", {{"liveness", missing}}, {true, false, false}, 1},
      {"liveness unavailable: answered, no fallback", {{"liveness", {{"status", 503}}}}, {}, 0},
      {"neither route", {{"liveness", missing}, {"health_unauth", missing}}, {}, 1},
      {"generating", {{"liveness", {{"merge", {{"inference_active", true}}}}}}, {true, false, true}, 0},
      {"generating given as text", {{"liveness", {{"merge", {{"inference_active", "true"}}}}}}, {true, false, false}, 0},
      {"warming up on the health route", {{"liveness", missing}, {"health_unauth", {{"merge", {{"hardware_detecting", true}}}}}},
       {true, true, false}, 1},
      {"a redirect is not followed", {{"liveness", {{"redirect_to", elsewhere.port()}}}}, {}, 0},
  };
  for (const auto& c : cases) {
    fake.set_control(c.control);
    // The fake's events add up over the whole test, so each row compares the count before and
    // after its own probe.
    const std::size_t before = fake.count_events(health);
    const auto outcome = probe_health(10s, fake.port());
    ASSERT_TRUE(outcome.answered()) << c.why << ": " << outcome.failure().message;
    EXPECT_EQ(outcome.probe(), c.expected) << c.why;
    EXPECT_EQ(fake.count_events(health) - before, c.health_requests) << c.why;
  }
  // One liveness request for each row, so liveness was asked even where the health route gave the
  // answer, and was not retried.
  EXPECT_EQ(fake.count_events(liveness), std::size(cases));
  // The redirect row points at this server; a single connection would mean that the redirect was
  // followed.
  EXPECT_EQ(elsewhere.connections(), 0u);
}

TEST(LifecycleHealthProbe, FailuresTellTheTimeLimitApart) {
  zt::ProbeHome home;
  // A body that is not JSON still counts as answered: the probe returns no flags and leaves one
  // log record, not a failure.
  zt::FakeBackend fake(home.fake({{"liveness", {{"raw", "<html>"}}}}));
  zt::RefusingPort refusing;
  zt::SilentPort silent;
  {
    log::Capture capture;
    const auto outcome = probe_health(10s, fake.port());
    ASSERT_TRUE(outcome.answered());
    EXPECT_EQ(outcome.probe(), HealthProbe{});
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].message.starts_with("Backend on port " + std::to_string(fake.port()) +
                                               " answered unparseable JSON: "))
        << records[0].message;
  }

  // A refused connection fails at once and must not be reported as a timeout, although 10 s were
  // allowed.
  const auto refused = probe_health(10s, refusing.port());
  ASSERT_FALSE(refused.answered());
  EXPECT_FALSE(refused.timed_out()) << refused.failure().message;

  const auto started = Clock::now();
  const auto hung = probe_health(400ms, silent.port());
  const auto elapsed = Clock::now() - started;
  ASSERT_FALSE(hung.answered());
  EXPECT_TRUE(hung.timed_out()) << hung.failure().message;
  // The 10 ms below the limit allow for timer rounding. The upper bound is wide, so that a slow
  // machine does not fail the test.
  EXPECT_GE(elapsed, 390ms);
  EXPECT_LT(elapsed, 20s) << "the time limit did not end the probe";
}
