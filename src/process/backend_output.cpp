/*
 * Reads the backend's two output pipes, one detached thread each, and treats the end of standard
 * output as the sign that the backend may have exited. Blocks from the pipe are cut into lines,
 * and each line is normalised, stored and published by the reader's line handler. When that
 * handler returns false, the refusal travels back through the splitter and the thread falls back
 * to discarding input. The threads share the record, so its lock is taken and the generation
 * compared before anything in it is changed, and logging and events happen only while a gate voice
 * is held.
 */
#include "process/backend_output.hpp"

#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "diagnostics/phase_log.hpp"
#include "logging/log.hpp"
#include "process/backend_stop.hpp"
#include "process/port_validation.hpp"
#include "process/supervision_gate.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace zelvo::process {

namespace {

// A cheap test that spares ordinary lines the regular expression. The pattern below repeats this
// text, so the two must change together.
constexpr std::string_view kMarkerPrefix = "TAURI_PORT=";

bool is_blank(std::string_view piece) { return util::trim_unicode_ws(piece).empty(); }

// The marker's digits are any Unicode decimal digits, as a backend might
// print them; only ASCII ones make a port.
const RE2& marker_pattern() {
  // Never destroyed: readers may still run while the process exits.
  static const RE2* pattern = new RE2("TAURI_PORT=(\\p{Nd}+)");
  return *pattern;
}

// The range is checked after each digit, so the value never exceeds 655359 and cannot overflow.
// "00080" gives 80, "65536" is refused at its fifth digit, and an empty string gives none. Digits
// outside ASCII fail the byte comparison.
std::optional<std::uint16_t> parse_port_digits(std::string_view digits) {
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (digits.empty()) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

void log_backend_line(std::string_view text, bool access_log) {
  if (access_log) {
    log::debug(kProcessLogTarget, "[backend] {}", text);
  } else if (text.size() <= kBackendLogLineMaxBytes) {
    log::info(kProcessLogTarget, "[backend] {}", text);
  } else {
    // The limit counts bytes of the displayed text, including the nine of "[stderr] ", so 16375
    // bytes of a long error line remain at most. Cutting at a character boundary avoids leaving
    // half a character.
    log::info(kProcessLogTarget, "[backend] {} [line truncated]", util::cut_at_char_boundary(text, kBackendLogLineMaxBytes));
  }
}

// Reads and discards until the end of the stream, so that a child whose
// output nobody interprets any more never blocks on a full pipe.
void drain(int fd, OutputStream stream, std::uint64_t generation) {
  if (supervision_gate::Voice voice; voice)
    log::warn(kProcessLogTarget,
              "Backend {} reader stopped parsing without eof (generation {}); draining so the child keeps a reader",
              stream_name(stream), generation);
  char buf[kOutputReadBufferBytes];
  // Ends at the end of the stream or on an error other than an interrupted read. If the stream had
  // already ended when parsing stopped, the first read returns 0 and the loop is over at once.
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

// Each instance belongs to one pipe and one thread, so its own members need no lock; the record
// behind the context is shared and does.
class Reader {
 public:
  Reader(OutputStream stream, ReaderContext ctx) : stream_(stream), ctx_(std::move(ctx)) {}

  // One framed line; false when the reader must stop interpreting.
  bool handle_line(std::string_view raw) {
    std::string line = frame_output_line(raw);
    {
      // The gate is asked here and again before the line is logged, because it can close in
      // between. The voice is given up before the record is locked.
      supervision_gate::Voice voice;
      if (!voice) return false;
      diagnostics::append_phase_line(ctx_.log, stream_name(stream_), line);
    }
    const bool is_stdout = stream_ == OutputStream::Stdout;
    const std::optional<std::uint16_t> candidate = is_stdout ? port_marker_candidate(line) : std::nullopt;
    const bool access_log = is_backend_access_log_line(line);
    // For standard output this moves the line away, so the port candidate and the access-log test
    // have to be computed first.
    std::string shown = is_stdout ? std::move(line) : "[stderr] " + line;
    {
      auto guard = ctx_.record->lock();
      // Compared under the same lock as the push, so a late line from an old backend cannot land
      // in the output ring that a newer generation has just cleared.
      if (guard.poisoned() || guard->generation != ctx_.generation) return false;
      guard->push_output_line(shown);
    }
    if (candidate) {
      spawn_port_validation(PortValidation{ctx_.app, ctx_.record, ctx_.diagnostics, ctx_.log.session_id,
                                           ctx_.generation, *candidate, ctx_.start_deadline});
    }
    supervision_gate::Voice voice;
    if (!voice) return false;
    log_backend_line(shown, access_log);
    ctx_.app->emit("server-log", nlohmann::json(std::move(shown)));
    return true;
  }

  // After the pipe closed: collects the exit status of the group leader and
  // takes the backend out of the record once it has exited.
  void end_of_stdout() {
    // Null when the record has moved to another generation, is poisoned, or no longer holds a
    // spawned child; there is then nothing for this reader to clean up.
    const std::shared_ptr<spawn::Child> child = current_child();
    if (!child) return;
    const SupervisionTimings& timings = ctx_.record->timings();
    std::optional<spawn::ExitStatus> status;
    // The pipe can close before the process has finished exiting, so the status is polled for a
    // limited time. The first query is immediate: 5 queries 100 ms apart sleep four times, 400 ms
    // in total.
    for (int query = 0; query < timings.exit_status_queries; ++query) {
      if (query > 0) std::this_thread::sleep_for(timings.exit_status_interval);
      // Only looks: the child stays unreaped, so a stop that takes it
      // meanwhile can still signal its group.
      auto polled = child->try_wait(spawn::Reap::No);
      if (!polled) {
        if (supervision_gate::Voice voice; voice)
          log::warn(kProcessLogTarget, "Failed to query backend status after stdout closed: {}", polled.error());
        break;
      }
      if (*polled) {
        status = *polled;
        break;
      }
    }
    if (!status) {
      if (supervision_gate::Voice voice; voice)
        log::warn(kProcessLogTarget,
                  "Backend stdout stream ended and the process has still not reported an exit status; leaving it "
                  "marked as running");
      return;
    }

    // Held from here on: removing the ownership file may log.
    supervision_gate::Voice voice;
    // With the gate closed, the record and the ownership file stay exactly as they are.
    if (!voice) return;
    bool stop_requested = false;
    {
      auto guard = ctx_.record->lock();
      // The polling above ran without the lock, so everything current_child checked has to be
      // checked again before the handle is taken.
      if (guard.poisoned() || guard->generation != ctx_.generation || !guard->handle) return;
      const SpawnedBackend* s = guard->handle->spawned();
      // Someone else took the backend (a stop): it is theirs to reap.
      if (!s || s->child != child) return;
      // Copied while locked, since the next launch resets this flag as soon as it begins its
      // generation.
      stop_requested = guard->stop_requested;
      OwnedBackendHandle handle = std::move(*guard->handle);
      // Moving out of an optional leaves it engaged, so without this reset the record would still
      // claim to hold a backend.
      guard->handle.reset();
      guard->reported_port.reset();
      guard->backend_log.reset();
      // Under the lock, so that a launch cannot write its new record first.
      OwnedBackendHandle::remove_owner_metadata(std::move(handle));
    }
    // The handle is ours now. The leader is still unreaped, so its group id
    // names only its own group: whatever of the group outlived it would be
    // left behind for good, so it is stopped before the leader is reaped.
    const auto pid = static_cast<std::uint32_t>(child->pid());
    if (process_group_has_other_running_members(child->pid())) {
      log::warn(kProcessLogTarget, "Backend exited but its process group (pid {}) still runs; stopping the rest", pid);
      stop_spawned_backend(child, std::nullopt, pid, ctx_.record->timings().group_stop);
    } else if (auto reaped = child->try_wait(spawn::Reap::Yes); reaped && *reaped) {
      // The status from the reaping call replaces the one seen earlier; if that call yields
      // nothing, the earlier one stands, so a status is present below on every path.
      status = *reaped;
    }
    const std::string text = status->text();
    log::info(kProcessLogTarget, "Backend stdout stream ended with status: {}", text);
    diagnostics::record_backend_exit(*ctx_.diagnostics, ctx_.log.session_id, text, stop_requested, std::nullopt);
    // The exit is recorded either way; only an exit nobody asked for is announced as a crash.
    if (!stop_requested) {
      log::error(kProcessLogTarget, "Backend process stdout closed unexpectedly (crash detected)");
      ctx_.app->emit("server-crashed", nullptr);
    }
  }

  // The child of this reader's generation while it is still held as spawned.
  std::shared_ptr<spawn::Child> current_child() {
    auto guard = ctx_.record->lock();
    if (guard.poisoned() || guard->generation != ctx_.generation || !guard->handle) return nullptr;
    const SpawnedBackend* s = guard->handle->spawned();
    // A shared pointer is returned so that the child stays valid for polling after the lock is
    // released, even if a stop clears the record meanwhile.
    return s ? s->child : nullptr;
  }

  void run(int fd) {
    LineSplitter splitter;
    const LineSplitter::Sink sink = [this](std::string_view raw) { return handle_line(raw); };
    char buf[kOutputReadBufferBytes];
    bool interpreting = true;
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first, because taking the voice or logging may overwrite errno.
        const int e = errno;
        if (supervision_gate::Voice voice; voice)
          log::warn(kProcessLogTarget, "Error reading backend {}: {}", stream_name(stream_), util::os_error_text(e));
        interpreting = false;
        break;
      }
      if (n == 0) {
        // An unfinished last line is still delivered, and the handler can refuse that one too.
        interpreting = splitter.finish(sink);
        break;
      }
      if (!splitter.feed(std::string_view(buf, static_cast<std::size_t>(n)), sink)) {
        interpreting = false;
        break;
      }
    }
    // Draining comes before the exit check, which would otherwise start while the child may still
    // be writing. A superseded reader also reaches that check, where the generation comparison
    // sends it straight back.
    if (!interpreting) drain(fd, stream_, ctx_.generation);
    if (stream_ == OutputStream::Stdout) end_of_stdout();
  }

 private:
  OutputStream stream_;
  ReaderContext ctx_;
};

}  // namespace

