/*
 * Writes the support report as one growing string. render_report hands the same body to the
 * section writers in the order a reader will see them, and the log section also fills a separate
 * list of warnings. assemble_report then redacts the body, turns the warnings into a footer and
 * fits both into the byte budget. The section writers put their values in raw, so a body has to
 * pass through assemble_report before it goes anywhere else.
 */
#include "diagnostics/report.hpp"

#include <sched.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "diagnostics/ids.hpp"
#include "diagnostics/redaction.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

namespace zelvo::diagnostics {

namespace {

constexpr std::size_t kJsonTextMaxBytes = 256;
constexpr std::size_t kCappedListShown = 20;
constexpr std::size_t kMarkersShown = 10;
// append_log_sections picks the attempts whose logs it quotes with a literal 4, and the repair
// groups with a literal 5. Change these two constants together with those literals, or the
// summaries and the quoted logs will cover different attempts.
constexpr std::size_t kHistoryShown = 4;
constexpr std::size_t kRepairGroupsShown = 5;
// Limits the number of lines, not their length; a very long UI line is held back only by the
// budget in assemble_report.
constexpr std::size_t kUiLinesShown = 1000;

#ifdef NDEBUG
constexpr bool kDebugBuild = false;
#else
constexpr bool kDebugBuild = true;
#endif

// Linux path names are plain bytes and need not be UTF-8, so they are converted before they join
// the report text.
std::string display(const fs::path& p) { return util::lossy_utf8(p.native()); }

void line(std::string& report, std::string_view text) {
  report += text;
  report += '\n';
}

void append_opt(std::string& report, std::string_view key, const std::optional<std::string>& value) {
  report += fmt::format("{}={}\n", key, value ? *value : std::string("unavailable"));
}

// Keeps an absent value absent, so that append_opt can turn it into "unavailable"; a present 8080
// becomes "8080".
template <class T>
std::optional<std::string> opt_text(const std::optional<T>& v) {
  if (!v) return std::nullopt;
  return fmt::format("{}", *v);
}

std::string opt_u64(const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : "unavailable"; }

// An empty list gives an empty string, so the summary line then ends in a bare "log_segments=".
std::string joined_paths(const std::vector<fs::path>& paths) {
  std::string out;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ',';
    out += display(paths[i]);
  }
  return out;
}

// Gives the half-open index range of the last n elements. With n = 20, 25 elements give {5, 25}
// and 3 elements give {0, 3}; an empty vector gives {0, 0}, so the callers' loops do not run.
template <class T>
std::pair<std::size_t, std::size_t> last_n(const std::vector<T>& v, std::size_t n) {
  return {v.size() > n ? v.size() - n : 0, v.size()};
}

void append_capped(std::string& report, std::string_view key, const CappedStrings& list) {
  report += fmt::format("{}: omitted={}\n", key, list.dropped);
  if (list.items.empty()) {
    line(report, "  unavailable");
    return;
  }
  const auto [from, to] = last_n(list.items, kCappedListShown);
  for (std::size_t i = from; i < to; ++i) report += fmt::format("  {}\n", list.items[i]);
}

// Returns whether anything was written.
bool append_marker_tail(std::string& report, std::string_view label, const std::vector<std::string>& markers) {
  const auto [from, to] = last_n(markers, kMarkersShown);
  for (std::size_t i = from; i < to; ++i) report += fmt::format("  {}: {}\n", label, markers[i]);
  return from < to;
}

// The label also starts the follow-up lines: "  child" leads to "  child.steps", indentation
// included, which keeps nested attempts readable. Callers that hold a plain AttemptSummary get a
// temporary optional with a copy of it.
void append_attempt_summary(std::string& report, std::string_view label, const std::optional<AttemptSummary>& attempt,
                            std::string_view source) {
  if (!attempt) {
    report += fmt::format("{}: unavailable\n", label);
    return;
  }
  const AttemptSummary& a = *attempt;
  report += fmt::format(
      "{}: source={} flow={} attempt_id={} group_id={} child_type={} started_at_ms={} ended_at_ms={} exit_status={} "
      "intentional_stop={} last_error={} log_segments={}\n",
      label, source, a.flow, a.attempt_id, a.group_id.value_or("none"), a.child_type.value_or("none"),
      a.started_at_ms, opt_u64(a.ended_at_ms), a.exit_status.value_or("unavailable"), a.intentional_stop,
      a.last_error.value_or("unavailable"), joined_paths(a.log_segments));
  if (!a.elevation_packages.empty())
    report += fmt::format("{}.elevation_packages={}\n", label, fmt::join(a.elevation_packages, ", "));
  append_capped(report, fmt::format("{}.steps", label), a.steps);
  append_capped(report, fmt::format("{}.progress_details", label), a.progress_details);
  append_capped(report, fmt::format("{}.diag_markers", label), a.diag_markers);
}

// Counts the CPUs in the calling thread's affinity mask, not those in the machine: a process
// pinned to 2 of 16 CPUs reports 2. The call also fails if the kernel's mask does not fit into
// cpu_set_t, which gives "unavailable".
std::string cpu_logical_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return "unavailable";
  const int count = CPU_COUNT(&set);
  return count > 0 ? std::to_string(count) : "unavailable";
}

