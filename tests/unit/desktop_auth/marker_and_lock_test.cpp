// The signed-out marker, the sign-in lock that the marker commands share
// with the exchange, and how a failed sign-in is recorded.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop_auth/auth_lock.hpp"
#include "desktop_auth/commands.hpp"
#include "quarno_home/quarno_home.hpp"
#include "test_env.hpp"

using namespace zelvo;
using namespace zelvo::desktop_auth;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A forked child whose HOME is `home` (the user database never answers).
int in_home(const fs::path& home, const std::function<void()>& body) {
  // The environment and the replaced lookup belong to the whole process, so they are changed in a
  // child and vanish with it. The tests take a result of 0 to mean that the body passed.
  return zt::run_in_child([&] {
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("ZELVO_QUARNO_HOME");
    // With the user database silent and the override variable removed, HOME is the only place the
    // home folder can come from.
    quarno_home::set_user_db_home_lookup_for_tests([] { return std::optional<fs::path>(); });
    body();
  });
}

}  // namespace

TEST(SignedOutMarker, SetAndClearAreIdempotentAndCreateTheFolders) {
  zt::TempDir t;
  // None of the parent folders exist yet, so the first call has to create the whole chain.
  const fs::path marker = t / "no" / "such" / "auth" / ".desktop_signed_out";
  ASSERT_TRUE(set_signed_out(marker, true).ok());
  EXPECT_EQ(zt::read_file(marker), "1");
  // Setting the marker again must succeed and leave the content at "1", neither appended to nor
  // refused because the file exists.
  ASSERT_TRUE(set_signed_out(marker, true).ok());
  EXPECT_EQ(zt::read_file(marker), "1");
  ASSERT_TRUE(set_signed_out(marker, false).ok());
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(set_signed_out(marker, false).ok()) << "clearing a missing marker is success";
}

TEST(SignedOutMarker, ALinkAtTheMarkerIsReplacedNotWrittenThrough) {
  zt::TempDir t;
  const fs::path target = t / "elsewhere.txt";
  zt::write_file(target, "keep");
  const fs::path marker = t / "auth" / ".desktop_signed_out";
  fs::create_directories(marker.parent_path());
  // Opening this path for writing would follow the link and overwrite the target, so the marker
  // has to replace the link itself.
  fs::create_symlink(target, marker);
  ASSERT_TRUE(set_signed_out(marker, true).ok());
  // Reading the marker follows links, so the content check alone could not tell a new file from a
  // write through the link.
  EXPECT_FALSE(fs::is_symlink(marker));
  EXPECT_EQ(zt::read_file(marker), "1");
  EXPECT_EQ(zt::read_file(target), "keep");
}

TEST(SignedOutMarker, AFolderInTheMarkersPlaceCountsAsSignedOutButCannotBeChanged) {
  zt::TempDir t;
  const fs::path marker = t / ".zelvo-ai" / "quarno" / "auth" / ".desktop_signed_out";
  // create_directories makes the marker's own path a folder, not just its parents.
  fs::create_directories(marker);
  auto set = set_signed_out(marker, true);
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error(), "Could not record the desktop sign-out: Is a directory (os error 21)");
  // Clearing must fail like setting does, even though the folder is empty and a plain remove would
  // have deleted it.
  auto clear = set_signed_out(marker, false);
  ASSERT_FALSE(clear.ok());
  EXPECT_EQ(clear.error(), "Could not record the desktop sign-out: Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(marker));

  // Only the existence of the path counts when the state is read, so the folder that could not be
  // changed above still means signed out.
  EXPECT_EQ(in_home(t.path(), [] {
              // No backend, no secret, no tool: the marker alone answers.
              auto backend = process::BackendProcess::create();
              auto diagnostics = diagnostics::DiagnosticsSnapshot::create_for_app();
              auto answer = desktop_auth::desktop_auth(*backend, *diagnostics);
              ASSERT_TRUE(answer.ok()) << answer.error();
              EXPECT_EQ(to_json(*answer).dump(), R"({"signed_out":true})");
              // Being signed out is a normal answer, so no sign-in failure may be recorded for it.
              EXPECT_FALSE(diagnostics->copy().auth_failure);
            }),
            0);
}

TEST(SignedOutMarker, WithoutAHomeNothingCanBeDecided) {
  EXPECT_EQ(zt::run_in_child([] {
              ::unsetenv("HOME");
              // HOME is unset and the user database gives nothing, so no marker path can be
              // formed. Both commands must then report an error and not assume either state.
              quarno_home::set_user_db_home_lookup_for_tests([] { return std::optional<fs::path>(); });
              auto mark = change_signed_out(true);
              ASSERT_FALSE(mark.ok());
              EXPECT_EQ(mark.error(), "Could not determine home directory");
              auto backend = process::BackendProcess::create();
              auto diagnostics = diagnostics::DiagnosticsSnapshot::create_for_app();
              auto answer = desktop_auth::desktop_auth(*backend, *diagnostics);
              ASSERT_FALSE(answer.ok());
              EXPECT_EQ(answer.error(), "Could not determine home directory");
              // The failed sign-in is recorded; marker errors never are.
              const auto failure = diagnostics->copy().auth_failure;
              ASSERT_TRUE(failure);
              EXPECT_EQ(failure->stage, "desktop_auth");
              EXPECT_EQ(failure->message, "Could not determine home directory");
            }),
            0);
}

