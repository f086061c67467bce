/*
 * Covers the desktop secret from its file on disk to the header that carries a credential. The
 * file's text is trimmed and wrapped in a JSON login payload, and a sign-in answer is then turned
 * into either an access token or the secret that was posted. Each of the two credentials has its
 * own header. The test that sets HOME does so in a child process, so the test runner's own
 * environment stays as it was.
 */
#include "desktop_backend_owner/desktop_secret.hpp"

#include <gtest/gtest.h>

#include "test_env.hpp"

using namespace zelvo::desktop_backend_owner;
namespace fs = std::filesystem;

TEST(DesktopSecret, ReadingTheFile) {
  zt::TempDir dir;
  struct Case {
    const char* name;
    // std::nullopt means no file is written at all, which must read differently from a blank file:
    // the first gives no secret, the second an empty one.
    std::optional<std::string> content;
    std::string expected;  // the secret, "<none>" or "error: ..."
  };
  const Case cases[] = {
      {"secret and newline", "s3cr3t\n", "s3cr3t"},
      {"blank is the empty secret", "   ", ""},
      {"no file", std::nullopt, "<none>"},
      {"not UTF-8", std::string("\xff\xfe"), "error: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    const fs::path path = dir / "auth" / ".desktop_secret";
    // Clears what the previous row wrote; otherwise the "no file" row would find the blank file
    // from the row before it.
    fs::remove_all(dir / "auth");
    if (c.content) zt::write_file(path, *c.content);
    auto r = read_desktop_secret_file(path);
    const std::string got = r.ok() ? r->value_or("<none>") : "error: " + r.error();
    EXPECT_EQ(got, c.expected) << c.name;
  }
  // A folder in its place: the error names no path.
  fs::remove_all(dir / "auth");
  fs::create_directories(dir / "auth" / ".desktop_secret");
  auto folder = read_desktop_secret_file(dir / "auth" / ".desktop_secret");
  ASSERT_FALSE(folder.ok());
  // The exact comparison is what shows that the path is absent. 21 is the system's error number
  // EISDIR.
  EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
}

TEST(DesktopSecret, ReadFromTheCurrentHomesRoot) {
  zt::TempDir home;
  zt::write_file(home / ".zelvo-ai" / "quarno" / "auth" / ".desktop_secret", "  from-home \n");
  const int status = zt::run_in_child([&] {
    zt::ScopedEnv h("HOME", home.path().string());
    auto r = read_desktop_secret();
    // Inside the lambda a failed ASSERT leaves only the lambda, so the test itself goes on to the
    // status check below.
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "from-home");
    EXPECT_EQ(desktop_secret_path(home.path()), home / ".zelvo-ai" / "quarno" / "auth" / ".desktop_secret");
  });
  EXPECT_EQ(status, 0);
}

// The first secret is a"b\c. Without escaping, its quote would end the JSON string early.
TEST(DesktopSecret, LoginPayloadIsEscapedCompactJson) {
  EXPECT_EQ(DesktopLoginPayload{"a\"b\\c"}.to_json(), R"({"secret":"a\"b\\c"})");
  EXPECT_EQ(DesktopLoginPayload{"plain"}.to_json(), R"({"secret":"plain"})");
}

// Here an access token wins over a login request in the same body, the reverse of
// read_desktop_auth_response: the t2 row yields the token. Arrays are read by position, so ["t3"]
// is a token and [true,"multi"] a login request. A login request yields the secret passed as the
// second argument.
TEST(DesktopSecret, SignInAnswerToCredential) {
  struct Case {
    const char* body;
    std::string expected;  // "token:<t>", "secret:<s>" or the error
  };
  // One fixed code stands for broken JSON, a repeated key, an empty body and an unknown shape
  // alike, so callers cannot tell these apart by the error.
  const std::string invalid = "desktop_auth_token_response_invalid";
  const Case cases[] = {
      {R"({"access_token":"t1","refresh_token":"r"})", "token:t1"},
      {R"({"access_token":"t2","login_required":true,"login_mode":"multi"})", "token:t2"},
      {R"({"access_token":""})", "token:"},
      {R"(["t3"])", "token:t3"},
      {R"({"login_required":true,"login_mode":"multi"})", "secret:posted"},
      {R"([true,"multi"])", "secret:posted"},
      {R"({"login_required":false,"login_mode":"multi"})", invalid},
      {R"({"login_required":true,"login_mode":"single"})", invalid},
      {R"({"login_required":true})", invalid},
      {R"({"access_token":null})", invalid},
      {R"({"access_token":"a","access_token":"b"})", invalid},
      {R"({"access_token":"a"} x)", invalid},
      {R"({"foo":1})", invalid},
      {"", invalid},
  };
  for (const auto& c : cases) {
    auto r = probe_credential(c.body, "posted");
    std::string got;
    if (!r.ok()) {
      got = r.error();
    } else if (const auto* t = std::get_if<DesktopCredential::AccessToken>(&r->value)) {
      got = "token:" + t->token;
    } else {
      got = "secret:" + std::get<DesktopCredential::DesktopSecret>(r->value).secret;
    }
    EXPECT_EQ(got, c.expected) << c.body;
  }
  using Header = std::pair<std::string, std::string>;
  // The extra parentheses are needed because the preprocessor does not group by braces: the comma
  // inside Header{...} would otherwise split the macro's arguments.
  EXPECT_EQ((DesktopCredential{DesktopCredential::AccessToken{"tok"}}.header()), (Header{"Authorization", "Bearer tok"}));
  EXPECT_EQ((DesktopCredential{DesktopCredential::DesktopSecret{"sec"}}.header()), (Header{"X-Desktop-Secret", "sec"}));
}
