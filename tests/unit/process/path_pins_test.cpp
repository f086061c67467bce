/*
 * Checks how relative path settings are turned into absolute pins before a child is moved to
 * another folder, along with the smaller rules behind it: which values are paths, home expansion
 * and variable expansion. The main table is run by run_case, which sets up variables, a current
 * folder and sometimes a scripted folder reading, then calls pins_for_move. That state belongs to
 * the whole process and is not put back, so each case runs in zt::run_in_child. The expected
 * answer is one of three: an error, keeping the directory, or an ordered list of pins.
 */
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <filesystem>

#include "process/managed_env.hpp"
#include "process/path_pins.hpp"
#include "test_env.hpp"

namespace zelvo::process {
// GoogleTest finds this through argument-dependent lookup, so it has to stand in the namespace of
// Pin. Failures then show NAME=value instead of raw bytes.
void PrintTo(const Pin& pin, std::ostream* os) { *os << pin.name << "=" << pin.value; }
}  // namespace zelvo::process

using namespace zelvo;
using namespace zelvo::process;
namespace fs = std::filesystem;

namespace {

// Puts the temporary folders into the table's texts: with base = /t/work, "{base}/src:{base}"
// becomes "/t/work/src:/t/work". Each search resumes behind the inserted value, so a value that
// contained its own token could not loop forever.
std::string fill(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) {
    const std::string token = "{" + key + "}";
    for (auto pos = text.find(token); pos != std::string::npos; pos = text.find(token, pos + value.size()))
      text.replace(pos, token.size(), value);
  }
  return text;
}

// Deleted means the process stands in a folder that has been removed, so its path can no longer be
// read.
enum class Cwd { Base, Target, Deleted };

struct Case {
  const char* what;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::pair<std::string, std::string>> expected_pins;  // when neither keep nor error
  // A null error means the call must succeed. When set, it is compared as the whole message, and
  // it is looked at before keep.
  const char* error = nullptr;
  // Expects the answer to leave the child in the current folder, which must come with no pins.
  bool keep = false;
  Cwd cwd = Cwd::Base;
  // Names the caller will remove or replace in the child, and which therefore must not show up
  // among the pins.
  std::vector<std::string_view> overrides = {};
  // Successive answers of the current-directory reading ("base" or "none"),
  // the last one repeating; empty for the real reading.
  std::vector<std::string> cwd_reads = {};
};

void run_case(const Case& k) {
  zt::TempDir tmp;
  // The target lies below home, apart from base, so a pin made against the wrong folder gives a
  // different text.
  const fs::path base = tmp / "work", home = tmp / "home", target = home / ".zelvo-ai";
  fs::create_directories(base);
  fs::create_directories(target);
  const std::map<std::string, std::string> values = {{"base", base.string()}, {"home", home.string()}};
  ::clearenv();
  ::setenv("HOME", home.c_str(), 1);
  for (const auto& [name, value] : k.env) ::setenv(name.c_str(), fill(value, values).c_str(), 1);
  switch (k.cwd) {
    case Cwd::Base:
      fs::current_path(base);
      break;
    case Cwd::Target:
      fs::current_path(target);
      break;
    // Linux allows a process to remove its own current folder. The process stays in it, but asking
    // for the path fails from then on.
    case Cwd::Deleted:
      fs::create_directories(tmp / "doomed");
      fs::current_path(tmp / "doomed");
      fs::remove(tmp / "doomed");
      break;
  }
  if (!k.cwd_reads.empty()) {
    // The queue is shared, so copies of the reader go on from the same place instead of each
    // replaying the script from its start.
    auto reads = std::make_shared<std::deque<std::string>>(k.cwd_reads.begin(), k.cwd_reads.end());
    set_current_dir_reader_for_tests([reads, base]() -> std::optional<fs::path> {
      const std::string next = reads->front();
      // The last answer is never taken out, so front() stays valid however often the folder is
      // read. With {"none", "base"} the first reading fails and all later ones give base.
      if (reads->size() > 1) reads->pop_front();
      if (next == "none") return std::nullopt;
      return base;
    });
  }

  // Variables, current folder and reader must all be in place by now, since the call reads them.
  auto answer = pins_for_move(target, k.overrides);
  if (k.error) {
    ASSERT_FALSE(answer.ok()) << k.what;
    EXPECT_EQ(answer.error(), k.error) << k.what;
    return;
  }
  ASSERT_TRUE(answer.ok()) << k.what << ": " << answer.error();
  if (k.keep) {
    EXPECT_EQ(answer->kind, MoveAnswer::Kind::KeepDirectory) << k.what;
    EXPECT_TRUE(answer->pins.empty()) << k.what;
    return;
  }
  EXPECT_EQ(answer->kind, MoveAnswer::Kind::Pins) << k.what;
  std::vector<Pin> expected;
  for (const auto& [name, value] : k.expected_pins) expected.push_back({name, fill(value, values)});
  // Vectors are compared in order, so this also holds the table order of the pins.
  EXPECT_EQ(answer->pins, expected) << k.what;
}

}  // namespace

