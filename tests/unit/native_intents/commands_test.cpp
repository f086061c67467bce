// The intake commands through the dispatcher, as the page calls them:
// registration against drop grants, leases for the backend, opening and
// revealing through the desktop opener, artifacts and attachment reads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "../app/app_fixture.hpp"
#include "home_env.hpp"
#include "native_intents/attachment_read.hpp"
#include "native_intents/commands.hpp"
#include "native_intents/entry_check.hpp"
#include "native_intents/intake_state.hpp"
#include "native_path_policy/classify.hpp"
#include "native_path_policy/purpose_rules.hpp"
#include "quarno_home/commands.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

using namespace zelvo;
using namespace zelvo::native_intents;
namespace fs = std::filesystem;
using framework::Json;

namespace {

// Spelled out here and not taken from the code under test, so a change of the wording shows up as
// a failure.
constexpr const char* kOnlyMain = "Native path commands are only available to the main window.";

// An app with the intake commands registered on a table of its own. The lease key is fixed, so
// tests can verify signatures, and the state is shared with the app, so they can record drops or
// insert entries without going through a command.
struct IntakeWorld : zt::AppFixture {
  IntakeWorld() {
    // The key must be filled before the state is built from it; decode_lease later checks
    // signatures against this same member.
    key.fill(0x5A);
    state = NativeIntakeState::with_key(key);
    app.state().manage<NativeIntakeState>(state);
    register_commands(table);
  }
  zt::Reply run(const std::string& command, Json payload, const std::string& webview = "main") {
    return call(table, command, std::move(payload), webview);
  }
  // Runs a command that is expected to succeed and parses its reply. A refusal is reported with
  // its text and gives a null value. EXPECT is used because the ASSERT macros work only in
  // functions that return void.
  Json ok_json(const std::string& command, Json payload) {
    const auto reply = run(command, std::move(payload));
    EXPECT_TRUE(reply.ok) << command << ": " << reply.text;
    return reply.ok ? Json::parse(reply.text) : Json();
  }

  PathLeaseKey key{};
  std::shared_ptr<NativeIntakeState> state;
  framework::CommandTable table;
};

// The payload is an ordered_json so that the order of the lease's fields survives parsing and can
// be compared. The defaults describe a lease that could not be decoded.
struct DecodedLease {
  nlohmann::ordered_json payload;
  bool signature_ok = false;
};

// Splits a lease of the form payload.signature, both parts being unpadded base64url. The signature
// is an HMAC-SHA256 over the encoded payload text, not over the decoded JSON, so it is recomputed
// from that substring.
DecodedLease decode_lease(const std::string& lease, const PathLeaseKey& key) {
  const auto dot = lease.find('.');
  const std::string payload = lease.substr(0, dot);
  const auto bytes = util::base64url_decode_nopad(payload);
  DecodedLease out;
  // Without a dot there is no signature to compare, and without decodable bytes there is nothing
  // to parse; both cases return with signature_ok false.
  if (!bytes || dot == std::string::npos) return out;
  out.payload = nlohmann::ordered_json::parse(std::string(bytes->begin(), bytes->end()));
  out.signature_ok =
      util::base64url_encode_nopad(util::hmac_sha256(std::span<const std::uint8_t>(key), payload)) == lease.substr(dot + 1);
  return out;
}

}  // namespace

