#include "framework/refusal_log.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "logging/log.hpp"

using namespace zelvo;
using namespace zelvo::framework;
using namespace std::chrono_literals;

namespace {
std::vector<std::string> lines(const log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records())
    if (r.target == kBridgeLogTarget && r.level == log::Level::Warn) out.push_back(r.message);
  return out;
}
}  // namespace

TEST(RefusalLog, AFloodIsOneLineNowAndOneCountPerInterval) {
  log::Capture capture;
  RefusalLog refusals(bridge_refusal_lines(), 60s);
  const auto t0 = RefusalLog::Clock::time_point() + 1h;

  refusals.refused("main", t0);
  EXPECT_EQ(refusals.flush_due(), std::nullopt) << "nothing held back yet";
  for (int i = 1; i <= 5000; ++i) refusals.refused(i % 2 ? "main" : "", t0 + std::chrono::milliseconds(i));
  ASSERT_EQ(refusals.flush_due(), t0 + 60s);
  refusals.flush(t0 + 59s);  // too early: still held back
  EXPECT_EQ(lines(capture),
            std::vector<std::string>{"Refused a command that did not come from the app's own page (web view main)"});

  refusals.flush(t0 + 60s);
  refusals.refused("other", t0 + 61s);  // the flood goes on into the next interval
  refusals.flush(t0 + 120s);
  refusals.flush(t0 + 180s);  // nothing held back: no line
  const std::vector<std::string> expected = {
      "Refused a command that did not come from the app's own page (web view main)",
      "Refused commands that did not come from the app's own page: 5000 more in the last 60 s (the last from web view "
      "unknown)",
      "Refused commands that did not come from the app's own page: 1 more in the last 60 s (the last from web view "
      "other)",
  };
  EXPECT_EQ(lines(capture), expected);

  // After a quiet interval the next refusal is written at once again.
  capture.clear();
  refusals.refused("main", t0 + 300s);
  EXPECT_EQ(lines(capture).size(), 1u);
  EXPECT_EQ(refusals.flush_due(), std::nullopt);
}

// The browser proxy counts its refusals on several threads at once: none of
// them may be lost, and still one line is written at once and one per
// interval.
TEST(RefusalLog, CountsFromManyThreadsAddUp) {
  log::Capture capture;
  RefusalLog refusals(bridge_refusal_lines(), 60s);
  const auto t0 = RefusalLog::Clock::time_point() + 1h;
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) refusals.refused("main", t0);
    });
  }
  for (auto& thread : threads) thread.join();
  refusals.flush(t0 + 60s);
  const std::vector<std::string> expected = {
      "Refused a command that did not come from the app's own page (web view main)",
      "Refused commands that did not come from the app's own page: 79999 more in the last 60 s (the last from web "
      "view main)",
  };
  EXPECT_EQ(lines(capture), expected);
}
