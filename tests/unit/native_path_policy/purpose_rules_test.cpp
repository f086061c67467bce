// The model, dataset and artifact rules: kinds, operations in their order,
// and the refusal texts.
#include <gtest/gtest.h>

#include "native_path_policy/purpose_rules.hpp"
#include "quarno_home/quarno_home.hpp"
#include "home_env.hpp"
#include "test_env.hpp"

using namespace zelvo;
using namespace zelvo::native_path_policy;
using native_backend_lease::NativePathKind;
using Op = native_backend_lease::NativePathOperation;
namespace fs = std::filesystem;

namespace {

// Reduces a result to acceptance or its refusal text; the kind and operations of an accepted path
// have to be compared separately.
std::string outcome(const Result<ClassifiedPath>& r) { return r.ok() ? "<accepted>" : r.error(); }

using zt::with_home;

}  // namespace

TEST(ModelAndDatasetRules, AcceptByExtensionOnlyFiles) {
  zt::TempDir tmp;
  // The upper-case names show that letter case in the extension is ignored. To std::filesystem,
  // "gguf" and ".gguf" have no extension at all, and that of "weights.gguf.part" is ".part", so
  // none of the three counts as a model.
  for (const char* name : {"model.GGUF", "gguf", ".gguf", "data.JSONL", "data.tsv", "data.csv", "weights.gguf.part"})
    zt::write_file(tmp / name, "x");
  // Both folders carry an extension that would pass for a file, so their refusal can come only
  // from being folders.
  fs::create_directory(tmp / "x.gguf");
  fs::create_directory(tmp / "folder.csv");

  auto model = classify_native_model_path(tmp / "model.GGUF");
  // Has to stop the test on failure, since the next lines read through the result.
  ASSERT_TRUE(model.ok()) << model.error();
  EXPECT_EQ(model->kind, NativePathKind::Model);
  // Comparing vectors makes the order part of the contract, not just the set of operations.
  EXPECT_EQ(model->allowed_operations, (std::vector<Op>{Op::ValidateModel, Op::LoadModel, Op::Reveal}));

  auto dataset = classify_native_dataset_path(tmp / "data.JSONL");
  ASSERT_TRUE(dataset.ok()) << dataset.error();
  EXPECT_EQ(dataset->kind, NativePathKind::Dataset);
  EXPECT_EQ(dataset->allowed_operations, (std::vector<Op>{Op::DatasetImport, Op::Reveal}));

  // The text names four types, and .tsv is not among them, which is why data.tsv gets this answer
  // although it is a plain table file.
  const std::string dataset_type = "Unsupported training dataset type. Supported: .csv, .json, .jsonl, .parquet";
  EXPECT_EQ(outcome(classify_native_model_path(tmp / "gguf")), kModelTypeRefused);
  EXPECT_EQ(outcome(classify_native_model_path(tmp / ".gguf")), kModelTypeRefused);
  EXPECT_EQ(outcome(classify_native_model_path(tmp / "weights.gguf.part")), kModelTypeRefused);
  EXPECT_EQ(outcome(classify_native_model_path(tmp / "x.gguf")), kModelFolderRefused);
  // This file is never created. The extension is fine, so the answer carries the system's own
  // error for a missing file.
  EXPECT_EQ(outcome(classify_native_model_path(tmp / "nothing.gguf")),
            "Path is not available: No such file or directory (os error 2)");
  EXPECT_EQ(outcome(classify_native_dataset_path(tmp / "data.tsv")), dataset_type);
  EXPECT_EQ(outcome(classify_native_dataset_path(tmp / "folder.csv")), kDatasetFolderRefused);
  // The path has no dataset extension either, yet the device refusal is what comes back: the
  // device check has to run before the type check.
  EXPECT_EQ(outcome(classify_native_dataset_path("/dev/null")), kDevicePathRefused);
}

TEST(ArtifactKinds, NamesAndFolders) {
  EXPECT_EQ(to_string(NativeArtifactKind::RecipeArtifact), "recipe-artifact");
  EXPECT_EQ(parse_native_artifact_kind("dataset-upload").value(), NativeArtifactKind::DatasetUpload);
  // The folder is relative and may be several levels deep; it is meant to be joined to the quarno
  // root.
  EXPECT_EQ(artifact_root_below_quarno(NativeArtifactKind::DatasetUpload), fs::path("assets/datasets/uploads"));
  // Names are matched with their letter case, so "Export" is unknown although `export` is in the
  // list. The refusal repeats the input and lists the names in a fixed order.
  EXPECT_EQ(parse_native_artifact_kind("Export").error(),
            "unknown variant `Export`, expected one of `training-output`, `export`, `dataset-upload`, "
            "`recipe-artifact`, `diagnostic-log`");
}

