#pragma once
// Strict reading of the small JSON documents exchanged with the backend and
// kept on disk: typed fields with the usual error wording ("missing field
// `x`", "invalid type: string \"a\", expected u16"), and positions ("at
// line L column C") for files a person may have to fix by hand.
// Internal to this module.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace zelvo::desktop_backend_owner::detail {

// An object as it is, or an array holding the fields in declaration order
// (exactly as many elements as `names`) turned into an object. Anything else
// is an "invalid type" error naming `type_name`.
Result<nlohmann::json> fields_object(const nlohmann::json& value, std::span<const std::string_view> names,
                                     std::string_view type_name);

// Typed reads of one field of an object. `*_opt` give none for a missing key
// or null; the others fail with "missing field `name`" for either.
Result<std::optional<std::string>> text_opt(const nlohmann::json& object, std::string_view name);
Result<std::optional<bool>> bool_opt(const nlohmann::json& object, std::string_view name);
Result<std::optional<std::uint16_t>> u16_opt(const nlohmann::json& object, std::string_view name);
Result<std::string> text_req(const nlohmann::json& object, std::string_view name);
Result<bool> bool_req(const nlohmann::json& object, std::string_view name);
// Unsigned integer of `bits` width (8, 16, 32 or 64).
Result<std::uint64_t> unsigned_req(const nlohmann::json& object, std::string_view name, int bits);
Result<std::optional<std::uint64_t>> unsigned_opt(const nlohmann::json& object, std::string_view name, int bits);

// Where things are in a document's text, for error positions.
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 0;
};
// Position just after the value of the top-level key `name` (its last
// occurrence when `occurrence` is 0, else the given 1-based occurrence), or
// none. The text must already be known to be valid JSON.
std::optional<TextPosition> top_level_value_end(std::string_view text, std::string_view name, int occurrence = 0);
// Position just after the last non-white-space byte of the document.
TextPosition document_end(std::string_view text);
std::string at_position(const TextPosition& p);  // " at line L column C"

}  // namespace zelvo::desktop_backend_owner::detail
