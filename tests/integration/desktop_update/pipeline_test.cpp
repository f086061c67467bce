// The in-app update commands end to end: the feed and the package from an
// HTTPS server with its own authority, packages signed with a key made for
// this run, the prepared bundle in a temporary quarno home, and pkexec
// played by a stand-in that runs the installer's test program. Each test
// runs in a forked child (it sets HOME and starts the shared runtime).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <thread>

#include "command_call.hpp"
#include "desktop_updater/bundle.hpp"
#include "desktop_updater/debian_update.hpp"
#include "desktop_updater/commands.hpp"
#include "desktop_updater/state.hpp"
#include "fake_app.hpp"
#include "helper_world.hpp"
#include "https_server.hpp"
#include "test_env.hpp"
#include "util/crypto.hpp"

using namespace zelvo;
using namespace zelvo::desktop_updater;
using framework::Json;
namespace fs = std::filesystem;

namespace {

// Used twice, as the updater's endpoint and as the route that publish fills. Both must be the same
// path, or a check would find no feed.
constexpr const char* kFeedPath = "/yarv/desktop/latest.json";
constexpr const char* kRunning = "2026.10.11-yarv.2";
constexpr const char* kNewer = "2026.10.12";

// One in-app run of the shell: its home, the update server, the state and
// the commands.
class UpdateRun {
 public:
  // The server has to run before the settings are filled, because the endpoint is built from its
  // origin. The second parameter exists so that a test can lower the package limit and exceed it
  // with a small body.
  explicit UpdateRun(PackagingKind packaging = PackagingKind::Deb,
                     std::uint64_t max_package_bytes = debian_update::kMaxPackageBytes)
      : server_(std::make_unique<zt::HttpsServer>()), quarno_(tmp_ / "home" / ".zelvo-ai" / "quarno") {
    // As the shell's start-up does: a reader that goes away is an error.
    std::signal(SIGPIPE, SIG_IGN);
    ::setenv("HOME", (tmp_ / "home").c_str(), 1);
    // The same path is later given as both the running and the installed executable. Its mode
    // matters as well: with 0755 the Debian route is open, and the test that sets 0775 sees it
    // refused.
    installed_exe_ = tmp_ / "usr" / "bin" / "zelvo-desktop";
    zt::write_file(installed_exe_, "#!/bin/sh\n");
    ::chmod(installed_exe_.c_str(), 0755);
    // An empty file is enough, since only its path goes into the settings. The installer's test
    // program takes its own apt-get from ZELVO_TEST_TOOLS.
    zt::write_file(tmp_ / "apt-get", "");
    pkexec_ = tmp_ / "pkexec";
    // By default pkexec succeeds without reading its input. Tests that care about the installer
    // replace the body before they install.
    stand_in("exit 0\n");

    UpdaterSettings settings;
    settings.plugin.endpoint = server_->origin() + kFeedPath;
    // This is the public half of the key that publish signs with, so a package verifies exactly
    // when its bytes are the ones publish was given.
    settings.plugin.pubkey = helpers.keys().public_key();
    settings.plugin.current_version = kRunning;
    // The feed and the package are fetched with separate HTTP settings. Each needs the test
    // server's authority, as no system store knows it.
    settings.plugin.feed_http.ca_file = server_->ca_file();
    settings.plugin.download_http.ca_file = server_->ca_file();
    // The path is set for Debian runs too, where no such file is created. The packaging kind below
    // picks the route.
    settings.plugin.appimage = tmp_ / "Zelvo.AppImage";
    settings.plugin.max_package_bytes = max_package_bytes;
    settings.install.packaging = packaging;
    settings.install.running_executable = installed_exe_;
    settings.install.installed_executable = installed_exe_;
    settings.install.pkexec = pkexec_;
    settings.install.apt_get = tmp_ / "apt-get";
    // The state is shared between the app, where the commands look it up, and this object, so that
    // tests can lock, inspect or poison the very state that the commands use.
    state = std::make_shared<DesktopUpdate>(std::move(settings));
    app.state().manage(state);
    register_commands(table);
  }

