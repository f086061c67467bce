#include "diagnostics/redaction.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>
#include <vector>

#include "diag_test_util.hpp"
#include "test_env.hpp"

using namespace zelvo::diagnostics;

namespace {

RedactionFolders al_folders() {
  RedactionFolders f;
  f.home = "/home/al";
  f.quarno_dir = "/home/al/.zelvo-ai/quarno";
  return f;
}

struct Case {
  const char* name;
  std::string input;
  std::string expected;
  std::uint64_t count;
};

void run_cases(const std::vector<Case>& cases, const RedactionFolders& folders) {
  for (const auto& c : cases) {
    std::uint64_t counter = 7;  // redact_text only ever adds
    EXPECT_EQ(redact_text_with(c.input, counter, folders), c.expected) << c.name;
    EXPECT_EQ(counter, 7 + c.count) << c.name;
  }
}

}  // namespace

TEST(Redaction, SecretsTable) {
  const std::string esc = "\x1b";
  run_cases(
      {
          {"nothing to redact", "plain log line: started 3 workers", "plain log line: started 3 workers", 0},
          {"two colour sequences count once", esc + "[31mred" + esc + "[0m word", "red word", 1},
          {"a lone escape stays", esc + "]x " + esc + "[1;2 m" + esc + "[1 ?m", esc + "]x " + esc + "[1 ?m", 1},
          {"upper-case header names", "SET-COOKIE: a=1\nAUTHORIZATION: BASIC dXNlcjpwYXNz",
           "SET-COOKIE: <redacted>\nAUTHORIZATION: BASIC <redacted>", 2},
          {"authorization header keeps scheme", "Authorization: Bearer abcdef1234567890XYZ",
           "Authorization: Bearer <redacted>", 1},
          {"authorization as JSON member", R"({"Authorization": "Bearer abcdef1234567890XYZ"})",
           R"({"Authorization": "Bearer <redacted>"})", 1},
          {"scheme word alone stays", "Authorization: Bearer", "Authorization: Bearer", 0},
          {"quoted strong value keeps quotes", R"(password="hunter2secret")", R"(password="<redacted>")", 1},
          {"short unquoted value after colon stays", "password: abc12", "password: abc12", 0},
          {"short value after '=' falls to the env rule", "password=abc12", "password=<redacted>", 1},
          {"all-digit value of a plain strong key stays", "api_key: 123456789", "api_key: 123456789", 0},
          {"all-digit value of a pass key goes", "password: 123456789", "password: <redacted>", 1},
          {"digits after NAME_TOKEN= go by the env rule", "MY_TOKEN=123456", "MY_TOKEN=<redacted>", 1},
          {"weak key, 7 bytes", "mytoken: abcdefg", "mytoken: abcdefg", 0},
          {"weak key, 8 letters", "mytoken: abcdefgh", "mytoken: abcdefgh", 0},
          {"weak key, 8 bytes with a digit", "mytoken: abcdefg1", "mytoken: <redacted>", 1},
          {"weak key, 8 bytes with a dot", "mytoken: abcdefg.", "mytoken: <redacted>", 1},
          {"weak key, 20 letters", "mytoken: abcdefghijklmnopqrst", "mytoken: <redacted>", 1},
          {"weak key, 20 digits", "mytoken: 12345678901234567890", "mytoken: 12345678901234567890", 0},
          {"flag value of any length", "run --password abc", "run --password <redacted>", 1},
          {"all-digit flag value of a plain key", "run --api-key 1234", "run --api-key 1234", 0},
          {"bearer letters 8-19 stay", "Bearer abcdefghijkl", "Bearer abcdefghijkl", 0},
          {"bearer with a digit goes", "Bearer abcdefghijk1", "Bearer <redacted>", 1},
          {"URL credentials, query values and fragment", "https://u:p@h/x?a=1&b=2#f",
           "https://<redacted>@h/x?a=<redacted>&b=<redacted>#<redacted>", 4},
          {"several cookies become one placeholder", "Cookie: a=1; b=2; c=3", "Cookie: <redacted>", 1},
          {"quoted cookie header keeps its quotes", R"({"Cookie": "a=1; b=2"})", R"({"Cookie": "<redacted>"})", 1},
          {"private key block", "x\n-----BEGIN RSA PRIVATE KEY-----\nabc\ndef\n-----END RSA PRIVATE KEY-----\ny",
           "x\n<redacted private key>\ny", 1},
          {"secret key prefix", "key sk-abcdefghijklmnopqrstuvwx end", "key <redacted token> end", 1},
          {"token shapes", "hf_abcdefghijklmnopqrstu ghp_abcdefghijklmnop1234 AKIAABCDEFGHIJKLMNOP",
           "<redacted token> <redacted token> <redacted token>", 3},
          {"JSON web token", "t=eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.abcdefghij", "t=<redacted token>", 1},
          {"native path lease", "native_path_lease: abc_DEF.ghi-JKL",
           "native_path_lease: <redacted native path lease>", 1},
          {"env assignment loses spaces and quotes", "export DB_SECRET_X = 'x y'", "export DB_SECRET_X=<redacted>", 1},
          {"e-mail address", "mail bob@example.com now", "mail <redacted email> now", 1},
      },
      al_folders());
}