TEST(PinsForMove, Cases) {
  // A value is expanded once and then tested again. "$A" with A = "$B/x" gives "$B/x", which is
  // relative and would expand further, so it is an error. With A = "/a/$B" the result is already
  // absolute and needs no pin. An unset reference does not change on a second try, so it is pinned
  // as text: "{base}/$XDG_CACHE_HOME/hf". In PYTHONPATH an empty entry stands for the start
  // folder, so "src::/abs" yields "{base}/src:{base}:/abs".
  const std::vector<Case> cases = {
      {"relative value pinned against the start folder", {{"HF_HOME", "models"}}, {{"HF_HOME", "{base}/models"}}},
      {"home-relative value", {{"HF_HOME", "~/hf"}}, {{"HF_HOME", "{home}/hf"}}},
      {"profile folder wins over home", {{"HF_HOME", "~/hf"}, {"USERPROFILE", "/profile"}},
       {{"HF_HOME", "/profile/hf"}}},
      {"named user's home", {{"LLAMA_ARG_MODEL", "~root/m.gguf"}}, {{"LLAMA_ARG_MODEL", "/root/m.gguf"}}},
      {"absolute value", {{"HF_HOME", "/data/hf"}}, {}},
      {"absolute value with blanks is not rewritten", {{"HF_HOME", "  /data/hf \n"}}, {}},
      {"reference to a set variable", {{"HF_HOME", "$XDG_CACHE_HOME/hf"}, {"XDG_CACHE_HOME", "/c"}},
       {{"HF_HOME", "/c/hf"}}},
      {"reference to an unset variable stays and is pinned", {{"HF_HOME", "$XDG_CACHE_HOME/hf"}},
       {{"HF_HOME", "{base}/$XDG_CACHE_HOME/hf"}}},
      {"expansion that expands again", {{"HF_HOME", "$A"}, {"A", "$B/x"}, {"B", "/b"}}, {},
       "HF_HOME does not expand to one folder"},
      {"expansion that expands again but is absolute", {{"HF_HOME", "$A"}, {"A", "/a/$B"}, {"B", "x"}}, {}},
      {"variables outside the expanded seven are taken as written", {{"TORCH_HOME", "$T"}, {"T", "/t"}},
       {{"TORCH_HOME", "{base}/$T"}}},
      {"flag word is not a path", {{"ZELVO_ALLOW_LOCAL_PREQUANT_PATH", "TRUE"}}, {}},
      {"path list entry pinned", {{"ZELVO_ALLOW_LOCAL_PREQUANT_PATH", "models:/abs"}},
       {{"ZELVO_ALLOW_LOCAL_PREQUANT_PATH", "{base}/models:/abs"}}},
      {"inline JSON is not a path", {{"MLX_HOSTFILE", "[\"h1\",\"h2\"]"}, {"MLX_IBV_DEVICES", "{\"a\":1}"}}, {}},
      {"empty PYTHONPATH entry is the start folder", {{"PYTHONPATH", "src::/abs"}},
       {{"PYTHONPATH", "{base}/src:{base}:/abs"}}},
      {"absolute PYTHONPATH", {{"PYTHONPATH", "/a:/b"}}, {}},
      {"PYTHONPATH entries are trimmed", {{"PYTHONPATH", "/a: /b"}}, {{"PYTHONPATH", "/a:/b"}}},
      {"PYTHONPATH entries are not home-expanded", {{"PYTHONPATH", "~/lib"}}, {{"PYTHONPATH", "{base}/~/lib"}}},
      {"profile expansion in other path lists", {{"CUDA_RUNTIME_DLL_DIR", "~/lib:/x"}},
       {{"CUDA_RUNTIME_DLL_DIR", "{home}/lib:/x"}}},
      {"blank path list", {{"PYTHONPATH", "   "}}, {}},
      {"order: single paths in table order, then lists",
       {{"PYTHONPATH", "p"}, {"HF_HOME", "h"}, {"ZELVO_HOME", "z"}},
       {{"ZELVO_HOME", "{base}/z"}, {"HF_HOME", "{base}/h"}, {"PYTHONPATH", "{base}/p"}}},
      {"override names are never pinned", {{"ZELVO_HOME", "z"}, {"HF_HOME", "h"}, {"PYTHONPATH", "p"}},
       {{"HF_HOME", "{base}/h"}}, nullptr, false, Cwd::Base, {"ZELVO_HOME", "PYTHONPATH"}},
      {"started in the target: nothing to pin", {{"HF_HOME", "models"}, {"PYTHONPATH", "src"}}, {}, nullptr, false,
       Cwd::Target},
      {"foreign absolute forms are normalised against the current folder",
       {{"LLAMA_ARG_MODEL", "C:/x/./y//z/"}, {"LLAMA_ARG_MMPROJ", "\\models"}},
       {{"LLAMA_ARG_MODEL", "{base}/C:/x/y/z/"}, {"LLAMA_ARG_MMPROJ", "{base}/\\models"}}},
      {"deleted start folder with a relative value", {{"HF_HOME", "models"}}, {}, nullptr, true, Cwd::Deleted},
      {"deleted start folder with absolute values only", {{"HF_HOME", "/data"}, {"PYTHONPATH", "/a:/b"}}, {},
       nullptr, false, Cwd::Deleted},
      {"start folder reappears: relative value", {{"HF_HOME", "models"}}, {},
       "HF_HOME is relative and the directory it was written against is gone", false, Cwd::Base, {},
       {"none", "base"}},
      {"start folder reappears: empty PYTHONPATH entry", {{"PYTHONPATH", "/a::/b"}}, {},
       "PYTHONPATH names the directory it was written against, which is gone", false, Cwd::Base, {},
       {"none", "base"}},
      {"start folder reappears: absolute and non-path values pass", {{"HF_HOME", "~/x"}, {"MLX_HOSTFILE", "[1]"}},
       {}, nullptr, false, Cwd::Base, {}, {"none", "base"}},
      {"current folder unreadable while pinning a foreign absolute form", {{"LLAMA_ARG_MODEL", "C:models"}}, {},
       "LLAMA_ARG_MODEL names a path this machine cannot resolve", false, Cwd::Base, {}, {"base", "none", "base"}},
      {"the local repository is left alone instead", {{"QUARNO_LOCAL_REPO", "C:repo"}}, {}, nullptr, false,
       Cwd::Base, {}, {"base", "none", "base"}},
  };
  for (const auto& k : cases) EXPECT_EQ(zt::run_in_child([&] { run_case(k); }), 0) << k.what;
}

