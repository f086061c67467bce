#pragma once
// The purpose rules of the path policy for local models, training datasets
// and files the backend produced (artifacts). Each runs the base
// classification first and then narrows the kind and the allowed operations,
// or refuses with a text for the user.

#include <filesystem>
#include <string>
#include <string_view>

#include "native_path_policy/classify.hpp"
#include "util/result.hpp"

namespace zelvo::native_path_policy {

inline constexpr const char* kModelFolderRefused = "Only GGUF model files are supported for native model intake.";
inline constexpr const char* kModelTypeRefused = "Only .gguf model files are supported for native model intake.";
inline constexpr const char* kDatasetFolderRefused = "Only files can be imported as training datasets.";
inline constexpr const char* kDatasetTypeRefused = "Unsupported training dataset type. Supported: {}";
inline constexpr const char* kArtifactHomeUnknown = "Could not determine home directory.";
inline constexpr const char* kArtifactRootUnavailable = "Artifact root is not available.";
inline constexpr const char* kArtifactOutsideRoot = "Artifact path is outside the allowed artifact root.";
inline constexpr const char* kArtifactSensitiveState = "Sensitive Yarv Bot state cannot be registered as an artifact.";
inline constexpr const char* kArtifactExecutable = "Executable artifacts cannot be registered for native open/reveal.";

// Which backend folder an artifact must come from.
enum class NativeArtifactKind { TrainingOutput, Export, DatasetUpload, RecipeArtifact, DiagnosticLog };

// "training-output", "export", "dataset-upload", "recipe-artifact", "diagnostic-log".
std::string_view to_string(NativeArtifactKind kind);

// Reads a kind sent by the web interface: exactly one of the five names;
// otherwise "unknown variant `x`, expected one of `training-output`, ...".
Result<NativeArtifactKind> parse_native_artifact_kind(std::string_view text);
// "one of `training-output`, `export`, ..., `diagnostic-log`"
std::string expected_artifact_kinds();

// The kind's folder below the quarno root ("outputs", "exports",
// "assets/datasets/uploads", "assets/datasets/recipes", "logs").
fs::path artifact_root_below_quarno(NativeArtifactKind kind);

// A GGUF model file: kind "model", ["validate-model", "load-model", "reveal"].
Result<ClassifiedPath> classify_native_model_path(const fs::path& path);

// A CSV, JSON, JSON Lines or Parquet file: kind "dataset",
// ["dataset-import", "reveal"].
Result<ClassifiedPath> classify_native_dataset_path(const fs::path& path);

// A file or folder inside the kind's artifact root of the current user's
// quarno root, outside the backend's private state and not executable:
// kind "artifact", ["reveal"] and for a few plain document types "open".
// The quarno root is looked up afresh on every call.
Result<ClassifiedPath> classify_artifact_path(NativeArtifactKind kind, const fs::path& path);

}  // namespace zelvo::native_path_policy