TEST(IntakeCommands, AnswerOnlyTheMainWindowAfterReadingTheirKeys) {
  IntakeWorld w;
  zt::write_file(w.tmp / "data.csv", "a\n");
  // The file is granted to the main window first, so the refusals below come from the calling
  // window and not from a missing drop.
  record_webview_drop(*w.state, "main", {w.tmp / "data.csv"});
  const std::string path = (w.tmp / "data.csv").string();
  // The arguments are complete for each command, otherwise the argument error would come first.
  // The tokens are unknown, so getting the window refusal also shows that the window is checked
  // before the token is looked up.
  const struct {
    const char* command;
    Json payload;
  } cases[] = {
      {"register_native_dataset_path", {{"path", path}}},
      {"register_native_attachment_path", {{"path", path}}},
      {"register_native_model_path", {{"path", path}}},
      {"drain_native_intents", Json::object()},
      {"open_path_token", {{"token", "path_x"}}},
      {"reveal_path_token", {{"token", "path_x"}}},
      {"register_artifact_path", {{"kind", "export"}, {"path", path}}},
      {"consume_native_path_token", {{"token", "path_x"}, {"operation", "attach"}}},
      {"read_native_attachment_file", {{"token", "path_x"}}},
  };
  for (const auto& c : cases) {
    const auto reply = w.run(c.command, c.payload, "zelvo-browser-tab");
    EXPECT_FALSE(reply.ok) << c.command;
    EXPECT_EQ(reply.text, kOnlyMain) << c.command;
  }
  // The two command groups keep separate constants for this refusal; the page must see the same
  // text from both.
  EXPECT_EQ(std::string(quarno_home::kOnlyMainWindow), kOnlyMain);
  // The same foreign window with a missing key gets the argument error, which places argument
  // parsing before the window check.
  EXPECT_EQ(w.run("register_native_dataset_path", Json::object(), "zelvo-browser-tab").text,
            "invalid args `path` for command `register_native_dataset_path`: command register_native_dataset_path "
            "missing required key path");
  EXPECT_EQ(w.run("drain_native_intents", Json::object()).text, "[]");
}

// Covers who may register what: datasets and attachments need a recorded drop of that exact path,
// while a model does not.
TEST(IntakeCommands, DatasetsAndAttachmentsMustHaveBeenDropped) {
  IntakeWorld w;
  zt::write_file(w.tmp / "data.csv", "a\n");
  zt::write_file(w.tmp / "notes.txt", "x");
  zt::write_file(w.tmp / "archive.rar", "x");
  zt::write_file(w.tmp / "model.gguf", "GGUF");
  fs::create_symlink(w.tmp / "data.csv", w.tmp / "link.csv");
  const auto path = [&](const char* name) { return Json{{"path", (w.tmp / name).string()}}; };

  EXPECT_EQ(w.run("register_native_dataset_path", path("data.csv")).text, kDatasetNotDropped);
  EXPECT_EQ(w.run("register_native_attachment_path", path("notes.txt")).text, kAttachmentNotDropped);
  // The archive and the symlink are part of the drop on purpose. Their refusals further down must
  // then come from the type and link rules, not from a missing grant. The model is left out.
  record_webview_drop(*w.state, "main",
                      {w.tmp / "data.csv", w.tmp / "notes.txt", w.tmp / "archive.rar", w.tmp / "link.csv"});

  const Json dataset = w.ok_json("register_native_dataset_path", path("data.csv"));
  EXPECT_EQ(dataset["sourceKind"], "drop");
  EXPECT_EQ(dataset["kind"], "dataset");
  // Two plain strings in braces make a JSON array here, not a key and value pair, so this compares
  // the ordered list of operations.
  EXPECT_EQ(dataset["path"]["allowedOperations"], (Json{"dataset-import", "reveal"}));
  EXPECT_TRUE(std::regex_match(dataset["id"].get<std::string>(), std::regex("intent_[0-9a-f]{48}")));
  // Registering does not use up the grant: the same dropped path registers again and gets a new
  // token.
  const Json again = w.ok_json("register_native_dataset_path", path("data.csv"));
  EXPECT_NE(again["path"]["token"], dataset["path"]["token"]);

  EXPECT_EQ(w.ok_json("register_native_attachment_path", path("notes.txt"))["kind"], "attachment");
  EXPECT_TRUE(util::starts_with(w.run("register_native_attachment_path", path("archive.rar")).text,
                                "Unsupported attachment type. Supported: .pdf, .txt, .md"));
  EXPECT_EQ(w.run("register_native_dataset_path", path("link.csv")).text, native_path_policy::kSymlinkRefused);
  EXPECT_EQ(w.run("register_native_dataset_path", path("notes.txt")).text,
            "Unsupported training dataset type. Supported: .csv, .json, .jsonl, .parquet");

  // Accepted although model.gguf was never recorded as dropped, and still labelled with the source
  // "drop".
  const Json model = w.ok_json("register_native_model_path", path("model.gguf"));
  EXPECT_EQ(model["sourceKind"], "drop");
  EXPECT_EQ(model["path"]["allowedOperations"], (Json{"validate-model", "load-model", "reveal"}));

  // A dropped file moved to a new name lost its grant with its old name.
  fs::rename(w.tmp / "data.csv", w.tmp / "renamed.csv");
  EXPECT_EQ(w.run("register_native_dataset_path", path("renamed.csv")).text, kDatasetNotDropped);
  // Registered intents went back in their own replies, so none of them is waiting in the queue.
  EXPECT_EQ(w.run("drain_native_intents", Json::object()).text, "[]");
}

