#include <gtest/gtest.h>

#include "desktop_updater/commands.hpp"
#include "desktop_updater/update_plugin.hpp"

using namespace zelvo::desktop_updater;

TEST(UpdatePlugin, ReleaseDatesRoundTripInRfc3339) {
  struct Case {
    const char* text;
    const char* written;  // null: not a date
  };
  const Case cases[] = {
      {"2026-10-12T08:30:00Z", "2026-10-12T08:30:00Z"},
      {"2026-10-12t08:30:00z", "2026-10-12T08:30:00Z"},
      {"2026-10-12T08:30:00+00:00", "2026-10-12T08:30:00Z"},
      {"2026-10-12T10:30:00.500+02:00", "2026-10-12T10:30:00.5+02:00"},
      {"2024-02-29T00:00:00-05:30", "2024-02-29T00:00:00-05:30"},
      {"2026-10-12T08:30:00.123456789123Z", "2026-10-12T08:30:00.123456789Z"},
      {"2025-02-29T00:00:00Z", nullptr},
      {"2026-10-12 08:30:00Z", nullptr},
      {"2026-10-12T08:30:00", nullptr},
      {"2026-10-12T24:00:00Z", nullptr},
      {"2026-10-12T08:30:00.Z", nullptr},
      {"2026-10-12T08:30:00+0200", nullptr},
      {"2026-13-01T00:00:00Z", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto date = parse_rfc3339(c.text);
    if (!c.written) {
      EXPECT_FALSE(date) << c.text;
      continue;
    }
    ASSERT_TRUE(date) << c.text << ": " << date.error();
    EXPECT_EQ(format_rfc3339(*date).value(), c.written) << c.text;
  }
}

TEST(UpdatePlugin, ProgressEventsKeepTheirKeyOrder) {
  EXPECT_EQ(download_progress_payload("2026.10.12", 524'288, std::nullopt).dump(),
            R"({"version":"2026.10.12","downloaded":524288,"total":null})");
  EXPECT_EQ(download_progress_payload("2026.10.12", 7, 9).dump(), R"({"version":"2026.10.12","downloaded":7,"total":9})");
  EXPECT_EQ(default_target(), "linux-x86_64");
  EXPECT_EQ(debian_target(), "linux-x86_64-deb");
}
