/*
 * Pins the text names of three enumerations and the parsing of an operation name from plain text
 * and from JSON. The arrays stand for the order of the enumerators: index i is cast to the enum,
 * so a reordered enumerator fails here. Operations also go back from text to value, while kinds
 * and sources are checked in one direction.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "native_backend_lease/path_types.hpp"

using namespace zelvo::native_backend_lease;

TEST(PathVocabulary, NamesInOrder) {
  const char* operations[] = {"validate-model", "load-model", "dataset-preview", "dataset-import",
                              "attach",         "link-documents", "reveal",      "open"};
  for (std::size_t i = 0; i < std::size(operations); ++i) {
    const auto op = static_cast<NativePathOperation>(i);
    EXPECT_EQ(to_string(op), operations[i]);
    const auto parsed = parse_native_path_operation(operations[i]);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(*parsed, op);
  }
  const char* kinds[] = {"model", "dataset", "attachment", "document-folder", "artifact"};
  for (std::size_t i = 0; i < std::size(kinds); ++i) EXPECT_EQ(to_string(static_cast<NativePathKind>(i)), kinds[i]);
  const char* sources[] = {"dialog", "drop", "deep-link", "file-association", "artifact"};
  for (std::size_t i = 0; i < std::size(sources); ++i)
    EXPECT_EQ(to_string(static_cast<NativePathSourceKind>(i)), sources[i]);
}

TEST(PathVocabulary, OperationsOutsideTheEightAreRefused) {
  const std::string expected =
      "expected one of `validate-model`, `load-model`, `dataset-preview`, `dataset-import`, `attach`, "
      "`link-documents`, `reveal`, `open`";
  const auto attach = native_path_operation_from_json(nlohmann::json("Attach"));
  ASSERT_FALSE(attach.ok());
  EXPECT_EQ(attach.error(), "unknown variant `Attach`, " + expected);

  // Matching is exact: a trailing space, an underscore for the hyphen or a trailing newline is
  // enough to be refused.
  for (const char* text : {"", "attach ", "load_model", "open\n"})
    EXPECT_FALSE(parse_native_path_operation(text).ok()) << text;
  // 4 is the position of `attach` in the enum, yet a number is not taken for the name.
  const auto number = native_path_operation_from_json(nlohmann::json(4));
  ASSERT_FALSE(number.ok());
  EXPECT_NE(number.error().find(expected), std::string::npos) << number.error();
  EXPECT_TRUE(native_path_operation_from_json(nlohmann::json("reveal")).ok());
}