// Follows one model token through refused operations, two leases and a change of the file. The
// token stays usable after each lease; what expires is the lease.
TEST(IntakeCommands, ConsumingATokenSignsAFreshLeaseEachTime) {
  IntakeWorld w;
  zt::write_file(w.tmp / "model.gguf", "GGUF");
  const Json model = w.ok_json("register_native_model_path", {{"path", (w.tmp / "model.gguf").string()}});
  const std::string token = model["path"]["token"];

  // A known and an unknown token get the same answer, so these operations are turned away before
  // the token is looked up.
  for (const char* operation : {"open", "reveal"}) {
    EXPECT_EQ(w.run("consume_native_path_token", {{"token", token}, {"operation", operation}}).text, kLeaseNotForShell);
    EXPECT_EQ(w.run("consume_native_path_token", {{"token", "path_unknown"}, {"operation", operation}}).text,
              kLeaseNotForShell);
  }
  // These are valid operation names that a model entry does not allow, unlike the misspelt one
  // below, which fails while the arguments are parsed.
  for (const char* operation : {"link-documents", "dataset-preview", "attach"})
    EXPECT_EQ(w.run("consume_native_path_token", {{"token", token}, {"operation", operation}}).text,
              kOperationNotAllowed);
  // Operation names are case-sensitive.
  EXPECT_TRUE(util::starts_with(w.run("consume_native_path_token", {{"token", token}, {"operation", "Load-Model"}}).text,
                                "invalid args `operation` for command `consume_native_path_token`: unknown variant"));

  const Json first = w.ok_json("consume_native_path_token", {{"token", token}, {"operation", "load-model"}});
  const Json second = w.ok_json("consume_native_path_token", {{"token", token}, {"operation", "validate-model"}});
  ASSERT_TRUE(first.is_object() && second.is_object());
  // The first 20 characters run up to the opening quote of the value, which pins nativePathLease
  // as the first key of the reply.
  EXPECT_EQ(first.dump().substr(0, 20), R"({"nativePathLease":")");
  EXPECT_EQ(first["displayLabel"], "model.gguf");
  EXPECT_NE(first["nativePathLease"], second["nativePathLease"]);

  const auto lease = decode_lease(first["nativePathLease"], w.key);
  EXPECT_TRUE(lease.signature_ok);
  std::vector<std::string> keys;
  for (const auto& item : lease.payload.items()) keys.push_back(item.key());
  // Compares names and order together, so adding, dropping or moving a field of the lease fails
  // here.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "operation", "canonical_path", "path_kind", "path_type",
                                            "source_kind", "token_id_hash", "issued_at_ms", "expires_at_ms", "nonce",
                                            "display_label", "size_bytes", "modified_ms", "device_id", "file_id"}));
  EXPECT_EQ(lease.payload["operation"], "load-model");
  EXPECT_EQ(lease.payload["canonical_path"], (w.tmp / "model.gguf").string());
  EXPECT_EQ(lease.payload["path_kind"], "model");
  EXPECT_EQ(lease.payload["path_type"], "file");
  EXPECT_EQ(lease.payload["source_kind"], "drop");
  // The lease carries the SHA-256 of the token in this field, so its holder can match a token
  // without being handed it here.
  EXPECT_EQ(lease.payload["token_id_hash"], util::sha256_hex(token));
  EXPECT_EQ(lease.payload["size_bytes"], 4);
  // A lease lasts 120000 ms, two minutes from its issue. The reply repeats the expiry, and the
  // next check ties the two values together.
  EXPECT_EQ(lease.payload["expires_at_ms"].get<std::uint64_t>() - lease.payload["issued_at_ms"].get<std::uint64_t>(),
            120000u);
  EXPECT_EQ(first["expiresAtMs"], lease.payload["expires_at_ms"]);
  EXPECT_TRUE(decode_lease(second["nativePathLease"], w.key).signature_ok);

  // Appended to after it was picked: still revealed, never leased.
  zt::write_file(w.tmp / "model.gguf", "GGUF and more");
  // The file grew from 4 to 13 bytes, so it no longer matches what was registered. Leasing insists
  // on that match; revealing just needs the path to be there.
  EXPECT_EQ(w.run("consume_native_path_token", {{"token", token}, {"operation", "load-model"}}).text, kPathChanged);
  EXPECT_TRUE(w.run("reveal_path_token", {{"token", token}}).ok);
}

