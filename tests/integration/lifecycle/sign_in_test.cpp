// The desktop sign-in against the shell's own backend and against backends
// it attaches to, on ephemeral ports: every way a sign-in ends, how often
// the secret is provisioned, what is recorded, and that neither the secret
// nor a token ever shows up where a user or a log could see it.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "desktop_backend_owner/metadata.hpp"
#include "fake_backend.hpp"
#include "lifecycle_env.hpp"
#include "util/text.hpp"

using namespace zelvo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using OJ = zelvo::framework::Json;
using log::Level;

namespace {

// Runs desktop_auth against fake backends whose tokens carry a recognisable prefix, and checks the
// reply, the recorded failure, the provisioning runs and the logins made with the real secret. The
// first test walks through a table, with a fresh home and port for each row and a backend the
// shell starts itself; the other two let the sign-in discover a backend started outside the shell.
// A fake's behaviour is set through its control, which the table test changes once the port has
// been validated. The tests end by gathering the visible texts and searching them for the secrets
// and the token prefix.
constexpr const char* kTokenPrefix = "SENTINEL-TOKEN-";

// Each call gives another value, with a fixed beginning that appears in no ordinary text. Finding
// it in a log therefore means a leak and not a chance match.
std::string sentinel_secret() { return "SENTINEL-SECRET-" + desktop_backend_owner::new_owner_token().substr(0, 24); }

// Kills this process's children running `name`; how many it found.
int kill_children_named(const std::string& name) {
  int found = 0;
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  while (dirent* e = ::readdir(proc)) {
    // Entries that are not processes, such as "self", give 0 and are skipped.
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    const std::string stat = zt::read_file("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may itself contain blanks or parentheses. Searching for the last
    // closing one finds its true end, where splitting at blanks would go wrong.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    // In "4711 (sleep) S 4700" the closing parenthesis is followed by a blank, the state letter
    // and another blank, so the parent's pid begins 4 characters after it.
    const pid_t ppid = std::atoi(stat.c_str() + close + 4);
    // The check of the parent keeps processes of the same name that belong to someone else out of
    // it. Grandchildren do not match either.
    if (comm == name && ppid == ::getpid()) {
      ::kill(pid, SIGKILL);
      ++found;
    }
  }
  ::closedir(proc);
  return found;
}

// Everything a user or a log reader could see of one shell.
std::string visible_texts(const lc::LifecycleHome& home, lc::Shell& shell) {
  // The line break after each entry keeps the end of one text and the beginning of the next from
  // forming a false match.
  std::string all;
  for (const auto& r : shell.capture.records()) all += r.message + "\n";
  for (const auto& e : shell.app.events()) all += e.name + " " + e.payload.dump() + "\n";
  for (const auto& error : shell.errors) all += error + "\n";
  all += lc::history_text(shell.diagnostics->copy());
  all += home.phase_logs();
  return all;
}

void expect_no_secret_or_token(const lc::LifecycleHome& home, lc::Shell& shell, const std::vector<std::string>& secrets) {
  const std::string texts = visible_texts(home, shell);
  for (const auto& secret : secrets) {
    // An empty string is found at position 0 of any text and would be reported as a leak.
    if (secret.empty()) continue;
    EXPECT_EQ(texts.find(secret), std::string::npos) << "a desktop secret leaked";
  }
  // The fakes put this prefix before access and refresh tokens alike, so one search covers both,
  // for example SENTINEL-TOKEN-at-1 and SENTINEL-TOKEN-rt-1.
  EXPECT_EQ(texts.find(kTokenPrefix), std::string::npos) << "a token leaked";
}

std::string current_secret(const lc::LifecycleHome& home) {
  // Line ends and blanks at the end belong to the file and not to the secret. With them still
  // attached, the search would miss a secret printed in the middle of a line.
  std::string text = zt::read_file(home.auth_dir() / ".desktop_secret");
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

TEST(DesktopSignIn, EveryWayASignInWithTheShellsOwnBackendEnds) {
  struct Case {
    const char* name;
    json login;                          // the sign-in route's control once the port is validated
    std::vector<std::string> cli_conf;   // the tool's provisioning mode
    std::optional<std::string> secret;   // the secret file's bytes at the start (none: no file)
    // The row with the hanging tool uses 300 ms. A value below one second also marks that row for
    // the extra checks near the end of the loop.
    std::chrono::milliseconds provisioning_limit;
    std::optional<OJ> answer;            // the reply on success
    std::string error;                   // the exact failure text, or its beginning with `prefix_only`
    bool prefix_only;
    std::size_t provisioning_runs;
    std::size_t exchanges_with_the_real_secret;  // at most; exact when the answer came from the backend
  };
  // One secret serves the whole table. Rows with a different or missing secret file must not show
  // it either, so it is searched for in each row.
  const std::string secret = sentinel_secret();
  const std::string token = kTokenPrefix;
  const std::string too_old = "Running Yarv Bot backend is too old for this desktop app. Update that backend and restart.";
  const std::string gave_up = "Desktop auth failed. Update or repair the managed Yarv Bot install, then restart Yarv Bot.";
  // The last two numbers of a row follow the course of its sign-in. "Rejected twice" posts the
  // stored secret, gets 401, provisions once and posts again: 1 run and 2 exchanges. With a blank
  // secret the first post does not count as one with the real secret, so 1 run and 1 exchange
  // remain. The timeout row still expects "30s" in the message, because that text does not follow
  // the shortened limit.
  const Case cases[] = {
      {"no secret yet: provisioned once", json::object(), {}, std::nullopt, 30s,
       OJ{{"access_token", token + "at-1"}, {"refresh_token", token + "rt-1"}}, "", false, 1, 1},
      {"a blank secret is posted, rejected, then provisioned", json::object(), {}, std::string(" \t\n"), 30s,
       OJ{{"access_token", token + "at-1"}, {"refresh_token", token + "rt-1"}}, "", false, 1, 1},
      {"an unreadable secret is skipped", json::object(), {}, std::string("\xff\xfe\n"), 30s,
       OJ{{"access_token", token + "at-1"}, {"refresh_token", token + "rt-1"}}, "", false, 1, 1},
      {"a multi-user backend", {{"mode", "multi"}}, {}, secret, 30s,
       OJ{{"login_required", true}, {"login_mode", "multi"}}, "", false, 0, 1},
      {"the route is missing", {{"valid_status", 404}, {"invalid_status", 404}}, {}, secret, 30s, std::nullopt, too_old,
       false, 0, 1},
      {"another status", {{"valid_status", 500}}, {}, secret, 30s, std::nullopt, "Desktop auth failed", false, 0, 1},
      {"rejected twice", {{"valid_status", 401}}, {}, secret, 30s, std::nullopt, gave_up, false, 1, 2},
      {"provisioning hangs", json::object(), {"PROVISION_MODE=hang"}, std::nullopt, 300ms, std::nullopt,
       "Desktop auth provisioning timed out after 30s", false, 1, 0},
      {"provisioning fails", json::object(), {"PROVISION_MODE=fail"}, std::nullopt, 30s, std::nullopt,
       "Desktop auth provisioning failed: provision failed: boom", false, 1, 0},
      {"a success that is not JSON", {{"mode", "raw"}, {"body", "not json"}}, {}, secret, 30s, std::nullopt,
       "Desktop auth failed: parse error at line 1, column 2: syntax error", true, 0, 1},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each row lets the counts of provisioning runs and logins start at zero and
    // keeps one row's secret file away from the next.
    lc::LifecycleHome home;
    home.install();
    home.set_cli_conf(c.cli_conf);
    // A row without a value gets no file at all, which is a different case from a file with only
    // blanks in it.
    if (c.secret) zt::write_file(home.auth_dir() / ".desktop_secret", *c.secret);
    // The row's own login behaviour is held back at this point. Set now, a row such as the one
    // answering 404 would already disturb the port validation at the start.
    home.set_control({{"login", {{"token_prefix", kTokenPrefix}}}});
    const std::uint16_t port = lc::free_port();
    auto auth = lc::auth_settings_on({port});
    auth.provisioning_limit = c.provisioning_limit;

    // The ASSERT macros need a function that returns void, and a failed one leaves only this
    // lambda. The loop then goes on with the next row.
    const auto row = [&](lc::Shell& shell) {
                    ASSERT_TRUE(shell.invoke("start_managed_server", {{"port", port}}).ok);
                    // The event marks the end of port validation. Changing the login control
                    // earlier would change what the validation sees.
                    ASSERT_TRUE(shell.app.wait_for("server-port", 1, 30s));
                    // Port validation has seen the route answer 401; now the row's behaviour.
                    json login = c.login;
                    // The rows do not name the prefix themselves. Added here, it keeps the tokens
                    // recognisable under the new control too.
                    login["token_prefix"] = kTokenPrefix;
                    home.set_control({{"login", login}});
                    // The log checks below, the search for secrets among them, look at the lines
                    // written from here on.
                    shell.capture.clear();

                    const auto started = std::chrono::steady_clock::now();
                    const auto reply = shell.invoke("desktop_auth");
                    const auto took = std::chrono::steady_clock::now() - started;
                    const auto failure = shell.diagnostics->copy().auth_failure;
                    if (c.answer) {
                      ASSERT_TRUE(reply.ok) << reply.error;
                      // The dumped text also fixes the order of the keys, with the access token
                      // before the refresh token.
                      EXPECT_EQ(reply.value.dump(), c.answer->dump());
                      EXPECT_FALSE(failure);
                    } else {
                      ASSERT_FALSE(reply.ok);
                      // Used for the reply that is not JSON: the parser's message goes on after
                      // the expected part, and its wording there is left open.
                      if (c.prefix_only) {
                        EXPECT_EQ(reply.error.rfind(c.error, 0), 0u) << reply.error;
                      } else {
                        EXPECT_EQ(reply.error, c.error);
                      }
                      // A failed sign-in must leave a record with the same text the caller saw,
                      // together with the port it was tried on.
                      ASSERT_TRUE(failure);
                      EXPECT_EQ(failure->stage, "desktop_auth");
                      EXPECT_EQ(failure->message, reply.error);
                      EXPECT_EQ(failure->port, std::optional<std::uint16_t>(port));
                    }
                    // A run the sign-in stopped waiting for may record its call late.
                    EXPECT_TRUE(zt::eventually([&] { return home.provisioning_calls() == c.provisioning_runs; }, 10000))
                        << home.provisioning_calls();
                    // The upper limit holds for failed sign-ins as well and catches needless
                    // repeats. The exact number is asked for only when the sign-in succeeded.
                    EXPECT_LE(home.count_fake_events("login valid"), c.exchanges_with_the_real_secret);
                    if (c.answer) {
                      EXPECT_EQ(home.count_fake_events("login valid"), c.exchanges_with_the_real_secret);
                    }
                    EXPECT_FALSE(shell.any_log_contains("Desktop preflight: health probe on port"))
                        << "the shell's own backend is never swapped for a discovered one";
                    // Applies to the row whose file is not valid UTF-8. The warning names the path
                    // and the reason, but not the bytes that were read.
                    if (c.secret && !util::is_valid_utf8(*c.secret)) {
                      EXPECT_TRUE(shell.logged(Level::Warn, "Desktop auth: ignoring unreadable auth secret at " +
                                                                (home.auth_dir() / ".desktop_secret").string() +
                                                                ": stream did not contain valid UTF-8"));
                    }
                    if (c.provisioning_limit < 1s) {
                      // The tool sleeps far longer than this, so a quick return shows that the
                      // sign-in stopped at its own limit and did not wait for the tool to end.
                      EXPECT_LT(took, 10s);
                      // Left running on purpose; the test ends it.
                      EXPECT_TRUE(zt::eventually([] { return kill_children_named("sleep") > 0; }, 10000));
                    }
                    // Provisioning may have written a new secret during the sign-in, so the one
                    // now in the file is searched for next to the one from the start.
                    std::vector<std::string> secrets{secret};
                    if (fs::exists(home.auth_dir() / ".desktop_secret")) secrets.push_back(current_secret(home));
                    expect_no_secret_or_token(home, shell, secrets);
    };
    // Both settings get the same port: the first for the run commands and the preflight, the
    // second for the sign-in.
    EXPECT_EQ(home.run(row, lc::run_settings_on({port}), auth), 0);
  }
}

TEST(DesktopSignIn, AttachesToACompatibleBackendAndFollowsItToANewPort) {
  lc::LifecycleHome home;
  home.install();
  const std::string secret = sentinel_secret();
  zt::write_file(home.auth_dir() / ".desktop_secret", secret + "\n");
  // Both ports are picked before the shell starts, because its settings must name them. No backend
  // listens on either until fake_on is called.
  const std::uint16_t first_port = lc::free_port();
  const std::uint16_t second_port = lc::free_port();
  auto fake_on = [&](std::uint16_t port, const std::string& prefix) {
    zt::FakeBackendOptions o;
    o.home = home.home();
    o.port = port;
    // The fake has to listen on exactly the port it is given, since only the two listed ports are
    // searched. The extra part of the prefix tells which fake issued a token.
    o.control = {{"port_mode", "requested"}, {"login", {{"token_prefix", kTokenPrefix + prefix}}}};
    return std::make_unique<zt::FakeBackend>(o);
  };

  EXPECT_EQ(home.run(
                [&](lc::Shell& shell) {
                  // With nothing on either port the sign-in fails, although a usable secret is
                  // already there. The next call succeeds, so the failure is not remembered.
                  auto nothing = shell.invoke("desktop_auth");
                  ASSERT_FALSE(nothing.ok);
                  EXPECT_EQ(nothing.error, "Backend is not ready");

                  auto first = fake_on(first_port, "first-");
                  auto signed_in = shell.invoke("desktop_auth");
                  ASSERT_TRUE(signed_in.ok) << signed_in.error;
                  EXPECT_EQ(signed_in.value["access_token"], std::string(kTokenPrefix) + "first-at-1");
                  // The port found by the sign-in is kept in the backend record, where the next
                  // sign-in starts from it.
                  EXPECT_EQ(shell.backend->lock()->reported_port, std::optional<std::uint16_t>(first_port));
                  auto attached = shell.diagnostics->copy().backend;
                  ASSERT_TRUE(attached);
                  EXPECT_EQ(attached->backend_kind, "attached_external");
                  EXPECT_EQ(attached->reported_port, std::optional<std::uint16_t>(first_port));

                  // The remembered backend goes away; another one of this install comes up.
                  first.reset();
                  // Started after the first one has gone, so at no time do both answer and the
                  // sign-in has just one backend to find.
                  auto second = fake_on(second_port, "second-");
                  auto moved = shell.invoke("desktop_auth");
                  ASSERT_TRUE(moved.ok) << moved.error;
                  // The token can only have come from the second fake. The sign-in must therefore
                  // have left the remembered port and searched again within the same call.
                  EXPECT_EQ(moved.value["access_token"], std::string(kTokenPrefix) + "second-at-1");
                  EXPECT_EQ(shell.backend->lock()->reported_port, std::optional<std::uint16_t>(second_port));
                  EXPECT_EQ(shell.diagnostics->copy().backend->reported_port, std::optional<std::uint16_t>(second_port));
                  // Both backends accepted the secret that was already stored, so there was no
                  // reason to provision a new one.
                  EXPECT_EQ(home.provisioning_calls(), 0u);
                  expect_no_secret_or_token(home, shell, {secret});
                },
                lc::run_settings_on({first_port, second_port}), lc::auth_settings_on({first_port, second_port})),
            0);
}

TEST(DesktopSignIn, AFailingAttachedBackendIsNotRetriedOnTheSamePort) {
  lc::LifecycleHome home;
  home.install();
  const std::string secret = sentinel_secret();
  zt::write_file(home.auth_dir() / ".desktop_secret", secret + "\n");
  const std::uint16_t port = lc::free_port();
  EXPECT_EQ(home.run(
                [&](lc::Shell& shell) {
                  zt::FakeBackendOptions o;
                  o.home = home.home();
                  o.port = port;
                  // Status 500 is neither a rejected secret nor a missing route, so it leads to
                  // the plain failure text without provisioning.
                  o.control = {{"port_mode", "requested"}, {"login", {{"valid_status", 500}}}};
                  zt::FakeBackend failing(o);

                  // Found by this sign-in: its failure is final.
                  auto found = shell.invoke("desktop_auth");
                  ASSERT_FALSE(found.ok);
                  EXPECT_EQ(found.error, "Desktop auth failed");
                  // One sign-in, one exchange: the port was only just discovered, so searching
                  // again could not lead to anything better.
                  EXPECT_EQ(failing.count_events("login valid"), 1u);
                  // Remembered from then on: discovery finds the same port, so no second exchange.
                  auto remembered = shell.invoke("desktop_auth");
                  ASSERT_FALSE(remembered.ok);
                  EXPECT_EQ(remembered.error, "Desktop auth failed");
                  // The count covers both sign-ins, 1 from the first and 1 from this one. A second
                  // try on the same port would have made it 3.
                  EXPECT_EQ(failing.count_events("login valid"), 2u);
                  // The failure does not make the shell forget the port, since the backend there
                  // still answers.
                  EXPECT_EQ(shell.backend->lock()->reported_port, std::optional<std::uint16_t>(port));
                  expect_no_secret_or_token(home, shell, {secret});
                },
                lc::run_settings_on({port}), lc::auth_settings_on({port})),
            0);
}
