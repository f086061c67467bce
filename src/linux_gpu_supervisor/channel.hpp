#pragma once
// The supervised child's side of the GPU crash supervisor: the control
// channel it inherited, the notices it sends, the GDK log hook that reports
// a Wayland protocol error, and the reader of the supervisor's requests.
//
// Every message is one byte on a local stream socket:
//   "S" window shown, "R" ready (2 s after "S"), "E" Wayland protocol error
//   (child to supervisor); "T" stop (supervisor to child).
// Sends never raise SIGPIPE and their errors are ignored: a supervisor that
// went away is noticed by the control reader instead.

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "framework/exec_self.hpp"

namespace zelvo::linux_gpu_supervisor {

inline constexpr const char* kChannelVariable = "ZELVO_GPU_SUPERVISOR_FD";
inline constexpr const char* kFallbackVariable = "ZELVO_GPU_FALLBACK";
inline constexpr const char* kFallbackValue = "error71";

enum class Message : char { Shown = 'S', Ready = 'R', ProtocolError = 'E', Stop = 'T' };

// CHANNEL: set once, at start, with the descriptor start-up took from the
// environment; a second descriptor is closed. While it is held, this
// process is a supervised child.
void set_channel(int fd);
std::optional<int> channel();

// Sends one message on the channel; nothing without one.
void send_to_supervisor(Message message);

struct ChildSettings {
  // From the window-shown notice to the ready notice.
  std::chrono::milliseconds ready_delay{2000};
};

// Once per process, under the supervisor: sends "S", then "R" after the
// ready delay from the thread "gpu-supervisor-ready" (at once when that
// thread cannot start).
void note_window_shown(ChildSettings settings = {});

// Whether a GDK message reports a Wayland protocol error (error 71).
bool is_wayland_protocol_error(std::string_view message);

// Under the supervisor, once per process and before GTK starts: a handler
// for "Gdk" messages and a structured log writer that send "E" for a
// Wayland protocol error; the message itself is handled as before.
void install_gdk_hook();

// Starts the thread "gpu-supervisor-control" on `fd` (which it owns): the
// first "T", the end of the stream or a read error runs `on_stop` once. The
// error is the thread start's; the descriptor is closed then.
bool start_control_reader(int fd, std::function<void()> on_stop);

// What an in-place restart of a supervised child hands to its new image,
// so that it stays the supervisor's child on the same channel instead of
// deciding afresh (and becoming a second supervisor). Empty when this
// process is not supervised.
framework::ExecCarry restart_carry();

}  // namespace zelvo::linux_gpu_supervisor
