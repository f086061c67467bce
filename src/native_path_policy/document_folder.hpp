#pragma once
// Which folders may be linked as a document source for the backend to index.
// Refused: the filesystem root, the whole home folder, any path that passes
// through a credential or application folder (".ssh", ".config",
// "Thunderbird", ...), the backend's own home, the user's configuration and
// data folders, and the system folders. Removable media below /run/media are
// accepted.
//
// The home-derived roots are compared both as written and in their
// canonical form, so a home reached through a symbolic link cannot expose
// the backend's secrets; the fixed system roots are compared as written.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "native_path_policy/classify.hpp"
#include "util/result.hpp"

namespace zelvo::native_path_policy {

inline constexpr const char* kDocumentFolderNotFolder = "Only folders can be linked as document sources.";
inline constexpr const char* kDocumentFolderRoot = "A filesystem root cannot be linked as a document folder.";
inline constexpr const char* kDocumentFolderSensitive =
    "Sensitive system or application folders cannot be linked as document sources.";
inline constexpr const char* kDocumentFolderHome = "The entire home folder cannot be linked as a document source.";

struct DocumentFolderRoots {
  // The home folder as the system reports it, then its canonical form when
  // that is another path. Empty when the home folder is unknown.
  std::vector<fs::path> homes;
  // The user's protected folders in order: the ".zelvo-ai" folder, the
  // chosen quarno root, the configuration and the data folder, each as
  // written and canonical where that resolves to another path.
  std::vector<fs::path> user_roots;
};

struct DocumentFolderEnvironment {
  std::optional<fs::path> home;              // $HOME, else the user database
  std::optional<std::string> xdg_config_home;  // $XDG_CONFIG_HOME as set
  std::optional<std::string> xdg_data_home;    // $XDG_DATA_HOME as set
};

// The environment of this process, read now.
DocumentFolderEnvironment current_document_folder_environment();

// The roots for an environment, with the quarno choice file read and every
// home-derived root canonicalized now (each pick builds them afresh).
DocumentFolderRoots document_folder_roots(const DocumentFolderEnvironment& environment);

// The refusal rules after the classification, on its canonical path; a
// pure function of its arguments. The system roots "/boot", "/etc",
// "/root", "/run", "/usr", "/var/lib" and "/var/run" are always protected.
Status check_document_folder(const fs::path& canonical, bool is_dir, const DocumentFolderRoots& roots);

// The whole rule: the base classification of the chosen path (its refusal
// passes through), then check_document_folder.
Result<ClassifiedPath> classify_document_folder(const fs::path& chosen, const DocumentFolderRoots& roots);

}  // namespace zelvo::native_path_policy
