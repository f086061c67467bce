// The intake registry: tokens and their lifetime, drop grants, the JSON the
// page receives, the check of a token's file before use, and the poisoned
// lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "fixed_clock.hpp"
#include "home_env.hpp"
#include "native_intents/entry_check.hpp"
#include "native_intents/intake_state.hpp"
#include "native_path_policy/attachment_rules.hpp"
#include "native_path_policy/purpose_rules.hpp"
#include "test_env.hpp"

using namespace zelvo;
using namespace zelvo::native_intents;
namespace fs = std::filesystem;
namespace policy = zelvo::native_path_policy;

namespace {

// The expiry written out in the page form test, 1767226500000, is this value plus 900000, so the
// two have to change together.
constexpr std::uint64_t kStart = 1767225600000;

std::shared_ptr<NativeIntakeState> make_state() {
  PathLeaseKey key{};
  key.fill(7);
  return NativeIntakeState::with_key(key);
}

// ASSERT cannot be used in a function that returns a value. A refused path is therefore recorded
// as a failure and an empty ClassifiedPath returned, and the calling test goes on. The error is
// read only when there is one.
ClassifiedPath classified_dataset(const fs::path& path) {
  auto r = policy::classify_native_dataset_path(path);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? r.value() : ClassifiedPath{};
}

// Success becomes a text of its own, so one comparison covers both outcomes and a failing test
// prints the refusal it got.
std::string status_text(const Status& s) { return s.ok() ? "<ok>" : s.error(); }

}  // namespace

// A token is valid while the time is before its expiry. With 900000 ms of life it is found at
// kStart + 899999 and gone at kStart + 900000 exactly.
TEST(IntakeRegistry, TokensLiveFifteenMinutes) {
  zt::TempDir tmp;
  zt::write_file(tmp / "data.csv", "a,b\n1,2\n");
  // The clock is replaced before anything is registered, because the expiry is computed from it at
  // insertion.
  zt::FixedClock clock(kStart);
  auto state = make_state();
  const auto classified = classified_dataset(tmp / "data.csv");

  // The same classified file is inserted twice on purpose. The registry does not merge the two:
  // each insertion gets its own token.
  const auto first = state->insert_entry(classified, NativePathSourceKind::Drop, NativePathClass::dataset());
  const auto second = state->insert_entry(classified, NativePathSourceKind::Drop, NativePathClass::dataset());
  ASSERT_TRUE(first.ok() && second.ok());
  // The 48 lower-case hexadecimal digits stand for 24 bytes. regex_match covers the whole token,
  // so extra characters would fail.
  EXPECT_TRUE(std::regex_match(first->token, std::regex("path_[0-9a-f]{48}"))) << first->token;
  EXPECT_NE(first->token, second->token);
  EXPECT_EQ(first->expires_at_ms, kStart + 900000);

  clock.set(kStart + 899999);
  auto found = state->entry_for_operation(first->token, NativePathOperation::DatasetImport);
  ASSERT_TRUE(found.ok()) << found.error();
  // The canonical path equals the path as built here only because the temp folder's own path is
  // already free of links.
  EXPECT_EQ(found->canonical_path, tmp / "data.csv");
  EXPECT_EQ(found->path_class, NativePathClass::dataset());
  EXPECT_TRUE(state->entry_for_operation(first->token, NativePathOperation::Reveal).ok());  // not used up
  // A known token used for an operation its class does not allow gets a different error from a
  // token that cannot be found.
  EXPECT_EQ(state->entry_for_operation(first->token, NativePathOperation::Open).error(), kOperationNotAllowed);
  EXPECT_EQ(state->entry_for_operation("path_unknown", NativePathOperation::Reveal).error(), kTokenUnavailable);

  clock.set(kStart + 900000);
  // An expired token answers just like one that was never issued, so a caller cannot tell the two
  // apart.
  EXPECT_EQ(state->entry_for_operation(first->token, NativePathOperation::Reveal).error(), kTokenUnavailable);
  EXPECT_EQ(state->entry_for_operation(second->token, NativePathOperation::Reveal).error(), kTokenUnavailable);
}

