/*
 * Maps the path enums to their wire names and reads operations back from text or JSON. Each name
 * table is indexed by the enumerator's numeric value, so the tables and the enums must keep the
 * same order. The JSON reader checks the type, then leaves the matching to the text parser.
 */
#include "native_backend_lease/path_types.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace zelvo::native_backend_lease {

namespace {
constexpr std::array<std::string_view, 8> kOperationNames = {
    "validate-model", "load-model", "dataset-preview", "dataset-import", "attach", "link-documents", "reveal", "open"};
constexpr std::array<std::string_view, 5> kKindNames = {"model", "dataset", "attachment", "document-folder", "artifact"};
constexpr std::array<std::string_view, 5> kSourceNames = {"dialog", "drop", "deep-link", "file-association", "artifact"};

std::string expected_operations() {
  std::string out = "one of ";
  for (std::size_t i = 0; i < kOperationNames.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", kOperationNames[i]);
  }
  return out;
}
}  // namespace

// at() throws std::out_of_range for a value past the table, as an enumerator added without a name
// would be.
std::string_view to_string(NativePathOperation operation) { return kOperationNames.at(static_cast<std::size_t>(operation)); }
std::string_view to_string(NativePathKind kind) { return kKindNames.at(static_cast<std::size_t>(kind)); }
std::string_view to_string(NativePathSourceKind source) { return kSourceNames.at(static_cast<std::size_t>(source)); }

Result<NativePathOperation> parse_native_path_operation(std::string_view text) {
  // The index of the match is the enumerator: "attach" sits at 4, which is Attach.
  for (std::size_t i = 0; i < kOperationNames.size(); ++i)
    if (kOperationNames[i] == text) return static_cast<NativePathOperation>(i);
  return err(fmt::format("unknown variant `{}`, expected {}", text, expected_operations()));
}

Result<NativePathOperation> native_path_operation_from_json(const nlohmann::json& value) {
  // The type is tested first because get_ref throws when the value is not a string.
  if (!value.is_string())
    return err(fmt::format("invalid type: {}, expected {}", util::json::describe_type(value), expected_operations()));
  return parse_native_path_operation(value.get_ref<const std::string&>());
}

}  // namespace zelvo::native_backend_lease