std::string_view stream_name(OutputStream stream) { return stream == OutputStream::Stdout ? "stdout" : "stderr"; }

std::string collapse_progress_frames(std::string_view line) {
  if (line.find('\r') == std::string_view::npos) return std::string(line);
  std::vector<std::string_view> frames;
  // The piece after the last carriage return is pushed even when empty, so the list always has at
  // least one entry and back() below is valid. "10%\r50%\r" splits into "10%", "50%" and an empty
  // piece, and the result is "50%".
  for (std::size_t start = 0;;) {
    const std::size_t cr = line.find('\r', start);
    if (cr == std::string_view::npos) {
      frames.push_back(line.substr(start));
      break;
    }
    frames.push_back(line.substr(start, cr - start));
    start = cr + 1;
  }
  for (auto it = frames.rbegin(); it != frames.rend(); ++it)
    if (!is_blank(*it)) return std::string(*it);
  // Every frame is blank: the last one stands.
  return std::string(frames.back());
}

std::string frame_output_line(std::string_view raw) {
  while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.remove_suffix(1);
  return collapse_progress_frames(util::lossy_utf8(raw));
}

std::optional<std::uint16_t> port_marker_candidate(std::string_view line) {
  if (line.find(kMarkerPrefix) == std::string_view::npos) return std::nullopt;
  re2::StringPiece digits;
  // The digit run is matched greedily, so "TAURI_PORT=70000" yields none rather than a shortened
  // 7000. A marker without digits is passed over: "TAURI_PORT=x TAURI_PORT=8080" gives 8080.
  if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), marker_pattern(), &digits)) return std::nullopt;
  return parse_port_digits(std::string_view(digits.data(), digits.size()));
}

