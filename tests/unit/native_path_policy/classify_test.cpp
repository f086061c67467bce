// The base classification on a real file system: what is refused and why,
// what a classified path records, and the display label.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "native_path_policy/classify.hpp"
#include "test_env.hpp"

using namespace zelvo;
using namespace zelvo::native_path_policy;
namespace fs = std::filesystem;

namespace {

// An accepted path gets a text of its own, so a case that wrongly passes shows up in the
// comparison instead of reading an error that is not there.
std::string error_of(const Result<ClassifiedPath>& r) { return r.ok() ? "<accepted>" : r.error(); }

// Sets access and modification time to the same whole second. A failed ASSERT leaves only this
// helper: the failure is recorded and the calling test goes on.
void set_mtime(const fs::path& path, time_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

}  // namespace

TEST(ClassifyExistingPath, RefusesWhatMustNotBeHandedOn) {
  zt::TempDir tmp;
  zt::write_file(tmp / "target.txt", "x");
  fs::create_directory(tmp / "real");
  fs::create_symlink(tmp / "target.txt", tmp / "link.txt");
  fs::create_symlink(tmp / "real", tmp / "linkdir");
  // The link stands in a harmless folder, so the case through it is refused only if the device
  // rule also looks at the resolved path.
  fs::create_directory_symlink("/proc/self", tmp / "to-proc");
  // Opening a pipe for reading blocks while nobody writes to it, so it has to be refused by its
  // file type.
  ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);
  const std::string missing = "Path is not available: No such file or directory (os error 2)";

  // The path as written is checked as well: "/dev/../" followed by an ordinary file is refused
  // although it leads out of /dev. Paths are std::string so that a NUL inside one survives.
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {"/dev/null", kDevicePathRefused},
      {"/proc/self/status", kDevicePathRefused},
      {"/sys", kDevicePathRefused},
      {"//dev/null", kDevicePathRefused},
      {"/dev/../" + (tmp / "target.txt").relative_path().string(), kDevicePathRefused},
      {(tmp / "to-proc" / "status").string(), kDevicePathRefused},
      {(tmp / "link.txt").string(), kSymlinkRefused},
      {(tmp / "linkdir").string(), kSymlinkRefused},
      // A trailing slash would make the system follow the link.
      {(tmp / "linkdir").string() + "/", kSymlinkRefused},
      {(tmp / "linkdir").string() + "//", kSymlinkRefused},
      {(tmp / "pipe").string(), kSpecialFileRefused},
      {(tmp / "missing.txt").string(), missing},
      {"", missing},
      // The part after a NUL must not be cut off silently.
      {(tmp / "target.txt").string() + std::string("\0.gguf", 6), kNulPathRefused},
      // A file named as a folder is not there.
      {(tmp / "target.txt").string() + "/", "Path is not available: Not a directory (os error 20)"},
      {(tmp / "link.txt").string() + "/", "Path is not available: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(classify_existing_path(c.path)), c.error) << c.path;
}

TEST(ClassifyExistingPath, RecordsWhatThePathIs) {
  zt::TempDir tmp;
  fs::create_directory(tmp / "real");
  zt::write_file(tmp / "real" / "a.txt", "hello");
  zt::write_file(tmp / "empty.txt", "");
  fs::create_symlink(tmp / "real", tmp / "linkdir");

  // Only the final component may not be a link; parents are resolved.
  auto through_link = classify_existing_path(tmp / "linkdir" / "a.txt");
  ASSERT_TRUE(through_link.ok()) << through_link.error();
  EXPECT_EQ(through_link->canonical_path, tmp / "real" / "a.txt");
  // The size is that of the target's content, 5 bytes for "hello".
  EXPECT_EQ(through_link->size_bytes, 5u);
  EXPECT_FALSE(through_link->is_dir);
  EXPECT_EQ(through_link->display_label, "a.txt");
  // The base step gives the kind Artifact and the sole operation Reveal. Rules for a purpose, such
  // as chat attachments, put their own in place.
  EXPECT_EQ(through_link->kind, native_backend_lease::NativePathKind::Artifact);
  EXPECT_EQ(through_link->allowed_operations,
            std::vector<native_backend_lease::NativePathOperation>{native_backend_lease::NativePathOperation::Reveal});
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "real" / "a.txt").c_str(), &st), 0);
  EXPECT_EQ(through_link->file_id, hex_id(st.st_ino));
  EXPECT_EQ(through_link->device_id, hex_id(st.st_dev));
  // Seconds and nanoseconds are joined in unsigned 64-bit arithmetic, with the part below a
  // millisecond cut off.
  EXPECT_EQ(through_link->modified_ms,
            static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000);

  auto folder = classify_existing_path(tmp / "real" / ".");
  ASSERT_TRUE(folder.ok()) << folder.error();
  EXPECT_TRUE(folder->is_dir);
  // A folder has no size at all, while the empty file below has size 0, so the two stay distinct.
  EXPECT_FALSE(folder->size_bytes.has_value());
  EXPECT_EQ(folder->canonical_path, tmp / "real");

  auto empty = classify_existing_path(tmp / "empty.txt");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size_bytes, 0u);

  auto root = classify_existing_path("/");
  ASSERT_TRUE(root.ok()) << root.error();
  EXPECT_TRUE(root->is_dir);
  // The root has no file name to show, so the fallback label is used.
  EXPECT_EQ(root->display_label, "Selected path");
  // The device rule compares whole components: this name begins with "/dev" but does not lie under
  // it.
  EXPECT_NE(classify_existing_path("/devices-not-here").error(), kDevicePathRefused);
}

