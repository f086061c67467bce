/*
 * Takes a page's call from its arrival to its reply. main_webview_guard rejects calls from other
 * web views and passes the rest to command_dispatcher, which finds the command by name and has
 * run_and_reply run its body, on the calling thread or as a Runtime task. Bodies read parameters
 * through CommandContext, where find_member locates the JSON value and the JsonArg readers check
 * type and range. The table has no lock and running tasks keep pointers into it, so registration
 * must be finished before the first dispatch.
 */
#include "framework/command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "framework/runtime.hpp"
#include "util/panic.hpp"
#include "util/text.hpp"

namespace zelvo::framework {

// Scalars are shown with their value, arrays and objects by kind alone: 5 read as a string gives
// "invalid type: integer `5`, expected a string".
std::string json_type_mismatch(const Json& v, std::string_view expected) {
  std::string found;
  switch (v.type()) {
    case Json::value_t::null: found = "null"; break;
    case Json::value_t::boolean: found = fmt::format("boolean `{}`", v.get<bool>()); break;
    case Json::value_t::string: found = fmt::format("string {}", v.dump()); break;
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer: found = fmt::format("integer `{}`", v.dump()); break;
    case Json::value_t::number_float: found = fmt::format("floating point `{}`", v.dump()); break;
    case Json::value_t::array: found = "sequence"; break;
    case Json::value_t::object: found = "map"; break;
    default: found = "value"; break;
  }
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

Result<bool> JsonArg<bool>::read(const Json& v) {
  if (!v.is_boolean()) return Error(json_type_mismatch(v, "a boolean"));
  return v.get<bool>();
}

Result<std::string> JsonArg<std::string>::read(const Json& v) {
  if (!v.is_string()) return Error(json_type_mismatch(v, "a string"));
  return v.get<std::string>();
}

namespace {
template <class T>
Result<T> read_unsigned(const Json& v, std::string_view name) {
  // The JSON library's parser stores non-negative integers as unsigned, but a value built from a
  // signed int stays signed; the second test accepts those too.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    const auto u = v.get<std::uint64_t>();
    // Checked before the cast, which would wrap: 70000 read as u16 would become 4464.
    if (u > std::numeric_limits<T>::max())
      return Error(fmt::format("invalid value: integer `{}`, expected {}", u, name));
    return static_cast<T>(u);
  }
  // Only negative integers get this far, so -1 is reported as an invalid value, while 1.0 or a
  // string is an invalid type.
  if (v.is_number_integer())
    return Error(fmt::format("invalid value: integer `{}`, expected {}", v.get<std::int64_t>(), name));
  return Error(json_type_mismatch(v, name));
}
}  // namespace

Result<std::uint16_t> JsonArg<std::uint16_t>::read(const Json& v) { return read_unsigned<std::uint16_t>(v, "u16"); }
Result<std::uint32_t> JsonArg<std::uint32_t>::read(const Json& v) { return read_unsigned<std::uint32_t>(v, "u32"); }
Result<std::uint64_t> JsonArg<std::uint64_t>::read(const Json& v) { return read_unsigned<std::uint64_t>(v, "u64"); }

Result<std::int64_t> JsonArg<std::int64_t>::read(const Json& v) {
  // is_number_integer is also true for unsigned values, so they are excluded here and
  // range-checked below; a direct read of one above the i64 maximum would come out negative.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return Error(fmt::format("invalid value: integer `{}`, expected i64", u));
    return static_cast<std::int64_t>(u);
  }
  return Error(json_type_mismatch(v, "i64"));
}

Result<double> JsonArg<double>::read(const Json& v) {
  // Integers pass as well: 3 is read as 3.0.
  if (!v.is_number()) return Error(json_type_mismatch(v, "f64"));
  return v.get<double>();
}

std::string CommandContext::invalid_args(std::string_view key, std::string_view detail) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, inv_.command, detail);
}

