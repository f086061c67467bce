/*
 * Checks how the utilities around failure behave: a mutex that remembers an exception thrown under
 * its lock, the panic log, the fatal exit and the replaceable clock. The panic and fatal tests run
 * their bodies in a child process, because they change process-wide state or end the process; the
 * parent then judges the exit status or the log file. The clock is replaced in the test process
 * itself and has to be put back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <stdexcept>

#include "test_env.hpp"
#include "util/clock.hpp"
#include "util/panic.hpp"
#include "util/poison.hpp"
#include "util/thread.hpp"

using namespace zelvo;

TEST(PoisonMutex, ExceptionUnwindingThroughAGuardPoisonsTheLock) {
  util::PoisonMutex<int> m(1);
  // The guard is a temporary that dies with this statement, so the next lock() does not block on
  // it.
  EXPECT_FALSE(m.lock().poisoned());
  try {
    // The guard lives inside the try block so that unwinding destroys it before the handler runs;
    // that destruction is what marks the lock.
    auto g = m.lock();
    *g = 2;
    throw std::runtime_error("half-way");
  } catch (const std::runtime_error&) {
  }
  // Locking a poisoned mutex still succeeds, and the guard carries the flag.
  auto g = m.lock();
  EXPECT_TRUE(g.poisoned());
  EXPECT_EQ(*g, 2) << "the value stays reachable for users that take it anyway";
}

// Being inside a handler is not unwinding. A guard that asked std::current_exception() would
// poison here, since the caught exception is still current.
TEST(PoisonMutex, NormalUseInsideACatchDoesNotPoison) {
  util::PoisonMutex<int> m;
  try {
    throw 1;
  } catch (int) {
    auto g = m.lock();  // taken and released while an exception is being handled
  }
  EXPECT_FALSE(m.is_poisoned());
}

TEST(Panic, RecordsCarryThreadNameAndBacktraceOnlyForTheFirstFour) {
  zt::TempDir t;
  const auto log = t / "tauri.log";
  // The log has to exist beforehand, because the hook does not create it.
  zt::write_file(log, "");
  const int status = zt::run_in_child([&] {
    panic_log::reset_for_tests();
    panic_log::set_path(log);
    for (int i = 0; i < 5; ++i) {
      // Joining each thread before starting the next keeps the records from overlapping. Each
      // panic comes from a new thread, so the limit of four must be counted across threads.
      util::spawn_named_thread("request-quit", [] { panic("boom"); }).join();
    }
  });
  ASSERT_EQ(status, 0);
  std::ifstream in(log);
  std::string line;
  int records = 0, with_backtrace = 0;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::size_t pos = 0;
  while ((pos = text.find("[ERROR] thread 'request-quit' panicked at ", pos)) != std::string::npos) {
    ++records;
    const auto next = text.find("[ERROR] thread", pos + 1);
    // Cuts the text at the next record's header, so a backtrace is credited to its own record; the
    // last record runs to the end of the file.
    const auto record = text.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    if (record.find("\n  0: ") != std::string::npos) ++with_backtrace;
    EXPECT_NE(record.find("concurrency_test.cpp:"), std::string::npos) << "source location";
    EXPECT_NE(record.find(":\nboom"), std::string::npos) << "message after the location";
    pos += 1;
  }
  EXPECT_EQ(records, 5);
  EXPECT_EQ(with_backtrace, 4);
}

TEST(Panic, PathIsSetOnceAndAMissingFileIsNotCreated) {
  zt::TempDir t;
  const int status = zt::run_in_child([&] {
    panic_log::reset_for_tests();
    panic_log::set_path(t / "first.log");
    panic_log::set_path(t / "second.log");
    // Neither path exists, so there is nothing to write to; the call still has to return for the
    // checks below to run.
    report_panic("x");
    EXPECT_FALSE(std::filesystem::exists(t / "first.log")) << "the hook never creates the file";
    EXPECT_FALSE(std::filesystem::exists(t / "second.log"));
  });
  EXPECT_EQ(status, 0);
}

TEST(Clock, TestsCanReplaceTheUnixClock) {
  util::set_unix_ms_source_for_tests([] { return 1234u; });
  EXPECT_EQ(util::unix_ms(), 1234u);
  // Null brings the real clock back; without it, later tests in this process would keep reading
  // 1234.
  util::set_unix_ms_source_for_tests(nullptr);
  EXPECT_GT(util::unix_ms(), 1'700'000'000'000u);
}

TEST(Panic, FatalEndsTheProcessWith101) {
  EXPECT_EQ(zt::run_in_child([] { fatal("start-up failed"); }), 101);
}
