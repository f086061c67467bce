#pragma once
// Commands of the web interface: the invocation the bridge delivers, the
// command table, argument extraction with the exact error texts the page
// relies on, and the one-reply rule.
//
// A module registers its commands with
//   void register_commands(framework::CommandTable& table);
// and each command body is
//   CommandResult body(CommandContext& ctx);
// returning a JSON value, raw bytes, or an error text.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "framework/app_handle.hpp"
#include "util/result.hpp"

namespace zelvo::framework {

using Bytes = std::vector<std::uint8_t>;
// Replies keep the key order in which a command built them: some replies are
// compared byte for byte by the web interface and by support tooling.
using Json = nlohmann::ordered_json;

struct RawBody {
  Bytes bytes;
};

// A JSON value a command already wrote as text (valid JSON, UTF-8): sent as
// it is. For replies of tens of megabytes, where building and writing a
// value would cost many times the work itself.
struct JsonText {
  std::string text;
};

// What a command replies on success: a JSON value (or its text), or raw
// bytes.
class ReplyValue {
 public:
  ReplyValue() : v_(Json(nullptr)) {}
  ReplyValue(Json j) : v_(std::move(j)) {}
  ReplyValue(RawBody b) : v_(std::move(b)) {}
  ReplyValue(JsonText t) : v_(std::move(t)) {}
  template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, ReplyValue> &&
                                              !std::is_same_v<std::decay_t<T>, Json> &&
                                              !std::is_same_v<std::decay_t<T>, RawBody> &&
                                              !std::is_same_v<std::decay_t<T>, JsonText> &&
                                              std::is_constructible_v<Json, T&&>>>
  ReplyValue(T&& v) : v_(Json(std::forward<T>(v))) {}

  bool is_bytes() const { return v_.index() == 1; }
  bool is_json_text() const { return v_.index() == 2; }
  const Json& json() const { return std::get<0>(v_); }
  const Bytes& bytes() const { return std::get<1>(v_).bytes; }
  Bytes& bytes() { return std::get<1>(v_).bytes; }
  std::string& json_text() { return std::get<2>(v_).text; }

 private:
  std::variant<Json, RawBody, JsonText> v_;
};

using CommandResult = Result<ReplyValue>;

// The one-shot reply channel back to the calling page.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(ReplyValue value) = 0;
  virtual void reject(std::string message) = 0;
};

struct Invocation {
  std::string command;
  // Either a JSON value (normally an object keyed by camelCase parameter
  // names) or a raw body.
  std::variant<Json, Bytes> payload = Json::object();
  std::vector<std::pair<std::string, std::string>> headers;
  std::string webview_label;
  std::string window_label;
  std::unique_ptr<Responder> responder;
  // Takes a raw body back once the command has run, for the next body to
  // reuse; none: the body is freed with the invocation.
  std::function<void(Bytes&&)> recycle_body;
};

enum class CommandMode { Sync, Async };

// What a command answers with when it succeeds. The page sends calls to a
// command that answers with bytes on the road that carries bytes; every other
// call without a body takes the lighter script channel.
enum class ReplyForm { Json, Bytes };

class CommandContext;
using CommandFn = std::function<CommandResult(CommandContext&)>;

struct CommandDef {
  std::string name;
  CommandMode mode;
  CommandFn body;
  ReplyForm reply = ReplyForm::Json;
};

// Reads a parameter of type T from a JSON value; the error is the JSON
// reader's description of the mismatch ("invalid type: ..., expected ...").
template <class T, class = void>
struct JsonArg;

template <>
struct JsonArg<bool> {
  static Result<bool> read(const Json& v);
};
template <>
struct JsonArg<std::string> {
  static Result<std::string> read(const Json& v);
};
template <>
struct JsonArg<std::uint16_t> {
  static Result<std::uint16_t> read(const Json& v);
};
template <>
struct JsonArg<std::uint32_t> {
  static Result<std::uint32_t> read(const Json& v);
};
template <>
struct JsonArg<std::uint64_t> {
  static Result<std::uint64_t> read(const Json& v);
};
template <>
struct JsonArg<std::int64_t> {
  static Result<std::int64_t> read(const Json& v);
};
template <>
struct JsonArg<double> {
  static Result<double> read(const Json& v);
};
template <>
struct JsonArg<Json> {
  static Result<Json> read(const Json& v) { return v; }
};
template <class T>
struct JsonArg<std::vector<T>> {
  static Result<std::vector<T>> read(const Json& v);
};
template <class T>
struct JsonArg<std::optional<T>> {
  static Result<std::optional<T>> read(const Json& v) {
    if (v.is_null()) return std::optional<T>();
    auto inner = JsonArg<T>::read(v);
    if (!inner) return std::move(inner).take_error();
    return std::optional<T>(std::move(inner).value());
  }
};

