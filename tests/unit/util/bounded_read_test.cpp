// Reading a whole file within a limit: what arrives when the file is as
// measured, grew since, or is larger than the limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "test_env.hpp"
#include "util/bounded_read.hpp"

using namespace zelvo::util;

TEST(BoundedRead, ReadsUpToTheLimitWhateverWasExpected) {
  zt::TempDir tmp;
  std::string content(200000, 'x');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  zt::write_file(tmp / "file", content);
  const struct {
    std::size_t expected, limit, got;
  } cases[] = {
      {200000, 200001, 200000},  // as measured
      {10, 200001, 200000},      // grew since it was measured
      {0, 200001, 200000},
      {200000, 1000, 1000},      // larger than the limit: one byte over tells the caller
      {200000, 0, 0},
  };
  for (const auto& c : cases) {
    const int fd = ::open((tmp / "file").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const auto read = read_at_most(fd, c.expected, c.limit);
    ::close(fd);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->size(), c.got) << c.expected << " " << c.limit;
    EXPECT_EQ(std::string(read->view().begin(), read->view().end()), content.substr(0, c.got));
  }
  const int dir = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_EQ(read_at_most(dir, 10, 11).error(), "Is a directory (os error 21)");
  ::close(dir);
}
