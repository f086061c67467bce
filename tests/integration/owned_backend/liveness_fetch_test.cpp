/*
 * Checks which routes fetch_liveness asks and how it sorts the replies into an answer, nothing or
 * an error. One fake backend serves all the cases in turn, with its control replaced before each
 * fetch and its event log showing the requests made. A port that refuses connections covers the
 * failure that comes before any HTTP reply.
 */
#include <gtest/gtest.h>

#include "desktop_backend_owner/liveness.hpp"
#include "owned_backend_env.hpp"
#include "scripted_server.hpp"

using namespace zelvo::desktop_backend_owner;
using namespace std::chrono_literals;
using nlohmann::json;

TEST(FetchLiveness, RoutesAndOutcomes) {
  zt::OwnedBackendEnv env;
  zt::FakeBackend fake(env.fake_options());
  const std::string liveness = "request GET /api/liveness auth=none";
  const std::string health = "request GET /api/health auth=none";

  struct Case {
    const char* name;
    json control;
    const char* outcome;  // "answer", "nothing" or "error"
    // Only a 404 from the liveness route leads to a health request. A 500 or a 307 ends the fetch
    // with nothing, and a 200 with an unreadable body is an error.
    std::size_t health_requests;
  };
  const Case cases[] = {
      {"liveness answers", json::object(), "answer", 0},
      {"array form", {{"liveness", {{"array_form", true}}}}, "answer", 0},
      {"404 then the health route", {{"liveness", {{"status", 404}}}}, "answer", 1},
      {"500 ends it", {{"liveness", {{"status", 500}}}}, "nothing", 0},
      {"307 is an answer of no use", {{"liveness", {{"status", 307}}}}, "nothing", 0},
      {"404 on both", {{"liveness", {{"status", 404}}}, {"health_unauth", {{"status", 404}}}}, "nothing", 1},
      {"200 that is not JSON", {{"liveness", {{"raw", "not-json"}}}}, "error", 0},
  };
  for (const auto& c : cases) {
    fake.set_control(c.control);
    // The fake's log keeps growing across the cases, so each one compares against the counts taken
    // just before its own fetch.
    const auto health_before = fake.count_events(health);
    const auto liveness_before = fake.count_events(liveness);
    const auto outcome = fetch_liveness(fake.port(), 2s);
    EXPECT_EQ(fake.count_events(liveness), liveness_before + 1) << c.name;
    EXPECT_EQ(fake.count_events(health), health_before + c.health_requests) << c.name;
    if (std::string(c.outcome) == "answer") {
      const auto* l = std::get_if<DesktopLiveness>(&outcome);
      ASSERT_NE(l, nullptr) << c.name;
      // The health fallback must pass this as well: its answer has to carry enough to prove the
      // owner, not merely that something is listening.
      EXPECT_TRUE(liveness_verifies_metadata(*l, env.owner().metadata)) << c.name;
      EXPECT_EQ(lifecycle_control_block_reason(*l), std::nullopt) << c.name;
    } else if (std::string(c.outcome) == "nothing") {
      EXPECT_TRUE(std::holds_alternative<LivenessNothing>(outcome)) << c.name;
    } else {
      const auto* e = std::get_if<LivenessError>(&outcome);
      ASSERT_NE(e, nullptr) << c.name;
      EXPECT_NE(e->message.find("error decoding response body"), std::string::npos) << e->message;
    }
  }

  zt::RefusingPort refusing;
  const auto refused = fetch_liveness(refusing.port(), 2s);
  ASSERT_TRUE(std::holds_alternative<LivenessError>(refused));
  EXPECT_EQ(std::get<LivenessError>(refused).message,
            "connect to 127.0.0.1:" + std::to_string(refusing.port()) + ": Connection refused (os error 111)");
}