  // The feed names `version` with the package at /pkg/<version>.
  void publish(const std::string& version, const std::string& package, zt::HttpsReply::Framing framing =
                                                                           zt::HttpsReply::Framing::ContentLength,
               const std::string& extra = "", std::optional<std::size_t> pause_after = std::nullopt) {
    const std::string url = server_->origin() + "/pkg/" + version;
    // `extra` is pasted between the version and the platforms, so it must be empty or whole
    // members with a trailing comma, such as "notes":"Fixes", and then the comma. Both platform
    // entries carry the same URL and signature, which lets one feed serve Debian and AppImage
    // runs.
    server_->route(kFeedPath, zt::HttpsReply::json(R"({"version":")" + version + R"(",)" + extra +
                                                   R"("platforms":{"linux-x86_64-deb":{"url":")" + url +
                                                   R"(","signature":")" + helpers.keys().sign(package) +
                                                   R"("},"linux-x86_64":{"url":")" + url + R"(","signature":")" +
                                                   helpers.keys().sign(package) + R"("}}})"));
    auto reply = zt::HttpsReply::bytes(package, framing);
    // With a value, the server stops after that many body bytes until release_paused is called.
    // Without one, the reply goes out in one go.
    reply.pause_after = pause_after;
    // The route depends on the version, so publishing a later release changes the feed but leaves
    // an earlier package, even one half sent, on its own path.
    server_->route("/pkg/" + version, std::move(reply));
  }

  Result<Json> call(const std::string& command) { return zt::call_command(table, app, command).result(); }
  // The reply is dereferenced without a check, so this is for states in which the status command
  // succeeds. The poisoned-state test uses call and text_of instead.
  std::string status() { return call("desktop_update_bundle_status")->dump(); }

  // Runs `command` on a thread of its own, for calls that wait on the server.
  std::thread call_in_background(const std::string& command, Result<Json>& out) {
    // `out` is captured by reference and written on the other thread. It must outlive the thread
    // and may be read only after join.
    return std::thread([this, command, &out] { out = call(command); });
  }

  fs::path bundle() const { return bundle_path_in(quarno_); }
  fs::path metadata() const { return bundle_metadata_path_in(quarno_); }
  // True if either file is left, so expecting false proves that both are gone. Where both must be
  // present, the tests check each file by itself.
  bool bundle_files() const { return fs::exists(bundle()) || fs::exists(metadata()); }
  zt::HttpsServer& server() { return *server_; }
  // Destroys the server, after which neither server() nor publish may be used, since both
  // dereference the pointer.
  void stop_server() { server_.reset(); }
  // pkexec's stand-in runs `body` after recording its arguments.
  void stand_in(const std::string& body) {
    // One argument goes on each line, and the file is overwritten on each run, so it shows the
    // latest call. Printing leaves "$@" as it was, so `body` can still shift the arguments and
    // pass them on.
    zt::write_file(pkexec_, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + (tmp_ / "pkexec-args").string() + "\n" + body);
    ::chmod(pkexec_.c_str(), 0755);
  }
  std::string pkexec_args() const { return fs::exists(tmp_ / "pkexec-args") ? zt::read_file(tmp_ / "pkexec-args") : ""; }
  fs::path appimage() const { return tmp_ / "Zelvo.AppImage"; }
  fs::path installed_exe() const { return installed_exe_; }

  zt::HelperWorld helpers;
  zt::FakeApp app;
  framework::CommandTable table;
  std::shared_ptr<DesktopUpdate> state;

 private:
  // Members are built in this order, whatever the initialiser list says. The folder must come
  // before the paths made from it, and it is removed only after the server below has been
  // destroyed.
  zt::TempDir tmp_;
  std::unique_ptr<zt::HttpsServer> server_;
  fs::path quarno_;
  fs::path installed_exe_;
  fs::path pkexec_;
};

// Folds success and failure into one string, so that a single comparison covers both and a
// mismatch prints the cause. A command that succeeds without a value gives "null".
std::string text_of(const Result<Json>& r) { return r ? r->dump() : "error: " + r.error(); }

