/*
 * Writes phase-tagged lines into numbered segment files, each starting with a key=value header
 * that lets a later scan sort the file into its group. create opens the first segment;
 * append_phase_line then rotates through open_segment when a line would not fit, and drops the
 * oldest segments beyond the limit. All changing state sits behind one lock, and the private
 * helpers that take a State expect the caller to hold it. Opened segments are also recorded in the
 * snapshot, and dropped ones are removed from it.
 */
#include "diagnostics/phase_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "diagnostics/ids.hpp"
#include "diagnostics/phase_log_scan.hpp"
#include "logging/log.hpp"
#include "util/clock.hpp"
#include "util/fd_io.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace zelvo::diagnostics {

// The limits are read through the member snapshot_, since the parameter has been moved from by
// then; this relies on snapshot_ being declared before both limits.
PhaseLogWriter::PhaseLogWriter(Token, SnapshotHandle snapshot, SegmentOwner owner, std::string flow,
                               std::uint64_t started_at_ms, std::optional<std::string> backend_kind, fs::path dir)
    : flow_(std::move(flow)),
      dir_(std::move(dir)),
      backend_kind_(std::move(backend_kind)),
      owner_(std::move(owner)),
      snapshot_(std::move(snapshot)),
      started_at_ms_(started_at_ms),
      max_segment_bytes_(snapshot_->phase_log_settings().max_segment_bytes),
      max_segments_(snapshot_->phase_log_settings().max_segments) {}

std::shared_ptr<PhaseLogWriter> PhaseLogWriter::create(SnapshotHandle snapshot, SegmentOwner owner, std::string flow,
                                                       std::uint64_t started_at_ms,
                                                       std::optional<std::string> backend_kind) {
  fs::path dir = quarno_dir() / "logs";
  auto writer = std::make_shared<PhaseLogWriter>(Token{}, std::move(snapshot), std::move(owner), std::move(flow),
                                                 started_at_ms, std::move(backend_kind), std::move(dir));
  // Nobody else can see the writer yet; the lock is taken only to reach the state.
  auto guard = writer->state_.lock();
  writer->open_segment(*guard);
  return writer;
}

std::string PhaseLogWriter::header(std::uint64_t segment_index) const {
  std::string h = "# Zelvo diagnostics phase log\n";
  h += "diag_schema=1\n";
  h += fmt::format("flow={}\n", flow_);
  h += fmt::format("segment_index={}\n", segment_index);
  h += fmt::format("started_at_ms={}\n", started_at_ms_);
  switch (owner_.kind) {
    case SegmentOwner::Kind::Install:
    case SegmentOwner::Kind::Update: h += fmt::format("attempt_id={}\n", owner_.attempt_id); break;
    case SegmentOwner::Kind::Repair:
      h += fmt::format("attempt_id={}\nrepair_group_id={}\nchild_type={}\n", owner_.attempt_id, owner_.group_id,
                       owner_.child_type);
      break;
    // The session id fills both fields, so a reader that knows only attempt_id still finds it.
    case SegmentOwner::Kind::Backend:
      h += fmt::format("attempt_id={}\nbackend_session_id={}\n", owner_.session_id, owner_.session_id);
      break;
  }
  if (backend_kind_) h += fmt::format("backend_kind={}\n", *backend_kind_);
  // The header parser stops at this line, so an '=' in logged text is not taken for a header
  // field.
  h += "--- log ---\n";
  return h;
}

// Only the first message is logged. Nothing here clears the flag again, and closing the descriptor
// stops all further writes.
void PhaseLogWriter::disable(State& st, const std::string& message) {
  if (!st.disabled) log::warn(kPhaseLogTarget, "{}", message);
  st.disabled = true;
  st.fd.reset();
}

