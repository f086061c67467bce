// The readers of the web interface's activity: a missing or poisoned object
// reads as "nothing running", so no question is ever asked about it.

#include <gtest/gtest.h>

#include "app_state/app_state.hpp"
#include "fake_app.hpp"

namespace {

using namespace zelvo::app_state;

TEST(AppState, ReadersAnswerNothingRunningForAMissingOrPoisonedObject) {
  zt::FakeApp missing;
  EXPECT_FALSE(training_is_active(missing));
  EXPECT_EQ(current_renderer_activity(missing), RendererActivityFlags{});

  zt::FakeApp app;
  auto training = std::make_shared<TrainingActiveFlag>();
  auto activity = std::make_shared<RendererActivity>();
  app.state().manage(training);
  app.state().manage(activity);
  EXPECT_FALSE(training_is_active(app));
  EXPECT_EQ(current_renderer_activity(app), RendererActivityFlags{});

  *training->lock() = true;
  *activity->lock() = RendererActivityFlags{true, false, true};
  EXPECT_TRUE(training_is_active(app));
  EXPECT_EQ(current_renderer_activity(app), (RendererActivityFlags{true, false, true}));

  training->poison_for_tests();
  activity->poison_for_tests();
  EXPECT_FALSE(training_is_active(app));
  EXPECT_EQ(current_renderer_activity(app), RendererActivityFlags{});
}

}  // namespace