std::string json_type_mismatch(const Json& v, std::string_view expected);

template <class T>
Result<std::vector<T>> JsonArg<std::vector<T>>::read(const Json& v) {
  if (!v.is_array()) return Error(json_type_mismatch(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto r = JsonArg<T>::read(item);
    if (!r) return std::move(r).take_error();
    out.push_back(std::move(r).value());
  }
  return out;
}

class CommandContext {
 public:
  CommandContext(AppHandle& app, Invocation& invocation) : app_(app), inv_(invocation) {}

  AppHandle& app() const { return app_; }
  template <class T>
  std::shared_ptr<T> state() const {
    return app_.state().require<T>();
  }
  const std::string& command() const { return inv_.command; }
  const std::string& webview_label() const { return inv_.webview_label; }
  const std::string& window_label() const { return inv_.window_label; }

  // A required parameter under `key` (camelCase).
  template <class T>
  Result<T> arg(std::string_view key) const {
    auto member = find_member(key, /*required=*/true);
    if (!member) return std::move(member).take_error();
    auto value = JsonArg<T>::read(**member);
    if (!value) return Error(invalid_args(key, value.error()));
    return value;
  }

  // An optional parameter: none when the key is absent (or null).
  template <class T>
  Result<std::optional<T>> optional_arg(std::string_view key) const {
    auto member = find_member(key, /*required=*/false);
    if (!member) return std::move(member).take_error();
    if (!*member || (*member)->is_null()) return std::optional<T>();
    auto value = JsonArg<T>::read(**member);
    if (!value) return Error(invalid_args(key, value.error()));
    return std::optional<T>(std::move(value).value());
  }

  // The raw body of a raw-body command (empty when the payload was JSON;
  // see raw_body_json for the byte-array form).
  const Bytes* raw_body() const { return std::get_if<Bytes>(&inv_.payload); }
  // A JSON payload that is an array of byte values (non-negative integers up
  // to 255, written without fraction or exponent) as the bytes it lists;
  // none for any other payload, a raw body included.
  std::optional<Bytes> raw_body_json() const;
  const Json* json_payload() const { return std::get_if<Json>(&inv_.payload); }
  // A request header by case-insensitive name.
  std::optional<std::string> header(std::string_view name) const;

  std::string invalid_args(std::string_view key, std::string_view detail) const;

 private:
  // The member under key: error for a bytes payload or a missing required
  // key; a null pointer for a missing optional key.
  Result<const Json*> find_member(std::string_view key, bool required) const;

  AppHandle& app_;
  Invocation& inv_;
};

class CommandTable {
 public:
  void add(std::string name, CommandMode mode, CommandFn body, ReplyForm reply = ReplyForm::Json);
  const CommandDef* find(std::string_view name) const;
  std::vector<std::string> names() const;
  // The commands registered with ReplyForm::Bytes, sorted.
  std::vector<std::string> byte_reply_commands() const;
  std::size_t size() const { return commands_.size(); }

 private:
  // Sorted by (length, name): a lookup compares lengths first and then bytes;
  // it allocates and hashes nothing.
  std::vector<CommandDef> commands_;
};

// Runs the command named by the invocation: false for an unknown name (the
// invocation is dropped and the caller replies "Command {} not found");
// otherwise true, and exactly one reply is sent, by a synchronous command
// before this returns, by an asynchronous one from its task on the runtime.
bool command_dispatcher(const CommandTable& table, AppHandle& app, Invocation&& invocation);

// Only the web view labelled "main" in the window labelled "main" may call.
inline constexpr std::string_view kOnlyMainWebview = "Zelvo commands are only available to the main webview";
bool main_webview_guard(const CommandTable& table, AppHandle& app, Invocation&& invocation);

// The reply the framework sends for an unknown name.
std::string command_not_found(std::string_view name);

}  // namespace zelvo::framework