void append_header(std::string& r, const DiagnosticsHistory& s) {
  const char* appimage = std::getenv("APPIMAGE");
  std::string webkit_mode = "none";
  // The mode variable counts only when APPIMAGE is set. Unset, or set to anything but exactly
  // "host", it reads as "bundled"; outside an AppImage the result stays "none".
  if (appimage) {
    const char* mode = std::getenv("ZELVO_APPIMAGE_WEBKIT_MODE");
    webkit_mode = mode && std::string_view(mode) == "host" ? "host" : "bundled";
  }
  const fs::path dir = quarno_dir();
  line(r, "Yarv Bot Support Diagnostics");
  line(r, "diag_report_schema=1");
  r += fmt::format("created_at_ms={}\n", util::unix_ms());
  r += fmt::format("app_version={}\n", kAppVersion);
  line(r, "os=linux");
  line(r, "arch=x86_64");
  r += fmt::format("debug_build={}\n", kDebugBuild);
  r += fmt::format("appimage={}\n", appimage != nullptr);
  r += fmt::format("appimage_webkit_mode={}\n", webkit_mode);
  r += fmt::format("cpu_logical_count={}\n", cpu_logical_count());
  r += fmt::format("quarno_dir={}\n", display(dir));
  r += fmt::format("logs_dir={}\n", display(dir / "logs"));
  r += fmt::format("app_session_id={}\n", s.app_session_id);
  r += fmt::format("app_started_at_ms={}\n", s.app_started_at_ms);
  // Fixed text, with nothing computed: 5 x 3 x 5 x 4 = 300. A change to the log limits has to be
  // copied here.
  line(r, "disk_budget=5MiB x 3 segments x 5 groups x 4 kinds ~= 300MiB plus tauri.log/.1");
}

void append_ui_state(std::string& r, const FrontendSupportSnapshot& ui) {
  line(r, "");
  line(r, "== Trigger/UI state ==");
  append_opt(r, "status", ui.status);
  append_opt(r, "error", ui.error);
  append_opt(r, "current_step_index", opt_text(ui.currentStepIndex));
  append_opt(r, "progress_detail", ui.progressDetail);
  append_opt(r, "flow", ui.flow);
  append_opt(r, "update_phase", ui.updatePhase);
  std::optional<std::string> progress;
  if (ui.updateProgress) {
    // The field holds JSON text. With exceptions off, bad input gives a discarded value, and the
    // raw text is then wrapped as a JSON string so that the same length cut applies. So 42.5
    // prints as 42.5, an object prints as <non-scalar>, and 50%, which is not valid JSON, prints
    // as it stands.
    const auto parsed = nlohmann::json::parse(*ui.updateProgress, nullptr, /*allow_exceptions=*/false);
    progress = selected_json_value(parsed.is_discarded() ? nlohmann::json(*ui.updateProgress) : parsed);
  }
  append_opt(r, "update_progress", progress);
  if (ui.elevationPackages) r += fmt::format("elevation_packages={}\n", fmt::join(*ui.elevationPackages, ", "));
  line(r, "last_ui_log_tail:");
  if (!ui.lastUiLogLines || ui.lastUiLogLines->empty()) {
    line(r, "  unavailable");
  } else {
    const auto [from, to] = last_n(*ui.lastUiLogLines, kUiLinesShown);
    for (std::size_t i = from; i < to; ++i) r += fmt::format("  {}\n", (*ui.lastUiLogLines)[i]);
  }
}