TEST(Redaction, SecondPassTable) {
  // Sentinel-aware rules leave their own output alone; the others replace
  // (and count) the placeholder again, as the rules say.
  run_cases(
      {
          {"authorization header", "Authorization: Bearer <redacted>", "Authorization: Bearer <redacted>", 0},
          {"env assignment with a sentinel", "TOKEN=<redacted> next", "TOKEN=<redacted> next", 0},
          {"authorization value with a sentinel", "Authorization: <redacted>, next",
           "Authorization: <redacted>, next", 0},
          {"quoted strong value again", R"(password="<redacted>")", R"(password="<redacted>")", 1},
          {"cookie again", "Cookie: <redacted>", "Cookie: <redacted>", 1},
          {"query value again", "/x?a=<redacted>", "/x?a=<redacted>", 1},
      },
      al_folders());
}

TEST(Redaction, FoldersTable) {
  run_cases(
      {
          {"quarno home before home", "see /home/al/.zelvo-ai/quarno/logs/x and /home/al/docs",
           "see <quarno_home>/logs/x and $HOME/docs", 2},
          {"backslash forms", R"(C:\home\al\.zelvo-ai\quarno\x)", R"(C:<quarno_home>\x)", 1},
          {"other unix users", "/home/bob/x and /Users/carol/.zelvo-ai/quarno/y", "$HOME/x and <quarno_home>/y", 2},
          {"windows profiles", R"(C:\Users\dave\x and d:/users/eve/.zelvo-ai/quarno/z)",
           R"(%USERPROFILE%\x and <quarno_home>/z)", 2},
      },
      al_folders());

  RedactionFolders chosen = al_folders();
  chosen.chosen_root = "/data/q";
  chosen.quarno_dir = "/data/q";
  run_cases({{"chosen root", "/data/q/logs and /home/al/x", "<quarno_home>/logs and $HOME/x", 2}}, chosen);

  // A home folder of "/" must not turn every separator into "$HOME".
  RedactionFolders root;
  root.home = "/";
  root.quarno_dir = "/.zelvo-ai/quarno";
  run_cases({{"root home", "/usr/bin and /.zelvo-ai/quarno/logs", "/usr/bin and <quarno_home>/logs", 1}}, root);
}

TEST(Redaction, UnicodeBoundariesAndSpaces) {
  // RE2's ASCII-only boundaries must never let through what a Unicode-aware
  // boundary would catch.
  run_cases(
      {
          {"e-mail after a non-ASCII letter", "é+@x.co", "é<redacted email>", 1},
          {"key ending in a long s", "credentialſ: abcdefgh1", "credentialſ: <redacted>", 1},
          {"env name starting with the Kelvin sign", "x \u212AEY=abcdef", "x \u212AEY=<redacted>", 1},
          {"scheme starting with a long s", "\u017Fftp://u:p@h", "\u017Fftp://<redacted>@h", 1},
          {"windows drive after a no-break space", "A\u00A0\u212A:\\Users\\bob\\x", "A\u00A0%USERPROFILE%\\x", 1},
          {"unicode white space around '='", "TOKEN\u3000=\u3000abcdef", "TOKEN=<redacted>", 1},
          {"URL user ends at a no-break space", "ftp://u\u00A0x:p@h", "ftp://u\u00A0x:p@h", 0},
      },
      al_folders());
}

TEST(Redaction, InvalidUtf8IsReplacedNotDropped) {
  std::uint64_t counter = 0;
  EXPECT_EQ(redact_text_with(std::string("ok \xff token=abcdef12"), counter, al_folders()),
            "ok \xEF\xBF\xBD token=<redacted>");
  EXPECT_EQ(counter, 1u);
}

TEST(Redaction, SentinelRule) {
  const std::pair<const char*, bool> cases[] = {
      {"<redacted>", true},         {"<redacted token>", true}, {"<redacted private key>", true},
      {"\"<redacted>\"", true},     {"'<redacted>;", true},     {"<redacted>\u3000", true},
      {"", false},                  {"\"", false},              {"<redacted email>", false},
      {"<redacted>>", false},       {"x<redacted>", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_sentinel(text), expected) << text;
}

TEST(Redaction, PatternTextsAndUnicodeSpace) {
  using namespace redaction_detail;
  EXPECT_EQ(kStrongKeys.size(), 265u);
  EXPECT_EQ(kWeakKeys.size(), 40u);
  EXPECT_EQ(kValuePart.size(), 217u);
  EXPECT_EQ(expand_unicode_space(R"(a\sb)"), R"(a[\t-\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}]b)");
  EXPECT_EQ(expand_unicode_space(R"([^\s\\s])"),
            R"([^\t-\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}\\s])");
  EXPECT_EQ(expand_unicode_space(R"([]\s])"),
            R"([]\t-\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}])");
}

TEST(Redaction, PatternsBuildOnceUnderConcurrentFirstUse) {
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  std::vector<std::string> results(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      std::uint64_t counter = 0;
      results[i] = redact_text_with("password=hunter22 bob@example.com", counter, al_folders());
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "password=<redacted> <redacted email>");
  EXPECT_EQ(redaction_detail::pattern_builds(), 1);
}

TEST(Redaction, ReadsFoldersFromTheEnvironment) {
  zt::TempDir home;
  zt::write_file(home / ".zelvo-ai/desktop_quarno_home", "/data/chosen\n");
  diag_test::with_home(home.path(), [&] {
    std::uint64_t counter = 0;
    const std::string text = "/data/chosen/x " + (home / ".zelvo-ai/quarno/logs").string() + " " +
                             (home / "notes").string();
    EXPECT_EQ(redact_text(text, counter), "<quarno_home>/x <quarno_home>/logs $HOME/notes");
    EXPECT_EQ(counter, 3u);
  });
}
