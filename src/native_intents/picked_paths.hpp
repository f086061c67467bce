#pragma once
// What the folder and model pickers do with the location the user chose:
// everything after the native dialog has answered. A model folder or a
// download folder is handed back as text; a document folder passes the
// document-folder rules and becomes a signed "link-documents" lease for the
// backend (no token is registered for it); a model file is classified and
// registered under a path token.

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "native_intents/intake_state.hpp"
#include "native_path_policy/document_folder.hpp"
#include "util/result.hpp"

namespace zelvo::native_intents {

inline constexpr const char* kFolderUnusable = "Could not use the selected folder: {}";
inline constexpr const char* kNotAFolder = "The selected location is not a folder.";
inline constexpr const char* kOnlyLocalFolders = "Only local filesystem folders are supported.";
inline constexpr const char* kOnlyLocalModelPaths = "Only local filesystem model paths are supported.";

// The canonical form of a chosen folder, as text.
Result<std::string> use_picked_folder(const fs::path& chosen);

// {"token": the signed lease, "displayName", "expiresAtMs"} in this order,
// for a chosen document folder that the rules accept under `roots`.
Result<nlohmann::ordered_json> document_folder_selection(const NativeIntakeState& state, const fs::path& chosen,
                                                         const native_path_policy::DocumentFolderRoots& roots);

// Classifies a chosen model file and registers it with the source "dialog".
Result<NativeIntent> register_picked_model(NativeIntakeState& state, const fs::path& chosen);

}  // namespace zelvo::native_intents