// The JSON is compared as whole text, so a changed key order, a missing key or an extra key fails
// the test.
TEST(IntakeRegistry, PageFormsKeepTheirKeysInOrder) {
  zt::TempDir tmp;
  zt::write_file(tmp / "data.csv", "12345");
  struct stat st {};
  // The modification time is known only once the file exists, so the expected value is read from
  // the file system.
  ASSERT_EQ(::stat((tmp / "data.csv").c_str(), &st), 0);
  zt::FixedClock clock(kStart);
  auto state = make_state();
  auto intent = state->register_classified_path(classified_dataset(tmp / "data.csv"), NativePathSourceKind::Drop,
                                                NativePathClass::dataset());
  ASSERT_TRUE(intent.ok()) << intent.error();
  EXPECT_TRUE(std::regex_match(intent->id, std::regex("intent_[0-9a-f]{48}"))) << intent->id;
  // Nanoseconds are cut down to whole milliseconds, not rounded: 1 s and 999999999 ns give 1999.
  const std::string mtime = std::to_string(st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1000000);
  const std::string ref = R"({"token":")" + intent->path.token +
                          R"(","kind":"dataset","displayLabel":"data.csv","allowedOperations":["dataset-import","reveal"],)"
                          R"("expiresAtMs":1767226500000,"sizeBytes":5,"modifiedMs":)" + mtime + "}";
  EXPECT_EQ(path_ref_json(intent->path).dump(), ref);
  // The intent embeds the same text as the path reference alone, so both forms must come out
  // alike.
  EXPECT_EQ(intent_json(*intent).dump(), R"({"id":")" + intent->id + R"(","kind":"dataset","sourceKind":"drop","path":)" +
                                              ref + R"(,"displayLabel":"data.csv"})");

  // This reference is built by hand to leave out size and time. Both must appear as null, so the
  // page finds the same keys for each reference.
  NativePathRef folder{"path_x", NativePathKind::Artifact, "exports", {NativePathOperation::Reveal}, 5, std::nullopt,
                       std::nullopt};
  EXPECT_EQ(path_ref_json(folder).dump(),
            R"({"token":"path_x","kind":"artifact","displayLabel":"exports","allowedOperations":["reveal"],)"
            R"("expiresAtMs":5,"sizeBytes":null,"modifiedMs":null})");
  // Registering returns the intent to its caller and queues nothing, so there is nothing here to
  // drain.
  EXPECT_TRUE(state->drain_intents()->empty());
}

