/*
 * Checks how the 64-character ownership id, kept in a file under the home folder, is created, read
 * back, agreed on between processes and reported when it is bad. Each test makes its own temporary
 * home and derives the id's path from it. Most calls go through ensure_quarno_root_id_at, whose
 * flag says whether a missing id may be made; the lower-level create and read functions are also
 * called directly. Tests that change the environment or the user do so in a child process, and the
 * child's exit status carries the outcome back.
 */
#include "desktop_backend_owner/root_id.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>

#include "desktop_backend_owner/metadata.hpp"
#include "test_env.hpp"

using namespace zelvo::desktop_backend_owner;
namespace fs = std::filesystem;

namespace {

const std::string kId = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Keeps the setuid, setgid and sticky bits as well, so an exact match with 0600 also shows that
// none of them is set. A path that cannot be examined gives 0, which equals none of the expected
// modes.
unsigned root_id_mode(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

using IdResult = zelvo::Result<std::optional<std::string>>;
// Flattens the three outcomes (an id, no id, an error) into one string, so that a table can hold
// any of them as plain text.
std::string show(const IdResult& r) { return r.ok() ? r->value_or("<none>") : "error: " + r.error(); }

}  // namespace

TEST(RootId, CreatedOncePrivatelyOnAnEmptyHome) {
  zt::TempDir home;
  const fs::path path = managed_quarno_root_id_path(home.path());
  EXPECT_EQ(path, home.path() / ".zelvo-ai" / "quarno" / "share" / "quarno_install_id");

  auto created = ensure_quarno_root_id_at(path, true);
  ASSERT_TRUE(created.ok() && created->has_value()) << show(created);
  EXPECT_TRUE(is_lower_hex_64(**created));
  EXPECT_EQ(zt::read_file(path), **created);  // no newline
  EXPECT_EQ(root_id_mode(path), 0600u);
  EXPECT_EQ(root_id_mode(path.parent_path()), 0700u);
  EXPECT_EQ(root_id_mode(path.parent_path() / ".quarno_install_id.lock"), 0600u);
  // Only the id and files ending in .lock may remain, so a leftover temporary file with another
  // ending fails here.
  for (const auto& e : fs::directory_iterator(path.parent_path()))
    EXPECT_EQ(e.path().extension(), e.path().filename() == "quarno_install_id" ? "" : ".lock") << e.path();

  // Later calls, with or without creation, give the same id.
  EXPECT_EQ(show(ensure_quarno_root_id_at(path, true)), **created);
  EXPECT_EQ(show(ensure_quarno_root_id_at(path, false)), **created);

  // Another writer's id already in place is never replaced.
  auto second = create_quarno_root_id_file(path);
  ASSERT_TRUE(second.ok()) << second.error();
  // Losing to an existing id is a success without a value, which lets a caller tell it from a real
  // failure.
  EXPECT_FALSE(second->has_value());
  EXPECT_EQ(zt::read_file(path), **created);
}

TEST(RootId, ConcurrentProcessesAgreeOnOneId) {
  zt::TempDir home;
  const fs::path path = managed_quarno_root_id_path(home.path());
  // Nobody writes to go: a read from it returns only when all its write ends are closed, which
  // releases the children together. ids carries their answers back.
  int go[2], ids[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(ids), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 8; ++i) {
    const pid_t pid = ::fork();
    // A child must close its inherited write end of go, or its own read would never see the end of
    // the pipe. It leaves through _exit so that no destructor of the copied objects and no exit
    // handler runs in it.
    if (pid == 0) {
      ::close(go[1]);
      char c;
      (void)::read(go[0], &c, 1);  // all start together when the pipe closes
      auto id = ensure_quarno_root_id_at(path, true);
      // An id with its newline is 65 bytes, well under the size up to which pipe writes are
      // atomic, so lines of different children cannot mix.
      const std::string line = (id.ok() && id->has_value() ? **id : "error") + "\n";
      (void)::write(ids[1], line.data(), line.size());
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  ::close(ids[1]);
  // Waiting before reading cannot deadlock: eight lines of 65 bytes are 520 bytes, which fit in
  // the pipe's buffer, so no child blocks in its write.
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(ids[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
  ::close(ids[0]);
  std::set<std::string> distinct;
  std::size_t lines = 0;
  // Only text ended by a newline counts as a line, so an answer that was cut short lowers the
  // count.
  for (std::size_t pos = 0, nl; (nl = all.find('\n', pos)) != std::string::npos; pos = nl + 1, ++lines)
    distinct.insert(all.substr(pos, nl - pos));
  EXPECT_EQ(lines, 8u);
  ASSERT_EQ(distinct.size(), 1u) << all;
  EXPECT_EQ(*distinct.begin(), zt::read_file(path));
}

TEST(RootId, FileContentsTable) {
  const std::string upper_error_tail = " is not 64 lowercase hex characters; delete that file and reopen Yarv Bot";
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    bool create;
    std::string expected;  // an id, "<none>", "<new>" or "error: ..."
    std::optional<std::string> file_after;  // none: no check; "<gone>" or "<new>"
  };
  std::string upper = kId;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A malformed id is an error with or without creation, and its file is kept as it was. A blank
  // file counts as having no id and is filled in only when creation is allowed.
  const Case cases[] = {
      {"id and newline", kId + "\n", false, kId, kId + "\n"},
      {"uppercase, creation allowed", upper, true, "error: the desktop ownership id at <path>" + upper_error_tail, upper},
      {"uppercase, no creation", upper, false, "error: the desktop ownership id at <path>" + upper_error_tail, upper},
      {"blank, creation allowed", "  \n", true, "<new>", "<new>"},
      {"blank, no creation", "  \n", false, "<none>", "  \n"},
      {"no file, no creation", std::nullopt, false, "<none>", "<gone>"},
  };
  for (const auto& c : cases) {
    zt::TempDir home;
    const fs::path path = managed_quarno_root_id_path(home.path());
    if (c.content) zt::write_file(path, *c.content);
    auto r = ensure_quarno_root_id_at(path, c.create);
    std::string expected = c.expected;
    // Each case has a new temporary home, so the real path can be put into the expected message
    // only here.
    if (auto at = expected.find("<path>"); at != std::string::npos) expected.replace(at, 6, path.string());
    if (expected == "<new>") {
      ASSERT_TRUE(r.ok() && r->has_value()) << c.name << ": " << show(r);
      EXPECT_TRUE(is_lower_hex_64(**r)) << c.name;
      EXPECT_EQ(zt::read_file(path), **r) << c.name;
    } else {
      EXPECT_EQ(show(r), expected) << c.name;
    }
    // An optional without a value equals no string, so a row with none would skip both branches.
    if (c.file_after == "<gone>") {
      EXPECT_FALSE(fs::exists(path.parent_path())) << c.name << ": nothing may be created without creation";
    } else if (c.file_after && *c.file_after != "<new>") {
      EXPECT_EQ(zt::read_file(path), *c.file_after) << c.name;
    }
  }
}

TEST(RootId, ExpectedIdOfTheCurrentHomeIsNoneOnAnyFailure) {
  zt::TempDir home;
  const fs::path path = managed_quarno_root_id_path(home.path());
  // The function takes no path and is steered through HOME, so the variable is changed in a child
  // only. Failed checks there reach this process through the status alone.
  const int status = zt::run_in_child([&] {
    zt::ScopedEnv h("HOME", home.path().string());
    EXPECT_EQ(read_expected_quarno_root_id(), std::nullopt);
    zt::write_file(path, "not an id");
    EXPECT_EQ(read_expected_quarno_root_id(), std::nullopt);
    zt::write_file(path, " " + kId + "\n");
    EXPECT_EQ(read_expected_quarno_root_id(), kId);
    fs::remove(path);
    // A folder at the id's path makes the read fail in another way than a missing file does, and
    // that too must end as no value.
    fs::create_directory(path);
    EXPECT_EQ(read_expected_quarno_root_id(), std::nullopt);
  });
  EXPECT_EQ(status, 0);
}

TEST(RootId, PermissionDeniedReadsAreRetriedThenReported) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  zt::TempDir home;  // 0700, owned by root: closed to anyone else
  const fs::path path = managed_quarno_root_id_path(home.path());
  zt::write_file(path, kId);
  const int status = zt::run_in_child([&] {
    // The group has to change first, because after setuid the process no longer has the right to
    // change it. Neither step can be undone, hence the child process.
    ASSERT_EQ(::setgid(65534), 0);
    ASSERT_EQ(::setuid(65534), 0);
    const auto started = std::chrono::steady_clock::now();
    auto r = read_quarno_root_id_file(path);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "could not read the desktop ownership id at " + path.string() + ": Permission denied (os error 13)");
    // A single denied read returns almost at once, so this much elapsed time shows pauses between
    // several tries.
    EXPECT_GE(took, std::chrono::milliseconds(80)) << "the reads were not retried";
    EXPECT_LT(took, std::chrono::seconds(10)) << "the retries did not end";
  });
  EXPECT_EQ(status, 0);
}
