/*
 * Reads typed fields out of a parsed JSON value and, separately, finds line and column positions
 * in raw text. For fields, fields_object first brings the value into object form, then the typed
 * readers take one key each and report type mismatches through invalid_type, which keeps the
 * wording uniform. Positions need the raw text because a parsed value does not tell where it
 * stood, so a small scanner walks the bytes and counts lines and columns. The scanner relies on
 * valid JSON and reports no syntax errors.
 */
#include "desktop_backend_owner/json_fields.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace zelvo::desktop_backend_owner::detail {

using nlohmann::json;
namespace uj = util::json;

namespace {

Error invalid_type(const json& v, std::string_view expected) {
  return err(fmt::format("invalid type: {}, expected {}", uj::describe_type(v), expected));
}

// Null counts as absent here, which is how the `*_opt` readers give none for both. The `*_req`
// readers look the key up themselves, so there null ends in a type error.
const json* find(const json& object, std::string_view name) {
  const auto it = object.find(std::string(name));
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

Result<std::uint64_t> read_unsigned(const json& v, int bits) {
  const std::string expected = fmt::format("u{}", bits);
  // Negative integers are caught first so that they report as out of range, not as a wrong type:
  // -1 at 16 bits gives "invalid value: integer `-1`, expected u16".
  if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0)
    return err(fmt::format("invalid value: integer `{}`, expected {}", v.get<std::int64_t>(), expected));
  const auto u = uj::as_u64(v);
  if (!u) return invalid_type(v, expected);
  // Shifting a 64-bit value by 64 is undefined, so the full width has its own maximum. At 16 bits
  // the maximum is 65535, and 65536 is refused.
  const std::uint64_t max = bits >= 64 ? ~0ull : ((1ull << bits) - 1);
  if (*u > max) return err(fmt::format("invalid value: integer `{}`, expected {}", *u, expected));
  return *u;
}

}  // namespace

Result<json> fields_object(const json& value, std::span<const std::string_view> names, std::string_view type_name) {
  // Keys are not compared with `names` here; a missing one shows up when its reader runs, and an
  // extra one is ignored.
  if (value.is_object()) return value;
  if (value.is_array()) {
    if (value.size() != names.size())
      return err(fmt::format("invalid length {}, expected struct {} with {} elements", value.size(), type_name, names.size()));
    json out = json::object();
    // Matched by position: with the names "kind" and "token_sha256", ["a","b"] becomes
    // {"kind":"a","token_sha256":"b"}.
    for (std::size_t i = 0; i < names.size(); ++i) out[std::string(names[i])] = value[i];
    return out;
  }
  return invalid_type(value, fmt::format("struct {}", type_name));
}

Result<std::optional<std::string>> text_opt(const json& object, std::string_view name) {
  const json* v = find(object, name);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return invalid_type(*v, "a string");
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::optional<bool>> bool_opt(const json& object, std::string_view name) {
  const json* v = find(object, name);
  if (!v) return std::optional<bool>();
  if (!v->is_boolean()) return invalid_type(*v, "a boolean");
  return std::optional<bool>(v->get<bool>());
}

Result<std::optional<std::uint64_t>> unsigned_opt(const json& object, std::string_view name, int bits) {
  const json* v = find(object, name);
  if (!v) return std::optional<std::uint64_t>();
  auto u = ZTRY(read_unsigned(*v, bits));
  return std::optional<std::uint64_t>(u);
}

Result<std::optional<std::uint16_t>> u16_opt(const json& object, std::string_view name) {
  auto u = ZTRY(unsigned_opt(object, name, 16));
  if (!u) return std::optional<std::uint16_t>();
  // The cast loses nothing, as the read above already limited the value to 65535.
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(*u));
}

Result<std::string> text_req(const json& object, std::string_view name) {
  const auto it = object.find(std::string(name));
  if (it == object.end()) return err(fmt::format("missing field `{}`", name));
  if (!it->is_string()) return invalid_type(*it, "a string");
  return it->get<std::string>();
}

