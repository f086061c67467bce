// The page's notice of its window's scale factor: the toolkit reports the
// scale whenever it may have changed; the page hears each change once.
#include "framework/window_events.hpp"

#include <gtest/gtest.h>

#include "fake_app.hpp"

using namespace zelvo;

TEST(ScaleChange, EachChangeIsToldOnceWithTheNewScale) {
  zt::FakeApp app;
  framework::ScaleChangeNotice notice(1);
  for (const int reported : {1, 2, 2, 0, -1, 1, 3})
    notice.reported(app, reported);
  std::vector<std::string> told;
  for (const auto& event : app.events()) {
    EXPECT_EQ(event.name, "window://scale-change");
    told.push_back(event.text);
  }
  EXPECT_EQ(told, (std::vector<std::string>{R"({"scaleFactor":2})", R"({"scaleFactor":1})", R"({"scaleFactor":3})"}));
  EXPECT_EQ(notice.told(), 3);
}