TEST(ClassifyExistingPath, AcceptsOldFilesWithoutAModificationTime) {
  zt::TempDir tmp;
  zt::write_file(tmp / "old.txt", "1969");
  // A year before the epoch is a negative time, which the unsigned field cannot hold. The value is
  // then left out and the file still accepted.
  set_mtime(tmp / "old.txt", -86400 * 365);
  auto old = classify_existing_path(tmp / "old.txt");
  ASSERT_TRUE(old.ok()) << old.error();
  EXPECT_FALSE(old->modified_ms.has_value());

  zt::write_file(tmp / "epoch.txt", "1970");
  set_mtime(tmp / "epoch.txt", 0);
  // Zero is a real time and must not be taken for a missing one.
  EXPECT_EQ(classify_existing_path(tmp / "epoch.txt")->modified_ms, 0u);
}

TEST(ClassifyExistingPath, LabelsComeFromTheNameWhenItIsText) {
  zt::TempDir tmp;
  // The name is longer than the label limit of 160 but within the usual file name limit of 255
  // bytes, so the file can be created.
  const std::string long_name(200, 'a');
  zt::write_file(tmp / long_name, "");
  zt::write_file(tmp / "tab\tand\nfeed.txt", "");
  zt::write_file(tmp / "caf\xE9.txt", "");  // Latin-1, not UTF-8
  // The control character becomes a space and trimming then leaves nothing, which leads to the
  // fallback label.
  zt::write_file(tmp / " \x01 ", "");

  EXPECT_EQ(classify_existing_path(tmp / long_name)->display_label, std::string(160, 'a'));
  EXPECT_EQ(classify_existing_path(tmp / "tab\tand\nfeed.txt")->display_label, "tab and feed.txt");
  auto latin = classify_existing_path(tmp / "caf\xE9.txt");
  ASSERT_TRUE(latin.ok()) << latin.error();
  EXPECT_EQ(latin->display_label, "Selected path");
  // Only the label falls back. Changing the path's bytes would make it name another file.
  EXPECT_EQ(latin->canonical_path.filename().native(), "caf\xE9.txt");  // the path itself stays bytes
  EXPECT_EQ(classify_existing_path(tmp / " \x01 ")->display_label, "Selected path");
}

TEST(SanitizeDisplayLabel, ReplacesControlsTrimsAndCutsByCharacters) {
  // Literals are split after an escape where the next letter is a hexadecimal digit. In the last
  // case 159 letters and two accented ones make 161 characters: the cut at 160 keeps one accented
  // letter whole, although the result is 161 bytes long.
  const struct {
    std::string in, out;
  } cases[] = {
      {"  report.pdf\t", "report.pdf"},
      {"a\x7F" "b\xC2\x85" "c\xC2\x9F" "d", "a b c d"},  // DEL, NEL and C1 controls
      {"\xE3\x80\x80x\xE3\x80\x80", "x"},                 // ideographic space is Unicode white space
      {"", "Selected path"},
      {"\n\r\t", "Selected path"},
      {std::string(159, 'b') + "\xC3\xA9\xC3\xA9", std::string(159, 'b') + "\xC3\xA9"},  // characters, not bytes
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_display_label(c.in), c.out) << c.in;
}

TEST(PathIdentity, HexWithoutPrefixOrLeadingZeros) {
  EXPECT_EQ(hex_id(255), "ff");
  EXPECT_EQ(hex_id(0), "0");
  EXPECT_EQ(hex_id(0x10000), "10000");
  EXPECT_EQ(hex_id(~std::uint64_t{0}), "ffffffffffffffff");
  EXPECT_EQ(epoch_ms({1, 999999999}), 1999u);
  // Half a second before the epoch is still before it: -1 s plus 500 ms is negative, so there is
  // no value.
  EXPECT_EQ(epoch_ms({-1, 500000000}), std::nullopt);
}
