#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "lifecycle/external_conflict.hpp"
#include "logging/log.hpp"
#include "probe_home.hpp"
#include "spawn/child.hpp"
#include "process_identity/process_identity.hpp"

using namespace zelvo;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The fake backends answer within this however busy the machine is; a
// request cut off earlier would make a running backend look absent.
lifecycle::ExternalConflictSettings guard_on_ports(std::vector<std::uint16_t> ports) {
  lifecycle::ExternalConflictSettings s;
  s.port_probe.ports = std::move(ports);
  s.port_probe.request_timeout = 30s;
  return s;
}

json unconfirmed_root() { return {{"health_unauth", {{"merge", {{"quarno_root_id", nullptr}}}}}}; }

// A `sleep` copied into the install tree and started from there: a process
// that runs from the tree, standing in for a backend started from a terminal.
class TreeProcess {
 public:
  explicit TreeProcess(const fs::path& quarno_root) {
    const fs::path bin = quarno_root / "zelvo_quarno" / "bin";
    fs::create_directories(bin);
    const fs::path copy = bin / "sleep";
    fs::copy_file(fs::exists("/usr/bin/sleep") ? "/usr/bin/sleep" : "/bin/sleep", copy);
    ::chmod(copy.c_str(), 0755);
    auto child = spawn::spawn(spawn::ChildCommand(copy).arg("300").new_process_group().stdin_to(spawn::Stdio::Null));
    if (!child.ok()) throw std::runtime_error("spawn: " + child.error());
    child_.emplace(std::move(child).value());
  }
  ~TreeProcess() {
    (void)child_->signal_group(SIGKILL);
    (void)child_->wait();
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(child_->pid()); }

 private:
  std::optional<spawn::Child> child_;
};

// A per-port record as the backend writes it; `identity` replaces the live one.
void write_pid_record(const fs::path& quarno_root, std::uint16_t port, std::uint32_t pid,
                      std::optional<std::string> identity = std::nullopt) {
  const auto live = process_identity::linux_process_identity(pid);
  const auto start = process_identity::process_start_time_secs(pid);
  zt::write_file(quarno_root / fmt::format("quarno-{}-{}.pid", port, pid),
                 fmt::format("{}\n{:.3f}\n{}\n{}\n", pid, start.value_or(0), port, identity.value_or(live.value_or(""))));
}

}  // namespace

TEST(ExternalConflictGuardRun, RefusesWithTheTextOfTheBlockingBackend) {
  zt::ProbeHome home;
  const std::string token(64, 'd');
  zt::FakeBackend attachable(home.fake());
  zt::FakeBackend owned(home.fake(json::object(), token));
  const std::uint16_t a = attachable.port();
  const std::uint16_t o = owned.port();

  const int status = home.in_home([&] {
    home.write_owner_record(token, static_cast<std::uint32_t>(::getppid()));  // another desktop instance

    auto verdict = lifecycle::block_external_conflict({}, guard_on_ports({a}));
    ASSERT_FALSE(verdict.ok());
    EXPECT_EQ(verdict.error(), "A Yarv Bot server for this install is already running from a terminal on port " +
                                   std::to_string(a) +
                                   ". Stop that server, or run `zelvo quarno update` from that terminal before using "
                                   "desktop repair/update.");

    verdict = lifecycle::block_external_conflict({}, guard_on_ports({o}));
    ASSERT_FALSE(verdict.ok());
    EXPECT_EQ(verdict.error(), "A desktop-owned Yarv Bot server for this install is already running on port " +
                                   std::to_string(o) + ". Quit the other desktop app instance, then try again.");

    // The shell's own backend, about to be stopped by the caller, never blocks.
    EXPECT_TRUE(lifecycle::block_external_conflict({a, o}, guard_on_ports({a, o})).ok());
    EXPECT_TRUE(lifecycle::block_external_conflict({}, guard_on_ports({})).ok());
  });
  EXPECT_EQ(status, 0);
}

TEST(ExternalConflictGuardRun, AnUnconfirmedInstallBlocksOnlyWithALiveRecordedBackend) {
  zt::ProbeHome home;
  zt::FakeBackend fake(home.fake(unconfirmed_root()));
  const std::uint16_t p = fake.port();
  TreeProcess backend(home.quarno_root());
  const fs::path q = home.quarno_root();
  const std::string ambiguous_refusal = "A Yarv Bot server is already running on port " + std::to_string(p) +
                                        ", and this app cannot confirm which install it belongs to. Stop that server, "
                                        "then try again.";
  const std::string may_proceed = "Desktop preflight: mutation may proceed past port " + std::to_string(p) +
                                  " (ambiguous_root_external_backend_active): no live backend of this install is "
                                  "recorded there";

  struct Case {
    const char* why;
    std::function<void()> records;
    std::optional<std::string> refusal;
    std::string line;
  };
  const auto clear = [&] {
    for (const auto& e : fs::directory_iterator(q))
      if (e.path().extension() == ".pid") fs::remove(e.path());
  };
  const Case cases[] = {
      {"no records", clear, std::nullopt, may_proceed},
      {"a live backend of the tree recorded on the port",
       [&] {
         clear();
         write_pid_record(q, p, backend.pid());
       },
       ambiguous_refusal,
       fmt::format("Desktop preflight: mutation blocked by local backend {} on port {}", backend.pid(), p)},
      {"a record whose process started otherwise: the pid was reused",
       [&] {
         clear();
         write_pid_record(q, p, backend.pid(), "linux:00000000-0000-0000-0000-000000000000:1");
       },
       std::nullopt, may_proceed},
      {"the legacy record names a pid another port's record covers",
       [&] {
         clear();
         write_pid_record(q, static_cast<std::uint16_t>(p + 1), backend.pid());
         zt::write_file(q / "quarno.pid", std::to_string(backend.pid()) + "\n");
       },
       std::nullopt, may_proceed},
      {"the legacy record alone",
       [&] {
         clear();
         zt::write_file(q / "quarno.pid", std::to_string(backend.pid()) + "\n");
       },
       ambiguous_refusal,
       fmt::format("Desktop preflight: mutation blocked by local backend {} on port {}", backend.pid(), p)},
  };
  for (const auto& c : cases) {
    c.records();
    const int status = home.in_home([&] {
      log::Capture capture;
      const Status verdict = lifecycle::block_external_conflict({}, guard_on_ports({p}));
      if (c.refusal) {
        ASSERT_FALSE(verdict.ok()) << c.why;
        EXPECT_EQ(verdict.error(), *c.refusal) << c.why;
      } else {
        EXPECT_TRUE(verdict.ok()) << c.why << ": " << verdict.error();
      }
      EXPECT_TRUE(capture.contains(log::Level::Info, c.line)) << c.why;
    });
    EXPECT_EQ(status, 0) << c.why;
    fs::remove(q / "quarno.pid");
  }
}

