#pragma once
// Phase logs: every install, update and repair attempt and every managed
// backend session writes timestamped, phase-tagged lines into its own small
// set of segment files in <quarno dir>/logs, so that a support report can
// show what happened even in an earlier run. Lines are written as given (no
// redaction); only what the report copies out of them is redacted.
//
// A writer never reports an error to its caller: its first failure logs one
// warning under "zelvo_desktop::diagnostics::phase_log" and disables it for
// good. A writer whose lock was poisoned drops lines silently.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/state.hpp"
#include "util/unique_fd.hpp"
#include "util/poison.hpp"

namespace zelvo::diagnostics {

inline constexpr std::string_view kPhaseLogTarget = "zelvo_desktop::diagnostics::phase_log";
// One line holds at most this many bytes of text, then " [line truncated]".
inline constexpr std::size_t kPhaseLineMaxBytes = 16'384;

class PhaseLogWriter {
 public:
  // Builds the writer and opens its first segment (running the retention
  // pass of its flow first). A failure leaves a disabled writer.
  static std::shared_ptr<PhaseLogWriter> create(SnapshotHandle snapshot, SegmentOwner owner, std::string flow,
                                                std::uint64_t started_at_ms, std::optional<std::string> backend_kind);

  // Appends "[<ms>][<phase>] <text>\n", rotating to a new segment when the
  // line would bring the current one past the segment limit.
  void append_phase_line(std::string_view phase, std::string_view text);

  // For tests and the report: the segments this writer still keeps, oldest first.
  std::vector<fs::path> segments();
  bool disabled();
  const fs::path& dir() const { return dir_; }
  void poison_for_tests() { state_.poison_for_tests(); }

  struct State {
    std::vector<fs::path> segments;
    std::uint64_t segment_index = 1;
    std::uint64_t bytes_in_segment = 0;
    util::UniqueFd fd;
    bool disabled = false;
  };

  struct Token {};
  PhaseLogWriter(Token, SnapshotHandle snapshot, SegmentOwner owner, std::string flow, std::uint64_t started_at_ms,
                 std::optional<std::string> backend_kind, fs::path dir);

 private:
  void open_segment(State& st);
  void disable(State& st, const std::string& message);
  std::string header(std::uint64_t segment_index) const;

  const std::string flow_;
  const fs::path dir_;
  const std::optional<std::string> backend_kind_;
  const SegmentOwner owner_;
  const SnapshotHandle snapshot_;
  const std::uint64_t started_at_ms_;
  const std::uint64_t max_segment_bytes_;
  const std::uint64_t max_segments_;
  util::PoisonMutex<State> state_;
};

void append_phase_line(PhaseLogWriter& writer, std::string_view phase, std::string_view text);
void append_phase_line(const AttemptLog& log, std::string_view phase, std::string_view text);
void append_phase_line(const BackendLog& log, std::string_view phase, std::string_view text);

}  // namespace zelvo::diagnostics
