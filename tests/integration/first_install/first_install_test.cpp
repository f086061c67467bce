// A first install as a new user meets it, without a display: the shell's
// own command table and the install script of the build's resource folder
// (found the way the shell finds it), against a package index of the test's
// own on 127.0.0.1 that serves the fake backend as a wheel with a "zelvo"
// console entry (tests/fake_quarno/package_index.py). After the install the
// managed install probe finds the backend, the backend starts on its first
// port and the desktop signs in to it. Each case runs in a forked child in a
// private network namespace, where the backend's ports are its own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "command_call.hpp"
#include "diagnostics/state.hpp"
#include "fake_app.hpp"
#include "install/install_process.hpp"
#include "main/command_registry.hpp"
#include "native_intents/intake_state.hpp"
#include "net_namespace.hpp"
#include "package_index.hpp"
#include "process/backend_process.hpp"
#include "process/backend_stop.hpp"
#include "test_env.hpp"
#include "update/update_process.hpp"

namespace {

namespace fs = std::filesystem;
using zelvo::framework::Json;
using namespace std::chrono_literals;

const std::string kTorchWheel = "torch-2.0.0-py3-none-any.whl";

// The shell's command table with the shared state the install, start and
// sign-in commands use, on a recording application whose resource folder is
// the build's own, as the shell built here would find it.
struct Shell {
  Shell() {
    const auto resources = zelvo::framework::resource_folder_for_executable(fs::path(ZELVO_BINARY_DIR) / "zelvo-desktop");
    app.set_resource_dir(resources.dir, resources.layout);
    app.state().manage(install);
    app.state().manage(std::make_shared<zelvo::update::UpdateProcess>());
    app.state().manage(backend);
    app.state().manage(shutdown);
    app.state().manage(diagnostics);
    app.state().manage(zelvo::native_intents::NativeIntakeState::create());
  }
  ~Shell() {
    (void)zelvo::process::stop_backend_record(*backend, *shutdown, nullptr, zelvo::process::AnnounceStop::Yes);
    zelvo::process::silence_supervision_threads();
  }

  zt::CommandReply call(const std::string& command, Json payload = Json::object(), std::chrono::seconds limit = 120s) {
    zt::CommandRequest request;
    request.command = command;
    request.payload = std::move(payload);
    auto reply = zt::call_command(table, app, std::move(request), zt::CommandEntry::Dispatcher, limit);
    // A command still running would outlive the state it uses.
    if (!reply.replied) std::_Exit(3);
    return reply;
  }

  std::vector<std::string> texts(std::string_view event) const {
    std::vector<std::string> out;
    for (const auto& e : app.events_named(event)) out.push_back(e.payload.is_string() ? e.payload.get<std::string>() : e.payload.dump());
    return out;
  }

  // What the install script wrote on standard output, from the attempt's
  // phase log, in order.
  std::vector<std::string> script_stdout() const {
    std::vector<std::string> out;
    const auto attempt = diagnostics->copy().install;
    if (!attempt) return out;
    for (const auto& segment : attempt->log_segments) {
      std::istringstream in(zt::read_file(segment));
      for (std::string line; std::getline(in, line);) {
        const auto at = line.find("][stdout] ");
        if (line.starts_with("[") && at != std::string::npos) out.push_back(line.substr(at + 10));
      }
    }
    return out;
  }

  zt::FakeApp app;
  zelvo::framework::CommandTable table = zelvo::startup::build_command_table();
  std::shared_ptr<zelvo::install::InstallProcess> install = std::make_shared<zelvo::install::InstallProcess>();
  std::shared_ptr<zelvo::process::BackendProcess> backend = zelvo::process::BackendProcess::create();
  std::shared_ptr<zelvo::process::ShutdownFlag> shutdown = std::make_shared<zelvo::process::ShutdownFlag>();
  std::shared_ptr<zelvo::diagnostics::DiagnosticsSnapshot> diagnostics =
      zelvo::diagnostics::DiagnosticsSnapshot::create_for_app();
};

// The payloads of the lines that begin with `marker`, in order.
std::vector<std::string> payloads(const std::vector<std::string>& lines, const std::string& marker) {
  std::vector<std::string> out;
  for (const auto& line : lines)
    if (line.starts_with(marker)) out.push_back(line.substr(marker.size()));
  return out;
}

// Where the first line that begins with `prefix` stands; npos when none does.
std::size_t position(const std::vector<std::string>& lines, const std::string& prefix) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].starts_with(prefix)) return i;
  return std::string::npos;
}

// Runs `body` with the backend's ports to itself, HOME in a fresh folder and
// the install script pointed at an index that holds the backend at `served`.
void first_run(const std::function<void(const zt::TempDir&, const zt::PackageIndex&)>& body,
               const std::string& served = zt::kFakeBackendVersion) {
  std::string why;
  const auto status = zt::run_with_free_ports(8888, 8908, [&] {
    zt::TempDir tmp;
    zt::PackageIndex index(tmp / "index", served);
    ASSERT_TRUE(index.serving()) << "the package index did not start";
    zt::clear_backend_env();
    fs::create_directories(tmp / "home");
    ::setenv("HOME", (tmp / "home").c_str(), 1);
    ::setenv("ZELVO_INSTALL_INDEX_URL", index.url().c_str(), 1);
    // A backend the shell started ends with this child if a check fails.
    ::setenv("FAKE_QUARNO_EXIT_WITH_PARENT", std::to_string(::getpid()).c_str(), 1);
    ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
    body(tmp, index);
  }, &why);
  if (!status) GTEST_SKIP() << why;
  EXPECT_EQ(*status, 0) << "the forked test body failed";
}

