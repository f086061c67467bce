/*
 * Checks the record of attempts, repair groups and backend sessions that the diagnostics report is
 * built from. The begin functions add an entry and most return a handle or id; the record and
 * finish functions use it to find that entry again, and calls for an entry that no longer accepts
 * them change nothing. Tests look at the result through copy(), which is a separate history, so
 * they take a new one after each change. FixedClock supplies the times wherever exact values are
 * compared.
 */
#include "diagnostics/state.hpp"

#include <gtest/gtest.h>

#include "diag_test_util.hpp"
#include "diagnostics/ids.hpp"
#include "test_env.hpp"

using namespace zelvo::diagnostics;

TEST(DiagnosticsIds, SanitizeAndNewId) {
  // The first character takes two bytes but gives one underscore, so the replacement goes by
  // character; the slash gives the second. A byte that is not UTF-8, as in the third check, also
  // becomes one underscore.
  EXPECT_EQ(sanitize_component("\u00FC/x y"), "__x_y");
  EXPECT_EQ(sanitize_component("a.b_c-D9"), "a.b_c-D9");
  EXPECT_EQ(sanitize_component(std::string("a\xff", 2)), "a_");

  diag_test::FixedClock clock(1234);
  const std::string a = new_id("install");
  const std::string b = new_id("install");
  ASSERT_TRUE(a.starts_with("install-1234-"));
  EXPECT_NE(a, b);  // same millisecond, different counter
  // The prefix "install-1234-" has 13 characters, and the rest is the counter. The exact step of
  // one holds only while nothing else asks for an id between the two calls.
  EXPECT_EQ(std::stoull(b.substr(13)), std::stoull(a.substr(13)) + 1);
  EXPECT_TRUE(new_id("").starts_with("-1234-"));
  EXPECT_TRUE(new_id("a b").starts_with("a_b-1234-"));
  clock.set(0);  // a clock before the epoch reads 0
  EXPECT_TRUE(new_id("app").starts_with("app-0-"));
}

TEST(DiagnosticsState, CappedStringsAndTextCut) {
  CappedStrings list;
  // The list holds 200 items, so the 201st push removes the oldest, "0", and adds one to dropped.
  for (int i = 0; i < 201; ++i) list.push(std::to_string(i));
  EXPECT_EQ(list.items.size(), 200u);
  EXPECT_EQ(list.items.front(), "1");
  EXPECT_EQ(list.dropped, 1u);

  EXPECT_EQ(cut_recorded_text(std::string(4096, 'a')), std::string(4096, 'a'));
  // The suffix comes on top of the limit, so a cut text is longer than 4096 bytes.
  EXPECT_EQ(cut_recorded_text(std::string(4097, 'a')), std::string(4096, 'a') + " [truncated]");
  // A two-byte character over bytes 4096 and 4097 moves the cut back to its first byte.
  const std::string straddle = std::string(4095, 'a') + "\u00E9" + "b";
  EXPECT_EQ(cut_recorded_text(straddle), std::string(4095, 'a') + " [truncated]");
}

TEST(DiagnosticsState, InstallHistoryUpdateAndFinish) {
  zt::TempDir home;
  diag_test::with_home(home.path(), [] {
    auto snap = DiagnosticsSnapshot::create_for_app();
    std::vector<AttemptLog> logs;
    // The last of the 202 attempts is the current install. The 201 before it were moved to the
    // history, which holds 200, so logs[0] is gone and the history runs from logs[1] to logs[200].
    for (int i = 0; i < 202; ++i) logs.push_back(begin_attempt(*snap, "install", std::nullopt, std::nullopt));
    auto h = snap->copy();
    ASSERT_TRUE(h.install);
    EXPECT_EQ(h.install->attempt_id, logs[201].attempt_id);
    ASSERT_EQ(h.install_history.size(), 200u);
    EXPECT_EQ(h.install_history.front().attempt_id, logs[1].attempt_id);
    EXPECT_EQ(h.install_history.back().attempt_id, logs[200].attempt_id);

    // A replaced install no longer takes strings, but its writer still lists segments in the history.
    record_step(*snap, logs[200], "late step");
    record_segment_path(*snap, SegmentOwner::install(logs[200].attempt_id), "/x/late.log");
    h = snap->copy();
    EXPECT_TRUE(h.install_history.back().steps.items.empty());
    EXPECT_EQ(h.install_history.back().log_segments.back(), "/x/late.log");

    auto first_update = begin_attempt(*snap, "update", std::nullopt, std::nullopt);
    auto second_update = begin_attempt(*snap, "update", std::nullopt, std::nullopt);
    // A second update takes the place of the first, and the late step must not end up in the new
    // entry.
    record_step(*snap, first_update, "ignored");
    h = snap->copy();
    ASSERT_TRUE(h.update);
    EXPECT_EQ(h.update->attempt_id, second_update.attempt_id);
    EXPECT_TRUE(h.update->steps.items.empty());

    diag_test::FixedClock clock(100);
    finish_attempt(*snap, second_update, std::string("exit status: 1"), true, std::string("failed"));
    clock.set(200);
    // Only the first finish counts. This second call brings a later time and empty values, and
    // none of them may overwrite what is stored.
    finish_attempt(*snap, second_update, std::nullopt, false, std::nullopt);
    h = snap->copy();
    EXPECT_EQ(h.update->ended_at_ms, 100u);
    EXPECT_EQ(h.update->exit_status, "exit status: 1");
    EXPECT_TRUE(h.update->intentional_stop);
    EXPECT_EQ(h.update->last_error, "failed");

    std::vector<std::string> many(150, "pkg");
    record_elevation_packages(*snap, second_update, many);
    record_diag_marker(*snap, second_update, std::string(5000, 'm'));
    h = snap->copy();
    // Of the 150 packages the first limit keeps 100; the 5000-byte marker is cut to 4096 bytes
    // like other recorded text.
    EXPECT_EQ(h.update->elevation_packages.size(), 100u);
    EXPECT_EQ(h.update->diag_markers.items.back(), std::string(4096, 'm') + " [truncated]");
  });
}