void PhaseLogWriter::open_segment(State& st) {
  if (st.disabled) return;

  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) {
    disable(st, fmt::format("failed to create diagnostics log dir: {}", util::os_error_text(ec)));
    return;
  }
  struct stat dir_meta {};
  if (::lstat(dir_.c_str(), &dir_meta) == 0 && S_ISLNK(dir_meta.st_mode)) {
    disable(st, "failed to create diagnostics log dir: refusing diagnostics logs dir symlink");
    return;
  }
  ::chmod(dir_.c_str(), 0700);

  // Runs only for the first segment, before its file is opened. Passing the own group key keeps
  // files of the same group, such as earlier children of one repair, from being removed.
  if (st.segment_index == 1) cleanup_retention(dir_, flow_, owner_.group_key());

  const fs::path path = dir_ / owner_.file_name(st.segment_index);
  struct stat file_meta {};
  if (::lstat(path.c_str(), &file_meta) == 0 && S_ISLNK(file_meta.st_mode)) {
    disable(st, fmt::format("refusing to write diagnostics phase log through symlink: {}", path.string()));
    return;
  }
  // O_NOFOLLOW closes the gap between the check above and the open.
  util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    disable(st, fmt::format("failed to open diagnostics phase log {}: {}", path.string(), util::last_os_error()));
    return;
  }
  const std::string text = header(st.segment_index);
  if (Status written = util::write_all(fd.get(), text); !written) {
    disable(st, fmt::format("failed to write diagnostics phase log header to {}: {}", path.string(), written.error()));
    return;
  }
  // The header counts towards the segment limit. The path is listed only now, so a segment whose
  // header failed never appears among the kept ones.
  st.bytes_in_segment = text.size();
  st.segments.push_back(path);
  st.fd = std::move(fd);
  record_segment_path(*snapshot_, owner_, path);
}

void PhaseLogWriter::append_phase_line(std::string_view phase, std::string_view text) {
  auto guard = state_.lock();
  if (guard.poisoned() || guard->disabled) return;
  State& st = *guard;

  std::string body;
  body.reserve(text.size());
  for (char c : text)
    if (c != '\r') body.push_back(c);
  if (body.size() > kPhaseLineMaxBytes) {
    // Cuts between characters, so the kept text may be slightly shorter than the limit; the marker
    // comes on top.
    body.resize(util::cut_at_char_boundary(body, kPhaseLineMaxBytes).size());
    body += " [line truncated]";
  }
  const std::string line = fmt::format("[{}][{}] {}\n", util::unix_ms(), phase, body);

  // A line that fills the segment exactly still fits: with a limit of 1000 and 940 bytes used, 60
  // more bytes stay and 61 rotate. A line too long even for a fresh segment is still written there
  // whole.
  if (st.bytes_in_segment + line.size() > max_segment_bytes_) {
    st.fd.reset();
    st.segment_index += 1;
    st.bytes_in_segment = 0;
    open_segment(st);
    while (st.segments.size() > max_segments_) {
      // Copied, because after the erase a reference would no longer name this path.
      const fs::path oldest = st.segments.front();
      st.segments.erase(st.segments.begin());
      forget_segment_path(*snapshot_, owner_, oldest);
      safe_delete_phase_log(dir_, oldest);
    }
  }

  // Empty when the rotation above failed to open a segment; the line is then dropped.
  if (st.fd) {
    if (Status written = util::write_all(st.fd.get(), line); !written)
      disable(st, fmt::format("diagnostics phase log write failed: {}", written.error()));
    else
      st.bytes_in_segment += line.size();
  }
}

std::vector<fs::path> PhaseLogWriter::segments() {
  auto guard = state_.lock();
  return guard->segments;
}

bool PhaseLogWriter::disabled() {
  auto guard = state_.lock();
  return guard->disabled;
}

void append_phase_line(PhaseLogWriter& writer, std::string_view phase, std::string_view text) {
  writer.append_phase_line(phase, text);
}

void append_phase_line(const AttemptLog& log, std::string_view phase, std::string_view text) {
  if (log.writer) log.writer->append_phase_line(phase, text);
}

void append_phase_line(const BackendLog& log, std::string_view phase, std::string_view text) {
  if (log.writer) log.writer->append_phase_line(phase, text);
}

}  // namespace zelvo::diagnostics
