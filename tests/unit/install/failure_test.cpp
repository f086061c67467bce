/*
 * Checks how the evidence collected while an installer runs becomes one failure message and a
 * disk-full flag. The tests feed output lines, error markers and security ids into a
 * FailureEvidence, either directly or through the locked InstallFailureContext, and
 * compose_failure() then picks the message from what is left. Evidence has to be fed before
 * composing, and the order of feeding matters, because clears and later markers undo earlier ones.
 * The remaining tests cover helpers for matching error ids, cutting long lines and reporting a
 * script that cannot be read.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "install/failure.hpp"
#include "test_env.hpp"

using namespace zelvo::install;

namespace {

constexpr auto Out = InstallOutputStream::Stdout;
constexpr auto Err = InstallOutputStream::Stderr;
// The text used when no evidence is left to quote. It is also the base to which security wording
// is added when no line was remembered.
const std::string kExit1 = "Installation failed with exit code 1. Open the installer logs for details.";

// A script path that exists, so composition never takes the vanished-script branch.
struct Script {
  // Members are initialised in declaration order, so dir has to stay above path, whose initialiser
  // uses it.
  zt::TempDir dir;
  std::filesystem::path path = dir / "install.sh";
  Script() { zt::write_file(path, "exit 1\n"); }
};

ComposedFailure compose(const std::function<void(FailureEvidence&)>& feed, int code = 1) {
  Script script;
  InstallFailureContext context;
  // The temporary returned by lock() lives until the semicolon, so the context is unlocked again
  // before compose_failure() gets it.
  feed(*context.lock());
  return compose_failure(context, code, script.path);
}

}  // namespace

// The rows together fix the order of strength: an error marker beats a default line and a
// remembered line, and the exit code text is used when nothing else is left. Texts are trimmed
// before they are quoted.
TEST(InstallFailure, MessageIsChosenFromTheStrongestEvidence) {
  struct Case {
    const char* name;
    std::function<void(FailureEvidence&)> feed;
    std::string message;
    bool disk_full;
  };
  const Case cases[] = {
      {"error marker", [](FailureEvidence& e) { e.push_output(Out, "noise"); e.set_error_marker("  Could not fetch  "); },
       "Installation failed: Could not fetch", false},
      {"newest remembered line, from stderr",
       [](FailureEvidence& e) { e.push_output(Out, "first"); e.push_output(Err, "  from stderr "); },
       "Installation failed: from stderr", false},
      {"no output at all", [](FailureEvidence&) {}, kExit1, false},
      {"blank lines are not remembered", [](FailureEvidence& e) { e.push_output(Out, "   "); }, kExit1, false},
      {"error then clear on stdout falls back to the newest line",
       [](FailureEvidence& e) {
         e.set_default_line("default text");
         e.set_error_marker("first");
         // This drops the marker, and the default line set before it does not come back either.
         // The plain line pushed afterwards is therefore the only evidence left.
         e.clear_failure(Out, "t1");
         e.push_output(Out, "last plain");
       },
       "Installation failed: last plain", false},
      {"a clear on stderr keeps the stdout message but forgets stderr lines",
       [](FailureEvidence& e) {
         e.set_error_marker("stdout failure");
         e.push_output(Err, "stderr noise");
         // The marker was stored without naming a stream and counts as stdout's, so a clear for
         // stderr must leave it alone.
         e.clear_failure(Err, "t");
       },
       "Installation failed: stdout failure", false},
      {"full disk on stderr, then an error-output marker with a label",
       [](FailureEvidence& e) {
         // This line is two pushes old when the marker arrives, yet it is quoted instead of "later
         // line": for an error-output marker, a full-disk line outranks a newer ordinary one. It
         // also sets the disk flag.
         e.push_output(Err, "OSError: [Errno 28] No space left on device (os error 28)");
         e.push_output(Err, "later line");
         // The label is trimmed and put before the evidence with a colon. The next rows cover a
         // label that equals the evidence, which is not repeated, and a missing label or missing
         // evidence, where the other one stands alone.
         e.capture_output_error(Err, " Download failed ");
       },
       "Installation failed: Download failed: OSError: [Errno 28] No space left on device (os error 28)", true},
      {"error-output marker whose label equals the evidence",
       [](FailureEvidence& e) { e.push_output(Err, "boom"); e.capture_output_error(Err, "boom"); },
       "Installation failed: boom", false},
      {"error-output marker without label takes the evidence",
       [](FailureEvidence& e) { e.push_output(Out, "boom"); e.capture_output_error(Out, "  "); },
       "Installation failed: boom", false},
      {"error-output marker without evidence takes the label",
       [](FailureEvidence& e) { e.push_output(Out, "other stream"); e.capture_output_error(Err, "Label only"); },
       "Installation failed: Label only", false},
      {"error-output marker without evidence or label changes nothing",
       [](FailureEvidence& e) { e.capture_output_error(Err, " "); }, kExit1, false},
      {"default line that says the disk is full",
       [](FailureEvidence& e) { e.set_default_line("Not enough free space, so the disk is full"); },
       "Installation failed: Not enough free space, so the disk is full", true},
      {"an error marker beats the default line and its disk flag",
       [](FailureEvidence& e) {
         e.set_default_line("Not enough free space, so the disk is full");
         // Replacing the message must also replace the flag. Otherwise a checksum error would be
         // reported as a full disk.
         e.set_error_marker("Checksum mismatch");
       },
       "Installation failed: Checksum mismatch", false},
      {"a blank default line changes nothing", [](FailureEvidence& e) { e.set_default_line("   "); }, kExit1, false},
      {"only the last eight lines are kept",
       [](FailureEvidence& e) {
         for (int i = 0; i < 12; ++i) e.push_output(Out, "line " + std::to_string(i));
         EXPECT_EQ(e.recent_lines.size(), 8u);
         EXPECT_EQ(e.recent_lines.front().text, "line 4");
       },
       "Installation failed: line 11", false},
  };
  // compose() builds a new context for each row, so no evidence carries over from one row to the
  // next.
  for (const auto& c : cases) {
    const auto composed = compose(c.feed);
    EXPECT_EQ(composed.message, c.message) << c.name;
    EXPECT_EQ(composed.disk_full, c.disk_full) << c.name;
  }
}

TEST(InstallFailure, SignalCodeAndSecurityWording) {
  // A negative code is printed with its sign and gets no special wording.
  EXPECT_EQ(compose([](FailureEvidence&) {}, -1).message,
            "Installation failed with exit code -1. Open the installer logs for details.");

  const auto blocked = compose([](FailureEvidence& e) {
    // Classifying a line does not remember it. The same line has to be pushed as output as well,
    // or the message would start with the exit code text, as in the admin case below.
    e.classify_security("At line:1 FullyQualifiedErrorId : ScriptContainedMaliciousContent,Microsoft");
    e.push_output(Out, "At line:1 FullyQualifiedErrorId : ScriptContainedMaliciousContent,Microsoft");
  });
  // The false passed to security_wording() stands for steps_started, which nothing has set here.
  // The admin case sets it and expects the wording for true.
  EXPECT_EQ(blocked.message, "Installation failed: At line:1 FullyQualifiedErrorId : ScriptContainedMaliciousContent,"
                             "Microsoft " +
                                 std::string(security_wording(SecurityBlock::MaliciousContent, false)));
  // The comparison above takes its expected text from security_wording() itself, so it would not
  // notice a change in the wording. This one pins the closing advice literally.
  EXPECT_TRUE(blocked.message.ends_with("only diagnostic logs may have been written. This is usually a false positive: "
                                        "reinstall from an official Yarv Bot package, and if an unmodified copy is "
                                        "still blocked, update your security product's definitions or report it to "
                                        "your vendor. Do not disable endpoint protection."));

  const auto admin = compose([](FailureEvidence& e) {
    e.steps_started = true;
    e.classify_security("FullyQualifiedErrorId:ScriptHasAdminBlockedContent");
  });
  EXPECT_EQ(admin.message, kExit1 + " " + std::string(security_wording(SecurityBlock::AdminBlocked, true)));
}

// A clear with the same token can arrive on both streams. The first arrival resets the
// classification, and its partner on the other stream only closes the pair, so a block detected
// between the two is not lost.
TEST(InstallFailure, PairedClearsResetTheSecurityClassificationOnce) {
  FailureEvidence e;
  e.classify_security("FullyQualifiedErrorId ScriptContainedMaliciousContent");
  ASSERT_EQ(e.blocked_by_security, SecurityBlock::MaliciousContent);
  // Once set, a later id does not change the classification.
  e.classify_security("FullyQualifiedErrorId ScriptHasAdminBlockedContent");
  EXPECT_EQ(e.blocked_by_security, SecurityBlock::MaliciousContent);

  e.clear_failure(Out, "tok");  // unpaired: resets
  EXPECT_FALSE(e.blocked_by_security);
  e.classify_security("FullyQualifiedErrorId ScriptHasAdminBlockedContent");
  e.clear_failure(Err, "tok");  // pairs with the stdout clear: keeps it
  EXPECT_EQ(e.blocked_by_security, SecurityBlock::AdminBlocked);
  // A closed pair leaves no entry behind. That is why the same token on stderr counts as a new,
  // unpaired clear just below and resets again.
  EXPECT_TRUE(e.clear_counts.empty());
  e.clear_failure(Err, "tok");  // unpaired again
  EXPECT_FALSE(e.blocked_by_security);

  // More than 64 open pairs are forgotten at once.
  FailureEvidence many;
  // The tokens t0 to t63 all differ and come from one stream, so none of them pairs and 64 entries
  // stay open, which is still allowed.
  for (int i = 0; i < 64; ++i) many.clear_failure(Out, "t" + std::to_string(i));
  EXPECT_EQ(many.clear_counts.size(), 64u);
  // The 65th open token empties the whole table, its own entry included, so tokens that never find
  // a partner cannot pile up.
  many.clear_failure(Out, "t64");
  EXPECT_TRUE(many.clear_counts.empty());
}

TEST(InstallFailure, ErrorIdMatching) {
  // The value has to follow FullyQualifiedErrorId, with blanks (Unicode ones included) and at most
  // one colon between them, and it has to end there: a trailing X makes it a different id, while a
  // comma or a blank ends it.
  const std::pair<const char*, bool> cases[] = {
      {"FullyQualifiedErrorId : ScriptContainedMaliciousContent,Microsoft", true},
      {"x FullyQualifiedErrorId:ScriptContainedMaliciousContent", true},
      {"FullyQualifiedErrorId ScriptContainedMaliciousContent more", true},
      {"FullyQualifiedErrorId :\u3000ScriptContainedMaliciousContent\u00a0", true},
      {"FullyQualifiedErrorId : ScriptContainedMaliciousContentX", false},
      {"FullyQualifiedErrorId : : ScriptContainedMaliciousContent", false},
      {"ScriptContainedMaliciousContent", false},
      // A later occurrence can still match.
      {"FullyQualifiedErrorId : Other, FullyQualifiedErrorId : ScriptContainedMaliciousContent", true},
  };
  for (const auto& [line, expected] : cases)
    EXPECT_EQ(is_error_id_value(line, "ScriptContainedMaliciousContent"), expected) << line;
}

TEST(InstallFailure, KeptTextsAreRedactedAndCutAtACharacterBoundary) {
  FailureEvidence e;
  e.set_error_marker("Could not download torch (token=SENTINEL0123456789)");
  // Stops the test here if nothing was stored, because the lines below dereference the optional.
  ASSERT_TRUE(e.failure_message);
  EXPECT_EQ(e.failure_message->find("SENTINEL0123456789"), std::string::npos) << *e.failure_message;
  // Only the secret may go; the words before it have to survive so that the message still explains
  // the failure.
  EXPECT_TRUE(e.failure_message->starts_with("Could not download torch (")) << *e.failure_message;

  // 999 bytes, then a two-byte character across the 1,000-byte limit.
  std::string text;
  while (text.size() < 995) text += "word ";
  // The loop stops at 995 bytes (199 times "word ") and "abcd" makes 999. The accented letter then
  // takes bytes 1,000 and 1,001, so a plain cut at 1,000 would keep half of it.
  text += "abcd\xc3\xa9 tail tail";
  ASSERT_EQ(text.size(), 1001u + 10u);
  const std::string cut = bounded_line(text);
  // The whole character is dropped, which leaves one byte less than the limit instead of invalid
  // UTF-8.
  EXPECT_EQ(cut.size(), 999u);
  EXPECT_EQ(cut, text.substr(0, 999));
}

TEST(InstallFailure, UnreadableOrVanishedScript) {
  zt::TempDir dir;
  const auto script = dir / "install.sh";
  // The message names the script by its file name, not by its full path.
  const std::string missing =
      "Installation failed: install.sh, which Yarv Bot needs to finish setting up, is missing or cannot be read. "
      "Security software may have quarantined or blocked it. Restore it from quarantine or reinstall Yarv Bot, then "
      "try again.";
  EXPECT_EQ(unavailable_script_message(script), missing);
  zt::write_file(script, "echo\n");
  EXPECT_EQ(unavailable_script_message(script), std::nullopt);

  // A script that disappeared during the run explains itself, unless there is
  // stronger evidence.
  std::filesystem::remove(script);
  InstallFailureContext context;
  context.lock()->push_output(Out, "some output");
  // The missing script outranks the remembered line "some output", but not the explicit marker
  // added to the same context below.
  EXPECT_EQ(compose_failure(context, 1, script).message, missing);
  context.lock()->set_error_marker("explicit");
  EXPECT_EQ(compose_failure(context, 1, script).message, "Installation failed: explicit");
}

TEST(InstallFailure, PoisonedContextGivesTheExitCodeText) {
  Script script;
  InstallFailureContext context;
  // Stored before the poisoning on purpose: in a usable context this line would give both the
  // message and a true disk flag. Once the context is poisoned, neither may show through, and only
  // the exit code is reported.
  context.lock()->set_default_line("so the disk is full");
  context.poison_for_tests();
  const auto composed = compose_failure(context, 7, script.path);
  EXPECT_EQ(composed.message, "Installation failed with exit code 7. Open the installer logs for details.");
  EXPECT_FALSE(composed.disk_full);
}
