/*
 * Parses JSON text into nlohmann values and reads integers out of them without lossy conversion.
 * Both parse functions share one template, whose parser callback tracks object keys and throws at
 * the first repeat. That exception and nlohmann's own are turned into an Error here, so neither
 * reaches the caller. The 16-bit and 32-bit readers go through as_u64 and add an upper bound, so
 * its sign rule holds for them too.
 */
#include "util/json.hpp"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

namespace zelvo::util::json {

namespace {
struct DuplicateKey {
  std::string key;
};

template <class J>
Result<J> parse_impl(std::string_view text) {
  // One set of names for each object still open, innermost last. In {"a":{"a":1},"a":2} the inner
  // a lands in its own set, dropped at the closing brace; the second outer a is then refused.
  std::vector<std::set<std::string>> keys;
  auto callback = [&keys](int /*depth*/, nlohmann::json::parse_event_t event, J& parsed) -> bool {
    switch (event) {
      case nlohmann::json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case nlohmann::json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case nlohmann::json::parse_event_t::key: {
        auto name = parsed.template get<std::string>();
        if (!keys.empty() && !keys.back().insert(name).second) throw DuplicateKey{std::move(name)};
        break;
      }
      default:
        break;
    }
    // False would make nlohmann discard the element from the result.
    return true;
  };
  try {
    return J::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const DuplicateKey& d) {
    return Error(fmt::format("duplicate key `{}`", d.key));
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
}
}  // namespace

Result<nlohmann::json> parse_strict(std::string_view text) { return parse_impl<nlohmann::json>(text); }
Result<nlohmann::ordered_json> parse_strict_ordered(std::string_view text) {
  return parse_impl<nlohmann::ordered_json>(text);
}

std::optional<std::uint64_t> as_u64(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // A non-negative number may also be stored as signed, for example when built from an int, so the
  // sign decides here.
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<std::int64_t> as_i64(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // Compared before the cast: 9223372036854775807 passes, one more gives none.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint16_t> as_u16(const nlohmann::json& v) {
  const auto u = as_u64(v);
  if (!u || *u > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(*u);
}

std::optional<std::uint32_t> as_u32(const nlohmann::json& v) {
  const auto u = as_u64(v);
  if (!u || *u > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(*u);
}

std::string describe_type(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::string: return fmt::format("string {}", v.dump());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case nlohmann::json::value_t::array: return "a sequence";
    case nlohmann::json::value_t::object: return "a map";
    default: return "a value";
  }
}

}  // namespace zelvo::util::json