TEST(PinsForMove, NamesAPath) {
  struct Case {
    const char* name;
    const char* value;
    bool path;
  };
  // The exceptions belong to particular variables. Flag words in any letter case are no path for
  // ZELVO_ALLOW_LOCAL_PREQUANT_PATH, yet "true" is one for HF_HOME. Likewise inline JSON is
  // recognised for the two MLX names, while "[x]" in HF_HOME is a path. "2" is not a flag word and
  // so counts as a path.
  const Case cases[] = {
      {"ZELVO_ALLOW_LOCAL_PREQUANT_PATH", "0", false},    {"ZELVO_ALLOW_LOCAL_PREQUANT_PATH", "Yes", false},
      {"ZELVO_ALLOW_LOCAL_PREQUANT_PATH", "OFF", false},  {"ZELVO_ALLOW_LOCAL_PREQUANT_PATH", "models", true},
      {"ZELVO_ALLOW_LOCAL_PREQUANT_PATH", "2", true},     {"MLX_HOSTFILE", "[\"a\"]", false},
      {"MLX_IBV_DEVICES", "{}", false},                   {"MLX_HOSTFILE", "hosts.json", true},
      {"HF_HOME", "true", true},                          {"HF_HOME", "[x]", true},
  };
  for (const auto& k : cases) EXPECT_EQ(names_a_path(k.name, k.value), k.path) << k.name << "=" << k.value;
}