void in_child(const std::function<void()>& body) { EXPECT_EQ(zt::run_in_child(body), 0); }

}  // namespace

TEST(UpdateCheck, ReconcilesThePreparedBundleWithTheReleaseFound) {
  in_child([] {
    UpdateRun run;
    EXPECT_EQ(run.status(), R"({"version":null,"downloaded":false,"downloading":false})");
    const std::string package = run.helpers.package(kNewer);

    // The running version: nothing to do, and a bundle left over goes.
    run.publish(kRunning, package);
    // Writes the bundle and its record directly, without a download, as if an earlier run had left
    // them. The record names the newer version while the feed offers the running one.
    ASSERT_TRUE(persist_prepared_bundle(run.bundle(), run.metadata(), kNewer, util::as_bytes(package)));
    EXPECT_EQ(text_of(run.call("check_desktop_update")), "null");
    EXPECT_FALSE(run.bundle_files());

    // A newer release whose bundle was prepared before (say, before a restart) keeps it.
    run.publish(kNewer, package, zt::HttpsReply::Framing::ContentLength,
                R"("notes":"Fixes","pub_date":"2026-10-12T10:00:00+02:00",)");
    // Prepared anew, because the check above removed the files.
    ASSERT_TRUE(persist_prepared_bundle(run.bundle(), run.metadata(), kNewer, util::as_bytes(package)));
    const auto found = run.call("check_desktop_update");
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ((*found)["currentVersion"], kRunning);
    EXPECT_EQ((*found)["version"], kNewer);
    EXPECT_EQ((*found)["date"], "2026-10-12T10:00:00+02:00");
    EXPECT_EQ((*found)["body"], "Fixes");
    EXPECT_EQ((*found)["rawJson"]["notes"], "Fixes");
    // The member order is part of the answer. In sorted order "body" would come first, so this
    // fails if the reply loses its insertion order.
    EXPECT_EQ(found->begin().key(), "currentVersion");
    EXPECT_TRUE(fs::exists(run.bundle()) && fs::exists(run.metadata()));
    EXPECT_EQ(run.status(), R"({"version":"2026.10.12","downloaded":true,"downloading":false})");

    // A bundle of an older release, or a damaged one, goes.
    for (const auto& damage : {std::string("older"), std::string("truncated")}) {
      // The "older" bundle is intact, and only its recorded version, 2026.10.11, differs from the
      // 2026.10.12 in the feed. That alone must be enough to drop it.
      ASSERT_TRUE(persist_prepared_bundle(run.bundle(), run.metadata(), damage == "older" ? "2026.10.11" : kNewer,
                                          util::as_bytes(package)));
      // Cut after the record was written, so the record still holds the full size and hash while
      // the file is one byte short.
      if (damage == "truncated") fs::resize_file(run.bundle(), package.size() - 1);
      const auto again = run.call("check_desktop_update");
      ASSERT_TRUE(again) << again.error();
      EXPECT_FALSE(run.bundle_files()) << damage;
      // Only the bundle is lost. The release stays on offer and can be downloaded again.
      EXPECT_EQ(run.status(), R"({"version":"2026.10.12","downloaded":false,"downloading":false})") << damage;
    }

    // The Debian build reads its own platform entry only.
    run.server().route(kFeedPath, zt::HttpsReply::json(
                                      R"({"version":"2026.10.12","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})"));
    EXPECT_EQ(text_of(run.call("check_desktop_update")),
              "error: The desktop update feed has no package for " + debian_target());

    // Without a date and notes, both are null.
    run.publish(kNewer, package);
    const auto plain = run.call("check_desktop_update");
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_TRUE((*plain)["date"].is_null());
    EXPECT_TRUE((*plain)["body"].is_null());

    // A server that is gone changes nothing.
    ASSERT_TRUE(persist_prepared_bundle(run.bundle(), run.metadata(), kNewer, util::as_bytes(package)));
    // A last good check lets the state take up the bundle, so that the failed check below has
    // something it could wrongly clear.
    ASSERT_TRUE(run.call("check_desktop_update"));
    run.stop_server();
    const auto down = run.call("check_desktop_update");
    ASSERT_FALSE(down);
    // Only the prefix is compared, because the rest is the transport's own wording.
    EXPECT_EQ(down.error().rfind("Could not fetch the desktop update feed: ", 0), 0u) << down.error();
    EXPECT_TRUE(fs::exists(run.bundle()) && fs::exists(run.metadata()));
    EXPECT_EQ(run.status(), R"({"version":"2026.10.12","downloaded":true,"downloading":false})");
  });
}