TEST(DiagnosticsState, RepairGroups) {
  zt::TempDir home;
  diag_test::with_home(home.path(), [] {
    auto snap = DiagnosticsSnapshot::create_for_app();
    const std::string group = begin_repair_group(*snap);
    EXPECT_TRUE(group.starts_with("repair-"));
    auto child = begin_repair_child(*snap, group, "install");
    EXPECT_TRUE(child.attempt_id.starts_with("install-"));
    record_progress(*snap, child, "50%");
    finish_repair_group(*snap, group, "success", std::string("x"));
    // Unlike an attempt, a group takes the values of the last finish.
    finish_repair_group(*snap, group, "failed", std::nullopt);
    auto h = snap->copy();
    ASSERT_EQ(h.repair_groups.size(), 1u);
    const auto& g = h.repair_groups[0];
    EXPECT_EQ(g.final_status, "failed");
    EXPECT_FALSE(g.last_error);  // an absent error clears it
    ASSERT_EQ(g.children.size(), 1u);
    EXPECT_EQ(g.children[0].progress_details.items, std::vector<std::string>{"50%"});
    // The flow is "repair" although the child's id starts with "install-", because the id follows
    // the child type.
    EXPECT_EQ(g.children[0].flow, "repair");
    ASSERT_EQ(g.children[0].log_segments.size(), 1u);
    // The 7 is the length of "repair-"; the file name goes on with the group id, which ties the
    // log to its group.
    EXPECT_EQ(g.children[0].log_segments[0].filename().string().substr(0, 7 + group.size()), "repair-" + group);

    // Unknown groups are created by finish, which may pass the cap; begin drops only one.
    {
      auto guard = snap->lock();
      // With the group from above this makes 200. The call takes the locked guard rather than the
      // snapshot, and the block ends the lock before finish_repair_group needs it.
      for (int i = 0; i < 199; ++i) begin_repair_group(*guard, "g" + std::to_string(i));
    }
    finish_repair_group(*snap, "unknown", "canceled", std::nullopt);
    EXPECT_EQ(snap->copy().repair_groups.size(), 201u);
    // At 201 entries begin adds one and removes one, so the size stays the same. The group made at
    // the start of the test is the one that goes, which leaves g0 in front.
    begin_repair_group(*snap);
    h = snap->copy();
    EXPECT_EQ(h.repair_groups.size(), 201u);
    EXPECT_EQ(h.repair_groups.front().repair_group_id, "g0");
  });
}

