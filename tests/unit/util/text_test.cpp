/*
 * Checks the text helpers at the points where bytes and characters differ: trimming Unicode white
 * space, replacing invalid UTF-8 and cutting at a byte limit. The inputs are written as byte
 * escapes where a malformed or partial sequence matters.
 */
#include <gtest/gtest.h>

#include "util/text.hpp"

using namespace zelvo::util;

TEST(Text, TrimUnicodeWhitespace) {
  struct Case {
    const char* in;
    const char* out;
    const char* guards;
  };
  const Case cases[] = {
      {"  /data/quarno \n", "/data/quarno", "ASCII blanks and line feed"},
      {"\u3000\u00a0x\u2028", "x", "ideographic space, NBSP, line separator"},
      {"\u200bx", "\u200bx", "zero-width space is not white space"},
      {"\xff x \xff", "\xff x \xff", "invalid bytes stop the trim"},
      {"   ", "", "only blanks"},
      {"\u0085a\u0085", "a", "NEL"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_ws(c.in), c.out) << c.guards;
}

TEST(Text, LossyUtf8ReplacesMaximalSubparts) {
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // escape.
  EXPECT_EQ(lossy_utf8("a\xff" "b"), "a\uFFFDb");
  EXPECT_EQ(lossy_utf8("\xe2\x82"), "\uFFFD") << "one replacement for a truncated 3-byte sequence";
  // After ED only 80 to 9F may follow, so A0 ends the sequence at once; ED, A0 and 80 then each
  // count as an error.
  EXPECT_EQ(lossy_utf8("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD") << "surrogates are three separate errors";
  EXPECT_EQ(lossy_utf8("\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80");
  EXPECT_TRUE(is_valid_utf8("é€😀"));
  EXPECT_FALSE(is_valid_utf8("\xc0\x80")) << "overlong NUL";
}

TEST(Text, CutAtCharBoundaryNeverSplitsACharacter) {
  // The euro sign takes bytes 2 to 4, so limits 3 and 4 fall inside it and the cut moves back to
  // 2.
  const std::string s = "ab\xe2\x82\xac";  // "ab€"
  EXPECT_EQ(cut_at_char_boundary(s, 3), "ab");
  EXPECT_EQ(cut_at_char_boundary(s, 4), "ab");
  EXPECT_EQ(cut_at_char_boundary(s, 5), s);
  EXPECT_EQ(cut_at_char_boundary(s, 0), "");
}