// The shell asks for its build's version, a local build of a public release.
// A public index can hold only the release; a private one may hold the
// build itself. Either installs, and the install records what it got.
class FirstInstallFrom : public ::testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(Index, FirstInstallFrom,
                         ::testing::Values(zt::kPublicBackendVersion, zt::kFakeBackendVersion),
                         [](const auto& served) {
                           return served.param == zt::kPublicBackendVersion ? "PublicRelease" : "LocalBuild";
                         });

TEST_P(FirstInstallFrom, InstallsTheBackendFromTheIndexThenItStartsAndSignsIn) {
  const std::string served = GetParam();
  const std::string backend_wheel = "zelvo-" + served + "-py3-none-any.whl";
  first_run([&](const zt::TempDir& tmp, const zt::PackageIndex& index) {
    Shell shell;
    const auto installed = shell.call("start_install", Json{{"chatOnly", false}}, 600s);
    ASSERT_TRUE(installed.ok) << installed.error << "\n" << ::testing::PrintToString(shell.texts("install-progress"));
    EXPECT_EQ(shell.app.count("install-complete"), 1u);
    EXPECT_EQ(shell.app.count("install-failed"), 0u);

    const auto out = shell.script_stdout();
    // One event per step line and per progress line, in the script's order.
    const auto steps = payloads(out, "[TAURI:STEP] ");
    EXPECT_EQ(shell.texts("install-step"), steps);
    EXPECT_EQ(shell.texts("install-progress-detail"), payloads(out, "[TAURI:PROGRESS] "));
    // Seven distinct steps: the page shows steps 0-1 as preparing, 2-3 as
    // downloading, 4-5 as installing and 6 as finishing.
    ASSERT_EQ(steps.size(), 7u) << ::testing::PrintToString(steps);
    EXPECT_EQ(std::set<std::string>(steps.begin(), steps.end()).size(), 7u) << ::testing::PrintToString(steps);

    // Each download is announced with its name and size and ended, within
    // the two downloading steps: the backend's wheel in the first, PyTorch's
    // in the second. The runner keeps these lines to the phase log.
    const std::size_t downloading = position(out, "[TAURI:STEP] " + steps[2]);
    const std::size_t torch_step = position(out, "[TAURI:STEP] " + steps[3]);
    const std::size_t installing = position(out, "[TAURI:STEP] " + steps[4]);
    const std::size_t backend_dl = position(out, "[TAURI:DL] " + backend_wheel + " ");
    const std::size_t backend_done = position(out, "[TAURI:DL_DONE] " + backend_wheel);
    const std::size_t torch_dl = position(out, "[TAURI:DL] " + kTorchWheel + " ");
    const std::size_t torch_done = position(out, "[TAURI:DL_DONE] " + kTorchWheel);
    ASSERT_NE(backend_dl, std::string::npos) << ::testing::PrintToString(out);
    ASSERT_NE(torch_dl, std::string::npos) << ::testing::PrintToString(out);
    EXPECT_GT(out[backend_dl].size(), ("[TAURI:DL] " + backend_wheel + " ").size()) << "no size: " << out[backend_dl];
    EXPECT_TRUE(downloading < backend_dl && backend_dl < backend_done && backend_done < torch_step)
        << ::testing::PrintToString(out);
    EXPECT_TRUE(torch_step < torch_dl && torch_dl < torch_done && torch_done < installing)
        << ::testing::PrintToString(out);
    for (const auto& progress : shell.texts("install-progress"))
      EXPECT_FALSE(progress.starts_with("[TAURI:DL")) << "a download line went out as progress: " << progress;

    // Everything came from the index (whose links escape the "+" of a local
    // version).
    const std::string requests = index.requests();
    std::string escaped = backend_wheel;
    if (const auto plus = escaped.find('+'); plus != std::string::npos) escaped.replace(plus, 1, "%2B");
    EXPECT_NE(requests.find("GET /packages/" + escaped + " 200"), std::string::npos) << requests;
    EXPECT_NE(requests.find("GET /packages/" + kTorchWheel), std::string::npos) << requests;

    // The managed layout the probes read, with the install's own record; the
    // root id stays the shell's to make.
    const fs::path root = tmp / "home" / ".zelvo-ai" / "quarno";
    EXPECT_TRUE(fs::exists(root / "zelvo_quarno" / "bin" / "zelvo"));
    const Json manifest = Json::parse(zt::read_file(root / "zelvo_quarno" / "zelvo_install_manifest.json"));
    EXPECT_EQ(manifest["no_torch"], false);
    EXPECT_EQ(manifest["version"], served) << "the manifest records the version installed";
    EXPECT_FALSE(fs::exists(root / ".install-downloads"));

    const auto preflight = shell.call("desktop_preflight", Json::object(), 120s);
    ASSERT_TRUE(preflight.ok) << preflight.error;
    EXPECT_EQ(preflight.value["disposition"], "managed_ready") << preflight.value.dump();

    const auto started = shell.call("start_managed_server", Json{{"port", 8888}}, 120s);
    ASSERT_TRUE(started.ok) << started.error;
    ASSERT_TRUE(shell.app.wait_for("server-port", 1, 120s)) << "the installed backend never reported its port";
    EXPECT_EQ(shell.app.events_named("server-port").front().payload, 8888);

    const auto signed_in = shell.call("desktop_auth", Json::object(), 120s);
    ASSERT_TRUE(signed_in.ok) << signed_in.error;
    ASSERT_TRUE(signed_in.value.contains("access_token")) << signed_in.value.dump();
    EXPECT_FALSE(signed_in.value["access_token"].get<std::string>().empty());
  }, served);
}

