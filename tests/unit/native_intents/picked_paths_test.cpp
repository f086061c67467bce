// What the pickers make of a chosen location once the dialog answered.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "native_intents/intake_state.hpp"
#include "native_intents/picked_paths.hpp"
#include "native_path_policy/purpose_rules.hpp"
#include "test_env.hpp"
#include "util/crypto.hpp"

using namespace zelvo;
using namespace zelvo::native_intents;
namespace fs = std::filesystem;

namespace {

// Fills the caller's key before building the state from it, so the test holds the same bytes that
// sign the leases and can verify them.
std::shared_ptr<NativeIntakeState> make_state(PathLeaseKey& key) {
  key.fill(0x11);
  return NativeIntakeState::with_key(key);
}

// Returns the decoded payload and reports through signed_ok whether the signature matches the
// encoded text before the dot. Text that does not decode parses as null, so the caller's
// comparisons fail in place of an exception here.
nlohmann::ordered_json lease_payload(const std::string& lease, const PathLeaseKey& key, bool& signed_ok) {
  const auto dot = lease.find('.');
  const auto bytes = util::base64url_decode_nopad(lease.substr(0, dot));
  signed_ok = util::base64url_encode_nopad(util::hmac_sha256(std::span<const std::uint8_t>(key), lease.substr(0, dot))) ==
              lease.substr(dot + 1);
  return nlohmann::ordered_json::parse(bytes ? std::string(bytes->begin(), bytes->end()) : "null");
}

}  // namespace

TEST(PickedPaths, DocumentFolderBecomesALinkDocumentsLease) {
  zt::TempDir tmp;
  fs::create_directories(tmp / "home" / "Papers");
  zt::write_file(tmp / "home" / "notes.txt", "x");
  PathLeaseKey key;
  auto state = make_state(key);
  // The home is handed in explicitly, which keeps the outcome independent of the account that runs
  // the test.
  native_path_policy::DocumentFolderRoots roots;
  roots.homes = {tmp / "home"};

  const auto first = document_folder_selection(*state, tmp / "home" / "Papers", roots);
  const auto second = document_folder_selection(*state, tmp / "home" / "Papers", roots);
  ASSERT_TRUE(first.ok() && second.ok()) << (first.ok() ? "" : first.error());
  std::vector<std::string> keys;
  for (const auto& item : first->items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"token", "displayName", "expiresAtMs"}));
  EXPECT_EQ((*first)["displayName"], "Papers");
  // Picking the same folder twice gives two separate leases.
  EXPECT_NE((*first)["token"], (*second)["token"]);

  bool signed_ok = false;
  // For a picked folder the "token" field is the signed lease itself, not a token to be exchanged
  // for one later, so it decodes directly.
  const auto payload = lease_payload((*first)["token"], key, signed_ok);
  EXPECT_TRUE(signed_ok);
  EXPECT_EQ(payload["operation"], "link-documents");
  EXPECT_EQ(payload["path_kind"], "document-folder");
  EXPECT_EQ(payload["path_type"], "directory");
  EXPECT_EQ(payload["source_kind"], "dialog");
  EXPECT_EQ(payload["canonical_path"], (tmp / "home" / "Papers").string());
  // Size and modification time are null for a directory, which leaves the device and file identity
  // to tell whether it is still the same folder.
  EXPECT_EQ(payload["size_bytes"], nullptr);
  EXPECT_EQ(payload["modified_ms"], nullptr);
  EXPECT_TRUE(payload["device_id"].is_string());
  EXPECT_EQ(payload["expires_at_ms"].get<std::uint64_t>(), (*first)["expiresAtMs"].get<std::uint64_t>());

  // The home folder itself is refused although a folder directly inside it was accepted above.
  EXPECT_EQ(document_folder_selection(*state, tmp / "home", roots).error(), native_path_policy::kDocumentFolderHome);
  EXPECT_EQ(document_folder_selection(*state, tmp / "home" / "notes.txt", roots).error(),
            native_path_policy::kDocumentFolderNotFolder);
}

TEST(PickedPaths, FoldersAndModels) {
  zt::TempDir tmp;
  fs::create_directories(tmp / "models");
  fs::create_directory_symlink(tmp / "models", tmp / "link");
  zt::write_file(tmp / "models" / "m.gguf", "GGUF");
  zt::write_file(tmp / "models" / "m.bin", "x");
  // A picked link is resolved and the real folder is returned, where a dropped dataset link is
  // refused.
  EXPECT_EQ(use_picked_folder(tmp / "link").value(), (tmp / "models").string());
  EXPECT_EQ(use_picked_folder(tmp / "models" / "m.gguf").error(), kNotAFolder);
  EXPECT_EQ(use_picked_folder(tmp / "gone").error(),
            "Could not use the selected folder: No such file or directory (os error 2)");

  PathLeaseKey key;
  auto state = make_state(key);
  const auto model = register_picked_model(*state, tmp / "models" / "m.gguf");
  ASSERT_TRUE(model.ok()) << model.error();
  EXPECT_EQ(model->source_kind, NativePathSourceKind::Dialog);
  EXPECT_NE(register_picked_model(*state, tmp / "models" / "m.gguf")->path.token, model->path.token);
  // The entry is usable for loading at once; choosing the file in the dialog takes the place of a
  // drop record.
  EXPECT_TRUE(state->entry_for_operation(model->path.token, NativePathOperation::LoadModel).ok());
  // The file exists and is readable, so the refusal comes from its type alone.
  EXPECT_EQ(register_picked_model(*state, tmp / "models" / "m.bin").error(), native_path_policy::kModelTypeRefused);
}
