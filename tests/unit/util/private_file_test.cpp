#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "test_env.hpp"
#include "util/private_file.hpp"

using namespace zelvo;
namespace fs = std::filesystem;

namespace {
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}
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
  ASSERT_TRUE(util::write_private_file(dir / "f.json", "two"));
  EXPECT_EQ(zt::read_file(dir / "f.json"), "two");
  EXPECT_EQ(mode_of(dir / "f.json"), 0600u);
  EXPECT_EQ(entries(dir), 1u) << "no temporary sibling remains";
}

TEST(PrivateFile, LinkAtTargetIsRefusedOrReplacedAsAsked) {
  zt::TempDir t;
  zt::write_file(t / "outside", "keep");
  fs::create_symlink(t / "outside", t / "target");
  EXPECT_FALSE(util::write_private_file(t / "target", "x"));
  EXPECT_EQ(zt::read_file(t / "outside"), "keep");

  util::PrivateWriteOptions replace;
  replace.link_at_target = util::LinkAtTarget::Replace;
  ASSERT_TRUE(util::write_private_file(t / "target", "new", replace));
  EXPECT_FALSE(fs::is_symlink(t / "target"));
  EXPECT_EQ(zt::read_file(t / "target"), "new");
  EXPECT_EQ(zt::read_file(t / "outside"), "keep") << "the link's former target is untouched";
}

TEST(PrivateFile, FailuresLeaveNothingBehind) {
  zt::TempDir t;
  zt::write_file(t / "file", "x");
  // A file where the folder should be.
  const auto s = util::write_private_file(t / "file" / "child", "x");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("(os error 20)"), std::string::npos) << s.error();
  EXPECT_FALSE(util::ensure_private_dir(t / "file"));
  fs::create_symlink(t.path(), t / "link");
  EXPECT_FALSE(util::ensure_private_dir(t / "link")) << "a link is never taken for the private folder";
}
