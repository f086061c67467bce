/*
 * Checks the finished support report as text. render_report turns a history, a frontend snapshot
 * and an optional health section into the full report, which is compared with a stored file or
 * searched for exact fragments. assemble_report is tested on its own for the size limit and for
 * redaction across body and footer. The fragments contain their newlines on purpose, so they also
 * fix the order of neighbouring lines.
 */
#include "diagnostics/report.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <regex>

#include "diag_test_util.hpp"
#include "test_env.hpp"

using namespace zelvo::diagnostics;
namespace fs = std::filesystem;

namespace {

// The values that depend on the machine and the build are replaced by fixed words.
std::string normalized(std::string report) {
  // The pattern includes the newlines on both sides so that it matches a whole line, and the
  // replacement has to put them back.
  report = std::regex_replace(report, std::regex("\ncreated_at_ms=\\d+\n"), "\ncreated_at_ms=<now>\n");
  report = std::regex_replace(report, std::regex("\ndebug_build=(true|false)\n"), "\ndebug_build=<build>\n");
  report = std::regex_replace(report, std::regex("\ncpu_logical_count=\\d+\n"), "\ncpu_logical_count=<cpus>\n");
  return report;
}

// The session id and start time are fixed, so the stored report can contain them literally.
DiagnosticsHistory fresh() {
  DiagnosticsHistory h;
  h.app_session_id = "app-1700000000000-1";
  h.app_started_at_ms = 1700000000000;
  return h;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(SupportReport, FreshStartMatchesGolden) {
  zt::TempDir home;
  diag_test::with_home(home.path(), [&] {
    // The report reads this variable from the environment, so a value inherited from the shell
    // would change the text.
    unsetenv("APPIMAGE");
    const std::string report = normalized(render_report(fresh(), FrontendSupportSnapshot{}, std::nullopt));
    const fs::path golden = fs::path(ZELVO_SOURCE_DIR) / "tests/fixtures/diagnostics/fresh_start_report.txt";
    // With this variable set the stored file is overwritten first, so the comparison below passes
    // whatever the report says. The change to the fixture then has to be checked by eye.
    if (getenv("ZELVO_UPDATE_GOLDEN")) zt::write_file(golden, report);
    EXPECT_EQ(report, zt::read_file(golden));
  });
}

TEST(SupportReport, BudgetKeepsTheFooterWhole) {
  std::vector<std::string> warnings;
  for (int i = 0; i < 20; ++i) warnings.push_back(fmt::format("warning number {:02} about something", i));
  // Three-byte characters make the cut land inside one.
  std::string body;
  while (body.size() < 2'000'000) body += "\u20AC";
  const std::string report = assemble_report(body, warnings);
  const std::string footer = render_footer(warnings, 0);
  ASSERT_GE(footer.size(), 900u);
  // The whole report, footer included, must fit into 1 MiB (1,048,576 bytes). Moving the cut back
  // to the start of a three-byte character loses at most two bytes, so the lower bound of three
  // below that leaves a little room.
  EXPECT_LE(report.size(), 1'048'576u);
  EXPECT_GE(report.size(), 1'048'573u);
  ASSERT_TRUE(report.ends_with(std::string(kReportTruncationMarker) + footer));
  EXPECT_EQ(kReportTruncationMarker.size(), 62u);
  EXPECT_TRUE(report.starts_with("\u20AC\u20AC"));
  // What remains of the body must be a multiple of three bytes, which shows that no partial
  // character was left before the marker.
  EXPECT_EQ((report.size() - kReportTruncationMarker.size() - footer.size()) % 3, 0u);

  // A body that fits is joined to the footer with no marker between them.
  const std::string small = assemble_report("body\n", warnings);
  EXPECT_EQ(small, "body\n" + footer);
}

// Two replacements happen in the body and one in the warning, which is printed inside the footer.
// The total of 3 therefore needs the warnings to be redacted before the count line is written.
TEST(SupportReport, FooterCountsItsOwnReplacements) {
  const std::string report = assemble_report("token=abcdef12 and bob@example.com\n", {"mail carol@example.com failed"});
  EXPECT_TRUE(contains(report, "token=<redacted> and <redacted email>\n"));
  EXPECT_TRUE(contains(report, "- mail <redacted email> failed\n"));
  EXPECT_TRUE(contains(report, "\nredaction_replacements=3\n"));
}

TEST(SupportReport, SelectedJsonValue) {
  using nlohmann::json;
  EXPECT_EQ(selected_json_value(json(nullptr)), "null");
  EXPECT_EQ(selected_json_value(json(true)), "true");
  EXPECT_EQ(selected_json_value(json(-3)), "-3");
  // This is the largest unsigned 64-bit value; a detour through a signed integer or a double would
  // change it.
  EXPECT_EQ(selected_json_value(json(18446744073709551615u)), "18446744073709551615");
  EXPECT_EQ(selected_json_value(json(0.5)), "0.5");
  EXPECT_EQ(selected_json_value(json(1e21)), "1e+21");
  EXPECT_EQ(selected_json_value(json("short")), "short");
  // The two-byte character covers indexes 255 and 256, so a cut after 256 bytes would split it,
  // and 255 bytes are kept.
  EXPECT_EQ(selected_json_value(json(std::string(255, 'a') + "\u00E9" + std::string(43, 'b'))),
            std::string(255, 'a') + " [truncated]");
  EXPECT_EQ(selected_json_value(json::array()), "<non-scalar>");
  EXPECT_EQ(selected_json_value(json::object()), "<non-scalar>");
}

TEST(SupportReport, SectionsFromAFullHistory) {
  zt::TempDir home;
  diag_test::with_home(home.path(), [&] {
    unsetenv("APPIMAGE");
    DiagnosticsHistory h = fresh();
    // Of these ten the section starts at number 7, so the older six are left out and the newest
    // four remain.
    for (int i = 1; i <= 10; ++i) {
      AttemptSummary a;
      a.flow = "install";
      a.attempt_id = fmt::format("install-{}-{}", i, i);
      h.install_history.push_back(a);
    }
    AttemptSummary install;
    install.flow = "install";
    install.attempt_id = "install-11-11";
    install.started_at_ms = 5;
    install.elevation_packages = {"libfoo", "libbar"};
    // The list keeps 200 steps and counts the other 50 as dropped, which gives omitted=50. The
    // report then prints from step 230, the last 20 only, and those further 180 are not in the
    // count.
    for (int i = 0; i < 250; ++i) install.steps.push("step " + std::to_string(i));
    // Markers m0 to m11 are recorded and the report begins at m2, so the last ten are shown.
    for (int i = 0; i < 12; ++i) install.diag_markers.push("m" + std::to_string(i));
    h.install = install;
    BackendSummary backend;
    backend.backend_kind = "attached_external";
    backend.reported_port = 9000;
    h.backend = backend;
    PreflightSummary preflight;
    preflight.disposition = "managed_ready";
    preflight.port = 8888;
    // A path below the home folder is printed with $HOME in place of the real folder.
    preflight.managed_bin = home / "bin/quarno";
    h.preflight = preflight;

    FrontendSupportSnapshot ui;
    ui.currentStepIndex = -1;
    // A list that is present but empty prints the key with nothing after the equals sign.
    ui.elevationPackages = std::vector<std::string>{};
    // The text holds a JSON object, so the report prints <non-scalar> and leaves the content out.
    ui.updateProgress = R"({"a":1})";
    ui.lastUiLogLines = std::vector<std::string>();
    // The last 1000 of 1500 lines are kept, so the first one shown is "ui 500".
    for (int i = 0; i < 1500; ++i) ui.lastUiLogLines->push_back("ui " + std::to_string(i));

    BackendHealthSection health;
    health.port = 9000;
    // This one text must appear twice: in the runtime_health section, and in the footer behind
    // "backend /api/health unavailable:".
    health.warning = "health request unavailable: refused";

    const std::string r = render_report(h, ui, health);
    EXPECT_TRUE(contains(r, "\ncurrent_step_index=-1\n"));
    EXPECT_TRUE(contains(r, "\nupdate_progress=<non-scalar>\n"));
    EXPECT_TRUE(contains(r, "\nelevation_packages=\n"));
    EXPECT_TRUE(contains(r, "\nlast_ui_log_tail:\n  ui 500\n"));
    EXPECT_FALSE(contains(r, "  ui 499\n"));
    EXPECT_TRUE(contains(r, "\nport=8888\ncan_auto_repair=false\nmanaged_bin=$HOME/bin/quarno\nmanaged_bin_exists=false\n"));
    EXPECT_TRUE(contains(r, "\ninstall.elevation_packages=libfoo, libbar\ninstall.steps: omitted=50\n  step 230\n"));
    EXPECT_TRUE(contains(r, "  step 249\ninstall.progress_details: omitted=0\n  unavailable\n"));
    EXPECT_TRUE(contains(r, "\ninstall_history:\n  previous_install: source=live-state-history flow=install "
                            "attempt_id=install-7-7 group_id=none child_type=none"));
    EXPECT_FALSE(contains(r, "attempt_id=install-6-6"));
    EXPECT_TRUE(contains(r, "  previous_install.steps: omitted=0\n  unavailable\n"));
    EXPECT_TRUE(contains(r, "\nupdate: unavailable\nrepair_groups:\n  unavailable\n"));
    EXPECT_TRUE(contains(r, "\nintentional_stop=false\nterminal_reason=unavailable\nlast_error=unavailable\n"
                            "managed_process_logs=not_owned_by_tauri\n"));
    EXPECT_TRUE(contains(r, "\nruntime_health:\n  port=9000\n  selected_fields=unavailable\n"
                            "  warning=health request unavailable: refused\n"));
    EXPECT_TRUE(contains(r, "\ninstaller_diag_markers:\n  install: m2\n"));
    EXPECT_TRUE(contains(r, "  install: m11\nruntime_health_selected_fields:\n\n== Log tails ==\n"));
    EXPECT_TRUE(contains(r, "\n- backend /api/health unavailable: health request unavailable: refused\n\n"
                            "== Redaction/omission summary ==\n"));
  });
}

TEST(SupportReport, AppImageVariables) {
  // A std::nullopt removes the variable from the environment. The cases show that the mode counts
  // only when APPIMAGE is set, and that "HOST" in capitals is not taken as "host".
  struct Case {
    std::optional<std::string> appimage;
    std::optional<std::string> mode;
    const char* expected;
  };
  const Case cases[] = {
      {std::nullopt, "host", "appimage=false\nappimage_webkit_mode=none\n"},
      {"", std::nullopt, "appimage=true\nappimage_webkit_mode=bundled\n"},
      {"/x.AppImage", "HOST", "appimage=true\nappimage_webkit_mode=bundled\n"},
      {"/x.AppImage", "host", "appimage=true\nappimage_webkit_mode=host\n"},
  };
  zt::TempDir home;
  for (const auto& c : cases) {
    diag_test::with_home(home.path(), [&] {
      // Both variables are set or removed in every round, so that no value carries over from the
      // case before.
      if (c.appimage) setenv("APPIMAGE", c.appimage->c_str(), 1); else unsetenv("APPIMAGE");
      if (c.mode) setenv("ZELVO_APPIMAGE_WEBKIT_MODE", c.mode->c_str(), 1); else unsetenv("ZELVO_APPIMAGE_WEBKIT_MODE");
      EXPECT_TRUE(contains(render_report(fresh(), {}, std::nullopt), c.expected)) << c.expected;
    });
  }
}
