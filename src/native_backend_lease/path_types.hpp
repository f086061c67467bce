#pragma once
// The path vocabulary the native file intake and the lease signer share:
// what may be done with a path, what it was registered as, how it reached
// the shell, and the classified record of one path.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace zelvo::native_backend_lease {

enum class NativePathOperation {
  ValidateModel,
  LoadModel,
  DatasetPreview,
  DatasetImport,
  Attach,
  LinkDocuments,
  Reveal,
  Open,
};

enum class NativePathKind { Model, Dataset, Attachment, DocumentFolder, Artifact };

enum class NativePathSourceKind { Dialog, Drop, DeepLink, FileAssociation, Artifact };

// Kebab-case names: "validate-model", ..., "model", ..., "dialog", ...
std::string_view to_string(NativePathOperation operation);
std::string_view to_string(NativePathKind kind);
std::string_view to_string(NativePathSourceKind source);

// Reads an operation sent by the web interface. Only the eight names are
// accepted, exactly; anything else is refused with an error that lists them:
// "unknown variant `Attach`, expected one of `validate-model`, ..., `open`".
Result<NativePathOperation> parse_native_path_operation(std::string_view text);
Result<NativePathOperation> native_path_operation_from_json(const nlohmann::json& value);

// One path as the path policy classified it: its canonical form, its
// fingerprint (size, modification time, folder flag) and identity (device
// and file id, lowercase hex), a display label, its kind and the operations
// allowed on it.
struct ClassifiedPath {
  std::filesystem::path canonical_path;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::uint64_t> modified_ms;
  bool is_dir = false;
  NativePathKind kind = NativePathKind::Artifact;
  std::vector<NativePathOperation> allowed_operations;
  std::string display_label;
  std::string device_id;
  std::string file_id;
  bool operator==(const ClassifiedPath&) const = default;
};

}  // namespace zelvo::native_backend_lease
