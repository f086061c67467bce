// Document folders: the refusal rules on canonical paths for a user alice,
// and the protected roots as they are built from a real home folder.
#include <gtest/gtest.h>

#include "native_path_policy/document_folder.hpp"
#include "quarno_home/quarno_home.hpp"
#include "test_env.hpp"

using namespace zelvo;
using namespace zelvo::native_path_policy;
namespace fs = std::filesystem;

namespace {

// Turns a status into one string, so a table can hold either acceptance or the exact refusal text
// in the same column.
std::string outcome(const Status& s) { return s.ok() ? "<accepted>" : s.error(); }

// Roots are written out by hand, so the rules can be checked on paths that need not exist on the
// test machine. /data/quarno lies outside the home on purpose: it shows that a protected root is
// honoured wherever it is.
DocumentFolderRoots alice_roots() {
  DocumentFolderRoots roots;
  roots.homes = {"/home/alice"};
  roots.user_roots = {"/home/alice/.zelvo-ai", "/data/quarno", "/home/alice/.config", "/home/alice/.local/share"};
  return roots;
}

}  // namespace

// The rows come in near pairs that fix where each rule stops. Whole path components are compared:
// .config/notes is refused but .configs passes, and /run/user is refused but /runner passes.
// Letter case does not matter for credential names, as .SSH and MOZILLA show. A parent of a
// refused folder may itself pass, as /home and /var do.
TEST(DocumentFolderRules, RefuseSystemCredentialAndBackendFolders) {
  const std::string ok = "<accepted>";
  const struct {
    const char* path;
    std::string outcome;
  } cases[] = {
      {"/home/alice/Documents", ok},
      {"/home/alice", kDocumentFolderHome},
      {"/home/alice/.config/notes", kDocumentFolderSensitive},
      {"/home/alice/Work/.SSH/keys", kDocumentFolderSensitive},
      {"/home/alice/Thunderbird", kDocumentFolderSensitive},
      {"/media/usb/MOZILLA/profile", kDocumentFolderSensitive},
      {"/home/alice/.configs", ok},
      {"/home/alice/.zelvo-ai", kDocumentFolderSensitive},
      {"/home/alice/.zelvo-ai-notes", ok},
      {"/run/media/alice/USB/papers", ok},
      {"/run/media", kDocumentFolderSensitive},
      {"/run/user/1000/docs", kDocumentFolderSensitive},
      {"/runner/docs", ok},
      {"/usr/share/doc", kDocumentFolderSensitive},
      {"/etc", kDocumentFolderSensitive},
      {"/var/lib/docs", kDocumentFolderSensitive},
      {"/", kDocumentFolderRoot},
      {"/data/quarno/outputs", kDocumentFolderSensitive},
      {"/data/other", ok},
      {"/home", ok},
      {"/var", ok},
  };
  const auto roots = alice_roots();
  for (const auto& c : cases) EXPECT_EQ(outcome(check_document_folder(c.path, true, roots)), c.outcome) << c.path;
  // The flag, not the path, says whether this is a folder; the same location without a.txt is
  // accepted above.
  EXPECT_EQ(outcome(check_document_folder("/home/alice/Documents/a.txt", false, roots)), kDocumentFolderNotFolder);
  // Without a known home, only the home rule falls away.
  EXPECT_EQ(outcome(check_document_folder("/home/alice", true, {})), ok);
  // System folders are refused from the path alone, so empty roots must not open them.
  EXPECT_EQ(outcome(check_document_folder("/etc/x", true, {})), kDocumentFolderSensitive);
}

TEST(DocumentFolderRoots, HomeDerivedRootsAreProtectedInBothForms) {
  zt::TempDir tmp;
  const fs::path real_home = tmp / "real-home";
  const fs::path home = tmp / "home";  // a link to the real home
  const fs::path chosen = tmp / "chosen-quarno";
  fs::create_directories(real_home / ".zelvo-ai");
  fs::create_directories(real_home / ".config" / "app");
  fs::create_directories(real_home / "Documents");
  fs::create_directories(chosen / "outputs");
  fs::create_directories(tmp / "xdg-data" / "notes");
  fs::create_directory_symlink(real_home, home);
  // The trailing newline has to be dropped on reading, or the chosen root expected below would not
  // match.
  zt::write_file(real_home / ".zelvo-ai" / "desktop_quarno_home", chosen.string() + "\n");

  // The second value stands for the config base folder and the third for the data one. Config is
  // left unset and falls back to the home's .config, while the given data folder takes the place
  // of .local/share.
  const auto roots = document_folder_roots({home, std::nullopt, (tmp / "xdg-data").string()});
  EXPECT_EQ(roots.homes, (std::vector<fs::path>{home, real_home}));
  // The comparison fixes order and repeats as well. A root reached through the link is listed as
  // given and then resolved; chosen has the same path in both forms and so appears twice.
  EXPECT_EQ(roots.user_roots,
            (std::vector<fs::path>{home / ".zelvo-ai", real_home / ".zelvo-ai", chosen, chosen, home / ".config",
                                   real_home / ".config", tmp / "xdg-data"}));

  const struct {
    fs::path path;
    std::string outcome;
  } cases[] = {
      // Written as the home reports it, these would pass: the canonical forms catch them.
      {real_home, kDocumentFolderHome},
      {real_home / ".zelvo-ai", kDocumentFolderSensitive},
      {home, kSymlinkRefused},
      {chosen / "outputs", kDocumentFolderSensitive},
      {tmp / "xdg-data" / "notes", kDocumentFolderSensitive},
      {real_home / "Documents", "<accepted>"},
      {home / "Documents", "<accepted>"},
  };
  for (const auto& c : cases) {
    // Unlike check_document_folder above, this call looks at the disk. The home link itself is
    // refused as a symlink, yet a folder below it passes, because there the link is a parent and
    // not the final component.
    const auto r = classify_document_folder(c.path, roots);
    EXPECT_EQ(r.ok() ? "<accepted>" : r.error(), c.outcome) << c.path;
  }
  // Callers get the resolved path back, not the one they passed in.
  EXPECT_EQ(classify_document_folder(home / "Documents", roots)->canonical_path, real_home / "Documents");

  // A relative XDG variable is not a base folder; the home's default stands.
  const auto relative = document_folder_roots({home, "relative/config", std::nullopt});
  EXPECT_NE(std::find(relative.user_roots.begin(), relative.user_roots.end(), home / ".config"), relative.user_roots.end());
  // With no data variable given, .local/share is back in the list, whereas the first call had
  // xdg-data in its place.
  EXPECT_NE(std::find(relative.user_roots.begin(), relative.user_roots.end(), home / ".local" / "share"),
            relative.user_roots.end());
}