void append_preflight(std::string& r, const DiagnosticsHistory& s) {
  line(r, "");
  line(r, "== Preflight/install state ==");
  if (!s.preflight) {
    line(r, "source=live-state unavailable");
    return;
  }
  const PreflightSummary& p = *s.preflight;
  line(r, "source=live-state");
  r += fmt::format("recorded_at_ms={}\n", p.recorded_at_ms);
  r += fmt::format("disposition={}\n", p.disposition);
  append_opt(r, "reason", p.reason);
  append_opt(r, "port", opt_text(p.port));
  r += fmt::format("can_auto_repair={}\n", p.can_auto_repair);
  if (p.managed_bin) {
    r += fmt::format("managed_bin={}\n", display(*p.managed_bin));
    // Looked up while the report is written, unlike the recorded values above. stat follows links,
    // so a dangling link counts as not existing, and so does a path that cannot be reached for
    // lack of permission.
    struct stat st {};
    r += fmt::format("managed_bin_exists={}\n", ::stat(p.managed_bin->c_str(), &st) == 0);
  } else {
    line(r, "managed_bin=unavailable");
  }
}

void append_flow_summaries(std::string& r, const DiagnosticsHistory& s) {
  line(r, "");
  line(r, "== Flow summaries ==");
  append_attempt_summary(r, "install", s.install, "live-state");
  if (!s.install_history.empty()) {
    line(r, "install_history:");
    const auto [from, to] = last_n(s.install_history, kHistoryShown);
    for (std::size_t i = from; i < to; ++i)
      append_attempt_summary(r, "  previous_install", s.install_history[i], "live-state-history");
  }
  append_attempt_summary(r, "update", s.update, "live-state");
  line(r, "repair_groups:");
  // Returning here is fine only while the repair groups are the last part of this section;
  // anything added below would be skipped when there are none.
  if (s.repair_groups.empty()) {
    line(r, "  unavailable");
    return;
  }
  const auto [from, to] = last_n(s.repair_groups, kRepairGroupsShown);
  for (std::size_t i = from; i < to; ++i) {
    const RepairGroupSummary& g = s.repair_groups[i];
    r += fmt::format("  repair_group_id={} started_at_ms={} ended_at_ms={} final_status={} last_error={}\n",
                     g.repair_group_id, g.started_at_ms, opt_u64(g.ended_at_ms),
                     g.final_status.value_or("unavailable"), g.last_error.value_or("unavailable"));
    for (const auto& child : g.children) append_attempt_summary(r, "  child", child, "live-state");
  }
}

// An absent health value means that no port was known to ask. A health value with a warning means
// that the backend was asked and something went wrong; its port and any fields are still printed,
// and render_report repeats the warning in the footer.
void append_backend(std::string& r, const DiagnosticsHistory& s, const std::optional<BackendHealthSection>& health) {
  line(r, "");
  line(r, "== Backend/auth/watchdog ==");
  if (!s.backend) {
    line(r, "backend=unavailable backend_kind=unknown");
  } else {
    const BackendSummary& b = *s.backend;
    line(r, "source=live-state");
    r += fmt::format("backend_kind={}\n", b.backend_kind);
    append_opt(r, "session_id", b.session_id);
    append_opt(r, "requested_port", opt_text(b.requested_port));
    append_opt(r, "reported_port", opt_text(b.reported_port));
    append_opt(r, "generation", opt_text(b.generation));
    append_opt(r, "started_at_ms", opt_text(b.started_at_ms));
    append_opt(r, "ended_at_ms", opt_text(b.ended_at_ms));
    append_opt(r, "exit_status", b.exit_status);
    r += fmt::format("intentional_stop={}\n", b.intentional_stop);
    append_opt(r, "terminal_reason", b.terminal_reason);
    append_opt(r, "last_error", b.last_error);
    if (b.backend_kind == "attached_external") line(r, "managed_process_logs=not_owned_by_tauri");
  }
  if (!s.auth_failure) {
    line(r, "auth_failure=unavailable");
  } else {
    const AuthFailureSummary& a = *s.auth_failure;
    r += fmt::format("auth_failure: failed_at_ms={} stage={} port={} message={}\n", a.failed_at_ms, a.stage,
                     opt_text(a.port).value_or("unavailable"), a.message);
  }
  line(r, "runtime_health:");
  if (!health) {
    line(r, "  unavailable: no known backend port");
    return;
  }
  r += fmt::format("  port={}\n", health->port);
  if (health->fields.empty()) line(r, "  selected_fields=unavailable");
  for (const auto& [key, value] : health->fields) r += fmt::format("  {}={}\n", key, value);
  if (health->warning) r += fmt::format("  warning={}\n", *health->warning);
}

