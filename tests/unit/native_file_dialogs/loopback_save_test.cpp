// Saving from the loopback backend: the loopback rule as a table, the
// streaming transfer and the log archive download against a scripted
// local HTTP server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "command_call.hpp"
#include "fake_app.hpp"
#include "foreign_listener.hpp"
#include "native_file_dialogs/commands.hpp"
#include "native_file_dialogs/loopback_save.hpp"
#include "native_file_dialogs/registries.hpp"
#include "scripted_server.hpp"
#include "test_env.hpp"

using namespace zelvo;
using namespace zelvo::native_file_dialogs;
using framework::Json;

namespace {

// Directory iteration has no fixed order, so the names are sorted to let the tests compare them
// with an exact list. Dot files are included, which is how a leftover staging file would show up.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The length is taken from the body itself, so the client can tell a complete answer from a cut
// one: "hello" is announced as 5 bytes.
std::string ok_reply(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         std::string(body);
}

// The stall case waits out the read limit; 2 s still leaves the dribble
// below (300 ms per byte) far from it on a busy machine.
const StreamSettings kShort{std::chrono::seconds(10), std::chrono::seconds(2)};
// Downloads that must succeed get limits no loaded machine reaches.
const StreamSettings kPatient{std::chrono::seconds(30), std::chrono::seconds(15)};

TEST(RequireLoopbackUrl, AcceptsOnlyPlainHttpToThisMachine) {
  // The rows vary how a loopback host may be written: an address elsewhere in 127/8, IPv6 in
  // brackets, upper case, and the short hexadecimal form 0x7f.1, which URL parsing expands to the
  // usual loopback address. Port, query and fragment do not matter to the rule.
  for (const char* accepted : {"http://127.0.0.1:8888/x", "http://127.45.6.7/a", "http://[::1]:9/p?q#f",
                               "http://LOCALHOST/x", "http://0x7f.1/"})
    EXPECT_TRUE(require_loopback_url(accepted).ok()) << accepted;
  // Each row breaks the rule in its own way: wrong scheme, a user or a password before the host, a
  // trailing dot, a longer name starting with localhost, an IPv4 address mapped into IPv6, a host
  // outside loopback, or text that does not parse. All of them share one message.
  for (const char* refused :
       {"https://127.0.0.1/", "http://user@127.0.0.1/", "http://:pw@127.0.0.1/", "http://localhost./",
        "http://localhost.localdomain/", "http://[::ffff:127.0.0.1]/", "http://10.0.0.1/", "not a url", "file:///etc/passwd"}) {
    auto r = require_loopback_url(refused);
    ASSERT_FALSE(r.ok()) << refused;
    EXPECT_EQ(r.error(), "Only local http URLs can be saved.");
  }
  // A backslash is a slash in http URLs: the host is 127.0.0.1, nothing else.
  auto tricky = require_loopback_url("http://127.0.0.1\\@example.com/");
  ASSERT_TRUE(tricky.ok());
  // If the backslash were kept as it is, the text before the @ could be read as user info and
  // example.com as the host. The normalised form shows the @ inside the path instead.
  EXPECT_EQ(tricky->href(), "http://127.0.0.1/@example.com/");
}

// All transfers share one destination, so the order of the cases matters: the "hello" of the first
// must survive the two bad statuses and the stall, until the slow answer replaces it.
TEST(StreamUrlToPath, StatusesStallsAndTheBody) {
  zt::TempDir dir;
  const auto dest = dir / "out.bin";
  // Starts a server with one scripted reply for each call and folds the result into "ok" or the
  // error text. The recorded requests are copied out in the return statement, while the server
  // still exists. The empty last argument means no bearer token.
  auto fetch = [&](zt::ScriptedReply reply, std::string path = "/file") {
    zt::ScriptedServer server({std::move(reply)});
    auto url = require_loopback_url("http://127.0.0.1:" + std::to_string(server.port()) + path);
    auto r = stream_url_to_path(kShort, *url, dest, std::nullopt);
    return std::make_pair(r.ok() ? std::string("ok") : r.error(), server.requests());
  };

  // The query belongs on the request line, the fragment does not: "/a?b=1#frag" is asked for as
  // "/a?b=1".
  auto [ok, requests] = fetch(zt::ScriptedReply::bytes(ok_reply("hello")), "/a?b=1#frag");
  EXPECT_EQ(ok, "ok");
  EXPECT_EQ(zt::read_file(dest), "hello");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].starts_with("GET /a?b=1 HTTP/1.1\r\n")) << requests[0];
  // The first letter is left out of the search so that both "Authorization" and "authorization"
  // would be found.
  EXPECT_EQ(requests[0].find("uthorization"), std::string::npos);

  // A redirect is reported as a failure with its own status and is not followed, even though its
  // target is on loopback too.
  EXPECT_EQ(fetch(zt::ScriptedReply::bytes("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n")).first,
            "Download failed with status 302.");
  // The three bytes of the error page must not reach the destination; the check after this one
  // still reads "hello".
  EXPECT_EQ(fetch(zt::ScriptedReply::bytes("HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!")).first,
            "Download failed with status 404.");
  EXPECT_EQ(zt::read_file(dest), "hello");

  // Half a body, then silence past the read limit.
  zt::ScriptedReply stall{{{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhalf", {}}}, true, false};
  // The reply announces 100 bytes and delivers 4, so the transfer has to end by the 2 s read limit
  // of kShort. What arrived by then is dropped, not saved as a short file.
  const auto [stalled, unused] = fetch(stall);
  EXPECT_TRUE(stalled.starts_with("Download failed: ")) << stalled;
  EXPECT_EQ(zt::read_file(dest), "hello");
  // The partial body must not stay behind under a staging name either.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.bin"});

  // A dribble that keeps each wait short is no stall: the limit is per read.
  zt::ScriptedReply slow{{{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n", {}}}, false, false};
  // One step per character: the four body bytes arrive in four pieces, 300 ms apart, and have to
  // be joined in order.
  for (char c : std::string("slow")) slow.steps.push_back({std::string(1, c), std::chrono::milliseconds(300)});
  EXPECT_EQ(fetch(slow).first, "ok");
  EXPECT_EQ(zt::read_file(dest), "slow");

  // Here the failure comes before any HTTP answer, at the connection itself, and carries the same
  // prefix as a failure in mid-transfer.
  zt::RefusingPort refusing;
  auto url = require_loopback_url("http://127.0.0.1:" + std::to_string(refusing.port()) + "/");
  auto refused = stream_url_to_path(kShort, *url, dest, std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("Download failed: ")) << refused.error();
}

// Every save, with or without a bearer token, goes only to this user's
// own listener, on any loopback address the loopback rule admits; another
// user's listener gets nothing at all (a library address carries its
// ticket) and the save fails without touching the destination.
TEST(StreamUrlToPath, OnlyThisUsersListenerOnAnyLoopbackAddressGetsTheRequest) {
  zt::TempDir dir;
  // The address is used both to bind the listener and as the host of the URL. The foreign flag
  // picks the branch of the loop, and the name labels failures.
  struct Row {
    const char* name;
    const char* address;
    bool foreign;
  };
  // The rows for the user's own listener come first because the skip below leaves the whole test:
  // without root, these three are still checked.
  const Row rows[] = {
      {"own listener on 127.0.0.1", "127.0.0.1", false},
      {"own listener on another address of 127/8", "127.0.0.2", false},
      {"own listener on ::1", "::1", false},
      {"another user's listener on 127.0.0.1", "127.0.0.1", true},
      {"another user's listener on ::1", "::1", true},
  };
  // "127.0.0.1:port", "[::1]:port".
  auto host_port = [](const std::string& address, std::uint16_t port) {
    // An IPv6 address has colons of its own and needs brackets to keep the port apart. The same
    // text builds the URL and the expected error.
    return (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" + std::to_string(port);
  };
  auto url_for = [&](const std::string& address, std::uint16_t port) {
    return require_loopback_url("http://" + host_port(address, port) + "/api/library/download?ticket=t1");
  };
  for (const auto& row : rows) {
    const auto dest = dir / "saved.bin";
    // Written anew for each row, so that success is seen as a replacement and refusal as "older"
    // still being there.
    zt::write_file(dest, "older");
    if (!row.foreign) {
      zt::ScriptedServer server({zt::ScriptedReply::bytes(ok_reply("library file"))}, row.address);
      auto url = url_for(row.address, server.port());
      ASSERT_TRUE(url.ok()) << row.name;
      auto saved = stream_url_to_path(kPatient, *url, dest, std::nullopt);
      ASSERT_TRUE(saved.ok()) << row.name << ": " << saved.error();
      EXPECT_EQ(zt::read_file(dest), "library file") << row.name;
      ASSERT_EQ(server.requests().size(), 1u) << row.name;
      // The ticket in the query has to arrive unchanged at the user's own listener, as it is what
      // another user's listener must not get.
      EXPECT_TRUE(server.requests()[0].starts_with("GET /api/library/download?ticket=t1 HTTP/1.1\r\n")) << row.name;
      continue;
    }
    if (::geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root to start";
    zt::ForeignListener foreign(0, row.address);
    // A real port is needed here: with port 0 the save would fail for a reason other than the
    // owner of the listener.
    ASSERT_NE(foreign.port(), 0) << row.name;
    auto url = url_for(row.address, foreign.port());
    ASSERT_TRUE(url.ok()) << row.name;
    auto refused = stream_url_to_path(kPatient, *url, dest, std::nullopt);
    ASSERT_FALSE(refused.ok()) << row.name;
    // The whole message is compared, so that a refused connection or a timeout cannot pass for the
    // ownership check.
    EXPECT_EQ(refused.error(),
              "Download failed: the listener on " + host_port(row.address, foreign.port()) + " belongs to another user")
        << row.name;
    // What counts is the bytes received: a connection opened and closed again without sending
    // anything would satisfy the check.
    const auto seen = foreign.finish();
    ASSERT_TRUE(seen.has_value()) << row.name;
    EXPECT_EQ(seen->bytes, "") << row.name << ": the request never went out";
    EXPECT_EQ(zt::read_file(dest), "older") << row.name;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"saved.bin"}) << row.name;
  }
}

TEST(SaveFromUrl, DialogThenTransferThenRememberedFolder) {
  zt::in_temp_home([] {
    // The folders of this child come from its own HOME alone.
    ::unsetenv("XDG_CONFIG_HOME");
    zt::FakeApp app;
    framework::CommandTable table;
    register_commands(table);
    app.state().manage(std::make_shared<NativeSaveRegistry>());
    app.state().manage(std::make_shared<ChatImportRegistry>());
    zt::TempDir dir;
    // One reply is scripted for three calls. The cancelled and the refused call must not use it
    // up, or the last one would have no body to save.
    zt::ScriptedServer server({zt::ScriptedReply::bytes(ok_reply("video"))});
    const std::string url = "http://localhost:" + std::to_string(server.port()) + "/v.mp4";
    // A proxy from the environment must never see the request.
    ::setenv("http_proxy", "http://127.0.0.1:9", 1);

    // Cancelling the dialog is a normal outcome: the command answers null, not an error.
    app.chooser().cancel_next();
    EXPECT_EQ(zt::call_command(table, app, "save_native_file_from_url", Json{{"url", url}, {"fileName", "v.mp4"}}).line(),
              "null");
    // No connection yet proves that the dialog comes before the transfer, so nothing is fetched
    // for a save the user gave up.
    EXPECT_EQ(server.connections(), 0u);
    EXPECT_EQ(zt::call_command(table, app, "save_native_file_from_url",
                               Json{{"url", "http://10.0.0.1/v.mp4"}, {"fileName", "v.mp4"}})
                  .line(),
              "error: Only local http URLs can be saved.");
    // The count is still the one from the cancelled call: the URL is checked before the dialog
    // opens, and a refused URL does not bother the user with it.
    EXPECT_EQ(app.chooser().requests().size(), 1u);

    // The chosen name differs from the suggested one on purpose. The command must answer with the
    // name really written, clip.mp4, as a JSON string with its quotes.
    app.chooser().choose_next({dir / "clip.mp4"});
    EXPECT_EQ(zt::call_command(table, app, "save_native_file_from_url", Json{{"url", url}, {"fileName", "a/v.mp4"}}).line(),
              "\"clip.mp4\"");
    EXPECT_EQ(zt::read_file(dir / "clip.mp4"), "video");
    // The folder part of "a/v.mp4" is dropped before the name is offered in the dialog.
    EXPECT_EQ(app.chooser().requests().back().suggested_name, std::optional<std::string>("v.mp4"));
    EXPECT_EQ(zt::read_file(fs::path(std::getenv("HOME")) / ".config/ai.zelvo.desktop/last-save-dir.txt"),
              dir.path().string());
  });
}

TEST(LogArchive, NamesAndBearerChoice) {
  // The name starts after the last slash, backslash or colon, and must then end in lower-case
  // ".zip" with something in front of it. So "a:b.zip" gives "b.zip", while "logs.ZIP" and a bare
  // ".zip" fall back to the default name.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"../../x.zip", "x.zip"}, {"C:\\logs\\a.zip", "a.zip"}, {"a:b.zip", "b.zip"}, {"logs.ZIP", "zelvo-logs.zip"},
      {".zip", "zelvo-logs.zip"}, {"report", "zelvo-logs.zip"}, {"", "zelvo-logs.zip"}, {"x/..", "zelvo-logs.zip"},
  };
  for (const auto& [in, want] : names) EXPECT_EQ(log_archive_file_name(in), want) << in;

  using Response = desktop_auth::DesktopAuthResponse;
  // These results are named because the cases below hold pointers to them; they have to outlive
  // the table.
  const Result<Response> tokens = Response{Response::Tokens{"access", "refresh"}};
  const Result<Response> login = Response{Response::LoginRequired{}};
  const Result<Response> signed_out = Response{Response::SignedOut{}};
  const Result<Response> failed = Error("Backend is not ready");
  struct Case {
    const Result<Response>* auth;
    std::optional<std::string> ui;
    std::string want;
  };
  // A token from the auth answer wins over the one from the page. Without it, the page's token is
  // used as given, blanks included, unless it is all blanks. With neither, a failed auth call
  // keeps its own error, and the other answers ask for a sign-in.
  const std::vector<Case> cases = {
      {&tokens, std::string("ui"), "access"},
      {&tokens, std::nullopt, "access"},
      {&login, std::string(" ui "), " ui "},
      {&login, std::string("   "), "error: Log export requires a signed-in Zelvo session."},
      {&signed_out, std::nullopt, "error: Log export requires a signed-in Zelvo session."},
      {&failed, std::string("ui"), "ui"},
      {&failed, std::nullopt, "error: Backend is not ready"},
  };
  for (const auto& c : cases) {
    auto got = log_bearer_token(*c.auth, c.ui);
    EXPECT_EQ(got.ok() ? *got : "error: " + got.error(), c.want);
  }
}

TEST(LogArchive, DownloadsToFreeNamesFromTheSupervisedPort) {
  zt::in_temp_home([] {
    ::unsetenv("XDG_CONFIG_HOME");
    const fs::path home = std::getenv("HOME");
    // The replies are used in order: two archives under the same wanted name, then a refusal.
    zt::ScriptedServer server({zt::ScriptedReply::bytes(ok_reply("zip-1")), zt::ScriptedReply::bytes(ok_reply("zip-2")),
                               zt::ScriptedReply::bytes("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n")});
    // The page's host, port and query are not used: the archive comes from
    // the supervised port's bare route.
    auto url = require_loopback_url("http://localhost:9999/api/settings/debug/logs/export?x=1");
    ASSERT_TRUE(url.ok());
    auto first = download_log_archive(kPatient, *url, "zelvo-logs.zip", "tok", server.port());
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(*first, home / "zelvo-logs.zip");
    // The "../" is dropped first, which makes this the same name as before. As that name is now
    // taken, the archive gets the next one of the series.
    auto second = download_log_archive(kPatient, *url, "../zelvo-logs.zip", "tok", server.port());
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(*second, home / "zelvo-logs (2).zip");
    EXPECT_EQ(zt::read_file(home / "zelvo-logs.zip"), "zip-1");
    EXPECT_EQ(zt::read_file(home / "zelvo-logs (2).zip"), "zip-2");
    auto denied = download_log_archive(kPatient, *url, "other.zip", "tok", server.port());
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(denied.error(), "Download failed with status 401.");
    // A refused download must not leave an empty or partial archive under the wanted name.
    EXPECT_FALSE(fs::exists(home / "other.zip"));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_TRUE(requests[0].starts_with("GET /api/settings/debug/logs/export HTTP/1.1\r\n")) << requests[0];
    // The page URL said localhost and port 9999, yet the Host header names the supervised port.
    // The line breaks on both sides of the search text tie it to one whole header line.
    EXPECT_NE(requests[0].find("\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"), std::string::npos);
    EXPECT_NE(requests[0].find("\r\nAuthorization: Bearer tok\r\n"), std::string::npos);

    // The path has to end exactly in the export route; one slash more is refused before any
    // download.
    auto trailing = require_loopback_url("http://127.0.0.1:1/api/settings/debug/logs/export/");
    EXPECT_EQ(download_log_archive(kPatient, *trailing, "a.zip", "tok", server.port()).error(),
              "Only the local log export endpoint can be downloaded.");
    // A prefix in front of the route is accepted. As the three scripted replies are used up,
    // getting past the path check shows as a failed download and not as the endpoint error.
    auto prefixed = require_loopback_url("http://127.0.0.1:1/base/api/settings/debug/logs/export");
    EXPECT_TRUE(download_log_archive(kPatient, *prefixed, "p.zip", "tok", server.port()).error().starts_with("Download failed"));

    // With a download folder configured, archives go there.
    zt::write_file(home / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
    // The $HOME inside the quoted value is expanded. The folder did not exist before, so the call
    // also has to create it; without this setting the archives above went to the home folder
    // itself.
    auto folder = log_archive_directory();
    ASSERT_TRUE(folder.ok());
    EXPECT_EQ(*folder, home / "Downloads");
    EXPECT_TRUE(fs::is_directory(home / "Downloads"));
  });
}

TEST(LogArchive, ADanglingLinkAtTheNameIsPassedOverNotReplaced) {
  zt::in_temp_home([] {
    ::unsetenv("XDG_CONFIG_HOME");
    const fs::path home = std::getenv("HOME");
    // The free-name check counts a dangling link as free; the move that must
    // replace nothing finds it taken and goes on to the next name.
    fs::create_symlink(home / "nowhere", home / "logs.zip");
    zt::ScriptedServer server({zt::ScriptedReply::bytes(ok_reply("zip"))});
    auto url = require_loopback_url("http://127.0.0.1:1/api/settings/debug/logs/export");
    // The result and the flag are shared with the thread by value: if the wait below gives up, the
    // detached thread can still write to them after this function has returned.
    auto saved = std::make_shared<Result<fs::path>>(err("unset"));
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The URL and the port are copied in for the same reason. The result is stored before the flag
    // is set, so whoever sees the flag also sees a finished result.
    std::thread download([=, url = *url, port = server.port()] {
      *saved = download_log_archive(kPatient, url, "logs.zip", "t", port);
      *done = true;
    });
    // A download that never answers is the fault this guards against; the
    // bound only ends the test.
    if (!zt::eventually([&] { return done->load(); }, 60000)) {
      // Destroying a thread that is neither joined nor detached ends the process, and FAIL returns
      // at once, so the detach has to come first.
      download.detach();
      FAIL() << "the download never answered";
    }
    download.join();
    const auto& result = *saved;
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, home / "logs (2).zip");
    EXPECT_EQ(zt::read_file(home / "logs (2).zip"), "zip");
    // This looks at the link itself, not at its target: the link must still be there, neither
    // replaced nor written through.
    EXPECT_TRUE(fs::is_symlink(home / "logs.zip"));
    auto names = names_in(home);
    // The condition is negated: everything except staging files is removed from the list, so an
    // empty list means none was left.
    std::erase_if(names, [](const std::string& n) { return !n.starts_with(".zelvo-export-"); });
    // The message is built only when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(names.empty()) << "a staging file was left: " << names.front();
  });
}

TEST(LogArchive, ConcurrentDownloadsNeverOverwriteEachOther) {
  zt::in_temp_home([] {
    ::unsetenv("XDG_CONFIG_HOME");
    const fs::path home = std::getenv("HOME");
    // Both answers hold back their body so that both downloads have chosen
    // the same free name before either renames.
    auto slow = [](std::string body) {
      // The headers go out at once and the body 300 ms later. The length is announced up front, so
      // the client knows to wait for it.
      zt::ScriptedReply r{{{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n", {}},
                           {body, std::chrono::milliseconds(300)}},
                          false, false};
      return r;
    };
    // Whichever download connects first gets "aaaa", so the checks below do not tie a body to a
    // thread.
    zt::ScriptedServer server({slow("aaaa"), slow("bbbb")});
    auto url = require_loopback_url("http://127.0.0.1:1/api/settings/debug/logs/export");
    // Both start as errors, so a thread that assigned nothing would fail the test. Each thread
    // writes its own result, and they are read after both joins.
    Result<fs::path> a = err("unset"), b = err("unset");
    std::thread t1([&] { a = download_log_archive(kPatient, *url, "same.zip", "t", server.port()); });
    std::thread t2([&] { b = download_log_archive(kPatient, *url, "same.zip", "t", server.port()); });
    t1.join();
    t2.join();
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(*a, *b);
    auto names = names_in(home);
    std::erase_if(names, [](const std::string& n) { return !n.ends_with(".zip"); });
    // One download keeps the plain name and the other moves on to the second. "same (2).zip" sorts
    // first because a space comes before a dot.
    EXPECT_EQ(names, (std::vector<std::string>{"same (2).zip", "same.zip"}));
  });
}

}  // namespace
