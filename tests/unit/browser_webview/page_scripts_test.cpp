/*
 * Checks the text that the script builders hand to a web page, by searching and cutting the
 * finished scripts without running them. Limits are tested in pairs, with the largest accepted
 * size next to the first refused one. Agent and annotate scripts embed a JSON page command, which
 * page_command_of cuts out so that it can be compared as exact text. The builders of eval, agent
 * and annotate scripts return a result that is either the script or an error text, and the find
 * builder returns a plain string. The tests share no state and can run in any order.
 */
#include "browser_webview/page_scripts.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace {

namespace bw = zelvo::browser_webview;
using Json = nlohmann::ordered_json;

// The page command a filled agent or annotate template carries.
std::string page_command_of(const std::string& script) {
  // Cuts from the marker to the first semicolon that ends a line. Compact JSON escapes newlines
  // inside strings, so a value in the command cannot end the cut early.
  const std::string start = "const command = ";
  const auto from = script.find(start);
  // A readable marker instead of an exception, so a failed comparison shows that the template had
  // no command line.
  if (from == std::string::npos) return "<no command>";
  const auto end = script.find(";\n", from);
  return script.substr(from + start.size(), end - from - start.size());
}

// Folds success and failure into one string, so a table row needs a single expected value. A
// refused script gives its error text.
std::string eval_outcome(const std::string& doc, const std::string& id, const std::string& code) {
  auto script = bw::build_eval_script(doc, id, code);
  return script ? "ok" : script.error();
}

TEST(EvalScript, ChecksDocumentIdAndCodeInThatOrder) {
  // The longest accepted document ref is "r" and 15 digits. The fourth row adds a sixteenth digit
  // and is refused.
  const std::string digits15(15, '7');
  struct Row {
    std::string doc, id, code, want;
  } rows[] = {
      {"r1", "run-1", "return 1;", "ok"},
      {"r" + digits15, std::string(64, 'a'), std::string(32000, 'x'), "ok"},
      {"r", "a", "", "bad document ref"},
      {"r" + digits15 + "7", "a", "", "bad document ref"},
      {"R12", "a", "", "bad document ref"},
      {"r1a", "a", "", "bad document ref"},
      {"r\xd9\xa3", "a", "", "bad document ref"},  // an Arabic-Indic digit
      {"r1", std::string(65, 'a'), "", "bad script id"},
      {"r1", "", "", "bad script id"},
      {"r1", "a.b", "", "bad script id"},
      {"r1", "a", std::string(32001, 'x'), "script too large"},
      // The bound counts bytes: 10,667 three-byte characters are 32,001 bytes.
      {"r1", "a", [] { std::string s; for (int i = 0; i < 10667; ++i) s += "\xe2\x82\xac"; return s; }(), "script too large"},
      // The first failing check answers.
      {"x", "a.b", std::string(40000, 'x'), "bad document ref"},
      {"r1", "a.b", std::string(40000, 'x'), "bad script id"},
  };
  // Document and id are printed on failure, but not the code, which can be 40,000 bytes long.
  for (const auto& row : rows) EXPECT_EQ(eval_outcome(row.doc, row.id, row.code), row.want) << row.doc << " / " << row.id;
}

// The id and the code here look like the template's own placeholders. A builder that replaced
// placeholders one after another in the growing text would fill them in again and corrupt both
// values.
TEST(EvalScript, InsertsValuesUnchangedAndNeverSearchesThem) {
  const auto script = bw::build_eval_script("r42", "__DOC__", "return '__CODE__ __ID__';");
  ASSERT_TRUE(script.ok());
  const std::string& s = *script;
  // The doc twice, the id once, the code once and on lines of its own.
  std::size_t docs = 0;
  // Stepping on by one character from each hit finds the next one. The quotes in the pattern keep
  // it from matching r42 inside a longer word.
  for (auto at = s.find("\"r42\""); at != std::string::npos; at = s.find("\"r42\"", at + 1)) ++docs;
  EXPECT_EQ(docs, 2u);
  EXPECT_NE(s.find("evaluate(\"__DOC__\", \"r42\""), std::string::npos) << s;
  EXPECT_NE(s.find("\nreturn '__CODE__ __ID__';\n"), std::string::npos) << s;
  // The id legitimately leaves "__DOC__" in the script, followed by a quote. The closing bracket
  // in the pattern limits the match to a placeholder that was never filled.
  EXPECT_EQ(s.find("__DOC__)"), std::string::npos) << "a placeholder was left in the template: " << s;
}

