#pragma once
// Why an install failed, in words a user can act on.
//
// During a run both output readers feed their lines into one
// `InstallFailureContext`: ordinary lines are remembered, error markers set
// or clear an explicit message, the script may announce a default message,
// lines about a full disk are noted, and a security product's error id
// marks the run as blocked. After a failing exit the runner composes one
// message from that evidence. Every text taken from output is redacted and
// cut to 1,000 bytes before it is kept, so nothing secret reaches the page
// or the diagnostics history through it.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/poison.hpp"

namespace zelvo::install {

enum class InstallOutputStream { Stdout, Stderr };

enum class SecurityBlock {
  MaliciousContent,  // security software
  AdminBlocked,      // the machine's security policy
};

struct InstallOutputLine {
  std::string text;  // redacted, at most 1,000 bytes
  InstallOutputStream stream;
};

inline constexpr std::size_t kRecentLinesMax = 8;
inline constexpr std::size_t kBoundedLineBytes = 1000;
inline constexpr std::size_t kClearCountsMax = 64;

// The evidence of one run; every operation runs under the context's lock.
struct FailureEvidence {
  std::deque<InstallOutputLine> recent_lines;  // oldest first
  std::optional<std::string> failure_message;
  std::optional<InstallOutputStream> failure_stream;
  bool disk_full = false;
  std::optional<std::string> default_failure_line;
  bool default_line_disk_full = false;
  std::optional<std::pair<InstallOutputStream, std::string>> disk_full_line;
  std::map<std::pair<std::string, InstallOutputStream>, std::uint32_t> clear_counts;
  bool steps_started = false;
  std::optional<SecurityBlock> blocked_by_security;

  // Remembers one output line (trimmed; empty lines are ignored).
  void push_output(InstallOutputStream stream, std::string_view line);
  // Forgets what one stream contributed.
  void clear_stream(InstallOutputStream stream);
  // A "[TAURI:ERROR_CLEAR] " marker with its payload as received.
  void clear_failure(InstallOutputStream stream, const std::string& token);
  // A "[TAURI:ERROR_OUTPUT] " marker: the message becomes the label and
  // the stream's latest evidence.
  void capture_output_error(InstallOutputStream stream, std::string_view label);
  // A "[TAURI:ERROR] " marker on standard output.
  void set_error_marker(std::string_view payload);
  // A "[TAURI:ERROR_DEFAULT] " marker on standard output.
  void set_default_line(std::string_view payload);
  // Classifies the run while no classification is set.
  void classify_security(std::string_view line);
};

class InstallFailureContext {
 public:
  using Guard = util::PoisonMutex<FailureEvidence>::Guard;
  Guard lock() { return evidence_.lock(); }
  void poison_for_tests() { evidence_.poison_for_tests(); }

 private:
  util::PoisonMutex<FailureEvidence> evidence_;
};

struct ComposedFailure {
  std::string message;
  bool disk_full = false;
};

// The message of a run that ended with `code` (the exit code, -1 for a
// signal), from the evidence its readers collected.
ComposedFailure compose_failure(InstallFailureContext& context, int code, const std::filesystem::path& script);

// The text redacted and cut to at most 1,000 bytes at a character boundary.
std::string bounded_line(std::string_view text);

// Whether the line carries the security product's error id `value` (after
// "FullyQualifiedErrorId", an optional colon and white space).
bool is_error_id_value(std::string_view line, std::string_view value);

// None when the script can be opened for reading; otherwise the message
// that tells the user it is missing or quarantined.
std::optional<std::string> unavailable_script_message(const std::filesystem::path& path);

// The explanation added after the base message of a blocked run.
std::string_view security_wording(SecurityBlock block, bool steps_started);

}  // namespace zelvo::install