void append_device_signals(std::string& r, const DiagnosticsHistory& s,
                           const std::optional<BackendHealthSection>& health) {
  line(r, "");
  line(r, "== Lightweight device signals ==");
  line(r, "scope=setup/runtime signals, not full hardware inventory");
  line(r, "os=linux arch=x86_64");
  line(r, "installer_diag_markers:");
  bool any = false;
  // The calls use |= because it evaluates its right side each time. A short-circuiting || would
  // stop writing markers after the first attempt that had some.
  if (s.install) any |= append_marker_tail(r, "install", s.install->diag_markers.items);
  if (s.update) any |= append_marker_tail(r, "update", s.update->diag_markers.items);
  // Walks all repair groups, not just the last five that the flow summaries show, with up to
  // kMarkersShown markers for each child.
  for (const auto& group : s.repair_groups)
    for (const auto& child : group.children) any |= append_marker_tail(r, "repair_child", child.diag_markers.items);
  if (!any) line(r, "  unavailable");
  if (health) {
    line(r, "runtime_health_selected_fields:");
    static constexpr std::string_view kSelected[] = {"version",
                                                     "device_type",
                                                     "chat_only",
                                                     "desktop_protocol_version",
                                                     "desktop_manageability_version",
                                                     "supports_api_only",
                                                     "supports_desktop_auth",
                                                     "supports_desktop_backend_ownership"};
    // The outer loop runs over the received fields, so lines keep the order of the health answer,
    // and a wanted key that is not in it leaves no line.
    for (const auto& [key, value] : health->fields)
      for (std::string_view wanted : kSelected)
        if (key == wanted) r += fmt::format("  {}={}\n", key, value);
  }
}

}  // namespace

// Strings come back without JSON quotes, so the text "null" and a JSON null look the same in the
// report. Arrays and objects fall to the default branch, which keeps each value short.
std::string selected_json_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return value.dump();
    case nlohmann::json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      if (s.size() <= kJsonTextMaxBytes) return s;
      // The cut backs off to a character boundary, so the kept part can be a few bytes below 256;
      // the suffix comes on top of that.
      return fmt::format("{} [truncated]", util::cut_at_char_boundary(s, kJsonTextMaxBytes));
    }
    default: return "<non-scalar>";
  }
}

// Redaction comes before the cut to size. Cutting first could split a secret, and the piece left
// at the end might no longer match its pattern.
std::string assemble_report(const std::string& raw_body, const std::vector<std::string>& warnings) {
  // Counts the body's replacements, then those of a trial footer. If the body has 7 and the
  // footer's warnings 2, the trial footer says 7 and the total becomes 9.
  std::uint64_t replacements = 0;
  const std::string body = redact_text(raw_body, replacements);
  (void)redact_text(render_footer(warnings, replacements), replacements);
  // The final footer is rendered with the full total. Its own replacements were already counted in
  // the trial pass, so this pass counts into a throwaway variable; using the real one would add
  // them twice.
  std::uint64_t ignored = 0;
  const std::string footer = redact_text(render_footer(warnings, replacements), ignored);

  if (body.size() + footer.size() <= kReportBudgetBytes) return body + footer;
  // Only the body gives way. With a footer of 1,000 bytes, room is 1,047,576; the marker takes 62
  // bytes, so keep is 1,047,514 and the three parts add up to exactly 1,048,576. Both subtractions
  // are guarded because the sizes are unsigned and would wrap.
  const std::size_t room = footer.size() < kReportBudgetBytes ? kReportBudgetBytes - footer.size() : 0;
  const std::size_t keep = room > kReportTruncationMarker.size() ? room - kReportTruncationMarker.size() : 0;
  std::string out(util::cut_at_char_boundary(body, keep));
  out += kReportTruncationMarker;
  out += footer;
  return out;
}

// The log section has to run before assemble_report, since the warnings it collects are part of
// the footer.
std::string render_report(DiagnosticsHistory snapshot, const FrontendSupportSnapshot& ui,
                          const std::optional<BackendHealthSection>& health) {
  std::string body;
  std::vector<std::string> warnings;
  append_header(body, snapshot);
  append_ui_state(body, ui);
  append_preflight(body, snapshot);
  append_flow_summaries(body, snapshot);
  append_backend(body, snapshot, health);
  append_device_signals(body, snapshot, health);
  append_log_sections(body, snapshot, warnings);
  // Added last, so it follows the file warnings in the footer, which lists the first
  // kFooterMaxWarnings entries and counts the rest.
  if (health && health->warning) warnings.push_back(fmt::format("backend /api/health unavailable: {}", *health->warning));
  return assemble_report(body, warnings);
}

}  // namespace zelvo::diagnostics
