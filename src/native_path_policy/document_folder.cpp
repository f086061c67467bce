/*
 * Decides whether a folder may become a document source by comparing its resolved path with folder
 * names and roots that are off limits. The environment is read into a plain struct, the struct is
 * turned into a list of roots, and the check compares a path with those lists. Keeping the steps
 * apart lets the check run on given roots without reading the environment or the disk. The roots
 * are a snapshot, so they must be rebuilt when the home or the chosen root may have changed.
 */
#include "native_path_policy/document_folder.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "native_path_policy/path_names.hpp"
#include "quarno_home/quarno_home.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace zelvo::native_path_policy {

namespace {

// Folders that hold credentials, keys or application state, wherever they
// appear in a path (compared after ASCII lowercasing).
constexpr std::array<std::string_view, 25> kSensitiveFolderNames = {
    ".aws",         ".ngc",        ".pki",         ".ssh",         ".kube",        ".azure",       ".gnupg",
    ".local",       ".config",     ".docker",      ".gcloud",      ".kaggle",      "mozilla",      ".mozilla",
    "keyrings",     "1password",   "bitwarden",    "keychains",    ".1password",   ".bitwarden",   ".modelscope",
    "thunderbird",  ".huggingface", ".thunderbird", ".password-store"};

const std::array<fs::path, 7> kSystemRoots = {"/boot", "/etc", "/root", "/run", "/usr", "/var/lib", "/var/run"};
const fs::path kRemovableMedia = "/run/media";

// Also gives nothing when the path cannot be resolved, for instance because it does not exist yet;
// the written form then stands alone.
std::optional<fs::path> canonical_if_other(const fs::path& written) {
  std::error_code ec;
  fs::path canonical = fs::canonical(written, ec);
  if (ec || util::path_equal(canonical, written)) return std::nullopt;
  return canonical;
}

void add_written_and_canonical(std::vector<fs::path>& roots, const fs::path& written) {
  roots.push_back(written);
  if (auto canonical = canonical_if_other(written)) roots.push_back(std::move(*canonical));
}

// An XDG base folder: the variable when it holds an absolute path, else the
// fallback below the home folder.
std::optional<fs::path> xdg_folder(const std::optional<std::string>& variable, const std::optional<fs::path>& home,
                                   const fs::path& below_home) {
  // An empty or relative value is ignored: "conf" with home "/home/u" still yields
  // "/home/u/.config".
  if (variable && !variable->empty() && (*variable)[0] == '/') return fs::path(*variable);
  if (home) return *home / below_home;
  return std::nullopt;
}

std::optional<std::string> env_text(const char* name) {
  // The text is copied out, as the returned pointer belongs to the process environment and a later
  // change could invalidate it.
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

bool inside(const fs::path& path, const fs::path& root) { return util::path_starts_with(path, root); }

}  // namespace

DocumentFolderEnvironment current_document_folder_environment() {
  return {quarno_home::home_dir_opt(), env_text("XDG_CONFIG_HOME"), env_text("XDG_DATA_HOME")};
}

DocumentFolderRoots document_folder_roots(const DocumentFolderEnvironment& environment) {
  DocumentFolderRoots roots;
  const auto& home = environment.home;
  if (home) {
    add_written_and_canonical(roots.homes, *home);
    add_written_and_canonical(roots.user_roots, quarno_home::zelvo_ai_dir(*home));
    if (auto chosen = quarno_home::chosen_root_for_home(*home)) {
      std::error_code ec;
      const fs::path canonical = fs::canonical(*chosen, ec);
      // The canonical form goes in even when it equals the written one. The check only asks
      // whether some root matches, so a duplicate changes nothing.
      if (!ec) roots.user_roots.push_back(canonical);
      roots.user_roots.push_back(*chosen);
    }
  }
  // Stands outside the home branch, so an absolute variable still adds its root when the home
  // folder is unknown.
  if (auto config = xdg_folder(environment.xdg_config_home, home, ".config"))
    add_written_and_canonical(roots.user_roots, *config);
  if (auto data = xdg_folder(environment.xdg_data_home, home, fs::path(".local") / "share"))
    add_written_and_canonical(roots.user_roots, *data);
  return roots;
}

// The order of the tests picks the message when several apply. `canonical` must already be
// resolved, as the comparisons here do not follow links.
Status check_document_folder(const fs::path& canonical, bool is_dir, const DocumentFolderRoots& roots) {
  if (!is_dir) return err(kDocumentFolderNotFolder);
  if (util::path_equal(canonical, "/")) return err(kDocumentFolderRoot);
  // Each component is compared whole, so "/data/.SSH/old" is refused while "/data/my.ssh" passes
  // this loop.
  for (const auto& part : canonical) {
    const std::string name = util::to_lower_ascii(lossy_path_text(part));
    if (std::find(kSensitiveFolderNames.begin(), kSensitiveFolderNames.end(), name) != kSensitiveFolderNames.end())
      return err(kDocumentFolderSensitive);
  }
  // Equality, not containment: the home folder itself is refused, but a folder such as
  // "/home/u/Papers" goes on to the next rules.
  for (const auto& home : roots.homes)
    if (util::path_equal(canonical, home)) return err(kDocumentFolderHome);
  for (const auto& root : roots.user_roots)
    if (inside(canonical, root)) return err(kDocumentFolderSensitive);
  // "/run/media/u/disk" skips just the "/run" entry and is still held against the others;
  // "/run/media" itself is refused.
  for (const auto& root : kSystemRoots) {
    // Removable media are mounted below /run/media; they are the user's.
    if (root == "/run" && inside(canonical, kRemovableMedia) && !util::path_equal(canonical, kRemovableMedia)) continue;
    if (inside(canonical, root)) return err(kDocumentFolderSensitive);
  }
  return ok();
}

Result<ClassifiedPath> classify_document_folder(const fs::path& chosen, const DocumentFolderRoots& roots) {
  auto classified = ZTRY(classify_existing_path(chosen));
  // Judges the resolved path instead of the chosen one, so a harmless-looking link to a protected
  // folder is refused as well.
  ZTRY_STATUS(check_document_folder(classified.canonical_path, classified.is_dir, roots));
  return classified;
}

}  // namespace zelvo::native_path_policy