TEST(IntakeCommands, LeasePathsAreTextWithReplacementCharacters) {
  IntakeWorld w;
  zt::write_file(w.tmp / "caf\xE9.csv", "a\n");
  // A path with a raw 0xE9 byte cannot travel in JSON text, so the entry is classified and
  // inserted directly where other tests call a register command.
  const auto classified = native_path_policy::classify_native_dataset_path(w.tmp / "caf\xE9.csv");
  ASSERT_TRUE(classified.ok()) << classified.error();
  const auto entry = w.state->insert_entry(*classified, NativePathSourceKind::Drop, NativePathClass::dataset());
  const Json lease = w.ok_json("consume_native_path_token", {{"token", entry->token}, {"operation", "dataset-import"}});
  const auto decoded = decode_lease(lease["nativePathLease"], w.key);
  EXPECT_EQ(decoded.payload["canonical_path"], (w.tmp / "caf\xEF\xBF\xBD.csv").string());
  // The label does not get the replacement character that the path gets; a file name that is not
  // valid UTF-8 falls back to this fixed text.
  EXPECT_EQ(decoded.payload["display_label"], "Selected path");
}

TEST(IntakeCommands, ArtifactsOpenAndRevealThroughTheDesktopOpener) {
  zt::TempDir tmp;
  const fs::path home = tmp / "home";
  const fs::path exports = home / ".zelvo-ai" / "quarno" / "exports";
  fs::create_directories(exports / "run-1");
  zt::write_file(exports / "report.md", "# Report\n");
  zt::write_file(exports / "image.png", "png");
  // The world is built inside with_home so that the artifact commands run while the temporary home
  // is in force.
  zt::with_home(home, [&] {
    IntakeWorld w;
    auto artifact = [&](const fs::path& path) {
      return w.ok_json("register_artifact_path", {{"kind", "export"}, {"path", path.string()}});
    };
    const Json report = artifact(exports / "report.md");
    // A Markdown report may be opened as well as revealed. The PNG below is registered under the
    // same kind, yet its open is refused, so the permission depends on the file.
    EXPECT_EQ(report["allowedOperations"], (Json{"reveal", "open"}));
    EXPECT_NE(artifact(exports / "report.md")["token"], report["token"]);
    const Json folder = artifact(exports / "run-1");
    // A directory has no size of its own to report, so the field is present but null.
    EXPECT_EQ(folder["sizeBytes"], nullptr);
    const Json image = artifact(exports / "image.png");

    EXPECT_EQ(w.run("open_path_token", {{"token", report["token"]}}).text, "null");
    EXPECT_EQ(w.run("reveal_path_token", {{"token", report["token"]}}).text, "null");
    EXPECT_EQ(w.run("reveal_path_token", {{"token", folder["token"]}}).text, "null");
    EXPECT_EQ(w.run("open_path_token", {{"token", image["token"]}}).text, kOperationNotAllowed);
    // Opening hands over the file itself, revealing a file hands over the folder around it, and
    // revealing a folder hands over that folder. The refused image leaves no trace, so the
    // operation is checked before the opener is called.
    EXPECT_EQ(w.app.opener().opened(), (std::vector<fs::path>{exports / "report.md", exports, exports / "run-1"}));

    w.app.opener().fail_next("No such file or directory (os error 2)");
    EXPECT_EQ(w.run("open_path_token", {{"token", report["token"]}}).text,
              "Failed to open path: No such file or directory (os error 2)");
    w.app.opener().fail_next("no launcher is available");
    EXPECT_EQ(w.run("reveal_path_token", {{"token", report["token"]}}).text,
              "Failed to reveal path: no launcher is available");

    // The path does not exist, but the bad kind is what gets reported, since arguments are parsed
    // before the disk is consulted.
    EXPECT_EQ(w.run("register_artifact_path", {{"kind", "backup"}, {"path", "/nonexistent"}}).text,
              "invalid args `kind` for command `register_artifact_path`: unknown variant `backup`, expected one of "
              "`training-output`, `export`, `dataset-upload`, `recipe-artifact`, `diagnostic-log`");
    EXPECT_EQ(w.run("register_artifact_path", {{"kind", "logs"}, {"path", (exports / "report.md").string()}}).text.find(
                  "invalid args `kind`"),
              0u);
    // The kind selects the root to check against. This same file is accepted as an export, but the
    // diagnostic-log root is unavailable in this home.
    EXPECT_EQ(w.run("register_artifact_path", {{"kind", "diagnostic-log"}, {"path", (exports / "report.md").string()}}).text,
              native_path_policy::kArtifactRootUnavailable);

    // A missing file fails the check again before anything is opened.
    fs::remove(exports / "report.md");
    EXPECT_EQ(w.run("reveal_path_token", {{"token", report["token"]}}).text,
              "Path is not available: No such file or directory (os error 2)");
  });
}

