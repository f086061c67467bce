/*
 * Checks the strict JSON layer over nlohmann::json: parsing that refuses duplicate keys and
 * trailing content, an ordered variant, and integer reads that never convert. Parse failures come
 * back as results with a message, and unsuitable numbers as empty results.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "util/json.hpp"

using namespace zelvo::util;

TEST(StrictJson, Acceptance) {
  struct Case {
    const char* text;
    bool ok;
    const char* guards;
  };
  const Case cases[] = {
      {R"({"a":1})", true, "plain object"},
      {"{\"a\":1}\n  \t", true, "trailing white space"},
      {R"({"a":1,"a":2})", false, "duplicate key is rejected, not last-wins"},
      {R"({"o":{"a":1},"p":{"a":2}})", true, "same key in sibling objects"},
      {R"([{"a":1,"b":{"a":2}}])", true, "same key at different depths"},
      {R"({"a":{"b":1,"b":1}})", false, "duplicate in a nested object"},
      {R"({"a":1}x)", false, "trailing text"},
      {R"({"a":1}{})", false, "second value"},
      {"", false, "empty text"},
  };
  // Each case prints its guards text on failure, since the raw JSON alone does not say which rule
  // broke.
  for (const auto& c : cases) EXPECT_EQ(json::parse_strict(c.text).ok(), c.ok) << c.guards;
  EXPECT_EQ(json::parse_strict(R"({"a":1,"a":2})").error(), "duplicate key `a`");
  const auto bad = json::parse_strict("{\n\"a\": }");
  ASSERT_FALSE(bad.ok());
  // The stray brace stands after the line feed, so the message must place the error on the second
  // line.
  EXPECT_NE(bad.error().find("line 2"), std::string::npos) << bad.error();
}

TEST(StrictJson, KeyOrderIsKeptByTheOrderedForm) {
  auto j = json::parse_strict_ordered(R"({"z":1,"a":2})");
  ASSERT_TRUE(j);
  // Plain nlohmann::json sorts its object keys and would print "a" first.
  EXPECT_EQ(j->dump(), R"({"z":1,"a":2})");
}

TEST(StrictJson, IntegerReadsRejectFloatsStringsAndRange) {
  EXPECT_EQ(json::as_u16(nlohmann::json(8888)), 8888);
  // A plain cast would wrap 70000 to 4464, and the -1 below to 65535, both plausible values.
  EXPECT_FALSE(json::as_u16(nlohmann::json(70000)));
  EXPECT_FALSE(json::as_u16(nlohmann::json(-1)));
  // A whole value is not enough: 1.0 is stored as a float and is refused.
  EXPECT_FALSE(json::as_u16(nlohmann::json(1.0)));
  EXPECT_FALSE(json::as_u16(nlohmann::json("1")));
  EXPECT_FALSE(json::as_u16(nlohmann::json(true)));
  EXPECT_EQ(json::as_u64(nlohmann::json::parse("18446744073709551615")), 18446744073709551615ull);
  // This is 2^64 - 1, which fits as_u64 but would turn into -1 if cast to a signed 64-bit integer.
  EXPECT_FALSE(json::as_i64(nlohmann::json::parse("18446744073709551615")));
  EXPECT_EQ(json::as_i64(nlohmann::json(-5)), -5);
}
