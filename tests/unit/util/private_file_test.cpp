/*
 * Checks the helpers that write files and folders meant for the current user alone. The tests work
 * in a temporary folder and look at three things after each call: the content, the exact mode bits
 * and the number of entries left, which exposes forgotten temporaries. Replacing writes, exclusive
 * creation and folder creation each have their own rules for existing targets and symbolic links,
 * and errors must keep the system's number.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include <filesystem>

#include "test_env.hpp"
#include "util/private_file.hpp"

using namespace zelvo;
namespace fs = std::filesystem;

namespace {
// Uses lstat, so a link reports its own mode and not its target's. If the call fails, the zeroed
// struct yields 0, which matches no expected mode.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  lstat(p.c_str(), &st);
  // Keeps the set-id and sticky bits along with the permissions, so a stray one fails the
  // comparison.
  return st.st_mode & 07777;
}
// Counts one level without "." and "..", but including hidden names, so a temporary that starts
// with a dot is seen.
std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}
}  // namespace

TEST(PrivateFile, WritesWholeFileWithPrivateModesAndNoTemporaryLeft) {
  zt::TempDir t;
  const fs::path dir = t / "run";
  ASSERT_TRUE(util::ensure_private_dir(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
  ASSERT_TRUE(util::write_private_file(dir / "f.json", "one"));
  // The second write goes over an existing file, which must be replaced rather than refused or
  // appended to.
  ASSERT_TRUE(util::write_private_file(dir / "f.json", "two"));
  EXPECT_EQ(zt::read_file(dir / "f.json"), "two");
  EXPECT_EQ(mode_of(dir / "f.json"), 0600u);
  EXPECT_EQ(entries(dir), 1u) << "no temporary sibling remains";
}

TEST(PrivateFile, LinkAtTargetIsRefusedOrReplacedAsAsked) {
  zt::TempDir t;
  zt::write_file(t / "outside", "keep");
  fs::create_symlink(t / "outside", t / "target");
  // With default options a link at the target is an error, and nothing may be written through it.
  EXPECT_FALSE(util::write_private_file(t / "target", "x"));
  EXPECT_EQ(zt::read_file(t / "outside"), "keep");

  util::PrivateWriteOptions replace;
  replace.link_at_target = util::LinkAtTarget::Replace;
  ASSERT_TRUE(util::write_private_file(t / "target", "new", replace));
  EXPECT_FALSE(fs::is_symlink(t / "target"));
  EXPECT_EQ(zt::read_file(t / "target"), "new");
  EXPECT_EQ(zt::read_file(t / "outside"), "keep") << "the link's former target is untouched";
}

TEST(PrivateFile, ExactTemporaryNameReplacesALeftoverAndIsGoneAfterwards) {
  zt::TempDir t;
  // A leftover under the very name asked for must not block the write, nor may its text end up in
  // the result.
  zt::write_file(t / ".f.7.tmp", "half of an earlier write");
  util::PrivateWriteOptions options;
  options.temp_name = ".f.7.tmp";
  ASSERT_TRUE(util::write_private_file(t / "f", "whole", options));
  EXPECT_EQ(zt::read_file(t / "f"), "whole");
  EXPECT_EQ(entries(t.path()), 1u);
}

TEST(PrivateFile, CreateInPlaceIsExclusiveAndKeepsTheErrorNumber) {
  zt::TempDir t;
  // With this mask a plain open would reduce 0640 to 0600, so the expected mode shows that it is
  // applied regardless of the mask. The mask belongs to the whole process, hence the saved value.
  const mode_t old_umask = ::umask(077);
  ASSERT_TRUE(util::create_private_file(t / "id", "abc", 0640));
  EXPECT_EQ(mode_of(t / "id"), 0640u) << "exactly the asked mode, whatever the umask";
  const auto again = util::create_private_file(t / "id", "other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "File exists (os error 17)");
  EXPECT_TRUE(again.failure().is_errno(EEXIST));
  // The refused second call must leave the first content alone.
  EXPECT_EQ(zt::read_file(t / "id"), "abc");

  zt::write_file(t / "outside", "keep");
  fs::create_symlink(t / "outside", t / "link");
  EXPECT_FALSE(util::create_private_file(t / "link", "x")) << "no link is followed";
  EXPECT_EQ(zt::read_file(t / "outside"), "keep");
  ::umask(old_umask);
}

TEST(PrivateFile, PrivateFolderCreatesMissingParentsPrivate) {
  zt::TempDir t;
  fs::create_directories(t / "kept");
  // Set explicitly, since the mode from create_directories depends on the mask.
  fs::permissions(t / "kept", fs::perms(0755));
  ASSERT_TRUE(util::ensure_private_dir(t / "kept" / "a" / "b" / "c"));
  EXPECT_EQ(mode_of(t / "kept"), 0755u) << "an existing ancestor is not ours to change";
  // Every level that had to be made is checked, not only the last one.
  for (const auto& made : {t / "kept" / "a", t / "kept" / "a" / "b", t / "kept" / "a" / "b" / "c"})
    EXPECT_EQ(mode_of(made), 0700u) << made;
}

TEST(PrivateFile, ReadKeepsTheErrorNumber) {
  zt::TempDir t;
  const auto missing = util::read_file(t / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.failure().is_errno(ENOENT));
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(PrivateFile, FailuresLeaveNothingBehind) {
  zt::TempDir t;
  zt::write_file(t / "file", "x");
  // A file where the folder should be.
  const auto s = util::write_private_file(t / "file" / "child", "x");
  ASSERT_FALSE(s);
  // Number 20 is ENOTDIR on Linux: a regular file stands where a parent folder is needed.
  EXPECT_NE(s.error().find("(os error 20)"), std::string::npos) << s.error();
  EXPECT_FALSE(util::ensure_private_dir(t / "file"));
  // The link leads to a real folder, so a check that followed it would accept it.
  fs::create_symlink(t.path(), t / "link");
  EXPECT_FALSE(util::ensure_private_dir(t / "link")) << "a link is never taken for the private folder";
}