TEST(UpdateDownload, StoresThePackageAndReportsProgressEvery512KiB) {
  in_child([] {
    UpdateRun run;
    // Exactly the step, with a length: one event at the end.
    const std::string exact(524'288, 'p');
    run.publish(kNewer, exact);
    // The feed is already published, but a download works from the release that a check has
    // stored, and no check has run yet.
    EXPECT_EQ(text_of(run.call("download_desktop_update")), "error: No desktop update has been checked.");
    ASSERT_TRUE(run.call("check_desktop_update"));
    EXPECT_EQ(text_of(run.call("download_desktop_update")), "null");
    auto events = run.app.events_named(std::string(kDownloadEvent));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, R"({"version":"2026.10.12","downloaded":524288,"total":524288})");
    EXPECT_EQ(zt::read_file(run.bundle()), exact);
    // The record is compared byte for byte, including the two-space indent and the missing final
    // newline, so a change of its layout shows up here.
    EXPECT_EQ(zt::read_file(run.metadata()), R"({
  "version": "2026.10.12",
  "size": 524288,
  "sha256": ")" + util::sha256_hex(exact) + "\"\n}");
    EXPECT_EQ(run.status(), R"({"version":"2026.10.12","downloaded":true,"downloading":false})");

    // Prepared already: no second transfer, even with the file gone meanwhile.
    fs::remove(run.bundle());
    // The status looks at the bundle on disk, so it turns false as soon as the file is gone.
    EXPECT_EQ(run.status(), R"({"version":"2026.10.12","downloaded":false,"downloading":false})");
    EXPECT_EQ(text_of(run.call("download_desktop_update")), "null");
    // Still one request after two download calls. The second call succeeded although the bundle
    // file was missing, so it does not go by that file.
    EXPECT_EQ(run.server().requests("/pkg/2026.10.12"), 1u);
  });
  in_child([] {
    UpdateRun run;
    // A million bytes without a length: one event, once 512 KiB are in.
    const std::string million(1'000'000, 'q');
    run.publish(kNewer, million, zt::HttpsReply::Framing::Chunked);
    ASSERT_TRUE(run.call("check_desktop_update"));
    EXPECT_EQ(text_of(run.call("download_desktop_update")), "null");
    const auto events = run.app.events_named(std::string(kDownloadEvent));
    ASSERT_EQ(events.size(), 1u);
    // The event comes with the read that crosses the step, and the size of that read is not fixed.
    // Hence a range and not an exact count.
    EXPECT_GE(events[0].payload["downloaded"].get<std::uint64_t>(), 524'288u);
    EXPECT_LT(events[0].payload["downloaded"].get<std::uint64_t>(), 1'000'000u);
    // A chunked reply states no length, so the total is null and not a guess.
    EXPECT_TRUE(events[0].payload["total"].is_null());
    EXPECT_EQ(zt::read_file(run.bundle()).size(), 1'000'000u);
  });
}

TEST(UpdateDownload, OneAtATimeAndNeverForAReleaseNoLongerCurrent) {
  in_child([] {
    UpdateRun run;
    const std::string package(200'000, 'r');
    // The server halts after 100,000 of the 200,000 bytes, which holds the download open for as
    // long as the test needs it.
    run.publish(kNewer, package, zt::HttpsReply::Framing::ContentLength, "", 100'000);
    ASSERT_TRUE(run.call("check_desktop_update"));
    // Starts as an error, so that a call that never answered cannot pass for a success. It is
    // declared before the thread that writes to it.
    Result<Json> first = err("not answered");
    auto download = run.call_in_background("download_desktop_update", first);
    // Without this wait the lines below could run before the transfer has begun, and the status
    // would depend on timing.
    ASSERT_TRUE(run.server().wait_paused());
    EXPECT_EQ(run.status(), R"({"version":"2026.10.12","downloaded":false,"downloading":true})");
    // A second call is refused at once. It neither waits for the first nor joins it.
    EXPECT_EQ(text_of(run.call("download_desktop_update")), "error: Desktop update download is already running.");

    // Meanwhile a check finds a later release: the finished download is dropped.
    run.publish("2026.10.13", run.helpers.package("2026.10.13"));
    const auto later = run.call("check_desktop_update");
    ASSERT_TRUE(later) << later.error();
    // Released only after the check has stored the later release, so the download is certain to
    // finish as an outdated one.
    run.server().release_paused();
    download.join();
    // Being overtaken is not an error for the caller: the command answers null, and the missing
    // files show that the result was discarded.
    EXPECT_EQ(text_of(first), "null");
    EXPECT_FALSE(run.bundle_files());
    EXPECT_EQ(run.status(), R"({"version":"2026.10.13","downloaded":false,"downloading":false})");
  });
}

TEST(UpdateDownload, APackageThatFailsItsSignatureIsNotKept) {
  in_child([] {
    UpdateRun run;
    run.publish(kNewer, "the signed bytes");
    // The feed keeps the signature of the first bytes while the package route now serves others,
    // so transfer and feed both succeed and only the signature check can fail.
    run.server().route("/pkg/2026.10.12", zt::HttpsReply::bytes("other bytes"));
    ASSERT_TRUE(run.call("check_desktop_update"));
    const auto reply = run.call("download_desktop_update");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().rfind("Desktop update signature verification failed: ", 0), 0u) << reply.error();
    EXPECT_FALSE(run.bundle_files());
    EXPECT_EQ(run.status(), R"({"version":"2026.10.12","downloaded":false,"downloading":false})");
  });
}

TEST(UpdateDownload, APackageLongerThanTheInstallerAcceptsFailsWithoutBeingKept) {
  // A server that announces its length and one that does not, past the
  // limit and exactly at it.
  struct Case {
    const char* name;
    std::size_t size;
    zt::HttpsReply::Framing framing;
    // Whether the package passes. A size equal to the limit does, so the limit is inclusive.
    bool kept;
  };
  const Case cases[] = {
      {"announced, too long", 300'000, zt::HttpsReply::Framing::ContentLength, false},
      {"unannounced, too long", 300'000, zt::HttpsReply::Framing::Chunked, false},
      {"unannounced, at the limit", 100'000, zt::HttpsReply::Framing::Chunked, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    in_child([&c] {
      // The limit is 100,000 bytes, so the cases of 300,000 are over it. With chunked framing no
      // length is announced, and the limit has to be applied to the bytes as they arrive.
      UpdateRun run(PackagingKind::Deb, 100'000);
      run.publish(kNewer, std::string(c.size, 'z'), c.framing);
      ASSERT_TRUE(run.call("check_desktop_update"));
      const auto reply = run.call("download_desktop_update");
      if (c.kept) {
        EXPECT_EQ(text_of(reply), "null");
        EXPECT_EQ(zt::read_file(run.bundle()).size(), c.size);
        return;
      }
      EXPECT_EQ(text_of(reply),
                "error: Could not download the desktop update: the package is larger than the 100000 bytes the "
                "installer accepts");
      EXPECT_FALSE(run.bundle_files());
      EXPECT_EQ(run.status(), R"({"version":"2026.10.12","downloaded":false,"downloading":false})");
    });
  }
}

TEST(UpdateInstall, TheDebianRouteRunsTheElevatedInstallerThroughPkexec) {
  in_child([] {
    UpdateRun run;
    // The dpkg-query answer has the status, the installed version and the architecture on separate
    // lines. The installed version is older than the offered 2026.10.12, so the installer has a
    // reason to go on.
    run.helpers.installed("install ok installed\n2026.10.11-yarv.2\namd64");
    run.helpers.apt_behaviour("install");
    // The shift drops --disable-internal-agent and the executable's path, which leaves the
    // arguments the installer itself expects. With exec, the installer takes over the script's
    // standard input and its exit status becomes pkexec's.
    run.stand_in("shift 2\nexec " + run.helpers.installer_command() + " \"$@\"\n");
    run.publish(kNewer, run.helpers.package(kNewer));
    ASSERT_TRUE(run.call("check_desktop_update"));
    EXPECT_EQ(text_of(run.call("install_desktop_update")), "error: Desktop update has not been downloaded.");
    ASSERT_EQ(text_of(run.call("download_desktop_update")), "null");
    // Taken now, while the state still holds the release. The lock is held only for this
    // statement, so the install command below can take it.
    const std::string signature = run.state->lock()->update->signature;

    EXPECT_EQ(text_of(run.call("install_desktop_update")), "null");
    // The option keeps pkexec from starting its own text prompt when no authentication agent is
    // there. The signature goes along so that the elevated side can verify the package itself.
    EXPECT_EQ(run.pkexec_args(), "--disable-internal-agent\n" + run.installed_exe().string() +
                                     "\n--install-debian-update\n2026.10.12\n" + signature + "\n");
    // The installed version is queried before apt-get runs and again afterwards, so the order
    // counts here as well as the set of tools.
    EXPECT_EQ(run.helpers.tool_runs(), (std::vector<std::string>{"dpkg-query", "apt-get", "dpkg-query", "dpkg-query"}));
    // Used up, whatever the outcome.
    EXPECT_FALSE(run.bundle_files());
    EXPECT_EQ(text_of(run.call("install_desktop_update")), "error: Desktop update has not been downloaded.");
  });
}

TEST(UpdateInstall, EveryFailureNamesItsCauseAndUsesTheBundleUp) {
  struct Case {
    std::string name;
    std::string stand_in;  // after pkexec's arguments were recorded
    std::string error;
  };
  // 126 and 127 are pkexec's own exit statuses, for a dismissed prompt and for a missing
  // authorisation. Other failures quote the installer's error output, trimmed: ' refused ' is
  // shown as "refused". In the last case exit status 0 does not count as success, because the
  // package was never read.
  const Case cases[] = {
      {"the prompt dismissed", "exit 126\n", "Update cancelled at the administrator prompt."},
      {"no authentication agent", "exit 127\n",
       "Administrator authentication was unavailable or denied. Use the release page to install the Debian package "
       "manually."},
      {"the installer refusing", "shift 2\nexec INSTALLER \"$@\"\n",
       "Debian package installation failed (exit status: 1): The Debian update must be newer than the installed Yarv "
       "Bot package."},
      {"an installer that reads nothing and fails", "echo ' refused ' >&2\nexit 1\n",
       "Debian package installation failed (exit status: 1): refused"},
      {"an installer that reads nothing and succeeds", "exit 0\n",
       "Could not send the update to the installer: Broken pipe (os error 32)"},
  };
  for (const auto& c : cases) {
    in_child([&] {
      UpdateRun run;
      // Installed already: the installer refuses the same version. Large
      // enough that an installer that reads nothing leaves most in the pipe.
      run.helpers.installed("install ok installed\n2026.10.12\namd64");
      std::string stand_in = c.stand_in;
      // The real command is known only once this run's helper world exists, so the table holds the
      // nine-letter word INSTALLER and it is replaced here.
      if (const auto at = stand_in.find("INSTALLER"); at != std::string::npos)
        stand_in.replace(at, 9, run.helpers.installer_command());
      run.stand_in(stand_in);
      const std::string package = c.name == "the installer refusing" ? run.helpers.package(kNewer) : std::string(4 << 20, 'd');
      run.publish(kNewer, package);
      ASSERT_TRUE(run.call("check_desktop_update"));
      ASSERT_EQ(text_of(run.call("download_desktop_update")), "null");
      EXPECT_EQ(text_of(run.call("install_desktop_update")), "error: " + c.error) << c.name;
      EXPECT_FALSE(run.bundle_files()) << c.name;
    });
  }
}

TEST(UpdateInstall, TheBundleIsCheckedAgainBeforeAnythingRuns) {
  in_child([] {
    UpdateRun run;
    const std::string package = run.helpers.package(kNewer);
    run.publish(kNewer, package);
    ASSERT_TRUE(run.call("check_desktop_update"));
    ASSERT_EQ(text_of(run.call("download_desktop_update")), "null");
    std::string changed = package;
    // Flips one bit and leaves the length alone, so a comparison of sizes would not notice and the
    // hash has to.
    changed[10] ^= 1;
    zt::write_file(run.bundle(), changed);
    EXPECT_EQ(text_of(run.call("install_desktop_update")),
              "error: Prepared update is invalid: prepared update failed its integrity check");
    EXPECT_FALSE(run.bundle_files());

    // A bundle whose record matches but whose bytes were not signed.
    ASSERT_TRUE(persist_prepared_bundle(run.bundle(), run.metadata(), kNewer, util::as_bytes(changed)));
    // The failed install used up the prepared bundle, so another check is needed for the state to
    // take up the one just written.
    ASSERT_TRUE(run.call("check_desktop_update"));
    const auto unsigned_bundle = run.call("install_desktop_update");
    ASSERT_FALSE(unsigned_bundle);
    EXPECT_EQ(unsigned_bundle.error().rfind("Desktop update signature verification failed: ", 0), 0u);
    EXPECT_FALSE(run.bundle_files());
    EXPECT_EQ(run.pkexec_args(), "") << "pkexec ran for a bundle that failed its checks";

    // A copy of the executable that another user could change is no
    // supported install: nothing is run, and the bundle is used up.
    ::chmod(run.installed_exe().c_str(), 0775);
    // No new check is needed, since the release found before is still known after a failed
    // install. This download is valid, so the executable's mode is the only thing left to refuse.
    ASSERT_EQ(text_of(run.call("download_desktop_update")), "null");
    EXPECT_EQ(text_of(run.call("install_desktop_update")), std::string("error: ") + kDebianRouteUnavailable);
    EXPECT_EQ(run.pkexec_args(), "");
    EXPECT_FALSE(run.bundle_files());
  });
}

TEST(UpdateInstall, AnAppImageReplacesItselfInOneStep) {
  in_child([] {
    UpdateRun run(PackagingKind::AppImage);
    zt::write_file(run.appimage(), "the running AppImage");
    ::chmod(run.appimage().c_str(), 0700);
    // Any bytes will do, as the AppImage route installs the downloaded file as it is. The text at
    // the front sets it apart from the file it replaces.
    const std::string package = "the next AppImage " + std::string(100'000, 'a');
    run.publish(kNewer, package);
    ASSERT_TRUE(run.call("check_desktop_update"));
    ASSERT_EQ(text_of(run.call("download_desktop_update")), "null");
    EXPECT_EQ(text_of(run.call("install_desktop_update")), "null");
    EXPECT_EQ(zt::read_file(run.appimage()), package);
    struct stat st{};
    ASSERT_EQ(::stat(run.appimage().c_str(), &st), 0);
    // The old file had mode 0700, so 0755 shows that the mode is set for the new file and not
    // carried over. The mask removes the file-type bits.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(run.pkexec_args(), "");
    EXPECT_FALSE(run.bundle_files());
  });
}

TEST(UpdateState, APoisonedStateIsReportedAndLeftAlone) {
  in_child([] {
    UpdateRun run;
    // A valid feed is in place, so the errors below can come only from the poisoned lock.
    run.publish(kNewer, "bytes");
    run.state->poison_for_tests();
    for (const char* command :
         {"check_desktop_update", "download_desktop_update", "install_desktop_update", "desktop_update_bundle_status"})
      EXPECT_EQ(text_of(run.call(command)), "error: poisoned lock: another task failed inside") << command;
    // The test can still lock the state and look inside. No release is stored, so the check
    // stopped before it changed anything.
    EXPECT_FALSE(run.state->lock()->update);
  });
}
