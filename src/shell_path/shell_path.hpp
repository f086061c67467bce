#pragma once
// Reading PATH from the user's login shell.
//
// Started from a desktop launcher, the shell inherits the session's bare
// PATH, not the one the user's shell start-up files build; children such as
// the backend's installer would then miss tools the user installed. One
// attempt runs the login shell with a command that prints an environment
// listing between two markers, collects its output on a reader thread under
// a deadline, and takes the value of the last "PATH=" line.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace zelvo::shell_path {

inline constexpr std::string_view kMarker = "_SHELL_ENV_DELIMITER_";

// For shells that are not POSIX-like.
std::string simple_command();
// For every other shell: avoids history files and zsh's rc files, then
// prints the listing from /bin/sh.
std::string posix_wrapper_command();

// Whether the final component of `shell` names a shell that does not speak
// POSIX sh ("fish", "nu", "csh", ...; case-sensitive).
bool is_non_posix_shell(std::string_view shell);

// Time limits of one attempt; tests shorten them.
struct LoginShellSettings {
  std::chrono::milliseconds deadline{15'000};       // while the shell runs
  std::chrono::milliseconds receive_slice{20};      // one wait for output
  std::chrono::milliseconds grace_after_exit{2'000};
  std::chrono::milliseconds finished_reader_pause{1};
};

inline constexpr std::size_t kReadPieceBytes = 8192;
inline constexpr std::size_t kChannelPieces = 64;
inline constexpr std::size_t kFinalDrainBytes = 1'048'576;

struct LoginShellOutcome {
  enum class Kind {
    PathValue,   // `path` holds the value of the last "PATH=" line (maybe empty)
    NoPathLine,  // a listing without a PATH line
    Failed,      // did not start, exited unsuccessfully, or printed no marker
    TimedOut,    // killed at the deadline, or silent too long after exiting
  };
  Kind kind = Kind::Failed;
  std::string path;
};

// Runs `shell -ilc command` once (environment plus DISABLE_AUTO_UPDATE=true,
// in the home folder, standard input and error on the null device) and
// reads PATH from its listing. Blocks for at most the deadline plus the
// grace plus one slice and the final drain; always reaps the shell it
// started. Nothing is logged.
LoginShellOutcome read_login_shell_path(const std::string& shell, const std::string& command,
                                        const LoginShellSettings& settings = {});

// The PATH found in a login shell's output (the verdict's parsing step):
// Failed without a marker, else the value of the last "PATH=" line between
// the first two markers (or after the only one), terminal escape sequences
// and control characters removed first.
LoginShellOutcome parse_listing(std::string_view output);

// Removes ECMA-48 escape sequences, operating-system commands and the other
// escape strings, and every C0/C1 control character except line feed.
std::string strip_terminal_escapes(std::string_view text);

}  // namespace zelvo::shell_path