TEST(PageScripts, OnlyATextWithinTheLimitLeavesThePage) {
  // An empty operation and the short code "void 0;" add no "return " of their own, which the count
  // below depends on.
  const Json op = Json::object();
  bw::AnnotateCommand poll;
  const std::pair<const char*, zelvo::Result<std::string>> scripts[] = {
      {"eval", bw::build_eval_script("r1", "a", "void 0;", 4096)},
      {"agent", bw::build_agent_script(op, std::nullopt, 4096)},
      {"annotate", bw::build_annotate_script(poll, 4096)},
  };
  for (const auto& [name, script] : scripts) {
    ASSERT_TRUE(script.ok()) << name;
    // The page's own JSON.stringify may answer anything: whatever it gives
    // leaves through the one limit line at the script's end.
    const std::string limit_line = "\n  return typeof answer === \"string\" && answer.length <= 4096 ? answer : null;\n})()\n";
    // Must come before the subtraction below: with a shorter script the unsigned difference would
    // wrap and substr would throw.
    ASSERT_GE(script->size(), limit_line.size()) << name;
    EXPECT_EQ(script->substr(script->size() - limit_line.size()), limit_line) << name << *script;
    std::size_t returns = 0;
    for (auto at = script->find("return "); at != std::string::npos; at = script->find("return ", at + 1)) ++returns;
    // A second return could hand an answer to the caller without passing the length test, so
    // exactly one may exist.
    EXPECT_EQ(returns, 1u) << name << *script;
    EXPECT_EQ(script->find("__LIMIT__"), std::string::npos) << name;
  }
  // Without a limit of the caller's, the page commands' own.
  EXPECT_NE(bw::build_agent_script(op, std::nullopt)->find("<= 16777216 ?"), std::string::npos);
}

TEST(AgentScript, PageCommandCarriesInstallAndSortedOp) {
  // This Json type keeps insertion order, so "z" goes in before "a". The expected text has the
  // keys sorted at each level, also in the object inside the array, so the builder must do the
  // sorting.
  const Json op = Json::parse(R"({"z":1,"a":{"y":true,"b":[{"d":1,"c":2}]}})");
  auto with_code = bw::build_agent_script(op, std::string("window[Symbol.for('zelvo.agent')] = {};"));
  ASSERT_TRUE(with_code.ok());
  EXPECT_EQ(page_command_of(*with_code), R"({"install":true,"op":{"a":{"b":[{"c":2,"d":1}],"y":true},"z":1}})");
  EXPECT_NE(with_code->find("window[Symbol.for('zelvo.agent')] = {};"), std::string::npos);

  // No code and empty code mean the same: nothing to install, so "install" is false in both
  // rounds.
  for (const auto& code : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto without = bw::build_agent_script(Json::object(), code);
    ASSERT_TRUE(without.ok());
    EXPECT_EQ(page_command_of(*without), R"({"install":false,"op":{}})");
  }
}

TEST(AgentScript, BoundsCodeAndPageCommandAtTheirExactSizes) {
  // 262,144 bytes of code are accepted and one more is refused, so the bound itself is inclusive.
  EXPECT_TRUE(bw::build_agent_script(Json::object(), std::string(262144, 'x')).ok());
  auto too_much = bw::build_agent_script(Json::object(), std::string(262145, 'x'));
  ASSERT_FALSE(too_much.ok());
  EXPECT_EQ(too_much.error(), "agent code too large");

  // {"install":false,"op":{"a":"<filler>"}} is 29 bytes around the filler.
  const std::string frame = R"({"install":false,"op":{"a":""}})";
  // Pads the operation until the whole page command, not just the operation, has the wanted
  // length. The filler needs no JSON escaping, so each letter adds one byte.
  auto op_of = [&](std::size_t total) { return Json{{"a", std::string(total - frame.size(), 'f')}}; };
  auto exact = bw::build_agent_script(op_of(65536), std::nullopt);
  ASSERT_TRUE(exact.ok());
  // Confirms that the padding really hit the bound. Without it the accepted case could be well
  // below 65,536 and prove little.
  EXPECT_EQ(page_command_of(*exact).size(), 65536u);
  auto over = bw::build_agent_script(op_of(65537), std::nullopt);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "agent command too large");
}

// Runs JSON text through the reader and gives "ok" or the error. The text itself must be valid
// JSON, since Json::parse throws otherwise.
std::string read_outcome(const std::string& json_text) {
  auto command = bw::AnnotateCommand::from_json(Json::parse(json_text));
  return command ? "ok" : command.error();
}

