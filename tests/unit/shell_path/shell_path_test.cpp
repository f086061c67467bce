/*
 * Checks the texts of the commands that list a login shell's environment, the test for shells
 * without POSIX syntax, and the parsing of the output. Both commands print a marker, run env and
 * print the marker again, and parse_listing looks for PATH after the first marker, up to the
 * second if there is one. Removal of terminal escapes is also tested by itself.
 */
#include "shell_path/shell_path.hpp"

#include <gtest/gtest.h>

using namespace zelvo::shell_path;
using Kind = LoginShellOutcome::Kind;

namespace {
// A std::string, so that + joins it with the literals in the cases below.
const std::string M(kMarker);
}

TEST(LoginShellCommands, ExactTexts) {
  // The marker is spelled out instead of taken from kMarker, so a change to the constant shows up
  // here.
  EXPECT_EQ(simple_command(), "echo -n \"_SHELL_ENV_DELIMITER_\"; env; echo -n \"_SHELL_ENV_DELIMITER_\"; exit");
  EXPECT_EQ(posix_wrapper_command(),
            "if [ -n \"${ZSH_VERSION-}\" ]; then eval 'unsetopt RCS' 2>/dev/null || :; fi; (unset HISTFILE) "
            "2>/dev/null && unset HISTFILE; exec /bin/sh -c 'printf \"%s\" \"_SHELL_ENV_DELIMITER_\"; env; printf "
            "\"%s\" \"_SHELL_ENV_DELIMITER_\"'");
}

TEST(LoginShellCommands, NonPosixShellNames) {
  // The last path component decides, and case counts: "/usr/bin/fish/" still names fish, while
  // "Fish", "fishy" and "/x/fish/.." do not.
  const std::pair<const char*, bool> cases[] = {
      {"/usr/bin/fish", true},  {"fish", true},         {"/usr/bin/fish/", true}, {"/usr/bin/Fish", false},
      {"/bin/tcsh", true},      {"/opt/nu", true},      {"/usr/bin/pwsh", true},  {"/bin/bash", false},
      {"/bin/sh", false},       {"/usr/bin/zsh", false}, {"", false},            {"/", false},
      {"/x/fish/..", false},    {"/usr/bin/fishy", false},
  };
  for (const auto& [shell, non_posix] : cases) EXPECT_EQ(is_non_posix_shell(shell), non_posix) << shell;
}

TEST(LoginShellListing, Parsing) {
  struct Case {
    const char* what;
    std::string output;
    Kind kind;
    std::string path;
  };
  // PATH= counts only at the start of a line, once escapes are removed, so MYPATH= and an indented
  // PATH= are passed over. An empty PATH is still a PathValue and differs from NoPathLine.
  const std::vector<Case> cases = {
      {"no marker", "PATH=/x\n", Kind::Failed, ""},
      {"last PATH line wins", "banner PATH=/banner\n" + M + "HOME=/h\nPATH=/a\nPATH=/b\n" + M + "PATH=/after\n",
       Kind::PathValue, "/b"},
      {"empty PATH", M + "PATH=\n" + M, Kind::PathValue, ""},
      {"no PATH line", M + "HOME=/h\nMYPATH=/x\n PATH=/indented\n" + M, Kind::NoPathLine, ""},
      {"colour escapes before PATH", M + "\x1b[1;32mPATH=/c\x1b[0m\n" + M, Kind::PathValue, "/c"},
      {"title sequence before PATH", M + "\x1b]0;my title\x07PATH=/d\n" + M, Kind::PathValue, "/d"},
      {"carriage return dropped", M + "PATH=/e\r\n" + M, Kind::PathValue, "/e"},
      {"only one marker: everything after it", "motd\n" + M + "PATH=/f\n", Kind::PathValue, "/f"},
      {"invalid UTF-8 replaced", M + "PATH=/g\xff\n" + M, Kind::PathValue, "/g\xEF\xBF\xBD"},
  };
  for (const auto& k : cases) {
    const auto outcome = parse_listing(k.output);
    EXPECT_EQ(outcome.kind, k.kind) << k.what;
    EXPECT_EQ(outcome.path, k.path) << k.what;
  }
}

TEST(LoginShellListing, EscapeRemoval) {
  // Newline is kept, while tab and carriage return go. Title and link sequences end at BEL or at
  // ESC with a backslash. Literals such as "\xc2\x9b" "31mx" are split because a hex escape would
  // otherwise swallow the digits after it.
  const std::pair<std::string, std::string> cases[] = {
      {"\x1b[31mred\x1b[0m", "red"},
      {"\x1b[?2004hx", "x"},
      {"\x1b]0;title\x07x", "x"},
      {"\x1b]8;;http://a\x1b\\link\x1b]8;;\x1b\\", "link"},
      {"\x1bPdevice\x1b\\x", "x"},
      {"\x1b(Bx", "x"},
      {"\x1bMx", "x"},
      {"\xc2\x9b" "31mx", "x"},       // C1 control sequence introducer
      {"a\tb\rc\x01" "d\x7f", "abcd\x7f"},  // C0 removed, DEL kept
      {"\xc2\x85x", "x"},             // C1 control removed
      {"line\nnext\n", "line\nnext\n"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"end\x1b", "end"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_terminal_escapes(in), out) << ::testing::PrintToString(in);
}
