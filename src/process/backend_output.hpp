#pragma once
// The two output readers of a spawned backend. Each turns its pipe into
// lines and hands every line to four places: the session's phase log, the
// record's output ring, the shell's log and the "server-log" event. The
// standard-output reader also looks for the port marker ("TAURI_PORT=" and
// the port) and starts one port validation per marker line, and it is the
// one that notices the end of the backend: when its pipe closes it collects
// the exit status, removes the ownership record and, when nobody asked the
// backend to stop, announces the crash with "server-crashed".
//
// A reader whose generation was superseded, or whose record lock is
// poisoned, stops interpreting lines but keeps draining its pipe, so that
// the child never blocks on a full pipe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/state.hpp"
#include "framework/app_handle.hpp"
#include "process/backend_process.hpp"
#include "util/unique_fd.hpp"

namespace zelvo::process {

// Lines longer than this reach the shell's log cut, with " [line truncated]".
inline constexpr std::size_t kBackendLogLineMaxBytes = 16'384;
inline constexpr std::size_t kOutputReadBufferBytes = 8192;

enum class OutputStream { Stdout, Stderr };
// "stdout" or "stderr"
std::string_view stream_name(OutputStream stream);

// A terminal progress display that redraws one line with carriage returns
// becomes its last visible frame: the last piece between carriage returns
// that is not blank, or the last piece when all are blank. A line without a
// carriage return is returned as it is.
std::string collapse_progress_frames(std::string_view line);

// One raw line (without its "\n") as the readers handle it: trailing "\r"
// removed, invalid UTF-8 replaced, progress frames collapsed.
std::string frame_output_line(std::string_view raw);

// The port of the leftmost "TAURI_PORT=<digits>" in the line, when the
// digits name a port (leading zeros allowed); none otherwise.
std::optional<std::uint16_t> port_marker_candidate(std::string_view line);

// A JSON object line of the backend's access log for a 2xx answer:
// {"event":"request_completed","status_code":<integer 200..299>,...}.
bool is_backend_access_log_line(std::string_view line);

// Splits a byte stream into raw lines without their "\n". The line buffer is
// reused between lines.
class LineSplitter {
 public:
  using Sink = std::function<bool(std::string_view raw_line)>;  // false: stop splitting

  // Feeds bytes; calls `sink` for every completed line. False when the sink
  // asked to stop; the unsplit rest is then dropped.
  bool feed(std::string_view bytes, const Sink& sink);
  // The last line when the stream ended without "\n"; false as above.
  bool finish(const Sink& sink);

 private:
  std::string pending_;
};

// What a reader needs besides its pipe. The record and the diagnostics are
// shared so that a reader outliving the command that launched it keeps them
// alive; the application is only touched while the supervision gate is open
// (see `silence_supervision_threads`).
struct ReaderContext {
  framework::AppHandle* app = nullptr;
  BackendProcessHandle record;
  diagnostics::SnapshotHandle diagnostics;
  diagnostics::BackendLog log;
  std::uint64_t generation = 0;
  std::chrono::steady_clock::time_point start_deadline;  // handed to port validation
};

// The body of a reader thread; returns at the end of the stream.
void read_output_stream(util::UniqueFd pipe, OutputStream stream, ReaderContext context);

// Starts `read_output_stream` on a detached thread of its own.
void start_output_reader(util::UniqueFd pipe, OutputStream stream, ReaderContext context);

}  // namespace zelvo::process
