/*
 * Gathers evidence of a failed install from output lines and markers, then composes one message
 * from it. Text passes through bounded_line before it is stored, and explicit messages remember
 * their stream so that a clear on that stream can withdraw them. compose_failure reads the
 * evidence under the context's lock and prefers an explicit message, then the script's default,
 * then the newest line, then the exit code. The FailureEvidence methods take no lock themselves,
 * so the caller must hold the guard around them.
 */
#include "install/failure.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "diagnostics/redaction.hpp"
#include "logging/log.hpp"
#include "util/os_error.hpp"
#include "util/unique_fd.hpp"
#include "util/text.hpp"

namespace zelvo::install {

namespace {

constexpr std::string_view kTarget = "zelvo_desktop::install";
constexpr std::string_view kErrorIdKey = "FullyQualifiedErrorId";

InstallOutputStream other(InstallOutputStream s) {
  return s == InstallOutputStream::Stdout ? InstallOutputStream::Stderr : InstallOutputStream::Stdout;
}

// The needles must stay in lower case, because the text is lowered before the search.
bool mentions_full_disk(std::string_view text) {
  const std::string lower = util::to_lower_ascii(text);
  return lower.find("no space left on device") != std::string::npos || lower.find("(os error 28)") != std::string::npos;
}

// Skips Unicode white space from `pos`.
std::size_t skip_ws(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    char32_t cp = 0;
    const std::size_t len = util::decode_utf8(text, pos, cp);
    // A length of 0 must end the loop, since pos would no longer advance.
    if (len == 0 || !util::is_unicode_whitespace(cp)) break;
    pos += len;
  }
  return pos;
}

}  // namespace

std::string bounded_line(std::string_view text) {
  std::uint64_t counter = 0;
  // Redaction comes before the cut: a secret cut in half might no longer be recognised.
  const std::string redacted = diagnostics::redact_text(text, counter);
  return std::string(util::cut_at_char_boundary(redacted, kBoundedLineBytes));
}

void FailureEvidence::push_output(InstallOutputStream stream, std::string_view line) {
  const std::string_view trimmed = util::trim_unicode_ws(line);
  if (trimmed.empty()) return;
  std::string text = bounded_line(trimmed);
  // Kept apart from recent_lines, so it outlasts the eight newest lines; a later such line
  // replaces it. It copies the text, which the next statement moves away.
  if (mentions_full_disk(text)) disk_full_line = std::make_pair(stream, text);
  recent_lines.push_back({std::move(text), stream});
  while (recent_lines.size() > kRecentLinesMax) recent_lines.pop_front();
}

void FailureEvidence::clear_stream(InstallOutputStream stream) {
  std::erase_if(recent_lines, [&](const InstallOutputLine& l) { return l.stream == stream; });
  if (disk_full_line && disk_full_line->first == stream) disk_full_line.reset();
}

void FailureEvidence::clear_failure(InstallOutputStream stream, const std::string& token) {
  // A script may send the same clear on both streams; the second of such a
  // pair must not undo the classification a second time.
  bool paired = false;
  // Example: token "a" on Stdout finds no partner, is counted as 1 and resets the security block.
  // The same token on Stderr then finds that 1, lowers it to 0 and counts as paired, so a block
  // classified between the two survives. Repeats on one stream never pair with each other.
  const auto partner = clear_counts.find({token, other(stream)});
  if (partner != clear_counts.end() && partner->second > 0) {
    --partner->second;
    paired = true;
  } else {
    ++clear_counts[{token, stream}];
  }
  std::erase_if(clear_counts, [](const auto& entry) { return entry.second == 0; });
  // Bounds the memory that unpaired tokens can take. After the wipe, a late partner counts as a
  // first clear again.
  if (clear_counts.size() > kClearCountsMax) clear_counts.clear();

  if (!paired) blocked_by_security.reset();
  // Only the stream that set the message can withdraw it; a clear on the other stream leaves it
  // standing.
  if (failure_stream && *failure_stream == stream) {
    failure_message.reset();
    failure_stream.reset();
    disk_full = false;
  }
  // The default line belongs to standard output, where its marker arrives, so a clear on standard
  // error keeps it.
  if (stream == InstallOutputStream::Stdout) {
    default_failure_line.reset();
    default_line_disk_full = false;
  }
  clear_stream(stream);
}

// Builds the message from the label and this stream's evidence: label "setup failed" and last line
// "no route" give "setup failed: no route". A noted full-disk line wins over newer lines. With
// neither label nor evidence, the earlier message stays.
void FailureEvidence::capture_output_error(InstallOutputStream stream, std::string_view label_in) {
  const std::string_view label = util::trim_unicode_ws(label_in);
  std::optional<std::string> evidence;
  bool evidence_disk_full = false;
  if (disk_full_line && disk_full_line->first == stream) {
    evidence = disk_full_line->second;
    evidence_disk_full = true;
  } else {
    for (auto it = recent_lines.rbegin(); it != recent_lines.rend(); ++it) {
      if (it->stream == stream) {
        evidence = it->text;
        break;
      }
    }
  }
  std::string message;
  if (!evidence) {
    if (label.empty()) return;
    message = bounded_line(label);
  } else if (label == *evidence) {
    message = *evidence;
  } else if (!label.empty()) {
    // Bounded again, because a label joined to evidence of up to 1,000 bytes can exceed the limit.
    message = bounded_line(fmt::format("{}: {}", label, *evidence));
  } else {
    message = *evidence;
  }
  failure_message = std::move(message);
  failure_stream = stream;
  disk_full = evidence_disk_full;
}