TEST(ArtifactRule, StaysInsideTheKindsFolderAndAwayFromBackendState) {
  zt::TempDir tmp;
  const fs::path home = tmp / "home";
  const fs::path quarno = home / ".zelvo-ai" / "quarno";
  // A folder with a document's extension: it must get Reveal without Open, unlike the file
  // report.MD beside it.
  fs::create_directories(quarno / "exports" / "notes.md");
  fs::create_directories(quarno / "exports" / "Auth");
  fs::create_directories(quarno / "outputs" / "run-1");
  fs::create_directories(quarno / "logs");
  for (const char* name : {"report.MD", "table.parquet", "image.png", "run.SH", "author.txt"})
    zt::write_file(quarno / "exports" / name, "x");
  zt::write_file(quarno / "exports" / "Auth" / "x.txt", "x");
  zt::write_file(quarno / "logs" / "auth.db-wal", "x");
  zt::write_file(quarno / "logs" / "server.log", "x");
  zt::write_file(quarno / "outputs" / "run-1" / "metrics.csv", "x");
  // Shares its first letters with "exports", to catch a check that compares paths as plain text
  // instead of by component.
  fs::create_directories(quarno / "exports-old");
  zt::write_file(quarno / "exports-old" / "a.txt", "x");

  // classify_artifact_path is given no home, so the calls have to run while this home is in force.
  with_home(home, [&] {
    // Each kind is tied to its own folder: metrics.csv is refused as an Export and accepted as a
    // TrainingOutput. Auth/x.txt and auth.db-wal count as backend state, while author.txt does
    // not, so starting with "auth" is not enough. No folder was set up for recipe artifacts, so
    // that row reports a missing root and not a path outside it.
    const struct {
      NativeArtifactKind kind;
      fs::path path;
      std::string outcome;
      // Left empty for refused paths, where it is not compared.
      std::vector<Op> operations;
    } cases[] = {
        {NativeArtifactKind::Export, quarno / "exports", "<accepted>", {Op::Reveal}},
        {NativeArtifactKind::Export, quarno / "exports" / "report.MD", "<accepted>", {Op::Reveal, Op::Open}},
        {NativeArtifactKind::Export, quarno / "exports" / "table.parquet", "<accepted>", {Op::Reveal, Op::Open}},
        {NativeArtifactKind::Export, quarno / "exports" / "image.png", "<accepted>", {Op::Reveal}},
        {NativeArtifactKind::Export, quarno / "exports" / "notes.md", "<accepted>", {Op::Reveal}},
        {NativeArtifactKind::Export, quarno / "exports" / "author.txt", "<accepted>", {Op::Reveal, Op::Open}},
        {NativeArtifactKind::Export, quarno / "exports" / "run.SH", kArtifactExecutable, {}},
        {NativeArtifactKind::Export, quarno / "exports" / "Auth" / "x.txt", kArtifactSensitiveState, {}},
        {NativeArtifactKind::DiagnosticLog, quarno / "logs" / "auth.db-wal", kArtifactSensitiveState, {}},
        {NativeArtifactKind::DiagnosticLog, quarno / "logs" / "server.log", "<accepted>", {Op::Reveal, Op::Open}},
        {NativeArtifactKind::Export, quarno / "outputs" / "run-1" / "metrics.csv", kArtifactOutsideRoot, {}},
        {NativeArtifactKind::TrainingOutput, quarno / "outputs" / "run-1" / "metrics.csv", "<accepted>",
         {Op::Reveal, Op::Open}},
        // "exports-old" is not inside "exports".
        {NativeArtifactKind::Export, quarno / "exports-old" / "a.txt", kArtifactOutsideRoot, {}},
        {NativeArtifactKind::RecipeArtifact, quarno / "exports" / "report.MD", kArtifactRootUnavailable, {}},
    };
    for (const auto& c : cases) {
      const auto r = classify_artifact_path(c.kind, c.path);
      EXPECT_EQ(outcome(r), c.outcome) << c.path;
      // A refused result holds no classified path, so its kind and operations may be read only
      // here.
      if (r.ok()) {
        EXPECT_EQ(r->kind, NativePathKind::Artifact);
        EXPECT_EQ(r->allowed_operations, c.operations) << c.path;
      }
    }
  });
}

// Goes through three states in order: no choice made, a choice file written, and no home to be
// found. The same new.txt gets a different answer in each.
TEST(ArtifactRule, FollowsTheChosenQuarnoRootAndNeedsAHome) {
  zt::TempDir tmp;
  const fs::path home = tmp / "home";
  const fs::path chosen = tmp / "chosen";
  fs::create_directories(home / ".zelvo-ai" / "quarno" / "exports");
  fs::create_directories(chosen / "exports");
  zt::write_file(home / ".zelvo-ai" / "quarno" / "exports" / "old.txt", "x");
  zt::write_file(chosen / "exports" / "new.txt", "x");

  with_home(home, [&] {
    // Until the choice file exists, the default root below the home applies and the chosen folder
    // is an ordinary outside folder.
    EXPECT_EQ(outcome(classify_artifact_path(NativeArtifactKind::Export, chosen / "exports" / "new.txt")),
              kArtifactOutsideRoot);
    // The spaces before the path and the newline after it must be trimmed. The file is written
    // between two calls in one process, so the choice has to be read again for each call.
    zt::write_file(quarno_home::choice_file_for_home(home), "  " + chosen.string() + "\n");
    EXPECT_EQ(outcome(classify_artifact_path(NativeArtifactKind::Export, chosen / "exports" / "new.txt")),
              "<accepted>");
    // A choice replaces the default root and does not add to it: old.txt still exists but no
    // longer counts as inside.
    EXPECT_EQ(outcome(classify_artifact_path(NativeArtifactKind::Export,
                                             home / ".zelvo-ai" / "quarno" / "exports" / "old.txt")),
              kArtifactOutsideRoot);
  });
  // Runs in a child so that the removed variable and the replaced lookup do not carry over into
  // later tests.
  const int status = zt::run_in_child([&] {
    unsetenv("HOME");
    // Clearing HOME alone would not be enough, because the user database could still supply a home
    // folder.
    quarno_home::set_user_db_home_lookup_for_tests([] { return std::optional<fs::path>(); });
    EXPECT_EQ(outcome(classify_artifact_path(NativeArtifactKind::Export, chosen / "exports" / "new.txt")),
              kArtifactHomeUnknown);
  });
  // A failed check in the child does not mark this process's test as failed, so the status has to
  // be compared here.
  EXPECT_EQ(status, 0);
}
