#pragma once
// Calls a command of a command table as the bridge would, from a test
// without a display, and waits for its one reply.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "framework/command.hpp"
#include "util/result.hpp"

namespace zt {

// The one reply of a command, as the page would receive it.
struct CommandReply {
  bool ok = false;
  // A success's JSON value (null for a byte reply).
  zelvo::framework::Json value;
  // A byte reply's bytes.
  std::optional<zelvo::framework::Bytes> bytes;
  // A rejection's text.
  std::string error;
  // Whether the reply had arrived when the dispatch returned: always so for a
  // synchronous command.
  bool during_dispatch = false;
  // False when no reply came within the limit (the command may still run).
  bool replied = true;

  // The reply in one line: the value's compact JSON ("<bytes>" for bytes),
  // or "error: " and the text.
  std::string line() const;

  // The reply as a result: the value on success, the text as the error.
  zelvo::Result<zelvo::framework::Json> result() const;
};

struct CommandRequest {
  std::string command;
  std::variant<zelvo::framework::Json, zelvo::framework::Bytes> payload = zelvo::framework::Json::object();
  std::vector<std::pair<std::string, std::string>> headers;
  std::string webview_label = "main";
  std::string window_label = "main";
};

// Where the call enters: the shell's gate (main_webview_guard), which
// refuses every web view but the main one, or the dispatcher behind it.
enum class CommandEntry { Gate, Dispatcher };

// Calls the command and waits up to `limit` for its reply. A command the
// table does not know replies the dispatcher's "not found" text; a command
// that does not reply in time fails the test and replies "no reply".
CommandReply call_command(const zelvo::framework::CommandTable& table, zelvo::framework::AppHandle& app,
                          CommandRequest request, CommandEntry entry = CommandEntry::Dispatcher,
                          std::chrono::seconds limit = std::chrono::seconds(120));

// The same for a JSON payload from the main web view.
CommandReply call_command(const zelvo::framework::CommandTable& table, zelvo::framework::AppHandle& app,
                          std::string command, zelvo::framework::Json payload = zelvo::framework::Json::object(),
                          CommandEntry entry = CommandEntry::Dispatcher);

}  // namespace zt
