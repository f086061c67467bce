/*
 * Checks how the JSON document that announces a release becomes typed fields, and which documents
 * are refused. A successful read gives both the typed metadata and the raw document.
 */
#include <gtest/gtest.h>

#include "desktop_updater/channel_metadata.hpp"

using namespace zelvo::desktop_updater;

TEST(UpdateFeed, ReadsTheDocumentByItsRules) {
  // body is read into notes and date into pub_date, with null giving no value. Unknown keys are
  // skipped whatever they hold, even a number under pypiVersion or a repeated key inside extra.
  // The version keeps its spaces and its v.
  const auto doc = read_channel_document(R"(  {
    "version": " v2026.10.12 ", "body": "Notes", "date": null, "pypi_version": "2026.10.12",
    "pypiVersion": 5, "extra": {"x": 1, "x": 2},
    "platforms": {
      "linux-x86_64-deb": {"url": "https://a/1", "signature": "s1", "size": 3},
      "linux-x86_64": {"url": "https://a/2", "signature": "s2"},
      "linux-x86_64": {"url": "https://a/3", "signature": "s3"}
    }
  }  )");
  ASSERT_TRUE(doc) << doc.error();
  const auto& m = doc->metadata;
  EXPECT_EQ(m.version, " v2026.10.12 ");
  EXPECT_EQ(m.notes, "Notes");
  EXPECT_EQ(m.pub_date, std::nullopt);
  EXPECT_EQ(m.pypi_version, "2026.10.12");
  ASSERT_EQ(m.platforms.size(), 2u);
  EXPECT_EQ(m.platforms.at("linux-x86_64").url, "https://a/3");  // a repeated platform keeps the last
  EXPECT_EQ(doc->raw.begin().key(), "version");                  // the document keeps its own order
}

TEST(UpdateFeed, RefusesMalformedDocuments) {
  struct Case {
    const char* text;
    const char* error_start;
  };
  // notes and body are two names for one field, as are date and pub_date, so giving both is a
  // duplicate, reported under notes or pub_date. Unlike platform names, the known fields may not
  // repeat.
  const Case cases[] = {
      {R"({"version":"1.0.0","notes":"a","body":"b","platforms":{}})", "duplicate field `notes`"},
      {R"({"version":"1.0.0","date":"a","pub_date":"b","platforms":{}})", "duplicate field `pub_date`"},
      {R"({"version":"1.0.0","version":"1.0.1","platforms":{}})", "duplicate field `version`"},
      {R"({"version":"1.0.0","platforms":{"k":{"url":"u","url":"v","signature":"s"}}})", "duplicate field `url`"},
      {R"({"version":"1.0.0"})", "missing field `platforms`"},
      {R"({"platforms":{}})", "missing field `version`"},
      {R"({"version":"1.0.0","platforms":{"k":{"url":"u"}}})", "missing field `signature`"},
      {R"({"version":1,"platforms":{}})", "invalid type: integer `1`, expected a string"},
      {R"({"version":"1.0.0","notes":7,"platforms":{}})", "invalid type: integer `7`, expected a string"},
      {R"({"version":"1.0.0","platforms":[]})", "invalid type: sequence, expected a map"},
      {R"({"version":"1.0.0","platforms":{"k":"u"}})", "invalid type: string \"u\", expected struct ChannelPlatform"},
      {R"({"version":"1.0.0","platforms":{}} {})", "[json.exception.parse_error"},
      {R"([])", "invalid type: sequence, expected struct ChannelMetadata"},
  };
  for (const auto& c : cases) {
    const auto doc = read_channel_document(c.text);
    ASSERT_FALSE(doc) << c.text;
    // Only the start of the message is compared, which leaves the rest of the JSON library's own
    // parse error open.
    EXPECT_EQ(doc.error().rfind(c.error_start, 0), 0u) << c.text << " -> " << doc.error();
  }
}