TEST(PinsForMove, HomeExpansion) {
  const std::optional<fs::path> profile = fs::path("/home/alice");
  EXPECT_EQ(expand_user("~", profile), "/home/alice");
  EXPECT_EQ(expand_user("~/a/b", profile), "/home/alice/a/b");
  // Without a profile folder the text stays as written. Nothing is guessed from elsewhere.
  EXPECT_EQ(expand_user("~/a", std::nullopt), "~/a");
  EXPECT_EQ(expand_user("a/~", profile), "a/~");
  // A named user is looked up in the system's user database and the given profile is ignored, so
  // this needs root's home to be /root. An unknown name leaves the value unchanged.
  EXPECT_EQ(expand_user("~root", profile), "/root");
  EXPECT_EQ(expand_user("~root/m", profile), "/root/m");
  EXPECT_EQ(expand_user("~zelvo-no-such-user/m", profile), "~zelvo-no-such-user/m");

  struct Case {
    const char* value;
    std::optional<std::string> profile;
    // The current user's name. It must equal the last part of the profile folder before another
    // user's home can be derived.
    std::optional<std::string> user;
    const char* expected;
  };
  // Another user's home is taken as a sibling of the profile: /home/alice with user alice turns
  // "~bob/x" into "/home/bob/x". If the user is carol or not known, the last folder cannot be
  // trusted to be a user name and the value stays. The same holds for the profile "alice", which
  // has no parent folder to put bob in.
  const Case cases[] = {
      {"~", "/home/alice", std::nullopt, "/home/alice"},
      {"~/x", "/home/alice", std::nullopt, "/home/alice/x"},
      {"~\\x", "/home/alice", std::nullopt, "/home/alice\\x"},
      {"~alice/x", "/home/alice", "alice", "/home/alice/x"},
      {"~bob/x", "/home/alice", "alice", "/home/bob/x"},
      {"~bob\\x", "C:\\Users\\alice", "alice", "C:\\Users\\bob\\x"},
      {"~bob/x", "/home/alice", "carol", "~bob/x"},
      {"~bob/x", "/home/alice", std::nullopt, "~bob/x"},
      {"~bob/x", "alice", "alice", "~bob/x"},
      {"~/x", std::nullopt, "alice", "~/x"},
      {"x/~", "/home/alice", "alice", "x/~"},
  };
  for (const auto& k : cases) {
    // On POSIX a path does not split at backslashes, so the case with C:\Users\alice passes only
    // if the tested function cuts at them itself.
    const auto p = k.profile ? std::optional<fs::path>(*k.profile) : std::nullopt;
    EXPECT_EQ(expand_windows_user(k.value, p, k.user), k.expected) << k.value;
  }
}

TEST(PinsForMove, VariableExpansion) {
  EXPECT_EQ(zt::run_in_child([] {
              ::setenv("ZT_A", "1", 1);
              ::setenv("ZT_BAD", "\xff", 1);
              ::unsetenv("ZT_UNSET");
              // The longest possible name is taken, so "$ZT_Ax" asks for ZT_Ax, which is not set,
              // and stays, while "${ZT_A}x" gives "1x". Unset names, unclosed braces and a value
              // that is not valid UTF-8 also leave the reference as written. The result is not
              // scanned again: in "$$ZT_A" the first "$" remains and the output is "$1".
              const std::pair<const char*, const char*> cases[] = {
                  {"$ZT_A/x", "1/x"},         {"${ZT_A}x", "1x"},          {"$ZT_Ax", "$ZT_Ax"},
                  {"$ZT_UNSET/x", "$ZT_UNSET/x"}, {"${ZT_UNSET}", "${ZT_UNSET}"}, {"$", "$"},
                  {"a$-b", "a$-b"},           {"${}", "${}"},              {"${ZT_A", "${ZT_A"},
                  {"$ZT_A$ZT_A", "11"},       {"${ZT_A}}", "1}"},          {"$ZT_BAD", "$ZT_BAD"},
                  {"$$ZT_A", "$1"},
              };
              for (const auto& [in, out] : cases) EXPECT_EQ(expand_posix_vars(in), out) << in;
            }),
            0);
}