TEST(RevealInFileManager, OpensTheFolderThatHoldsThePath) {
  zt::TempDir tmp;
  fs::create_directory(tmp / "folder");
  zt::write_file(tmp / "folder" / "a.txt", "x");
  zt::FakeOpener opener;
  // A folder maps to itself, and a file maps to its parent whether or not it still exists. For
  // "gone/" the trailing slash has to be ignored, because taking the parent of that text would
  // merely strip the slash and name the missing folder. The root has no folder above it and maps
  // to itself.
  for (const fs::path& path : {tmp / "folder", tmp / "folder" / "a.txt", tmp / "folder" / "gone.txt",
                               fs::path((tmp / "folder" / "gone").string() + "/"), fs::path("/")})
    EXPECT_TRUE(reveal_in_file_manager(opener, path).ok()) << path;
  EXPECT_EQ(opener.opened(),
            (std::vector<fs::path>{tmp / "folder", tmp / "folder", tmp / "folder", tmp / "folder", "/"}));
}

TEST(IntakeCommands, AttachmentsAreReadByToken) {
  IntakeWorld w;
  zt::write_file(w.tmp / "notes.txt", "hello");
  zt::write_file(w.tmp / "data.csv", "a\n");
  record_webview_drop(*w.state, "main", {w.tmp / "notes.txt", w.tmp / "data.csv"});
  const Json attachment = w.ok_json("register_native_attachment_path", {{"path", (w.tmp / "notes.txt").string()}});
  const Json dataset = w.ok_json("register_native_dataset_path", {{"path", (w.tmp / "data.csv").string()}});

  EXPECT_EQ(w.run("read_native_attachment_file", {{"token", attachment["path"]["token"]}}).text,
            R"({"name":"notes.txt","mimeType":"text/plain","base64":"aGVsbG8="})");
  // The dataset token is live, so this is a refusal of the operation; the unknown token after it
  // fails at the lookup with a different text.
  EXPECT_EQ(w.run("read_native_attachment_file", {{"token", dataset["path"]["token"]}}).text, kOperationNotAllowed);
  EXPECT_EQ(w.run("read_native_attachment_file", {{"token", "path_unknown"}}).text, kTokenUnavailable);
  // The new text is 14 bytes long instead of 5, so the change is visible even if the clock has not
  // moved on since the first write.
  zt::write_file(w.tmp / "notes.txt", "hello, changed");
  EXPECT_EQ(w.run("read_native_attachment_file", {{"token", attachment["path"]["token"]}}).text, kPathChanged);
}
