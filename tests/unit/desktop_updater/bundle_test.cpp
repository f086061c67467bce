/*
 * Checks how an update package is stored beside a JSON record of its version, size and SHA-256,
 * and how it is handed back only when all three agree. persist_prepared_bundle writes the pair and
 * read_prepared_bundle verifies it; the refusal tests write mismatched pairs by hand instead. The
 * last test covers write_atomic, which fills a temporary file next to the target and then renames
 * it into place. Every test works in its own temporary folder, and several list that folder to
 * show that failures leave nothing behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "desktop_updater/bundle.hpp"
#include "test_env.hpp"
#include "util/crypto.hpp"

using namespace zelvo;
using namespace zelvo::desktop_updater;
namespace fs = std::filesystem;

namespace {


// Directory entries come in no fixed order, so they are sorted before being compared. Hidden names
// are included, which is how a leftover temporary file would show.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Members are initialised in the order they are declared: tmp must come before quarno, and quarno
// before the two paths derived from it.
struct BundleDir {
  zt::TempDir tmp;
  fs::path quarno = tmp / "home" / ".zelvo-ai" / "quarno";
  fs::path bundle = bundle_path_in(quarno);
  fs::path metadata = bundle_metadata_path_in(quarno);
};

const std::string kPackage = "package bytes";
// Constants in one file are initialised from top to bottom, so this must stay below kPackage to
// hash the finished text.
const std::string kPackageSha = util::sha256_hex(kPackage);

}  // namespace

TEST(PreparedBundle, IsWrittenAsTheExactRecordAndReadBack) {
  BundleDir d;
  ASSERT_TRUE(persist_prepared_bundle(d.bundle, d.metadata, "1.2.3", util::as_bytes(kPackage)));
  // The record is compared byte for byte: key order, two-space indent and no final newline. 13 is
  // the length of "package bytes".
  EXPECT_EQ(zt::read_file(d.metadata), "{\n  \"version\": \"1.2.3\",\n  \"size\": 13,\n  \"sha256\": \"" + kPackageSha + "\"\n}");
  EXPECT_EQ(zt::read_file(d.bundle), kPackage);
  for (const auto& file : {d.bundle, d.metadata}) {
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
  // Nothing else: no temporary file was left behind.
  EXPECT_EQ(names_in(d.quarno), (std::vector<std::string>{".desktop-update-bundle", ".desktop-update-bundle.json"}));

  const auto read = read_prepared_bundle(d.bundle, d.metadata, "1.2.3");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(std::string(read->begin(), read->end()), kPackage);
}

TEST(PreparedBundle, ReadRefusesEveryMismatch) {
  struct Case {
    std::string name;
    std::string metadata;  // empty: no metadata file
    std::string bundle;
    std::string expected_version;
    std::string error;
  };
  const std::string sha = kPackageSha;
  // Writes the keys in another order than persist_prepared_bundle does and adds an unknown one.
  // The size is inserted without quotes, so it reads as a JSON number.
  const auto record = [&](std::string version, std::string size, std::string digest) {
    return "{\"sha256\":\"" + digest + "\",\"size\":" + size + ",\"version\":\"" + version + "\",\"extra\":[1]}";
  };
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // "Package bytes" still has 13 bytes, so only the digest can catch it, while the shortened text
  // has 12. The digest comparison is case-sensitive: the right digest in capitals is refused. The
  // last row shows that the version is judged before the package is looked at, since a missing
  // package still gives the version error.
  const Case cases[] = {
      {"keys in any order, unknown keys ignored", record("1.2.3", "13", sha), kPackage, "1.2.3", ""},
      {"one byte shorter", record("1.2.3", "13", sha), kPackage.substr(1), "1.2.3", "prepared update failed its integrity check"},
      {"altered", record("1.2.3", "13", sha), "Package bytes", "1.2.3", "prepared update failed its integrity check"},
      {"upper-case digest", record("1.2.3", "13", upper), kPackage, "1.2.3", "prepared update failed its integrity check"},
      {"another release", record("1.2.3", "13", sha), kPackage, "1.2.4", "prepared update 1.2.3 does not match 1.2.4"},
      {"another release, bundle gone", record("1.2.3", "13", sha), "", "1.2.4", "prepared update 1.2.3 does not match 1.2.4"},
  };
  for (const auto& c : cases) {
    BundleDir d;
    fs::create_directories(d.quarno);
    zt::write_file(d.metadata, c.metadata);
    // An empty text stands for a package file that does not exist.
    if (!c.bundle.empty()) zt::write_file(d.bundle, c.bundle);
    const auto read = read_prepared_bundle(d.bundle, d.metadata, c.expected_version);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.name << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error(), c.error) << c.name;
    }
    // Reading never deletes anything.
    EXPECT_TRUE(fs::exists(d.metadata)) << c.name;
  }
}

TEST(PreparedBundle, UnreadableRecordsNameTheRecordFile) {
  BundleDir d;
  auto missing = read_prepared_bundle(d.bundle, d.metadata, "1.2.3");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), d.metadata.string() + ": No such file or directory (os error 2)");

  fs::create_directories(d.quarno);
  // In turn: no sha256, a negative size, a fractional size, a repeated key, text after the object,
  // and an array instead of an object. 13.0 is refused although it equals 13, because the size has
  // to be written as an integer.
  for (const std::string text : {R"({"version":"1.2.3","size":13})", R"({"version":"1.2.3","size":-1,"sha256":"a"})",
                                 R"({"version":"1.2.3","size":13.0,"sha256":"a"})",
                                 R"({"version":"1.2.3","version":"1.2.3","size":13,"sha256":"a"})",
                                 R"({"version":"1.2.3","size":13,"sha256":"a"} x)", "[]"}) {
    zt::write_file(d.metadata, text);
    const auto read = read_prepared_bundle(d.bundle, d.metadata, "1.2.3");
    ASSERT_FALSE(read) << text;
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(read.error().rfind(d.metadata.string() + ": ", 0), 0u) << read.error();
  }
}

TEST(PreparedBundle, AFailedRecordWriteLeavesNeitherFile) {
  BundleDir d;
  // The record's folder cannot be made: a file stands where it would be.
  fs::create_directories(d.quarno);
  zt::write_file(d.tmp / "blocked", "");
  // "blocked" is a regular file, so no folder can be made there. The package's own folder is
  // writable, so only the record's half of the work fails.
  const auto metadata = d.tmp / "blocked" / ".desktop-update-bundle.json";
  const auto status = persist_prepared_bundle(d.bundle, metadata, "1.2.3", util::as_bytes(kPackage));
  ASSERT_FALSE(status);
  // The error names the folder that could not be made, not the record inside it.
  EXPECT_EQ(status.error().rfind((d.tmp / "blocked").string() + ": ", 0), 0u) << status.error();
  // A package without its record could never be verified, so it must not outlive the failed record
  // write.
  EXPECT_FALSE(fs::exists(d.bundle));
  EXPECT_TRUE(names_in(d.quarno).empty());
}

TEST(WriteAtomic, RetriesATakenTemporaryNameAndCleansUpOnFailure) {
  zt::TempDir t;
  zt::write_file(t / ".desktop-update-AAAAAA", "someone else's");
  int calls = 0;
  // Gives AAAAAA on calls 1 and 2 and BBBBBB on call 3. The first two collide with the file made
  // above, so the write succeeds on the third name, and the other file keeps its content.
  const auto names = [&] { return ++calls < 3 ? std::string("AAAAAA") : std::string("BBBBBB"); };
  ASSERT_TRUE(write_atomic(t / "target", util::as_bytes("new"), names));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(zt::read_file(t / "target"), "new");
  EXPECT_EQ(zt::read_file(t / ".desktop-update-AAAAAA"), "someone else's");

  // A rename that cannot replace the target (a non-empty folder) fails with
  // the target's name and leaves no temporary file.
  fs::create_directories(t / "folder" / "inside");
  const auto status = write_atomic(t / "folder", util::as_bytes("x"));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().rfind((t / "folder").string() + ": ", 0), 0u) << status.error();
  EXPECT_EQ(names_in(t.path()), (std::vector<std::string>{".desktop-update-AAAAAA", "folder", "target"}));

  // The temporary file belongs in the target's parent folder, and the root has none, so this case
  // has a message of its own.
  const auto rootless = write_atomic("/", util::as_bytes("x"));
  ASSERT_FALSE(rootless);
  EXPECT_EQ(rootless.error(), "/ has no parent directory");
}
