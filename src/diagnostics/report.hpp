#pragma once
// The support report: one plain-text document the user copies to the
// clipboard and hands to support. It is built from a private copy of the
// diagnostics history, the web interface's own state and (when a backend port
// is known) an excerpt of the backend's health answer; it quotes bounded
// tails of the log files, lists what went wrong while collecting, and is
// redacted as a whole before it leaves. At most 1 MiB, footer always whole.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "diagnostics/state.hpp"

namespace zelvo::diagnostics {

// The web interface's setup-screen state, every field optional.
struct FrontendSupportSnapshot {
  std::optional<std::string> status;
  std::optional<std::string> error;
  std::optional<std::int64_t> currentStepIndex;
  std::optional<std::string> progressDetail;
  std::optional<std::string> flow;
  std::optional<std::string> updatePhase;
  std::optional<std::string> updateProgress;  // the JSON value's text (dumped); absent for null
  std::optional<std::vector<std::string>> elevationPackages;
  std::optional<std::vector<std::string>> lastUiLogLines;
};

// What the backend's health answer said, or why it is missing.
struct BackendHealthSection {
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::optional<std::string> warning;
};

inline constexpr std::size_t kReportBudgetBytes = 1'048'576;
inline constexpr std::string_view kReportTruncationMarker =
    "\n[report truncated to fit clipboard budget; footer preserved]\n";
inline constexpr std::string_view kAppVersion = "2026.10.11-yarv.2";

// Tail limits of the quoted log files.
inline constexpr std::size_t kAppLogTailLines = 1000;
inline constexpr std::size_t kAppLogTailBytes = 204'800;
inline constexpr std::size_t kServerLogTailLines = 400;
inline constexpr std::size_t kServerLogTailBytes = 65'536;
inline constexpr std::size_t kTailLineMaxBytes = 16'384;
inline constexpr std::size_t kFooterMaxWarnings = 100;

std::string render_report(DiagnosticsHistory snapshot, const FrontendSupportSnapshot& ui,
                          const std::optional<BackendHealthSection>& health);

// One-line text of a JSON value: scalars as JSON text, long strings cut to 256
// bytes plus " [truncated]", arrays and objects "<non-scalar>".
std::string selected_json_value(const nlohmann::json& value);

// Redacts the body, renders the footer twice so that its count includes the
// footer's own replacements, and fits body + footer into the budget.
std::string assemble_report(const std::string& body, const std::vector<std::string>& warnings);

// ---- Log sections and footer ----
void append_tail_section_capped(std::string& report, const std::filesystem::path& path, std::string_view label,
                                std::string_view source, std::size_t max_lines, std::size_t max_bytes,
                                std::vector<std::string>& warnings);
std::vector<std::filesystem::path> newest_server_logs_in(const std::filesystem::path& dir,
                                                         std::vector<std::string>& warnings);
void append_log_sections(std::string& report, const DiagnosticsHistory& snapshot, std::vector<std::string>& warnings);
std::string render_footer(const std::vector<std::string>& warnings, std::uint64_t replacements);

}  // namespace zelvo::diagnostics
