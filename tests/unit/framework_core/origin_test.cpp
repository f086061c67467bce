#include <gtest/gtest.h>

#include "framework/origin.hpp"

using namespace zelvo::framework;

// The origin check guards the command bridge: every row names the way a
// foreign address could pass for the app's own.
TEST(AppOrigin, OnlyTheAppSchemeAndHostWithoutPortOrUserPart) {
  struct Row {
    const char* uri;
    bool app;
  } rows[] = {
      {"zelvo-app://localhost/index.html", true},
      {"zelvo-app://localhost", true},
      {"zelvo-app://localhost?x=1", true},
      {"zelvo-app://localhost#top", true},
      {"zelvo-app://localhost:80/", false},             // a port
      {"zelvo-app://localhost.example.com/", false},    // a longer host
      {"zelvo-app://localhost@example.com/", false},    // a user part
      {"zelvo-app://example.com/localhost/", false},    // the host in the path
      {"zelvo-app:localhost/index.html", false},        // no authority
      {"http://localhost/index.html", false},           // another scheme
      {"zelvo-app-x://localhost/", false},              // a longer scheme
      {"", false},
  };
  for (const auto& row : rows) EXPECT_EQ(is_app_origin_url(row.uri), row.app) << row.uri;
}

TEST(AppOrigin, RequestPathsAndPageAddresses) {
  EXPECT_EQ(app_request_path("zelvo-app://localhost/index.html?x#y"), "/index.html?x#y");
  EXPECT_EQ(app_request_path("zelvo-app://localhost"), "/");
  EXPECT_EQ(app_request_path("zelvo-app://localhost?x"), "/?x");
  EXPECT_EQ(app_request_path("zelvo-app://other/index.html"), "");
  EXPECT_EQ(app_url("index.html"), "zelvo-app://localhost/index.html");
  EXPECT_EQ(app_url("/index.html?port=1"), "zelvo-app://localhost/index.html?port=1");
}