TEST(AnnotateCommand, ReadsTheSixVariantsAndRefusesBadFields) {
  // 4294967295 is the largest unsigned 32-bit value. The list below holds the next number up,
  // which must be refused and not wrap to 0.
  EXPECT_EQ(read_outcome(R"({"command":"forget","id":4294967295})"), "ok");
  EXPECT_EQ(read_outcome(R"({"command":"poll","extra":1})"), "ok");
  EXPECT_EQ(read_outcome(R"({"command":"number","numbers":[]})"), "ok");
  // Covers negative, fractional, too large and textual ids, missing fields, a colour that is no
  // string, a triple in place of a pair, and a command that is no object.
  for (const char* bad : {R"({"command":"forget","id":-1})", R"({"command":"forget","id":1.5})",
                          R"({"command":"forget","id":4294967296})", R"({"command":"forget","id":"3"})",
                          R"({"command":"forget"})", R"({"command":"install"})", R"({"command":"start","color":3})",
                          R"({"command":"number","numbers":[[1,2,3]]})", R"({"id":3})", R"("poll")"}) {
    EXPECT_NE(read_outcome(bad), "ok") << bad;
  }
  EXPECT_EQ(read_outcome(R"({"command":"draw"})"),
            "unknown variant `draw`, expected one of `install`, `start`, `stop`, `forget`, `number`, `poll`");
}

// The limit of 64 counts characters. Seventy of these letters are 140 bytes and the expected 64
// are 128 bytes; a cut after 64 bytes would leave just 32 letters.
TEST(AnnotateScript, CutsColourByCharactersAndNumbersByPairs) {
  bw::AnnotateCommand start;
  start.kind = bw::AnnotateCommand::Kind::Start;
  for (int i = 0; i < 70; ++i) start.color += "\xc3\xa9";  // é, two bytes each
  auto script = bw::build_annotate_script(start);
  ASSERT_TRUE(script.ok());
  std::string sixty_four;
  for (int i = 0; i < 64; ++i) sixty_four += "\xc3\xa9";
  EXPECT_EQ(page_command_of(*script), R"({"color":")" + sixty_four + R"(","command":"start"})");

  bw::AnnotateCommand number;
  number.kind = bw::AnnotateCommand::Kind::Number;
  // The pairs run from [0,1] to [500,501]. Keeping the first 500 makes [499,500] the last one
  // sent; the surplus pair is dropped without an error.
  for (std::uint32_t i = 0; i < 501; ++i) number.numbers.push_back({i, i + 1});
  auto numbered = bw::build_annotate_script(number);
  ASSERT_TRUE(numbered.ok());
  const auto sent = Json::parse(page_command_of(*numbered));
  ASSERT_EQ(sent["numbers"].size(), 500u);
  EXPECT_EQ(sent["numbers"][499], Json::parse("[499,500]"));

  number.numbers.clear();
  // An empty list is still written as an empty array and the key is not left out.
  EXPECT_EQ(page_command_of(*bw::build_annotate_script(number)), R"({"command":"number","numbers":[]})");
}

// The code travels in the script beside the page command, not inside it, so the command holds
// nothing but its tag.
TEST(AnnotateScript, InstallSendsOnlyTheTagAndBoundsTheCode) {
  bw::AnnotateCommand install;
  install.kind = bw::AnnotateCommand::Kind::Install;
  install.code = "return { start() {}, stop() {}, forget() {}, number() {} };";
  auto script = bw::build_annotate_script(install);
  ASSERT_TRUE(script.ok());
  EXPECT_EQ(page_command_of(*script), R"({"command":"install"})");
  EXPECT_NE(script->find(install.code), std::string::npos);

  install.code.assign(262144, 'x');
  EXPECT_TRUE(bw::build_annotate_script(install).ok());
  // One byte more on the same command object, so nothing but the size can explain the refusal.
  install.code.push_back('x');
  auto over = bw::build_annotate_script(install);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "annotate code too large");

  // The code place stays empty for every other variant, whatever `code` holds.
  bw::AnnotateCommand poll;
  poll.code = "should not reach the page";
  EXPECT_EQ(bw::build_annotate_script(poll)->find(poll.code), std::string::npos);
}

TEST(FindScript, WritesTheQueryAsAJsonStringAndTheDirection) {
  // The query holds a quote, a backslash and a newline, each of which would break the script if
  // written raw. The flag becomes the third argument of window.find, which asks for a backwards
  // search.
  EXPECT_EQ(bw::build_find_script("a\"b\\c\nd", true),
            "(() => { try { return Boolean(window.find(\"a\\\"b\\\\c\\nd\", false, true, true, false, false, false)); }"
            " catch { return false; } })()");
  EXPECT_NE(bw::build_find_script("x", false).find("\"x\", false, false, true"), std::string::npos);
}

TEST(FindScript, OnlyTrueMeansFound) {
  struct Row {
    const char* answer;
    bool found;
  } rows[] = {{"true", true}, {"  true\n", true}, {"True", false}, {"1", false}, {"", false}, {"\"true\"", false}};
  // Surrounding white space is ignored, but the word must match exactly: another case, a number or
  // a quoted "true" counts as not found.
  for (const auto& row : rows) EXPECT_EQ(bw::find_answer_found(row.answer), row.found) << row.answer;
}

}  // namespace