// The pointer returned leads into the invocation's own payload and is valid only while that
// payload is unchanged. A JSON payload that is not an object counts as lacking the key, but a
// bytes payload is an error even for an optional one.
Result<const Json*> CommandContext::find_member(std::string_view key, bool required) const {
  if (std::holds_alternative<Bytes>(inv_.payload)) {
    return Error(invalid_args(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", inv_.command, key)));
  }
  const Json& payload = std::get<Json>(inv_.payload);
  if (payload.is_object()) {
    auto it = payload.find(key);
    if (it != payload.end()) return &*it;
  }
  if (!required) return static_cast<const Json*>(nullptr);
  return Error(invalid_args(key, fmt::format("command {} missing required key {}", inv_.command, key)));
}

std::optional<Bytes> CommandContext::raw_body_json() const {
  const Json* payload = json_payload();
  // An empty array yields an empty body, not none; a single unsuitable element refuses the whole
  // array.
  if (!payload || !payload->is_array()) return std::nullopt;
  Bytes out;
  out.reserve(payload->size());
  for (const auto& item : *payload) {
    // The JSON reader keeps "1.0" and "1e0" floats: only a number written
    // as a plain integer from 0 to 255 is a byte.
    if (!item.is_number_integer()) return std::nullopt;
    if (item.is_number_unsigned() ? item.get<std::uint64_t>() > 255
                                  : (item.get<std::int64_t>() < 0 || item.get<std::int64_t>() > 255))
      return std::nullopt;
    const auto value = item.get<std::int64_t>();
    out.push_back(static_cast<std::uint8_t>(value));
  }
  return out;
}

std::optional<std::string> CommandContext::header(std::string_view name) const {
  const std::string wanted = util::to_lower_ascii(name);
  // If a header is repeated, the first one in the list wins.
  for (const auto& [k, v] : inv_.headers)
    if (util::to_lower_ascii(k) == wanted) return v;
  return std::nullopt;
}

namespace {
// Shorter names sort first, so "zoo" precedes "apple". Insertion and lookup must share this order,
// or the binary search misses entries.
bool table_less(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}
}  // namespace

void CommandTable::add(std::string name, CommandMode mode, CommandFn body, ReplyForm reply) {
  if (find(name)) fatal(fmt::format("command {} registered twice", name));
  auto pos = std::lower_bound(commands_.begin(), commands_.end(), name,
                              [](const CommandDef& d, const std::string& n) { return table_less(d.name, n); });
  // Inserting at the lower bound keeps the table sorted, but may move other entries, which
  // invalidates pointers find returned earlier.
  commands_.insert(pos, CommandDef{std::move(name), mode, std::move(body), reply});
}

const CommandDef* CommandTable::find(std::string_view name) const {
  auto pos = std::lower_bound(commands_.begin(), commands_.end(), name,
                              [](const CommandDef& d, std::string_view n) { return table_less(d.name, n); });
  // The lower bound is merely the first entry not ordered before the name, so it may be a
  // different command.
  if (pos == commands_.end() || pos->name.size() != name.size() || pos->name != name) return nullptr;
  return &*pos;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& c : commands_) out.push_back(c.name);
  // Table order goes by length first, so the names are sorted again alphabetically.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> CommandTable::byte_reply_commands() const {
  std::vector<std::string> out;
  for (const auto& c : commands_)
    if (c.reply == ReplyForm::Bytes) out.push_back(c.name);
  std::sort(out.begin(), out.end());
  return out;
}

namespace {
void run_and_reply(const CommandDef& def, AppHandle& app, Invocation& inv) {
  auto responder = std::move(inv.responder);
  CommandContext ctx(app, inv);
  std::optional<CommandResult> result;
  // An exception from the body ends here: its details go to the panic log, and the page gets a
  // general rejection.
  try {
    result.emplace(def.body(ctx));
  } catch (...) {
    panic_log::report_current_exception(fmt::format("command {}", def.name));
    result.emplace(Error(fmt::format("The command {} failed unexpectedly.", def.name)));
  }
  // The body is done with before the reply goes out: the page's next body
  // may arrive as soon as it has the reply, and should find the buffer.
  if (inv.recycle_body)
    if (auto* body = std::get_if<Bytes>(&inv.payload)) inv.recycle_body(std::move(*body));
  // Without a responder the body has still run; only its result is dropped.
  if (!responder) return;
  if (result->ok())
    responder->resolve(std::move(*result).value());
  else
    responder->reject(result->error());
}
}  // namespace

bool command_dispatcher(const CommandTable& table, AppHandle& app, Invocation&& invocation) {
  const CommandDef* def = table.find(invocation.command);
  // Nothing has been moved out of the invocation yet, so the caller still holds the responder for
  // its own reply.
  if (!def) return false;
  if (def->mode == CommandMode::Sync) {
    run_and_reply(*def, app, invocation);
  } else {
    auto inv = std::make_shared<Invocation>(std::move(invocation));
    // The task holds a pointer into the table and a reference to app, so both must outlive it.
    Runtime::instance().spawn([def, &app, inv] { run_and_reply(*def, app, *inv); });
  }
  return true;
}

// A rejected call also returns true, because it has been dealt with; false is left to mean an
// unknown command.
bool main_webview_guard(const CommandTable& table, AppHandle& app, Invocation&& invocation) {
  if (invocation.webview_label != "main" || invocation.window_label != "main") {
    if (invocation.responder) invocation.responder->reject(std::string(kOnlyMainWebview));
    return true;
  }
  return command_dispatcher(table, app, std::move(invocation));
}

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

}  // namespace zelvo::framework