TEST(DiagnosticsState, BackendSessionRules) {
  zt::TempDir home;
  diag_test::with_home(home.path(), [] {
    diag_test::FixedClock clock(1000);
    auto snap = DiagnosticsSnapshot::create_for_app();
    BackendLog log = begin_backend_session(*snap, 8888, 4);

    // An exit report counts only for the session whose id it names, so this one leaves the running
    // session open.
    record_backend_exit(*snap, "backend-other", std::string("x"), true, std::nullopt);
    EXPECT_FALSE(snap->copy().backend->ended_at_ms);

    record_backend_watchdog(*snap, 3, "unresponsive_health_check");  // other generation
    EXPECT_FALSE(snap->copy().backend->terminal_reason);
    clock.set(2000);
    // The first verdict for generation 4 sets both the reason and the end time, 2000. The exit
    // reported at 3000 adds its status and the intentional flag but keeps these two.
    record_backend_watchdog(*snap, 4, "unresponsive_health_check");
    record_backend_watchdog(*snap, 4, "missing_validated_port");  // second verdict ignored
    clock.set(3000);
    record_backend_exit(*snap, log.session_id, std::string("signal: 9"), true, std::nullopt);
    // copy() returns a temporary, so the backend is copied out of it; a reference into it would
    // dangle after this line.
    auto b = *snap->copy().backend;
    EXPECT_EQ(b.terminal_reason, "unresponsive_health_check");
    EXPECT_EQ(b.ended_at_ms, 2000u);
    EXPECT_EQ(b.exit_status, "signal: 9");
    EXPECT_TRUE(b.intentional_stop);

    // A managed session with a session id is never replaced by an attached external one.
    record_attached_external_backend(*snap, 9000);
    EXPECT_EQ(snap->copy().backend->backend_kind, "managed");

    BackendLog second = begin_backend_session(*snap, 8890, 5);
    // With no watchdog verdict before it, the exit itself supplies the reason.
    record_backend_exit(*snap, second.session_id, std::nullopt, false, std::nullopt);
    EXPECT_EQ(snap->copy().backend->terminal_reason, "process_exit");

    // An adopted session gets its own id and has its port as both requested and reported port, but
    // it has no log segments.
    begin_adopted_backend_session(*snap, 8891, 6);
    b = *snap->copy().backend;
    EXPECT_EQ(b.backend_kind, "adopted");
    EXPECT_TRUE(b.session_id->starts_with("adopted-backend-"));
    EXPECT_EQ(b.requested_port, 8891);
    EXPECT_EQ(b.reported_port, 8891);
    EXPECT_TRUE(b.log_segments.empty());
    // An adopted session does give way to an attached external one, although it has a session id;
    // the rule above protects managed sessions only.
    record_attached_external_backend(*snap, 9001);
    b = *snap->copy().backend;
    EXPECT_EQ(b.backend_kind, "attached_external");
    EXPECT_EQ(b.reported_port, 9001);
    EXPECT_FALSE(b.session_id);

    record_backend_start_failure(*snap, 8888, std::nullopt, "resolve_backend_binary", std::string(5000, 'e'));
    b = *snap->copy().backend;
    EXPECT_EQ(b.backend_kind, "managed");
    EXPECT_FALSE(b.session_id);
    EXPECT_EQ(b.terminal_reason, "resolve_backend_binary");
    // The 12 is the length of " [truncated]", the space included.
    EXPECT_EQ(b.last_error->size(), 4096u + 12u);
    record_attached_external_backend(*snap, 9002);  // a failed start has no session id
    EXPECT_EQ(snap->copy().backend->backend_kind, "attached_external");

    record_auth_failure(*snap, "desktop_auth", 8888, "denied");
    const auto auth = *snap->copy().auth_failure;
    EXPECT_EQ(auth.stage, "desktop_auth");
    // The clock was last set to 3000 above, and the failure takes its time from there.
    EXPECT_EQ(auth.failed_at_ms, 3000u);
    EXPECT_EQ(auth.port, 8888);
  });
}

TEST(DiagnosticsState, SegmentPathsAndPoisonedLock) {
  DiagnosticsHistory initial;
  AttemptSummary update;
  update.attempt_id = "update-1-1";
  initial.update = update;
  auto snap = DiagnosticsSnapshot::create(initial);
  const auto owner = SegmentOwner::update("update-1-1");
  record_segment_path(*snap, owner, "a/b");
  // std::filesystem::path compares element by element, so the double slash makes no difference and
  // no second entry is added.
  record_segment_path(*snap, owner, "a//b");  // the same path
  // No update with this id exists, so the path is dropped and no entry is created for it.
  record_segment_path(*snap, SegmentOwner::update("gone"), "a/c");
  EXPECT_EQ(snap->copy().update->log_segments, std::vector<std::filesystem::path>{"a/b"});

  // A poisoned snapshot lock is used as it is.
  snap->poison_for_tests();
  record_segment_path(*snap, owner, "a/d");
  // Removal uses the same path comparison, so "a//b" takes out the stored "a/b" and only "a/d" is
  // left.
  forget_segment_path(*snap, owner, "a//b");
  EXPECT_EQ(snap->copy().update->log_segments, std::vector<std::filesystem::path>{"a/d"});
}

TEST(DiagnosticsState, SegmentFileNames) {
  EXPECT_EQ(SegmentOwner::install("install-1-2").file_name(1), "install-install-1-2-s01.log");
  // The segment number is padded to two digits but not cut, so 100 gives s100.
  EXPECT_EQ(SegmentOwner::update("update-1-2").file_name(100), "update-update-1-2-s100.log");
  EXPECT_EQ(SegmentOwner::repair("repair-1-2", "install-3-4", "install").file_name(2),
            "repair-repair-1-2-install-install-3-4-s02.log");
  // The space in the id becomes an underscore, so the id in a file name can differ from the
  // recorded one.
  EXPECT_EQ(SegmentOwner::backend("backend-1 2").file_name(3), "backend-backend-1_2-s03.log");
  // The key holds the group id alone, without child or attempt, so all children of one repair
  // share it.
  EXPECT_EQ(SegmentOwner::repair("g", "a", "c").group_key(), "repair:g");
}
