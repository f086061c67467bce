/*
 * Runs a table of texts through named_user_home, which turns a leading ~name into that user's home
 * plus the rest, and gives nullopt when no user is named or known.
 */
#include <gtest/gtest.h>

#include "quarno_home/named_user_home.hpp"

using zelvo::quarno_home::named_user_home;

TEST(NamedUserHome, Table) {
  // root exists in every Debian user database, with home /root.
  struct Case {
    std::string text;
    std::optional<std::filesystem::path> home;
  };
  // The explicit length 6 keeps the NUL inside "~ro\0ot"; a plain literal would end at ~ro.
  const Case cases[] = {
      {"~root", "/root"},
      {"~root/", "/root"},
      {"~root/models/x", "/root/models/x"},
      {"~", std::nullopt},
      {"~/models", std::nullopt},
      {"~zelvo-no-such-user/x", std::nullopt},
      {std::string("~ro\0ot", 6), std::nullopt},
      {"root", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(named_user_home(c.text), c.home) << c.text;
}