bool is_backend_access_log_line(std::string_view line) {
  const std::string_view text = util::trim_start_unicode_ws(line);
  if (text.empty() || text.front() != '{') return false;
  // With exceptions off, malformed text yields a discarded value, which is not an object and so
  // fails the next test.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return false;
  const auto event = doc.find("event");
  if (event == doc.end() || !event->is_string() || event->get_ref<const std::string&>() != "request_completed")
    return false;
  const auto code = doc.find("status_code");
  if (code == doc.end() || !code->is_number_integer()) return false;
  // Non-negative integers are parsed as unsigned. Reading them as such keeps a huge value from
  // wrapping into the range. 204 passes, 404 does not, and 204.0 was already refused as a
  // non-integer.
  if (code->is_number_unsigned()) {
    const auto v = code->get<std::uint64_t>();
    return v >= 200 && v <= 299;
  }
  const auto v = code->get<std::int64_t>();
  return v >= 200 && v <= 299;
}

// Lines may span calls: feeding "ab" and then "c\nd" delivers "abc" and keeps "d" for later. A
// lone newline delivers an empty line.
bool LineSplitter::feed(std::string_view bytes, const Sink& sink) {
  while (!bytes.empty()) {
    const void* nl = std::memchr(bytes.data(), '\n', bytes.size());
    if (!nl) {
      pending_.append(bytes);
      return true;
    }
    const std::size_t len = static_cast<std::size_t>(static_cast<const char*>(nl) - bytes.data());
    bool go_on;
    // With nothing pending, the sink sees the caller's buffer directly, without a copy. The view
    // is valid only during the call, so a sink must copy what it keeps.
    if (pending_.empty()) {
      go_on = sink(bytes.substr(0, len));
    } else {
      pending_.append(bytes.substr(0, len));
      go_on = sink(pending_);
      pending_.clear();
    }
    if (!go_on) {
      pending_.clear();
      return false;
    }
    bytes.remove_prefix(len + 1);
  }
  return true;
}

bool LineSplitter::finish(const Sink& sink) {
  // A stream that ended with a newline has nothing pending and gets no extra empty line.
  if (pending_.empty()) return true;
  const bool go_on = sink(pending_);
  pending_.clear();
  return go_on;
}

// The pipe is taken by value and stays open until run returns, which includes the exit handling
// after standard output ends.
void read_output_stream(util::UniqueFd pipe, OutputStream stream, ReaderContext context) {
  Reader reader(stream, std::move(context));
  reader.run(pipe.get());
}

void start_output_reader(util::UniqueFd pipe, OutputStream stream, ReaderContext context) {
  // The shared pointer lets the lambda be copied without copying the descriptor, and mutable lets
  // its body move both captures out.
  util::spawn_named_thread(stream == OutputStream::Stdout ? "backend-stdout" : "backend-stderr",
                           [pipe = std::make_shared<util::UniqueFd>(std::move(pipe)), stream,
                            context = std::move(context)]() mutable {
                             read_output_stream(std::move(*pipe), stream, std::move(context));
                           })
      .detach();
}

}  // namespace zelvo::process
