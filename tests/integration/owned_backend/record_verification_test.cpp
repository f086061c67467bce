/*
 * Checks how a stored owner record is judged in two steps. The first step reads the record file
 * and either settles the matter or returns a pending record; the second, finish(), probes the
 * backend over loopback and settles the rest. Each test takes a record from env.owner(), changes
 * the fields it is about and writes it before verifying it. Work that needs another user or
 * another HOME runs through helpers that hand back an exit status, so a test must also check that
 * status.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "desktop_backend_owner/owned_probe.hpp"
#include "desktop_backend_owner/root_id.hpp"
#include "net_namespace.hpp"
#include "owned_backend_env.hpp"

using namespace zelvo::desktop_backend_owner;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Limits the fake backend meets however busy the machine is: a request cut
// off by the product's 2 s would make the running backend look absent.
OwnedProbeSettings busy_machine_limits() {
  OwnedProbeSettings s;
  s.default_timeout = std::chrono::seconds(30);
  s.credential_timeout = std::chrono::seconds(30);
  return s;
}

// Flattens the result into one string so that a table row can state it: a read error first, then a
// decided outcome, then a pending record. The pending pointer is used without a check because it
// is reached only when there is no decided outcome.
std::string decided(const zelvo::Result<VerifiedOwnedBackendMetadata>& r) {
  if (!r.ok()) return "error: " + r.error();
  if (const auto* o = r->decided_outcome()) return o->describe();
  const auto* p = r->pending_record();
  return "Pending(port " + (p->port ? std::to_string(*p->port) : std::string("none")) + ")";
}

}  // namespace

TEST(RecordVerification, DecidesWhatTheFileAloneCanTell) {
  zt::OwnedBackendEnv env;
  const fs::path path = env.record_path();
  const pid_t gone = zt::dead_pid();
  // The sleeper gives the table a pid that is surely alive and is not this process. It leaves by
  // _exit, so it could never run on into the rest of the test program.
  const pid_t sleeper = ::fork();
  if (sleeper == 0) {
    ::pause();
    ::_exit(0);
  }

  // Each call starts from a fresh env.owner(), so rows differ only in the pid, the port and what
  // is changed afterwards.
  auto with = [&](std::uint32_t app_pid, std::optional<std::uint16_t> port = 8890) {
    auto state = env.owner();
    state.metadata.app_pid = app_pid;
    state.metadata.port = port;
    return state;
  };
  struct Case {
    const char* name;
    std::optional<BackendOwnerState> record;  // none: no file
    std::optional<std::string> expected_id;
    std::string expected;
  };
  // The dead pid makes this record equal to the "ready to probe" row but for the letter case of
  // its digest, so the case alone must cause the discard.
  auto malformed = with(static_cast<std::uint32_t>(gone));
  for (auto& ch : malformed.metadata.token_sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string other_id(64, 'e');
  // To kill(), pid 0 means the caller's own process group, and 4294967295 read as a signed pid_t
  // is -1, meaning every process it may signal. Neither names a single process, so the rows expect
  // "still running" and "uncertain" for them, not a dead shell.
  const Case cases[] = {
      {"no file", std::nullopt, env.root_id(), "NoRecord"},
      {"malformed", malformed, env.root_id(), "RecordDiscarded"},
      {"written by this process", with(static_cast<std::uint32_t>(::getpid())), env.root_id(),
       "NotAdoptable(previous_desktop_app_still_running)"},
      {"app pid 0", with(0), env.root_id(), "NotAdoptable(previous_desktop_app_still_running)"},
      {"its shell still runs", with(static_cast<std::uint32_t>(sleeper)), env.root_id(),
       "NotAdoptable(previous_desktop_app_still_running)"},
      {"pid beyond any process", with(4294967295u), env.root_id(), "NotAdoptable(previous_desktop_app_liveness_uncertain)"},
      {"no expected id", with(static_cast<std::uint32_t>(gone)), std::nullopt, "NotAdoptable(quarno_root_id_mismatch)"},
      {"another install", with(static_cast<std::uint32_t>(gone)), other_id, "NotAdoptable(quarno_root_id_mismatch)"},
      {"ready to probe", with(static_cast<std::uint32_t>(gone)), env.root_id(), "Pending(port 8890)"},
      {"ready to probe, no port yet", with(static_cast<std::uint32_t>(gone), std::nullopt), env.root_id(),
       "Pending(port none)"},
  };
  for (const auto& c : cases) {
    // Clears what the previous row left, or the "no file" row and the existence check below could
    // see an older record.
    fs::remove(path);
    if (c.record) {
      ASSERT_TRUE(c.record->write().ok()) << c.name;
    }
    EXPECT_EQ(decided(verified_owned_backend_metadata_at_path_with_expected(path, c.expected_id)), c.expected) << c.name;
    // Only a malformed record is deleted.
    EXPECT_EQ(fs::exists(path), c.record.has_value() && c.expected != "RecordDiscarded") << c.name;
  }
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);

  // Text that is not JSON at all gives an error, unlike the malformed record above, which gives an
  // outcome. Only the start of the message is pinned.
  zt::write_file(path, "{");
  const auto unreadable = verified_owned_backend_metadata_at_path_with_expected(path, env.root_id());
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().rfind("read owner metadata: ", 0), 0u) << unreadable.error();
}

TEST(RecordVerification, AShellOfAnotherUserCountsAsRunning) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  zt::OwnedBackendEnv env;
  auto state = env.owner();
  state.metadata.app_pid = 1;  // init: alive, and not ours to signal once we are nobody
  ASSERT_TRUE(state.write().ok());
  // The user dropped to below must be able to use the home. The iterator does not visit the home
  // directory itself, hence the separate chown after the loop.
  for (const auto& p : fs::recursive_directory_iterator(env.home()))
    ASSERT_EQ(::lchown(p.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(env.home().c_str(), 65534, 65534), 0);
  // Giving up root cannot be undone in a process, so it happens in a child.
  const int status = zt::run_in_child([&] {
    // The group goes first: after setuid the process would no longer have the right to change it.
    ASSERT_EQ(::setgid(65534), 0);
    ASSERT_EQ(::setuid(65534), 0);
    // Confirms the premise: kill() fails with EPERM, which means that the process exists but may
    // not be signalled. Reading any failure as "gone" would be wrong here.
    ASSERT_EQ(::kill(1, 0), -1);
    ASSERT_EQ(errno, EPERM);
    EXPECT_EQ(decided(verified_owned_backend_metadata_at_path_with_expected(state.path, env.root_id())),
              "NotAdoptable(previous_desktop_app_still_running)");
  });
  EXPECT_EQ(status, 0);
}

TEST(RecordVerification, FinishProbesTheStoredPortWithCredentials) {
  zt::OwnedBackendEnv env;
  env.set_both_secrets("s3cr3t");
  zt::FakeBackend fake(env.fake_options());
  auto state = env.owner();
  state.metadata.app_pid = static_cast<std::uint32_t>(zt::dead_pid());
  // The fake has to be running before the record is written, since its port is known only then.
  state.metadata.port = fake.port();
  ASSERT_TRUE(state.write().ok());
  const int status = env.in_home([&] {
    auto verified = verified_owned_backend_metadata_at_path_with_expected(state.path, read_expected_quarno_root_id());
    ASSERT_TRUE(verified.ok()) << verified.error();
    // finish() is called on an rvalue and uses up the pending result; get() blocks until the probe
    // is done.
    const auto outcome = std::move(*verified).finish(busy_machine_limits()).get();
    const auto* v = outcome.get_if<VerifiedOwnedBackend>();
    ASSERT_NE(v, nullptr) << outcome.describe();
    EXPECT_EQ(v->port, fake.port());
    EXPECT_EQ(v->owner.path, state.path);

    // The same through the whole owned-record probe of this home.
    auto whole = probe_verified_owned_backend_blocking(zelvo::loopback_http::CancellationToken(), busy_machine_limits());
    ASSERT_TRUE(whole.ok()) << whole.error();
    EXPECT_EQ(whole->describe(), outcome.describe());
  });
  EXPECT_EQ(status, 0);
  // Credentials were checked: the real secret was accepted and health asked with the token.
  EXPECT_EQ(fake.count_events("login valid"), 2u);
  // Two, as finish() and the whole probe each ask once.
  EXPECT_EQ(fake.count_events("request GET /api/health auth=bearer"), 2u);
}

TEST(RecordVerification, FinishWithoutAStoredPortSearchesTheDefaultPorts) {
  zt::OwnedBackendEnv env;
  env.set_both_secrets("s3cr3t");
  std::string why;
  const auto status = zt::run_with_free_ports(8888, 8908, [&] {
    // Inside: the backend listens on 8890 and nothing else on 8888-8908.
    auto options = env.fake_options({{"port_mode", "requested"}});
    // 8890 is not the first port of the range, so trying 8888 alone would not find the backend.
    options.port = 8890;
    zt::FakeBackend fake(options);
    auto state = env.owner();
    state.metadata.app_pid = static_cast<std::uint32_t>(zt::dead_pid());
    state.metadata.port.reset();
    ASSERT_TRUE(state.write().ok());
    zt::ScopedEnv h("HOME", env.home().string());
    auto verified = verified_owned_backend_metadata_at_path_with_expected(state.path, env.root_id());
    ASSERT_TRUE(verified.ok()) << verified.error();
    const auto outcome = std::move(*verified).finish(busy_machine_limits()).get();
    EXPECT_EQ(outcome.describe(), "Verified(port 8890, Ready, generation 3, backend pid 4243)");
  }, &why);
  // An empty status means that the body did not run, with the reason in why; that is a skip, not a
  // failure.
  if (!status) GTEST_SKIP() << why;
  EXPECT_EQ(*status, 0);
}
