/*
 * Narrows a classified path to one purpose: loading a model, importing a dataset, or showing a
 * produced file. Each rule first runs the base classification, returns its refusal unchanged, then
 * tests the resolved path and finally overwrites the kind and the allowed operations. Artifacts
 * take the longest way, as they must also lie below the folder for their kind. The extension lists
 * and the kind names are fixed tables that these rules and their messages share.
 */
#include "native_path_policy/purpose_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "native_path_policy/path_names.hpp"
#include "quarno_home/quarno_home.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace zelvo::native_path_policy {

namespace {

using native_backend_lease::NativePathKind;
using native_backend_lease::NativePathOperation;

// The order must follow the enumerators of NativeArtifactKind, because names and kinds are
// converted by index: 0 is TrainingOutput, 4 is DiagnosticLog.
constexpr std::array<std::string_view, 5> kArtifactKindNames = {"training-output", "export", "dataset-upload",
                                                                 "recipe-artifact", "diagnostic-log"};
constexpr std::array<std::string_view, 4> kDatasetExtensions = {"csv", "json", "jsonl", "parquet"};
constexpr std::array<std::string_view, 10> kExecutableExtensions = {"so",  "sh",  "exe", "dll", "zsh",
                                                                    "ps1", "bat", "cmd", "bash", "dylib"};
constexpr std::array<std::string_view, 8> kOpenableExtensions = {"md",  "txt",  "log",   "csv",
                                                                 "tsv", "json", "jsonl", "parquet"};

// A missing extension is on no list, so a dataset file without one is refused.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, const std::optional<std::string>& extension) {
  return extension && std::find(list.begin(), list.end(), *extension) != list.end();
}

std::string dataset_type_refusal() {
  std::string list;
  for (const auto extension : kDatasetExtensions) {
    if (!list.empty()) list += ", ";
    list += ".";
    list += extension;
  }
  // The pattern is a named constant outside this function, hence the runtime wrapper. The list
  // reads ".csv, .json, .jsonl, .parquet".
  return fmt::format(fmt::runtime(kDatasetTypeRefused), list);
}

// The backend's own bookkeeping (process ids, sign-in state, its databases)
// must never be revealed or opened through the shell, wherever it sits.
bool names_backend_state(const fs::path& canonical) {
  for (const auto& part : canonical) {
    const std::string name = util::to_lower_ascii(lossy_path_text(part));
    // "pid" and "auth" must be the whole component, while the database names match as prefixes, so
    // that companions such as "auth.db-wal" are covered.
    if (name == "pid" || name == "auth" || util::starts_with(name, "auth.db") || util::starts_with(name, "quarno.db"))
      return true;
  }
  return false;
}

}  // namespace

// at() throws for a value cast from outside the enumerators instead of reading past the table.
std::string_view to_string(NativeArtifactKind kind) { return kArtifactKindNames.at(static_cast<std::size_t>(kind)); }

std::string expected_artifact_kinds() {
  std::string out = "one of ";
  for (std::size_t i = 0; i < kArtifactKindNames.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", kArtifactKindNames[i]);
  }
  return out;
}

// The comparison is exact, so "Export" is refused with the full list of names.
Result<NativeArtifactKind> parse_native_artifact_kind(std::string_view text) {
  for (std::size_t i = 0; i < kArtifactKindNames.size(); ++i)
    if (kArtifactKindNames[i] == text) return static_cast<NativeArtifactKind>(i);
  return err(fmt::format("unknown variant `{}`, expected {}", text, expected_artifact_kinds()));
}

fs::path artifact_root_below_quarno(NativeArtifactKind kind) {
  switch (kind) {
    case NativeArtifactKind::TrainingOutput: return "outputs";
    case NativeArtifactKind::Export: return "exports";
    case NativeArtifactKind::DatasetUpload: return fs::path("assets") / "datasets" / "uploads";
    case NativeArtifactKind::RecipeArtifact: return fs::path("assets") / "datasets" / "recipes";
    case NativeArtifactKind::DiagnosticLog: return "logs";
  }
  // Reached only by a value outside the enumerators. Without a default label, a compiler can warn
  // when a new kind lacks its case.
  return "logs";
}

Result<ClassifiedPath> classify_native_model_path(const fs::path& path) {
  auto classified = ZTRY(classify_existing_path(path));
  if (classified.is_dir) return err(kModelFolderRefused);
  // The resolved file decides: a link "m.gguf" to "m.bin" is refused. A missing extension differs
  // from "gguf" and is refused, too.
  if (path_extension(classified.canonical_path) != "gguf") return err(kModelTypeRefused);
  classified.kind = NativePathKind::Model;
  classified.allowed_operations = {NativePathOperation::ValidateModel, NativePathOperation::LoadModel,
                                   NativePathOperation::Reveal};
  return classified;
}

Result<ClassifiedPath> classify_native_dataset_path(const fs::path& path) {
  auto classified = ZTRY(classify_existing_path(path));
  if (classified.is_dir) return err(kDatasetFolderRefused);
  // The refusal text is built from the same list, so a new extension shows up in the message by
  // itself.
  if (!listed(kDatasetExtensions, path_extension(classified.canonical_path))) return err(dataset_type_refusal());
  classified.kind = NativePathKind::Dataset;
  classified.allowed_operations = {NativePathOperation::DatasetImport, NativePathOperation::Reveal};
  return classified;
}

Result<ClassifiedPath> classify_artifact_path(NativeArtifactKind kind, const fs::path& path) {
  auto classified = ZTRY(classify_existing_path(path));
  const auto home = quarno_home::home_dir_opt();
  if (!home) return err(kArtifactHomeUnknown);
  std::error_code ec;
  // Resolving the root makes both sides of the containment test canonical, so a quarno root behind
  // a link still matches. It fails when the kind's folder does not exist yet.
  const fs::path root = fs::canonical(quarno_home::quarno_root_for_home(*home) / artifact_root_below_quarno(kind), ec);
  if (ec) return err(kArtifactRootUnavailable);
  if (!util::path_starts_with(classified.canonical_path, root)) return err(kArtifactOutsideRoot);
  // Runs after the containment test, so a path outside the root is reported as such even when it
  // also names backend state.
  if (names_backend_state(classified.canonical_path)) return err(kArtifactSensitiveState);
  const auto extension = path_extension(classified.canonical_path);
  if (listed(kExecutableExtensions, extension)) return err(kArtifactExecutable);
  classified.kind = NativePathKind::Artifact;
  classified.allowed_operations = {NativePathOperation::Reveal};
  // A folder named "run.json" stays limited to reveal; the extension counts only for files.
  if (!classified.is_dir && listed(kOpenableExtensions, extension))
    classified.allowed_operations.push_back(NativePathOperation::Open);
  return classified;
}

}  // namespace zelvo::native_path_policy
