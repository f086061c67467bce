#pragma once
// Strict JSON reading on top of nlohmann/json: one value followed only by
// white space, duplicate object keys rejected (nlohmann keeps the last one
// silently), and typed readers that accept integers only where an integer
// is expected. Include <nlohmann/json.hpp> in .cpp files only.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace zelvo::util::json {

// Parses `text` strictly. Errors carry nlohmann's description (with line and
// column) or "duplicate key `k`".
Result<nlohmann::json> parse_strict(std::string_view text);
Result<nlohmann::ordered_json> parse_strict_ordered(std::string_view text);

// Typed reads of one JSON value. Floats, strings and booleans never count as
// integers; values out of range give none.
std::optional<std::uint16_t> as_u16(const nlohmann::json& v);
std::optional<std::uint32_t> as_u32(const nlohmann::json& v);
std::optional<std::uint64_t> as_u64(const nlohmann::json& v);
std::optional<std::int64_t> as_i64(const nlohmann::json& v);

// Short description of a value's type for error texts: "a string", "null", ...
std::string describe_type(const nlohmann::json& v);

}  // namespace zelvo::util::json