TEST(ExternalConflictGuardRun, TheBackendsOwnPidRecordBlocks) {
  zt::ProbeHome home;
  home.make_python_tree();  // the fake runs on the system Python, the tree's base interpreter
  json control = unconfirmed_root();
  control["pid_record"] = true;
  zt::FakeBackend fake(home.fake(control));
  const fs::path record = home.quarno_root() / fmt::format("quarno-{}-{}.pid", fake.port(), fake.pid());
  ASSERT_TRUE(fs::exists(record));

  const int status = home.in_home([&] {
    log::Capture capture;
    const Status verdict = lifecycle::block_external_conflict({}, guard_on_ports({fake.port()}));
    ASSERT_FALSE(verdict.ok());
    EXPECT_TRUE(verdict.error().starts_with("A Yarv Bot server is already running on port " +
                                            std::to_string(fake.port())));
    EXPECT_TRUE(capture.contains(log::Level::Info, fmt::format("Desktop preflight: mutation blocked by local backend "
                                                               "{} on port {}",
                                                               fake.pid(), fake.port())));
  });
  EXPECT_EQ(status, 0);
}

// A backend of this install so busy that its health answer does not come
// within the limit (here its health route hangs) is still running from the
// install: the port it holds is no free port for a change of the install.
TEST(ExternalConflictGuardRun, ABackendTooBusyToAnswerBlocksWhileItsPidRecordIsLive) {
  zt::ProbeHome home;
  home.make_python_tree();  // the fake runs on the system Python, the tree's base interpreter
  json control = {{"health_unauth", {{"hang", true}}}};
  control["pid_record"] = true;
  zt::FakeBackend busy(home.fake(control));
  const std::uint16_t p = busy.port();
  const fs::path record = home.quarno_root() / fmt::format("quarno-{}-{}.pid", p, busy.pid());
  ASSERT_TRUE(fs::exists(record));
  const std::string unanswered =
      fmt::format("Desktop preflight: port {} held by this user did not answer the health probe in time", p);
  auto settings = guard_on_ports({p});
  settings.port_probe.request_timeout = 1s;  // the route hangs: any limit runs out

  const int status = home.in_home([&] {
    log::Capture capture;
    const Status verdict = lifecycle::block_external_conflict({}, settings);
    ASSERT_FALSE(verdict.ok()) << "the update would run under the busy backend";
    EXPECT_EQ(verdict.error(), "A Yarv Bot server is already running on port " + std::to_string(p) +
                                   ", and this app cannot confirm which install it belongs to. Stop that server, then "
                                   "try again.");
    EXPECT_TRUE(capture.contains(log::Level::Info, unanswered));
    EXPECT_TRUE(capture.contains(
        log::Level::Info, fmt::format("Desktop preflight: mutation blocked by local backend {} on port {}", busy.pid(), p)));

    // The shell's own backend, about to be stopped by the caller, is left out.
    capture.clear();
    EXPECT_TRUE(lifecycle::block_external_conflict({p}, settings).ok());
    EXPECT_FALSE(capture.contains(log::Level::Info, unanswered));

    // With no live record of the install naming it, a silent port is passed.
    fs::remove(record);
    const Status unrecorded = lifecycle::block_external_conflict({}, settings);
    EXPECT_TRUE(unrecorded.ok()) << unrecorded.error();
    EXPECT_TRUE(capture.contains(log::Level::Info, unanswered));
  });
  EXPECT_EQ(status, 0);
}

// Only this user's listener can be a backend of this install: another
// user's silent listener never blocks, whatever the records say.
TEST(ExternalConflictGuardRun, AnotherUsersSilentListenerNeverBlocks) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a listener as another user";
  zt::ProbeHome home;
  fs::permissions(home.home(), fs::perms(0755));
  auto options = home.fake({{"health_unauth", {{"hang", true}}}});
  options.run_as_uid = 65534;
  zt::FakeBackend foreign(options);
  TreeProcess backend(home.quarno_root());
  write_pid_record(home.quarno_root(), foreign.port(), backend.pid());
  auto settings = guard_on_ports({foreign.port()});
  settings.port_probe.request_timeout = 1s;

  const int status = home.in_home([&] {
    log::Capture capture;
    const Status verdict = lifecycle::block_external_conflict({}, settings);
    EXPECT_TRUE(verdict.ok()) << verdict.error();
    EXPECT_FALSE(capture.any_contains("did not answer the health probe in time"));
  });
  EXPECT_EQ(status, 0);
}
