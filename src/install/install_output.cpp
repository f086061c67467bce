/*
 * Routes the install script's output lines to evidence, shared state and interface events, with
 * each stream read on its own thread. Both line handlers write the phase log first, then ask the
 * watch and the failure context; when either claims a line, it is logged but emits no event. Step,
 * progress, diagnostics and sudo markers are acted on for stdout alone. The threads share one
 * InstallReaderShared and lock the failure context and the install record one at a time. The run
 * joins both readers before it reads what they collected.
 */
#include "install/install_output.hpp"

#include <nlohmann/json.hpp>

#include "diagnostics/phase_log.hpp"
#include "install/output_lines.hpp"
#include "logging/log.hpp"
#include "util/text.hpp"

namespace zelvo::install {

namespace {

using util::starts_with;

// The line must already be known to begin with the marker, since substr throws when the line is
// shorter. The result points into the line and lives no longer than it.
std::string_view payload(std::string_view line, std::string_view marker) { return line.substr(marker.size()); }

void emit_text(framework::AppHandle& app, std::string_view event, std::string_view text) {
  app.emit(event, nlohmann::json(std::string(text)));
}

// Feeds the failure context; true when the line was one of the silent
// markers that end here.
bool feed_failure_stdout(const InstallReaderShared& s, const std::string& line) {
  auto ev = s.failure.lock();
  // Returning false keeps the line flowing to the log and the interface; only the failure evidence
  // is lost.
  if (ev.poisoned()) return false;
  if (starts_with(line, kStepMarker)) ev->steps_started = true;
  // Comes before the marker tests so that lines which return early below are classified too.
  ev->classify_security(line);
  if (starts_with(line, kErrorClearMarker)) {
    ev->clear_failure(InstallOutputStream::Stdout, std::string(payload(line, kErrorClearMarker)));
    return true;
  }
  if (starts_with(line, kOutputClearMarker)) {
    ev->clear_stream(InstallOutputStream::Stdout);
    return true;
  }
  if (starts_with(line, kErrorOutputMarker)) {
    ev->capture_output_error(InstallOutputStream::Stdout, payload(line, kErrorOutputMarker));
    return true;
  }
  if (starts_with(line, kErrorDefaultMarker)) {
    ev->set_default_line(payload(line, kErrorDefaultMarker));
    return true;
  }
  // An error marker is stored yet not claimed, so the interface still receives the line. Other
  // markers reaching this point, such as steps, are kept out of the captured output.
  if (starts_with(line, kErrorMarker)) {
    ev->set_error_marker(payload(line, kErrorMarker));
  } else if (!starts_with(line, kMarkerStart)) {
    ev->push_output(InstallOutputStream::Stdout, line);
  }
  return false;
}

// Knows fewer markers than the stdout side: a step, default or error marker arriving here is
// pushed as ordinary output.
bool feed_failure_stderr(const InstallReaderShared& s, const std::string& line) {
  auto ev = s.failure.lock();
  if (ev.poisoned()) return false;
  ev->classify_security(line);
  if (starts_with(line, kErrorClearMarker)) {
    ev->clear_failure(InstallOutputStream::Stderr, std::string(payload(line, kErrorClearMarker)));
    return true;
  }
  if (starts_with(line, kOutputClearMarker)) {
    ev->clear_stream(InstallOutputStream::Stderr);
    return true;
  }
  if (starts_with(line, kErrorOutputMarker)) {
    ev->capture_output_error(InstallOutputStream::Stderr, payload(line, kErrorOutputMarker));
    return true;
  }
  ev->push_output(InstallOutputStream::Stderr, line);
  return false;
}

}  // namespace

void handle_install_stdout_line(const InstallReaderShared& s, const std::string& line) {
  diagnostics::append_phase_line(s.attempt, "stdout", line);
  // The short circuit matters: a line claimed by the watch never reaches the failure context.
  if (s.watch.note_progress(line) || feed_failure_stdout(s, line)) {
    log::info(kInstallTarget, "[install][stdout] {}", line);
    return;
  }
  const bool repair = s.mode == InstallEventMode::Repair;
  if (starts_with(line, kNeedSudoMarker)) {
    auto names = split_unicode_whitespace(payload(line, kNeedSudoMarker));
    {
      auto rec = s.install.lock();
      // Replaces the earlier list, so the last marker wins. The run consults it once the script
      // exits with code 2.
      if (!rec.poisoned()) rec->pending_elevation_packages = names;
    }
    diagnostics::record_elevation_packages(s.diagnostics, s.attempt, names);
  } else if (starts_with(line, kStepMarker)) {
    const std::string_view step = payload(line, kStepMarker);
    diagnostics::record_step(s.diagnostics, s.attempt, step);
    // Repair mode returns early because the final emit uses the same "repair-progress" event and
    // would send the step twice. Install mode sends both "install-step" with the payload and
    // "install-progress" with the whole line.
    if (repair) {
      log::info(kInstallTarget, "[install][stdout] {}", line);
      emit_text(s.app, "repair-progress", line);
      return;
    }
    emit_text(s.app, "install-step", step);
  } else if (starts_with(line, kProgressMarker)) {
    const std::string_view detail = payload(line, kProgressMarker);
    diagnostics::record_progress(s.diagnostics, s.attempt, detail);
    if (repair) {
      log::info(kInstallTarget, "[install][stdout] {}", line);
      // Unlike a repair step, which is sent with its marker, this sends the payload alone.
      emit_text(s.app, "repair-progress", detail);
      return;
    }
    emit_text(s.app, "install-progress-detail", detail);
  } else if (starts_with(line, kDiagMarker)) {
    diagnostics::record_diag_marker(s.diagnostics, s.attempt, payload(line, kDiagMarker));
  }
  log::info(kInstallTarget, "[install][stdout] {}", line);
  emit_text(s.app, progress_event(s.mode), line);
}

void handle_install_stderr_line(const InstallReaderShared& s, const std::string& line) {
  diagnostics::append_phase_line(s.attempt, "stderr", line);
  if (s.watch.note_progress(line) || feed_failure_stderr(s, line)) {
    log::info(kInstallTarget, "[install][stderr] {}", line);
    return;
  }
  log::warn(kInstallTarget, "[install][stderr] {}", line);
  emit_text(s.app, progress_event(s.mode), line);
}

void stream_install_stdout(const InstallReaderShared& shared, int fd) {
  auto done = read_lines(fd, [&](const std::string& line) { handle_install_stdout_line(shared, line); });
  // A read error ends this reader only; the run's result still comes from the wait loop.
  if (!done) log::warn(kInstallTarget, "[install] Error reading stdout: {}", done.error());
}

void stream_install_stderr(const InstallReaderShared& shared, int fd) {
  auto done = read_lines(fd, [&](const std::string& line) { handle_install_stderr_line(shared, line); });
  if (!done) log::warn(kInstallTarget, "[install] Error reading stderr: {}", done.error());
}

}  // namespace zelvo::install