TEST(SignInLock, ServesWaitersInArrivalOrderAndReleasesOnEveryWayOut) {
  SignInLock lock;
  std::vector<int> order;
  std::mutex order_mutex;
  // Held by the test itself, so that the three threads below have to queue behind it.
  auto first = std::make_unique<SignInLock::Guard>(lock.lock());
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      auto held = lock.lock();
      // The order is written while the sign-in lock is still held, so it is the order in which the
      // lock was granted; the inner mutex guards the vector itself.
      std::lock_guard g(order_mutex);
      order.push_back(i);
    });
    // The next waiter queues only after this one did.
    ASSERT_TRUE(zt::eventually([&] { return lock.queued() == static_cast<std::uint64_t>(i) + 2; }, 30000));
  }
  first.reset();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));

  // The exception leaves the scope while the guard is held, so only the guard's destructor can
  // release the lock.
  try {
    auto held = lock.lock();
    throw std::runtime_error("a failing holder");
  } catch (const std::runtime_error&) {
  }
  // Zero means that neither a holder nor a waiter is left, after the normal releases and the one
  // by exception.
  EXPECT_EQ(lock.queued(), 0u);
  auto again = lock.lock();  // not left held by the failed holder
}

TEST(SignInLock, MarkerChangesWaitForARunningSignIn) {
  zt::TempDir t;
  EXPECT_EQ(in_home(t.path(), [&] {
              const fs::path marker = t / ".zelvo-ai" / "quarno" / "auth" / ".desktop_signed_out";
              // The test stands in for a running sign-in by holding the shared lock that
              // change_signed_out also takes.
              auto held = std::make_unique<SignInLock::Guard>(desktop_auth_lock().lock());
              // Despite its name, clear is the result of setting the marker. launch::async is
              // needed because a deferred task would not start, and wait_for would report deferred
              // instead of timeout.
              auto clear = std::async(std::launch::async, [] { return change_signed_out(true); });
              // The sign-out cannot happen while the sign-in holds the lock.
              EXPECT_EQ(clear.wait_for(200ms), std::future_status::timeout);
              EXPECT_FALSE(fs::exists(marker));
              // The lock must be released before the body ends: clear is destroyed before held,
              // and the destructor of such a future waits for its task, which would still be
              // waiting for the lock.
              held.reset();
              ASSERT_EQ(clear.wait_for(10s), std::future_status::ready);
              EXPECT_TRUE(clear.get().ok());
              EXPECT_EQ(zt::read_file(marker), "1");
            }),
            0);
}

TEST(AuthFailureRecord, CutsLongTextsAtACharacterBoundaryAndNamesTheReportedPort) {
  struct Case {
    const char* why;
    std::string message;
    std::string recorded;
  };
  const std::string three_byte = "\xE2\x82\xAC";  // U+20AC, bytes 4095..4097 below
  // The limit is 4096 bytes of message, with the note added on top, so the first record is 4108
  // bytes long. A text of exactly 4096 is left alone. In the last row a cut at 4096 would keep one
  // byte of the three-byte character, so it moves back to 4095.
  const Case cases[] = {
      {"5000 ASCII bytes", std::string(5000, 'x'), std::string(4096, 'x') + " [truncated]"},
      {"exactly 4096 bytes", std::string(4096, 'y'), std::string(4096, 'y')},
      {"a character across the cut", std::string(4095, 'z') + three_byte + std::string(900, 'z'),
       std::string(4095, 'z') + " [truncated]"},
  };
  for (const auto& c : cases) {
    auto backend = process::BackendProcess::create();
    // The guard returned by lock() lasts only for this statement, so the record is free again
    // before the failure is written.
    backend->lock()->reported_port = 8890;
    auto diagnostics = diagnostics::DiagnosticsSnapshot::create_for_app();
    record_desktop_auth_failure(*backend, *diagnostics, c.message);
    const auto failure = diagnostics->copy().auth_failure;
    ASSERT_TRUE(failure) << c.why;
    EXPECT_EQ(failure->stage, "desktop_auth") << c.why;
    EXPECT_EQ(failure->message, c.recorded) << c.why;
    EXPECT_EQ(failure->port, std::optional<std::uint16_t>(8890)) << c.why;
  }

  // A poisoned record leaves the port out; a poisoned diagnostics lock still records.
  auto backend = process::BackendProcess::create();
  // The port is set before the poisoning, so its absence below comes from the poisoned record and
  // not from a port that was never reported.
  backend->lock()->reported_port = 8891;
  backend->poison_for_tests();
  auto diagnostics = diagnostics::DiagnosticsSnapshot::create_for_app();
  diagnostics->poison_for_tests();
  record_desktop_auth_failure(*backend, *diagnostics, "Backend is not ready");
  const auto failure = diagnostics->copy().auth_failure;
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message, "Backend is not ready");
  EXPECT_EQ(failure->port, std::nullopt);
}
