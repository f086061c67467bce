/*
 * Starts real programs and checks what they inherit, how they are waited for and signalled, and
 * how a failed start is reported. A test builds a ChildCommand, spawns it, inspects the process by
 * its pid, and then ends and reaps it through the Child handle. Tests that change the environment
 * or signal state do so inside run_in_child, since those belong to the whole process. A new
 * process needs a moment to reach its own program, so such checks poll with eventually.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

#include "spawn/child.hpp"
#include "process_inspect.hpp"
#include "test_env.hpp"
#include "util/os_error.hpp"

using namespace zelvo;
using namespace zelvo::spawn;
using namespace std::chrono_literals;

namespace {

// The caller owns the returned handle and has to end the process, for sleepers mostly through
// finish().
Child spawn_ok(const ChildCommand& command) {
  auto child = spawn::spawn(command);
  if (!child) ADD_FAILURE() << "spawn failed: " << child.error();
  return std::move(child).value();
}

// Stays alive long enough to be inspected; the tests end it with a signal and don't sit out the 30
// seconds.
ChildCommand sleeper() {
  ChildCommand c("/bin/sleep");
  c.arg("30");
  return c;
}

// SIGKILL can't be caught or ignored, so the wait is short. Without the wait the child would stay
// a zombie.
void finish(Child& child) {
  (void)child.kill(SIGKILL);
  (void)child.wait();
}

}  // namespace

// A child sees exactly the descriptors and the environment it was given,
// whatever the shell holds open or has in its own environment.
TEST(Spawn, ChildGetsExactlyTheGivenDescriptorsAndEnvironment) {
  EXPECT_EQ(zt::run_in_child([] {
              ::clearenv();
              ::setenv("KEEP_ME", "1", 1);
              ::setenv("DROP_ME", "x", 1);
              ::setenv("CHANGE_ME", "old", 1);
              // Descriptors a library might leave inheritable, and one to pass on.
              const int leaked = ::open("/dev/null", O_RDONLY);
              int kept_pipe[2];
              ASSERT_EQ(::pipe(kept_pipe), 0);
              // With a number below 3 the leak would look like one of the child's standard
              // streams.
              ASSERT_GE(leaked, 3);

              ChildCommand c = sleeper();
              // The value "a=b" has an equals sign of its own; only the first one in ADDED=a=b
              // ends the name.
              c.set_env("ADDED", "a=b").remove_env("DROP_ME").set_env("CHANGE_ME", "new");
              c.stdin_to(Stdio::Null).stdout_to(Stdio::Pipe).stderr_to(Stdio::Inherit).keep_fd(kept_pipe[0]);
              Child child = spawn_ok(c);

              // The program's loader opens and closes its libraries right after
              // the exec; a leaked descriptor would stay.
              const std::set<int> expected{0, 1, 2, kept_pipe[0]};
              EXPECT_TRUE(zt::eventually([&] { return pt::open_fds(child.pid()) == expected; }))
                  << ::testing::PrintToString(pt::open_fds(child.pid()));
              EXPECT_EQ(pt::fd_target(child.pid(), 0), "/dev/null");
              // rfind with position 0 tests for a prefix; the pipe's inode number follows and
              // can't be known beforehand.
              EXPECT_EQ(pt::fd_target(child.pid(), 1).rfind("pipe:", 0), 0u);
              // Equal targets show that the number refers to the same pipe and not just to some
              // open descriptor.
              EXPECT_EQ(pt::fd_target(child.pid(), kept_pipe[0]), pt::fd_target(::getpid(), kept_pipe[0]));

              // Until the exec is done, the process still shows the environment of the one that
              // started it.
              ASSERT_TRUE(zt::eventually([&] { return pt::asleep_in_own_program(child.pid()); }));
              auto env = pt::proc_environ(child.pid());
              // Order doesn't matter in this test; the next one checks it.
              std::sort(env.begin(), env.end());
              EXPECT_EQ(env, (std::vector<std::string>{"ADDED=a=b", "CHANGE_ME=new", "KEEP_ME=1"}));
              finish(child);
            }),
            0);
}

TEST(Spawn, EnvironmentEditsApplyInOrder) {
  struct Case {
    const char* what;
    std::function<void(ChildCommand&)> edit;
    std::vector<std::string> expected;  // in order
  };
  // Setting a variable that exists keeps its place, while removing it first moves it to the end:
  // A=1, B=2 becomes B=2, A=3. clear_env drops the inherited variables and the earlier edits, so X
  // is lost and only the later Z remains.
  const std::vector<Case> cases = {
      {"nothing", [](ChildCommand&) {}, {"A=1", "B=2"}},
      {"set new", [](ChildCommand& c) { c.set_env("C", "3"); }, {"A=1", "B=2", "C=3"}},
      {"set existing in place", [](ChildCommand& c) { c.set_env("A", "9"); }, {"A=9", "B=2"}},
      {"remove", [](ChildCommand& c) { c.remove_env("A"); }, {"B=2"}},
      {"remove then set", [](ChildCommand& c) { c.remove_env("A").set_env("A", "3"); }, {"B=2", "A=3"}},
      {"clear then set", [](ChildCommand& c) { c.set_env("X", "1").clear_env().set_env("Z", "1"); }, {"Z=1"}},
      {"set then clear", [](ChildCommand& c) { c.set_env("A", "9").clear_env(); }, {}},
      {"empty value", [](ChildCommand& c) { c.set_env("B", ""); }, {"A=1", "B="}},
  };
  for (const auto& k : cases) {
    // Each case gets a process of its own, because clearenv and setenv change the environment of
    // the whole process.
    EXPECT_EQ(zt::run_in_child([&] {
                ::clearenv();
                ::setenv("A", "1", 1);
                ::setenv("B", "2", 1);
                ChildCommand c = sleeper();
                k.edit(c);
                // Both the computed list and the running program's environment are compared, so
                // the order must also survive the exec.
                EXPECT_EQ(c.child_environment(), k.expected) << k.what;
                Child child = spawn_ok(c);
                ASSERT_TRUE(zt::eventually([&] { return pt::asleep_in_own_program(child.pid()); })) << k.what;
                EXPECT_EQ(pt::proc_environ(child.pid()), k.expected) << k.what;
                finish(child);
              }),
              0)
        << k.what;
  }
}

// Whatever the shell blocks or ignores, the child starts with an empty mask
// and default dispositions.
TEST(Spawn, ChildStartsWithDefaultSignalState) {
  EXPECT_EQ(zt::run_in_child([] {
              // A signal mask and ignored signals survive an exec, so the child would inherit them
              // without a reset. A handler, as for SIGUSR2 below, goes back to the default at the
              // exec anyway.
              sigset_t block;
              sigemptyset(&block);
              sigaddset(&block, SIGUSR1);
              sigaddset(&block, SIGTERM);
              ::pthread_sigmask(SIG_BLOCK, &block, nullptr);
              ::signal(SIGINT, SIG_IGN);
              ::signal(SIGPIPE, SIG_IGN);
              ::signal(SIGUSR2, [](int) {});

              Child child = spawn_ok(sleeper());
              const std::string status = zt::read_file("/proc/" + std::to_string(child.pid()) + "/status");
              // These fields are 64-bit masks in hex with one bit for each signal, so sixteen
              // zeros mean that no signal is blocked or ignored.
              EXPECT_NE(status.find("SigBlk:\t0000000000000000"), std::string::npos) << status;
              EXPECT_NE(status.find("SigIgn:\t0000000000000000"), std::string::npos) << status;
              finish(child);
            }),
            0);
}

// The child is set up inside the shell's own memory: what it changes for
// itself (dispositions, mask, working folder, session, descriptors) must
// stay its own, and children started from many threads at once, while
// others allocate, each get exactly their own arguments.
TEST(Spawn, ChildSetUpLeavesTheShellAsItWas) {
  EXPECT_EQ(zt::run_in_child([] {
              zt::TempDir tmp;
              ::signal(SIGPIPE, SIG_IGN);
              ::signal(SIGUSR2, [](int) {});
              sigset_t block;
              sigemptyset(&block);
              sigaddset(&block, SIGUSR1);
              ::pthread_sigmask(SIG_BLOCK, &block, nullptr);
              // Taken before the spawn, to be compared once the child is reaped and its handle is
              // gone.
              const auto cwd = std::filesystem::current_path();
              const pid_t sid = ::getsid(0);
              const auto fds = pt::open_fds(::getpid());

              {
                ChildCommand c("/bin/true");
                // Makes the child change its folder, session and descriptors, which are the things
                // checked on this side afterwards.
                c.current_dir(tmp.path()).new_session().stdout_to(Stdio::Null);
                Child child = spawn_ok(c);
                ASSERT_TRUE(child.wait().ok());
              }  // the handle's own descriptor goes with it

              struct sigaction now {};
              ::sigaction(SIGPIPE, nullptr, &now);
              EXPECT_EQ(now.sa_handler, SIG_IGN);
              ::sigaction(SIGUSR2, nullptr, &now);
              // The handler is an unnamed lambda, so the test only asks that the default has not
              // replaced it.
              EXPECT_NE(now.sa_handler, SIG_DFL);
              sigset_t mask;
              ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
              EXPECT_TRUE(sigismember(&mask, SIGUSR1));
              // SIGTERM was never blocked here. If a spawn blocked further signals for a while and
              // did not restore the mask, this would catch it.
              EXPECT_FALSE(sigismember(&mask, SIGTERM));
              EXPECT_EQ(std::filesystem::current_path(), cwd);
              EXPECT_EQ(::getsid(0), sid);
              EXPECT_EQ(pt::open_fds(::getpid()), fds);
            }),
            0);

  // Makes 6 * 15 = 90 children, with up to six threads spawning at once.
  constexpr int kThreads = 6, kEach = 15;
  std::atomic<bool> stop{false};
  // Keeps allocating and freeing while the others spawn, so the heap is often in use at the moment
  // a child is set up.
  std::thread churn([&] {
    while (!stop) {
      std::vector<std::string> junk(64, std::string(200, 'x'));
      junk.clear();
    }
  });
  std::vector<std::thread> threads;
  // Sized up front, and each thread writes only its own element, so no lock is needed; it is read
  // after the joins.
  std::vector<int> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Different for every child, such as "child-2-7" for thread 2 in round 7, so mixed-up
        // arguments show in the output.
        const std::string word = "child-" + std::to_string(t) + "-" + std::to_string(i);
        ChildCommand c("/bin/sh");
        // The first argument after the -c script becomes $0, which the script prints without a
        // newline.
        c.args({"-c", "printf %s \"$0\"", word}).stdout_to(Stdio::Pipe);
        auto child = spawn::spawn(c);
        // Failures are counted so that the loop goes on; the final comparison then shows which
        // threads had trouble.
        if (!child) {
          ++wrong[t];
          continue;
        }
        util::UniqueFd out = child->take_stdout();
        if (pt::read_all(out.get()) != word) ++wrong[t];
        auto status = child->wait();
        if (!status || !status->success()) ++wrong[t];
      }
    });
  for (auto& th : threads) th.join();
  // Stopped only after the spawning threads are done, so the allocations overlap all of their
  // work.
  stop = true;
  churn.join();
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
}

TEST(Spawn, ProcessGroupAndSession) {
  {
    Child child = spawn_ok(sleeper());
    // Without a request the child stays in this process's group.
    EXPECT_EQ(::getpgid(child.pid()), ::getpgrp());
    EXPECT_FALSE(child.leads_process_group());
    finish(child);
  }
  {
    ChildCommand c = sleeper();
    Child child = spawn_ok(c.new_process_group());
    EXPECT_EQ(::getpgid(child.pid()), child.pid());
    // A new group alone does not leave the session.
    EXPECT_EQ(::getsid(child.pid()), ::getsid(0));
    EXPECT_TRUE(child.leads_process_group());
    finish(child);
  }
  {
    ChildCommand c = sleeper();
    Child child = spawn_ok(c.new_session());
    // A new session also brings a new group, so session id, group id and pid are all the same
    // number.
    EXPECT_EQ(::getsid(child.pid()), child.pid());
    EXPECT_EQ(::getpgid(child.pid()), child.pid());
    EXPECT_TRUE(child.leads_process_group());
    finish(child);
  }
}

TEST(Spawn, FailuresAreSystemErrorTexts) {
  zt::TempDir tmp;
  zt::write_file(tmp / "not-executable", "#!/bin/sh\n");
  struct Case {
    const char* what;
    ChildCommand command;
    int expected_errno;
  };
  std::vector<Case> cases = {
      {"missing program", ChildCommand(tmp / "missing"), ENOENT},
      {"empty program", ChildCommand(""), ENOENT},
      {"not executable", ChildCommand(tmp / "not-executable"), EACCES},
      {"name not on the child's PATH", ChildCommand("zelvo-no-such-tool"), ENOENT},
      {"missing working directory", ChildCommand("/bin/true"), ENOENT},
  };
  // These two cases need more than the constructor and are reached by index, so a row added above
  // them shifts the numbers.
  cases[3].command.set_env("PATH", tmp.path().string());
  cases[4].command.current_dir(tmp / "gone");
  for (auto& k : cases) {
    // A failed exec or change of folder comes back from spawn itself, not as the exit status of a
    // child.
    auto r = spawn::spawn(k.command);
    ASSERT_FALSE(r.ok()) << k.what;
    EXPECT_EQ(r.error(), util::os_error_text(k.expected_errno)) << k.what;
  }
}

TEST(Spawn, NameIsLookedUpInTheChildsPathAndRunsInItsDirectory) {
  zt::TempDir tmp;
  std::filesystem::create_directories(tmp / "bin");
  std::filesystem::create_directories(tmp / "work");
  pt::write_script(tmp / "bin" / "zelvo-probe-tool", "pwd; echo \"$@\"\n");
  ChildCommand c("zelvo-probe-tool");
  // The first PATH folder doesn't exist, so the lookup has to go on to the second.
  c.args({"a b", "c"}).set_env("PATH", "/nonexistent:" + (tmp / "bin").string());
  c.current_dir(tmp / "work").stdout_to(Stdio::Pipe);
  Child child = spawn_ok(c);
  util::UniqueFd out = child.take_stdout();
  // The pipe can be taken only once; a second call gives an invalid descriptor.
  EXPECT_FALSE(child.take_stdout().valid());
  // echo joins its arguments with blanks, so "a b" and "c" come out as a b c.
  EXPECT_EQ(pt::read_all(out.get()), (tmp / "work").string() + "\na b c\n");
  auto status = child.wait();
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->success());
}

TEST(ExitStatus, Text) {
  struct Case {
    int raw;
    const char* text;
  };
  // A raw wait status holds the exit code in bits 8 to 15, the signal in the low seven bits and
  // the core-dump flag in 0x80. So 255 << 8 is exit code 255, and SIGSEGV | 0x80 is 11 + 128 =
  // 139.
  const Case cases[] = {
      {0, "exit status: 0"},
      {1 << 8, "exit status: 1"},
      {255 << 8, "exit status: 255"},
      {SIGTERM, "signal: 15 (SIGTERM)"},
      {SIGKILL, "signal: 9 (SIGKILL)"},
      {SIGSEGV | 0x80, "signal: 11 (SIGSEGV) (core dumped)"},
  };
  for (const auto& k : cases) EXPECT_EQ(ExitStatus::from_wait_status(k.raw).text(), k.text) << k.raw;
  EXPECT_TRUE(ExitStatus::from_wait_status(0).success());
  EXPECT_FALSE(ExitStatus::from_wait_status(SIGTERM).success());
  EXPECT_EQ(ExitStatus::from_wait_status(3 << 8).code(), 3);
  EXPECT_EQ(ExitStatus::from_wait_status(SIGTERM).signal(), SIGTERM);
}

TEST(Child, WaitingPollingAndSignalling) {
  Child child = spawn_ok(sleeper());
  // There are two levels: the outer result tells whether the poll worked, the optional inside it
  // whether the child has ended.
  auto polled = child.try_wait();
  ASSERT_TRUE(polled.ok());
  EXPECT_FALSE(polled->has_value());

  const auto before = std::chrono::steady_clock::now();
  auto timed = child.wait_timeout(100ms);
  ASSERT_TRUE(timed.ok());
  EXPECT_FALSE(timed->has_value());
  // An empty answer before the time is up would be wrong, so the full 100 ms must have passed.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 100ms);

  ASSERT_TRUE(child.kill(SIGTERM).ok());
  // The 10 s are only an upper limit; the call returns once the signal has ended the child.
  auto done = child.wait_timeout(10s);
  ASSERT_TRUE(done.ok());
  ASSERT_TRUE(done->has_value());
  EXPECT_EQ((*done)->text(), "signal: 15 (SIGTERM)");
  EXPECT_EQ(child.reaped_status(), **done);

  // Reaped: the pid may belong to someone else now, so nothing is sent.
  EXPECT_TRUE(child.kill(SIGKILL).ok());
  EXPECT_FALSE(child.signal_group(SIGKILL).ok());
  // The kernel has forgotten the child by now, so the handle must answer with the status it
  // stored.
  auto again = child.wait();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, **done);
}

TEST(Child, ExitCodeAndPeekingWithoutReaping) {
  ChildCommand c("/bin/sh");
  c.args({"-c", "exit 3"});
  Child child = spawn_ok(c);
  // Z means ended but not yet reaped, the state that the peek below must leave as it is.
  ASSERT_TRUE(zt::eventually([&] { return pt::proc_state(child.pid()) == 'Z'; }));
  auto peeked = child.try_wait(Reap::No);
  ASSERT_TRUE(peeked.ok() && peeked->has_value());
  EXPECT_EQ((*peeked)->text(), "exit status: 3");
  EXPECT_EQ(pt::proc_state(child.pid()), 'Z');  // still ours, still reserved
  // A peek doesn't count as reaping, so the handle has not recorded a status yet.
  EXPECT_FALSE(child.reaped_status().has_value());
  auto reaped = child.wait();
  ASSERT_TRUE(reaped.ok());
  EXPECT_EQ(reaped->code(), 3);
  // proc_state gives 0 for a pid that no longer exists; the wait has released it.
  EXPECT_EQ(pt::proc_state(child.pid()), 0);
}

TEST(Child, GroupSignalReachesEveryMemberAndOnlyOwnGroups) {
  ChildCommand plain = sleeper();
  Child lone = spawn_ok(plain);
  // This child shares its group with the test process, so a signal to that group would hit the
  // test as well.
  auto refused = lone.signal_group(SIGKILL);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(pt::proc_state(lone.pid()), 0);  // nothing was sent
  EXPECT_NE(pt::proc_state(lone.pid()), 'Z');
  finish(lone);

  ChildCommand c("/bin/sh");
  // The shell prints the pid of each background sleep, which this process didn't start itself and
  // couldn't know. The final wait keeps the shell alive as leader.
  c.args({"-c", "/bin/sleep 30 & echo $!; /bin/sleep 30 & echo $!; wait"}).new_process_group().stdout_to(Stdio::Pipe);
  Child leader = spawn_ok(c);
  util::UniqueFd out = leader.take_stdout();
  std::string text;
  char buf[64];
  // Stops after two lines and doesn't read to the end, because the sleeps also hold the pipe open
  // and the end would come only when they exit.
  while (std::count(text.begin(), text.end(), '\n') < 2) {
    const ssize_t n = ::read(out.get(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    text.append(buf, static_cast<std::size_t>(n));
  }
  // stoi stops at the newline: from "41\n42\n" it takes 41, and the text after the first newline
  // gives 42.
  const pid_t first = std::stoi(text);
  const pid_t second = std::stoi(text.substr(text.find('\n') + 1));
  EXPECT_EQ(::getpgid(first), leader.pid());
  ASSERT_TRUE(leader.signal_group(SIGTERM).ok());
  auto status = leader.wait();
  ASSERT_TRUE(status.ok());
  // The sleeps are not this process's children, so it can't reap them; gone and zombie both count
  // as ended.
  for (const pid_t member : {first, second})
    EXPECT_TRUE(zt::eventually([&] { return pt::proc_state(member) == 0 || pt::proc_state(member) == 'Z'; }))
        << member;
}

// A dropped handle neither kills its child nor leaves a zombie behind.
TEST(Child, DroppedHandleIsReapedWhenTheChildEnds) {
  pid_t pid = -1;
  // Declared outside the block so that the pipe outlives the handle; closing it early would end
  // the child's read too soon.
  util::UniqueFd in;
  {
    ChildCommand c("/bin/sh");
    c.args({"-c", "read line"}).stdin_to(Stdio::Pipe);
    Child child = spawn_ok(c);
    pid = child.pid();
    in = child.take_stdin();
  }
  EXPECT_NE(pt::proc_state(pid), 0);  // still running
  EXPECT_NE(pt::proc_state(pid), 'Z');
  in.reset();  // the shell reads end of file and exits
  // Waits for 0 and not for Z, so something must have reaped the child after its handle was
  // dropped.
  EXPECT_TRUE(zt::eventually([&] { return pt::proc_state(pid) == 0; }, 10000));
}

TEST(SpawnDetached, ProgramIsOrphanedInItsOwnSession) {
  zt::TempDir tmp;
  const auto record = tmp / "record";
  // Fields 1, 4 and 6 of the stat file are pid, parent and session. Splitting at blanks works
  // because the name in field 2, stub, has none. The record is moved into place when complete, so
  // its existence means it can be read.
  pt::write_script(tmp / "stub",
                   "set -- $(cat /proc/$$/stat)\necho \"$1 $4 $6\" > " + record.string() + ".tmp\nmv " +
                       record.string() + ".tmp " + record.string() + "\n");
  ChildCommand c(tmp / "stub");
  c.stdin_to(Stdio::Null).stdout_to(Stdio::Null).stderr_to(Stdio::Null);
  ASSERT_TRUE(spawn_detached(c).ok());
  ASSERT_TRUE(zt::eventually([&] { return std::filesystem::exists(record); }, 10000));
  std::istringstream fields(zt::read_file(record));
  pid_t pid = 0, ppid = 0, sid = 0;
  fields >> pid >> ppid >> sid;
  // The parent is some other process, and the program leads its own session.
  EXPECT_NE(ppid, ::getpid());
  EXPECT_EQ(sid, pid);
  EXPECT_NE(sid, ::getsid(0));

  ChildCommand missing(tmp / "missing");
  // Though the program runs detached, a failed start still reaches the caller.
  auto r = spawn_detached(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), util::os_error_text(ENOENT));

  ChildCommand piped("/bin/true");
  // The program exists, so it is the pipe that gets the command refused.
  EXPECT_FALSE(spawn_detached(piped.stdout_to(Stdio::Pipe)).ok());
}
