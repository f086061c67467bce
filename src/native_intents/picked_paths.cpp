/*
 * Turns the user's answer from a native chooser into what the page may hold: plain path text for a
 * folder, a signed lease for a document folder, or a registered intent for a model. Only the model
 * goes into the registry; the document folder needs just the key from it.
 */
#include "native_intents/picked_paths.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "native_backend_lease/lease.hpp"
#include "native_intents/entry_check.hpp"
#include "util/os_error.hpp"

namespace zelvo::native_intents {

Result<std::string> use_picked_folder(const fs::path& chosen) {
  std::error_code ec;
  // canonical also succeeds for an ordinary file, so the folder test below is still needed. A
  // missing path already fails here with the system's error text.
  const fs::path canonical = fs::canonical(chosen, ec);
  if (ec) return err(fmt::format(fmt::runtime(kFolderUnusable), util::os_error_text(ec)));
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return err(kNotAFolder);
  return portable_path_string(canonical);
}

Result<nlohmann::ordered_json> document_folder_selection(const NativeIntakeState& state, const fs::path& chosen,
                                                         const native_path_policy::DocumentFolderRoots& roots) {
  const auto folder = ZTRY(native_path_policy::classify_document_folder(chosen, roots));
  native_backend_lease::NativePathLeaseRequest request;
  request.operation = NativePathOperation::LinkDocuments;
  request.canonical_path = portable_path_string(folder.canonical_path);
  request.is_dir = true;
  request.kind = NativePathKind::DocumentFolder;
  request.source_kind = NativePathSourceKind::Dialog;
  // A token of its own for this lease alone; it is registered nowhere.
  request.token = native_backend_lease::random_token("path_");
  request.display_label = folder.display_label;
  // The folder is tied to the lease by its device and file id. Size and modification time are not
  // set in the request.
  request.device_id = folder.device_id;
  request.file_id = folder.file_id;
  const auto lease = ZTRY(native_backend_lease::sign_path_lease(state.path_lease_key(), std::move(request)));
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // The page's "token" here is the signed lease itself, not the random token put into the request,
  // so it cannot be looked up with entry_for_operation.
  out["token"] = lease.native_path_lease;
  out["displayName"] = lease.display_label;
  out["expiresAtMs"] = lease.expires_at_ms;
  return out;
}

Result<NativeIntent> register_picked_model(NativeIntakeState& state, const fs::path& chosen) {
  const auto classified = ZTRY(native_path_policy::classify_native_model_path(chosen));
  // The user's choice in the dialog takes the place of a drop, so no grant is looked up. The model
  // class makes later checks use the classifier that accepted the path here.
  return state.register_classified_path(classified, NativePathSourceKind::Dialog, NativePathClass::model());
}

}  // namespace zelvo::native_intents