// A grant is kept under the resolved path and holds for 120000 ms, and dropping a path again
// starts its time anew.
TEST(DropGrants, LastTwoMinutesFromTheLatestDrop) {
  zt::TempDir tmp;
  std::vector<fs::path> ten;
  for (int i = 0; i < 10; ++i) {
    ten.push_back(tmp / ("f" + std::to_string(i) + ".csv"));
    zt::write_file(ten.back(), "x");
  }
  fs::create_directory(tmp / "real");
  zt::write_file(tmp / "real" / "target.csv", "x");
  fs::create_symlink(tmp / "real" / "target.csv", tmp / "link.csv");
  zt::FixedClock clock(kStart);
  auto state = make_state();

  auto dropped = ten;
  // The missing file is put in the middle, at position 3, so that the grants for the files after
  // it show that one bad path does not end the drop.
  dropped.insert(dropped.begin() + 3, tmp / "vanished.csv");
  dropped.push_back(tmp / "link.csv");
  // A NUL would cut the path short at the system call: "f0.csv" must not be granted through it.
  dropped.push_back(fs::path((tmp / "f0.csv").string() + std::string("\0.x", 3)));
  record_webview_drop(*state, "zelvo-browser-tab1", {tmp / "real" / "target.csv"});
  // An empty drop just before the real one must not get in its way.
  state->record_dropped_paths({});
  record_webview_drop(*state, "main", dropped);

  for (const auto& path : ten) EXPECT_TRUE(state->was_recently_dropped(path).value()) << path;
  EXPECT_TRUE(state->was_recently_dropped(tmp / "real" / "target.csv").value());  // the link's target
  // The question is answered for the path exactly as asked. The link was dropped, but the grant
  // lies under its target, so a caller has to ask with the canonical path.
  EXPECT_FALSE(state->was_recently_dropped(tmp / "link.csv").value());
  EXPECT_FALSE(state->was_recently_dropped(tmp / "vanished.csv").value());

  clock.set(kStart + 100000);
  // Only the first file is dropped again at +100000. Its grant now ends at +220000, while the
  // second file keeps its old end at +120000.
  record_webview_drop(*state, "main", {ten[0]});
  clock.set(kStart + 119999);
  EXPECT_TRUE(state->was_recently_dropped(ten[1]).value());
  clock.set(kStart + 120000);
  // The limit itself is outside: at exactly 120000 ms the grant is gone.
  EXPECT_FALSE(state->was_recently_dropped(ten[1]).value());
  EXPECT_TRUE(state->was_recently_dropped(ten[0]).value());
  clock.set(kStart + 219999);
  EXPECT_TRUE(state->was_recently_dropped(ten[0]).value());
  clock.set(kStart + 220000);
  EXPECT_FALSE(state->was_recently_dropped(ten[0]).value());

  // A browser view's drop grants nothing.
  record_webview_drop(*state, "zelvo-browser-tab1", {ten[2]});
  EXPECT_FALSE(state->was_recently_dropped(ten[2]).value());
}

TEST(IntakeRegistry, APoisonedLockFailsEveryUseAndIgnoresDrops) {
  zt::TempDir tmp;
  zt::write_file(tmp / "data.csv", "x");
  auto state = make_state();
  // The token is issued while the lock still works, so its failing lookup below is due to the lock
  // and not to an unknown token.
  const auto entry = state->insert_entry(classified_dataset(tmp / "data.csv"), NativePathSourceKind::Drop,
                                         NativePathClass::dataset());
  ASSERT_TRUE(entry.ok());
  state->poison_lock_for_tests();
  // A drop arriving on a poisoned lock must pass without throwing, while the calls below report
  // the lock's error.
  state->record_dropped_paths({tmp / "data.csv"});
  const std::string poisoned = "poisoned lock: another task failed inside";
  // Classifying touches no registry, so it still works here and the error can only come from the
  // insertion.
  EXPECT_EQ(state->insert_entry(classified_dataset(tmp / "data.csv"), NativePathSourceKind::Drop,
                                NativePathClass::dataset()).error(), poisoned);
  EXPECT_EQ(state->register_classified_path(classified_dataset(tmp / "data.csv"), NativePathSourceKind::Drop,
                                            NativePathClass::dataset()).error(), poisoned);
  EXPECT_EQ(state->entry_for_operation(entry->token, NativePathOperation::Reveal).error(), poisoned);
  // The answer is an error and not false, so a caller can tell "not dropped" from "cannot be
  // known".
  EXPECT_EQ(state->was_recently_dropped(tmp / "data.csv").error(), poisoned);
  EXPECT_EQ(state->drain_intents().error(), poisoned);
}