TEST(FirstInstall, AnIndexThatCannotBeReachedIsNamedInPlainWordsBeforePipRuns) {
  struct Row {
    std::string address;
    std::string shown;
    std::string host;
    std::string cause;  // the connection's own words in the Output (the resolver's vary)
  };
  // Inside the test's own network namespace nothing listens on port 9, and
  // no name server answers for the reserved ".invalid" domain.
  const Row rows[] = {
      {"http://127.0.0.1:9/simple/", "http://127.0.0.1:9/simple/", "127.0.0.1:9", "Connection refused"},
      {"https://user:secret@index.zelvo.invalid/simple/", "https://index.zelvo.invalid/simple/",
       "index.zelvo.invalid", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.address);
    first_run([&](const zt::TempDir&, const zt::PackageIndex&) {
      ::setenv("ZELVO_INSTALL_INDEX_URL", row.address.c_str(), 1);
      Shell shell;
      const auto installed = shell.call("start_install", Json{{"chatOnly", true}}, 300s);
      ASSERT_FALSE(installed.ok);
      const std::string plain =
          "Installation failed: Can't reach the package index " + row.host + ". Check your network connection, then retry.";
      EXPECT_EQ(installed.error, plain);
      const auto failed = shell.app.events_named("install-failed");
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].payload["message"], plain);

      // Nothing went on past the system check: no pip, no environment.
      EXPECT_EQ(shell.texts("install-step"), std::vector<std::string>{"Checking the system"});
      const auto out = shell.script_stdout();
      EXPECT_EQ(position(out, "Looking in indexes"), std::string::npos) << ::testing::PrintToString(out);
      const std::string said = "The package index " + row.shown + " did not answer: ";
      const std::size_t cause = position(out, said);
      ASSERT_NE(cause, std::string::npos) << ::testing::PrintToString(out);
      EXPECT_GT(out[cause].size(), said.size()) << "no cause given";
      EXPECT_NE(out[cause].find(row.cause), std::string::npos) << out[cause];
      EXPECT_FALSE(fs::exists(fs::path(std::getenv("HOME")) / ".zelvo-ai" / "quarno" / "zelvo_quarno"));
    });
  }
}

TEST(FirstInstall, APythonWithoutItsVenvModuleAsksForPython3VenvAndFetchesNothing) {
  if (!fs::exists("/usr/bin/apt-get")) GTEST_SKIP() << "the elevation road is for apt-based systems";
  first_run([](const zt::TempDir& tmp, const zt::PackageIndex& index) {
    // A Python 3 as a minimal Debian has it: no ensurepip, so no venv.
    const fs::path bin = tmp / "bin";
    zt::write_file(bin / "python3",
                   "#!/bin/sh\n"
                   "case \"$*\" in *ensurepip*) echo \"ModuleNotFoundError: No module named 'ensurepip'\" >&2; exit 1;; esac\n"
                   "exec /usr/bin/python3 \"$@\"\n");
    fs::permissions(bin / "python3", fs::perms::owner_all);
    ::setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);

    Shell shell;
    const auto installed = shell.call("start_install", Json{{"chatOnly", true}}, 300s);
    ASSERT_FALSE(installed.ok);
    EXPECT_EQ(installed.error, "NEEDS_ELEVATION");
    const auto asked = shell.app.events_named("install-needs-elevation");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].payload, Json::array({"python3-venv"}));
    EXPECT_EQ(shell.app.count("install-failed"), 0u);
    const auto attempt = *shell.diagnostics->copy().install;
    EXPECT_EQ(attempt.exit_status, "exit status: 2");
    EXPECT_EQ(attempt.last_error, "needs_elevation");
    EXPECT_EQ(shell.install->lock()->pending_elevation_packages, std::vector<std::string>{"python3-venv"});

    EXPECT_EQ(index.requests(), "") << "the script fetched before it had what it needs";
    EXPECT_FALSE(fs::exists(tmp / "home" / ".zelvo-ai" / "quarno" / "zelvo_quarno"));
  });
}

}  // namespace