void FailureEvidence::set_error_marker(std::string_view payload) {
  const std::string_view trimmed = util::trim_unicode_ws(payload);
  if (trimmed.empty()) return;
  failure_message = bounded_line(trimmed);
  failure_stream = InstallOutputStream::Stdout;
  // Drops the flag of an earlier captured message, which does not describe this one.
  disk_full = false;
}

void FailureEvidence::set_default_line(std::string_view payload) {
  const std::string_view trimmed = util::trim_unicode_ws(payload);
  if (trimmed.empty()) return;
  default_failure_line = bounded_line(trimmed);
  // Searches the whole trimmed payload rather than the stored copy, where the phrase could have
  // been cut off.
  default_line_disk_full = trimmed.find("so the disk is full") != std::string_view::npos;
}

void FailureEvidence::classify_security(std::string_view line) {
  // The first classification stays until an unpaired clear removes it.
  if (blocked_by_security) return;
  if (is_error_id_value(line, "ScriptContainedMaliciousContent"))
    blocked_by_security = SecurityBlock::MaliciousContent;
  else if (is_error_id_value(line, "ScriptHasAdminBlockedContent"))
    blocked_by_security = SecurityBlock::AdminBlocked;
}

// For "FullyQualifiedErrorId : ScriptHasAdminBlockedContent,x" the scan passes the key, white
// space and colon, matches the value and accepts the comma after it. The value must end at a
// comma, white space or the end of the line, so a longer id that merely begins with it does not
// match.
bool is_error_id_value(std::string_view line, std::string_view value) {
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = line.find(kErrorIdKey, from);
    if (at == std::string_view::npos) return false;
    std::size_t pos = skip_ws(line, at + kErrorIdKey.size());
    if (pos < line.size() && line[pos] == ':') pos = skip_ws(line, pos + 1);
    if (line.substr(pos).starts_with(value)) {
      const std::size_t after = pos + value.size();
      if (after == line.size() || line[after] == ',') return true;
      char32_t cp = 0;
      if (util::decode_utf8(line, after, cp) > 0 && util::is_unicode_whitespace(cp)) return true;
    }
    // Goes on searching, since the key may occur again later in the line.
    from = at + 1;
  }
}

std::optional<std::string> unavailable_script_message(const std::filesystem::path& path) {
  util::UniqueFd fd;
  do {
    fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  } while (!fd && errno == EINTR);
  if (fd) return std::nullopt;
  // Read before logging, which could change errno.
  const std::string error = util::last_os_error();
  log::warn(kTarget, "[install] cannot open {}: {}", path.string(), error);
  const auto name = path.filename();
  // A path that ends in a slash, "." or ".." has no usable file name, so the message shows the
  // whole path instead.
  const bool ordinary = !name.empty() && name != "." && name != "..";
  return fmt::format(
      "Installation failed: {}, which Yarv Bot needs to finish setting up, is missing or cannot be read. Security "
      "software may have quarantined or blocked it. Restore it from quarantine or reinstall Yarv Bot, then try again.",
      ordinary ? name.string() : path.string());
}

std::string_view security_wording(SecurityBlock block, bool steps_started) {
  if (block == SecurityBlock::AdminBlocked) {
    return steps_started ? "This machine's security policy blocked part of the installer, so setup did not finish and "
                           "some components may already be installed. Ask whoever manages the device to allow it."
                         : "This machine's security policy blocked the installer before it started, so no installation "
                           "steps ran. Ask whoever manages the device to allow it.";
  }
  // The remaining case is MaliciousContent; a new SecurityBlock value would also get this wording
  // unless handled above.
  return steps_started
             ? "Security software blocked part of the installer, so setup did not finish and some components may "
               "already be installed. This is usually a false positive: reinstall from an official Yarv Bot package, "
               "and if an unmodified copy is still blocked, update your security product's definitions or report it to "
               "your vendor. Do not disable endpoint protection."
             : "Security software blocked the installer before it started, so no installation steps ran; only "
               "diagnostic logs may have been written. This is usually a false positive: reinstall from an official "
               "Yarv Bot package, and if an unmodified copy is still blocked, update your security product's "
               "definitions or report it to your vendor. Do not disable endpoint protection.";
}

ComposedFailure compose_failure(InstallFailureContext& context, int code, const std::filesystem::path& script) {
  const std::string exit_code_text =
      fmt::format("Installation failed with exit code {}. Open the installer logs for details.", code);
  // The guard is held until the return, so all fields read below belong to the same state.
  auto ev = context.lock();
  // Poisoned evidence is not quoted; the exit code alone makes the message.
  if (ev.poisoned()) return {exit_code_text, false};
  if (!ev->blocked_by_security && !ev->failure_message && !ev->default_failure_line) {
    // The script itself vanished during the run: say so rather than quote
    // whatever it printed last.
    if (auto vanished = unavailable_script_message(script)) return {std::move(*vanished), false};
  }
  std::string base;
  if (ev->failure_message)
    base = fmt::format("Installation failed: {}", *ev->failure_message);
  else if (ev->default_failure_line)
    base = fmt::format("Installation failed: {}", *ev->default_failure_line);
  else if (!ev->recent_lines.empty())
    base = fmt::format("Installation failed: {}", ev->recent_lines.back().text);
  else
    base = exit_code_text;

  ComposedFailure out;
  out.message = ev->blocked_by_security
                    ? fmt::format("{} {}", base, security_wording(*ev->blocked_by_security, ev->steps_started))
                    : std::move(base);
  // The flag comes from the same source as the base text: an explicit message without it yields
  // false even when the default line has it set. With neither source it stays false.
  if (ev->failure_message)
    out.disk_full = ev->disk_full;
  else if (ev->default_failure_line)
    out.disk_full = ev->default_line_disk_full;
  return out;
}

}  // namespace zelvo::install
