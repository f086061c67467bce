/*
 * Checks how the JSON body of a backend's health answer is read into three flags: healthy, warming
 * up and generating. Status and service must both match before the other flags count, and a body
 * that is valid JSON but not healthy is passed over without a log line. Only a body that cannot be
 * parsed is logged, and it too reads as not healthy.
 */
#include <gtest/gtest.h>

#include "lifecycle/health_probe.hpp"
#include "logging/log.hpp"

using namespace zelvo;
using zelvo::lifecycle::HealthProbe;

TEST(HealthProbeBody, HealthyWarmingUpAndGenerating) {
  // Left without braces so that rows can append further keys to a healthy answer.
  const std::string ok = R"("status":"healthy","service":"Zelvo UI Backend")";
  struct Case {
    const char* why;
    std::string body;
    // The flags stand in the order healthy, warming up, generating; empty braces mean that none is
    // set.
    HealthProbe expected;
  };
  // Names and values must match exactly, letter case and blanks included, and a flag counts only
  // as a JSON true. So the text "true" neither sets inference_active nor puts hardware detection
  // off.
  const Case cases[] = {
      {"healthy", "{" + ok + "}", {true, false, false}},
      {"alive, the other service", R"({"status":"alive","service":"Lornith UI Backend"})", {true, false, false}},
      {"service in other letter case", R"({"status":"healthy","service":"Zelvo UI backend"})", {}},
      {"status with a trailing blank", R"({"status":"healthy ","service":"Zelvo UI Backend"})", {}},
      {"status ok", R"({"status":"ok","service":"Zelvo UI Backend"})", {}},
      {"no service", R"({"status":"healthy"})", {}},
      {"service not a string", R"({"status":"healthy","service":["Zelvo UI Backend"]})", {}},
      {"an array", R"(["healthy","Zelvo UI Backend"])", {}},
      {"torch warming", "{" + ok + R"(,"torch_warm_in_progress":true})", {true, true, false}},
      {"hardware detecting", "{" + ok + R"(,"hardware_detecting":true})", {true, true, false}},
      {"hardware detection put off", "{" + ok + R"(,"hardware_detecting":true,"hardware_detection_deferred":true})",
       {true, false, false}},
      {"deferral given as text does not count",
       "{" + ok + R"(,"hardware_detecting":true,"hardware_detection_deferred":"true"})", {true, true, false}},
      {"generating", "{" + ok + R"(,"inference_active":true})", {true, false, true}},
      {"generating given as text", "{" + ok + R"(,"inference_active":"true"})", {true, false, false}},
      {"flags of an unhealthy answer do not count",
       R"({"status":"ok","service":"Zelvo UI Backend","inference_active":true,"torch_warm_in_progress":true})", {}},
      // Plain JSON: a key given twice counts with its last value.
      {"a working backend that repeats a key", R"({"status":"ok","service":"Zelvo UI Backend","status":"alive"})",
       {true, false, false}},
      {"a repeat that ends unhealthy", R"({"status":"healthy","service":"Zelvo UI Backend","status":"alive "})", {}},
      {"a repeat deep inside", "{" + ok + R"(,"gpu":{"name":"a","name":"b"},"inference_active":true})",
       {true, false, true}},
  };
  for (const auto& c : cases) {
    log::Capture capture;
    EXPECT_EQ(lifecycle::read_health_probe_body(8890, c.body), c.expected) << c.why;
    EXPECT_TRUE(capture.records().empty()) << c.why << ": only unreadable bodies are logged";
  }
}

TEST(HealthProbeBody, UnreadableBodiesAreLoggedAndNotHealthy) {
  // The last body starts with a complete object, but the whole text has to parse, so the words
  // after it make it unreadable.
  for (const std::string body : {"not json", "", R"({"status":"healthy"} trailing)"}) {
    log::Capture capture;
    EXPECT_EQ(lifecycle::read_health_probe_body(8890, body), HealthProbe{}) << body;
    const auto records = capture.records();
    // Must stop here on a mismatch, since records[0] is read next.
    ASSERT_EQ(records.size(), 1u) << body;
    EXPECT_EQ(records[0].level, log::Level::Info);
    EXPECT_EQ(records[0].target, "zelvo_desktop::commands");
    // Only the start is compared; the text after it is left open.
    EXPECT_TRUE(records[0].message.starts_with("Backend on port 8890 answered unparseable JSON: ")) << records[0].message;
  }
}