Result<bool> bool_req(const json& object, std::string_view name) {
  const auto it = object.find(std::string(name));
  if (it == object.end()) return err(fmt::format("missing field `{}`", name));
  if (!it->is_boolean()) return invalid_type(*it, "a boolean");
  return it->get<bool>();
}

Result<std::uint64_t> unsigned_req(const json& object, std::string_view name, int bits) {
  const auto it = object.find(std::string(name));
  if (it == object.end()) return err(fmt::format("missing field `{}`", name));
  return read_unsigned(*it, bits);
}

namespace {

// A forward scanner over text already known to be valid JSON.
struct Scanner {
  std::string_view text;
  std::size_t pos = 0;
  TextPosition at;

  bool done() const { return pos >= text.size(); }
  char peek() const { return text[pos]; }
  // The one place that moves `pos`, which keeps `at` in step with it. Columns count bytes, so a
  // two-byte UTF-8 character adds 2. Call it only when done() is false.
  void bump() {
    if (text[pos] == '\n') {
      ++at.line;
      at.column = 0;
    } else {
      ++at.column;
    }
    ++pos;
  }
  void skip_ws() {
    while (!done() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) bump();
  }
  // Consumes a string; gives its raw contents between the quotes.
  std::string_view string() {
    bump();  // opening quote
    const std::size_t start = pos;
    while (!done() && peek() != '"') {
      // A backslash takes the next byte along, so an escaped quote does not end the string.
      if (peek() == '\\') bump();
      if (!done()) bump();
    }
    const std::string_view raw = text.substr(start, pos - start);
    if (!done()) bump();  // closing quote
    return raw;
  }
  void value() {
    if (done()) return;
    if (peek() == '"') {
      string();
      return;
    }
    if (peek() == '{' || peek() == '[') {
      // One counter serves both bracket kinds because valid JSON closes them in matching order.
      // Strings are skipped whole so that a bracket inside one is not counted: in {"a":"}"} the
      // depth returns to 0 only at the last byte.
      int depth = 0;
      while (!done()) {
        const char c = peek();
        if (c == '"') {
          string();
          continue;
        }
        bump();
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') {
          if (--depth == 0) return;
        }
      }
      return;
    }
    // A number, true, false or null ends before its delimiter, which stays unread so that `at` is
    // just after the value.
    while (!done() && peek() != ',' && peek() != '}' && peek() != ']' && peek() != ' ' && peek() != '\n' &&
           peek() != '\r' && peek() != '\t')
      bump();
  }
};

}  // namespace

// In {"a":1,"a":22} the key "a" gives column 13 for occurrence 0 and column 6 for occurrence 1;
// occurrence 3 gives none. Nested keys are not seen, because value() skips over a whole object or
// array.
std::optional<TextPosition> top_level_value_end(std::string_view text, std::string_view name, int occurrence) {
  Scanner s{text};
  s.skip_ws();
  if (s.done() || s.peek() != '{') return std::nullopt;
  s.bump();
  std::optional<TextPosition> found;
  int seen = 0;
  for (;;) {
    s.skip_ws();
    if (s.done() || s.peek() == '}') break;
    if (s.peek() != '"') return found;
    const std::string_view key = s.string();
    s.skip_ws();
    if (!s.done() && s.peek() == ':') s.bump();
    s.skip_ws();
    s.value();
    if (key == name) {
      ++seen;
      if (occurrence == 0 || seen == occurrence) found = s.at;
      if (occurrence != 0 && seen == occurrence) return found;
    }
    s.skip_ws();
    if (!s.done() && s.peek() == ',') s.bump();
  }
  return found;
}

TextPosition document_end(std::string_view text) {
  Scanner s{text};
  TextPosition last = s.at;
  while (!s.done()) {
    const char c = s.peek();
    s.bump();
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') last = s.at;
  }
  return last;
}

std::string at_position(const TextPosition& p) { return fmt::format(" at line {} column {}", p.line, p.column); }

}  // namespace zelvo::desktop_backend_owner::detail
