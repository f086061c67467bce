// The URL parser against node's URL class, for a corpus of addresses that
// covers hosts (IPv4 number forms, IPv6, IDNA, forbidden code points),
// ports, user information, paths, queries, fragments, backslashes, stripped
// tabs and newlines, opaque paths and relative references. Where node and
// the URL Standard disagree, the corpus entry carries the Standard's answer
// under "standard" and the reason under "why".

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "test_env.hpp"
#include "web_url/url.hpp"

namespace {

using zelvo::web_url::Url;

const char* const kParts[] = {"href", "origin", "protocol", "username", "password", "host", "hostname", "port",
                              "pathname", "search", "hash"};

nlohmann::json describe(const std::optional<Url>& url) {
  if (!url) return {{"failure", true}};
  return {{"href", url->href()},         {"origin", url->origin_text()}, {"protocol", url->protocol()},
          {"username", url->username()}, {"password", url->password()},  {"host", url->host_text()},
          {"hostname", url->hostname()}, {"port", url->port_text()},     {"pathname", url->pathname()},
          {"search", url->search()},     {"hash", url->hash()}};
}

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

TEST(UrlAgainstNode, EveryCorpusEntryParsesAsNodeOrTheStandardSays) {
  const std::string dir = ZELVO_SOURCE_DIR "/tests/unit/web_url";
  if (zt::sh("node -e 'process.exit(Number(process.versions.node.split(\".\")[0]) >= 20 ? 0 : 1)' 2>/dev/null") != 0) {
    GTEST_SKIP() << "node 20 or newer is not installed";
  }
  zt::TempDir tmp;
  const auto answers_path = tmp / "answers.json";
  ASSERT_EQ(zt::sh("node " + shell_quote(dir + "/url_oracle.mjs") + " " + shell_quote(dir + "/url_corpus.json") + " " +
                   shell_quote(answers_path.string())),
            0);

  std::ifstream corpus_file(dir + "/url_corpus.json");
  const auto corpus = nlohmann::json::parse(corpus_file);
  const auto answers = nlohmann::json::parse(zt::read_file(answers_path));
  ASSERT_EQ(corpus.size(), answers.size());

  for (std::size_t i = 0; i < corpus.size(); ++i) {
    const auto& entry = corpus[i];
    const std::string input = entry.is_string() ? entry.get<std::string>() : entry.at("input").get<std::string>();
    std::optional<Url> base;
    if (entry.is_object() && entry.contains("base")) {
      base = Url::parse(entry.at("base").get<std::string>());
      ASSERT_TRUE(base) << "base of corpus entry " << i;
    }
    nlohmann::json expected = answers[i];
    if (entry.is_object() && entry.contains("standard")) {
      const auto& standard = entry.at("standard");
      if (standard.contains("failure")) {
        expected = standard;
      } else {
        ASSERT_FALSE(expected.contains("failure")) << "corpus entry " << i << " needs the Standard's whole answer";
        for (const auto& [key, value] : standard.items()) expected[key] = value;
      }
    }
    const auto actual = describe(Url::parse(input, base ? &*base : nullptr));
    if (expected.contains("failure") || actual.contains("failure")) {
      EXPECT_EQ(actual, expected) << "input " << nlohmann::json(input).dump()
                                  << (base ? " against " + base->href() : std::string());
      continue;
    }
    for (const char* part : kParts) {
      EXPECT_EQ(actual.at(part), expected.at(part))
          << part << " of " << nlohmann::json(input).dump() << (base ? " against " + base->href() : std::string());
    }
  }
}

}  // namespace
