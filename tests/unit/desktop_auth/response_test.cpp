// Reading the backend's sign-in answer in declaration order, and the
// written form the web interface receives.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop_auth/response.hpp"

using namespace zelvo::desktop_auth;
using R = DesktopAuthResponse;

// A body can fit more than one variant, and the rows pin which one wins. Tokens next to
// login_required true and login_mode multi read as LoginRequired; with the marker set to false,
// the same tokens read as Tokens. The whole variant is compared, so a row checks the alternative
// chosen and the strings inside it.
TEST(DesktopAuthResponse, ReadsTheFirstVariantThatFitsInDeclarationOrder) {
  struct Case {
    const char* why;
    const char* body;
    R expected;
  };
  const Case cases[] = {
      {"tokens", R"({"access_token":"a","refresh_token":"r"})", R{R::Tokens{"a", "r"}}},
      {"extra keys are ignored", R"({"access_token":"a","refresh_token":"r","expires_in":3600})", R{R::Tokens{"a", "r"}}},
      {"a login request wins over tokens in the same answer",
       R"({"access_token":"a","refresh_token":"r","login_required":true,"login_mode":"multi"})", R{R::LoginRequired{}}},
      {"login_required false does not fit the login request: the tokens do",
       R"({"access_token":"a","refresh_token":"r","login_required":false,"login_mode":"multi"})", R{R::Tokens{"a", "r"}}},
      {"signed out", R"({"signed_out":true})", R{R::SignedOut{}}},
      {"empty tokens are still tokens", R"({"access_token":"","refresh_token":""})", R{R::Tokens{"", ""}}},
  };
  for (const auto& c : cases) {
    auto read = read_desktop_auth_response(c.body);
    // ASSERT rather than EXPECT, because the next line dereferences the result; a body that fails
    // to read ends the test there.
    ASSERT_TRUE(read.ok()) << c.why << ": " << read.error();
    EXPECT_EQ(*read, c.expected) << c.why;
  }
}

// These bodies are all valid JSON, so the failure comes from their shape and not from the parser.
// The error is compared whole with one constant, which leaves no room for text taken from the
// answer.
TEST(DesktopAuthResponse, AnswersThatFitNoVariant) {
  for (const char* body : {
           R"({"access_token":"a"})",                              // a token alone
           R"({"access_token":"a","refresh_token":7})",           // a token of the wrong kind
           R"({"login_required":true,"login_mode":"single"})",    // an unknown login mode
           R"({"login_required":"true","login_mode":"multi"})",   // the marker must be the JSON value true
           R"({"signed_out":false})",                              // false is never the marker
           R"({})",
           R"([{"access_token":"a","refresh_token":"r"}])",       // not an object
           R"("at-1")",
       }) {
    auto read = read_desktop_auth_response(body);
    ASSERT_FALSE(read.ok()) << body;
    EXPECT_EQ(read.error(), kNoVariantMatched) << body;
  }
}

// Three of the bodies carry a token value: in a string that is never closed, in a complete object
// followed by stray text, and as the second value of a repeated key. The error has to name the
// problem without repeating that value.
TEST(DesktopAuthResponse, DecodeErrorsNeverQuoteTheBody) {
  struct Case {
    const char* body;
    const char* fragment;  // what the error says instead
  };
  const Case cases[] = {
      {"not json", "syntax error"},
      {"", "unexpected end of input"},
      {R"({"access_token":"SECRETTOKENVALUE)", "syntax error"},
      {R"({"access_token":"SECRETTOKENVALUE","refresh_token":"r"} trailing)", "syntax error"},
      {R"({"access_token":"a","access_token":"SECRETTOKENVALUE","refresh_token":"r"})", "duplicate key `access_token`"},
  };
  for (const auto& c : cases) {
    auto read = read_desktop_auth_response(c.body);
    ASSERT_FALSE(read.ok()) << c.body;
    EXPECT_NE(read.error().find(c.fragment), std::string::npos) << read.error();
    EXPECT_EQ(read.error().find("SECRETTOKENVALUE"), std::string::npos) << read.error();
    // The JSON library's parse errors quote the input they stopped at after "last read", so that
    // part must be gone, as must the library's bracketed exception id.
    EXPECT_EQ(read.error().find("last read"), std::string::npos) << read.error();
    EXPECT_EQ(read.error().find("[json.exception"), std::string::npos) << read.error();
  }
}

// The first input loses its bracketed id and the piece from "; last read:" to the closing quote,
// but keeps "; expected end of input" behind it.
TEST(DesktopAuthResponse, DecodeErrorTextKeepsWhatTheReaderExpected) {
  EXPECT_EQ(decode_error_text("[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while "
                              "parsing value - invalid literal; last read: 'abc'; expected end of input"),
            "parse error at line 1, column 4: syntax error while parsing value - invalid literal; expected end of input");
  // The quoted piece itself contains an apostrophe. Stopping at the first one after the opening
  // quote would leave "s'" at the end of the message.
  EXPECT_EQ(decode_error_text("parse error: invalid string; last read: '\"it's'"), "parse error: invalid string");
  EXPECT_EQ(decode_error_text("duplicate key `k`"), "duplicate key `k`");
}

// false has the right type but the wrong value, while the string "true" has the wrong type, so the
// two get different messages.
TEST(DesktopAuthResponse, TheMarkerReadsOnlyTrue) {
  EXPECT_TRUE(read_login_required(nlohmann::json(true)).ok());
  auto no = read_login_required(nlohmann::json(false));
  ASSERT_FALSE(no.ok());
  EXPECT_EQ(no.error(), "login_required must be true");
  auto text = read_login_required(nlohmann::json("true"));
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), "invalid type: string \"true\", expected a boolean");
}

// A plain nlohmann::json object sorts its keys, which would put login_mode before login_required;
// the first expectation fails if the written form loses its declared order.
TEST(DesktopAuthResponse, WrittenFormsKeepTheirKeyOrder) {
  EXPECT_EQ(to_json(R{R::LoginRequired{}}).dump(), R"({"login_required":true,"login_mode":"multi"})");
  EXPECT_EQ(to_json(R{R::Tokens{"at-1", "rt-1"}}).dump(), R"({"access_token":"at-1","refresh_token":"rt-1"})");
  EXPECT_EQ(to_json(R{R::SignedOut{}}).dump(), R"({"signed_out":true})");
  // What the backend sent is what the web interface gets.
  const char* body = R"({"refresh_token":"r\u00e9","access_token":"a\"b"})";
  EXPECT_EQ(to_json(*read_desktop_auth_response(body)).dump(), R"({"access_token":"a\"b","refresh_token":"ré"})");
}