// The entry is taken out of the registry as a value and checked directly against the disk, so
// token lifetime plays no part here.
TEST(EntryCheck, ContentChangesMatterOnlyToTheBackendsOperations) {
  zt::TempDir tmp;
  zt::write_file(tmp / "data.csv", "a,b\n");
  zt::write_file(tmp / "same.csv", "a,b\n");
  auto state = make_state();
  const auto entry = state->insert_entry(classified_dataset(tmp / "data.csv"), NativePathSourceKind::Drop,
                                         NativePathClass::dataset()).value();
  EXPECT_EQ(status_text(validate_entry_path(entry, NativePathOperation::DatasetImport)), "<ok>");

  // The size goes from 4 to 8 bytes, so the change is seen even if both writes fall into the same
  // millisecond.
  zt::write_file(tmp / "data.csv", "a,b\n1,2\n");  // appended to
  EXPECT_EQ(status_text(validate_entry_path(entry, NativePathOperation::DatasetImport)), kPathChanged);
  // Revealing only shows where the file is, so changed content does not stop it.
  EXPECT_EQ(status_text(validate_entry_path(entry, NativePathOperation::Reveal)), "<ok>");

  // Another file of the same size and time put in its place: only the inode tells.
  zt::write_file(tmp / "data.csv", "a,b\n");
  // The first entry is stale by now. A fresh one records the rewritten file, so that the
  // replacement below is the only difference left.
  const auto fresh = state->insert_entry(classified_dataset(tmp / "data.csv"), NativePathSourceKind::Drop,
                                         NativePathClass::dataset()).value();
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "data.csv").c_str(), &st), 0);
  // utimensat takes the access time first and the modification time second. Copying the full
  // timespec makes the times equal to the nanosecond.
  const struct timespec times[2] = {st.st_mtim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / "same.csv").c_str(), times, 0), 0);
  // The rename must come last, since it carries the prepared time and the other inode over to the
  // old name.
  fs::rename(tmp / "same.csv", tmp / "data.csv");
  EXPECT_EQ(status_text(validate_entry_path(fresh, NativePathOperation::DatasetImport)), kPathChanged);
  EXPECT_EQ(status_text(validate_entry_path(fresh, NativePathOperation::Reveal)), "<ok>");

  // The rule the entry was registered under still holds, or its text is the answer.
  fs::remove(tmp / "data.csv");
  EXPECT_EQ(status_text(validate_entry_path(fresh, NativePathOperation::Reveal)),
            "Path is not available: No such file or directory (os error 2)");
  // A folder now has the file's name. The dataset rule runs again even for revealing, so its own
  // refusal comes back and not a message about a change.
  fs::create_directory(tmp / "data.csv");
  EXPECT_EQ(status_text(validate_entry_path(fresh, NativePathOperation::Reveal)), policy::kDatasetFolderRefused);
}

TEST(EntryCheck, ArtifactsAreCheckedUnderTheirOwnRoot) {
  zt::TempDir tmp;
  const fs::path home = tmp / "home";
  const fs::path quarno = home / ".zelvo-ai" / "quarno";
  // The exports folder is a link to a folder elsewhere.
  fs::create_directories(quarno);
  fs::create_directories(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", quarno / "exports");
  zt::write_file(tmp / "elsewhere" / "report.md", "# Report\n");
  // The whole test runs under the replaced home folder, because both the classification and the
  // later checks find the artifact root through it.
  zt::with_home(home, [&] {
    auto state = make_state();
    const auto classified =
        policy::classify_artifact_path(policy::NativeArtifactKind::Export, quarno / "exports" / "report.md");
    ASSERT_TRUE(classified.ok()) << classified.error();
    // The file is named through the link but recorded where it really lies, outside the home
    // folder. It is accepted because the root is resolved too.
    EXPECT_EQ(classified->canonical_path, tmp / "elsewhere" / "report.md");
    const auto entry = state->insert_entry(*classified, NativePathSourceKind::Artifact,
                                           NativePathClass::artifact(policy::NativeArtifactKind::Export)).value();
    EXPECT_EQ(status_text(validate_entry_path(entry, NativePathOperation::Open)), "<ok>");
    // An artifact may be edited after it was registered: opening it does not compare size or time.
    zt::write_file(tmp / "elsewhere" / "report.md", "# Report, edited\n");
    EXPECT_EQ(status_text(validate_entry_path(entry, NativePathOperation::Open)), "<ok>");
    // This removes the link and not its target. report.md still exists, so the refusal comes from
    // the missing root and not from a missing file.
    fs::remove(quarno / "exports");
    EXPECT_EQ(status_text(validate_entry_path(entry, NativePathOperation::Reveal)), policy::kArtifactRootUnavailable);
  });
}
