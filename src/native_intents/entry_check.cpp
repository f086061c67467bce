/*
 * Decides whether a registered file is still the one its token stands for, and shows a path in the
 * file manager. validate_entry_path classifies the stored path afresh, compares identity and
 * permission for every operation, and compares content for those other than Reveal and Open.
 * Nothing is cached or changed in the entry, so each use repeats the work on the disk.
 */
#include "native_intents/entry_check.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "native_path_policy/attachment_rules.hpp"
#include "native_path_policy/path_names.hpp"
#include "util/paths.hpp"

namespace zelvo::native_intents {

namespace {

Result<ClassifiedPath> classify_again(const NativePathEntry& entry) {
  switch (entry.path_class.rule) {
    case NativePathClass::Rule::Artifact:
      return native_path_policy::classify_artifact_path(entry.path_class.artifact_kind, entry.canonical_path);
    case NativePathClass::Rule::Model: return native_path_policy::classify_native_model_path(entry.canonical_path);
    case NativePathClass::Rule::Dataset: return native_path_policy::classify_native_dataset_path(entry.canonical_path);
    case NativePathClass::Rule::Attachment:
      return native_path_policy::classify_native_attachment_path(entry.canonical_path);
  }
  // Reached only if the rule holds a value outside the enumeration; the attachment rule, also the
  // default of NativePathClass, then applies.
  return native_path_policy::classify_native_attachment_path(entry.canonical_path);
}

bool changes_content_allowed(NativePathOperation operation) {
  return operation == NativePathOperation::Reveal || operation == NativePathOperation::Open;
}

}  // namespace

Status validate_entry_path(const NativePathEntry& entry, NativePathOperation operation) {
  const auto current = ZTRY(classify_again(entry));
  const auto& allowed = current.allowed_operations;
  // The operation is looked up in the fresh classification, although entry_for_operation already
  // found it in the stored one, so a permission the file has since lost is refused too.
  const bool same_path = util::path_equal(current.canonical_path, entry.canonical_path) && current.kind == entry.kind &&
                         current.is_dir == entry.is_dir &&
                         std::find(allowed.begin(), allowed.end(), operation) != allowed.end();
  if (!same_path) return err(kPathChanged);
  if (changes_content_allowed(operation)) return ok();
  // A document saved again after it was picked has a new modification time and fails here, while
  // Open has already returned above. Another file moved into its place fails by its file id even
  // with equal size and time.
  if (current.size_bytes != entry.size_bytes || current.modified_ms != entry.modified_ms ||
      current.device_id != entry.device_id || current.file_id != entry.file_id)
    return err(kPathChanged);
  return ok();
}

std::string portable_path_string(const fs::path& path) { return native_path_policy::lossy_path_text(path); }

Status reveal_in_file_manager(framework::Opener& opener, const fs::path& path) {
  struct stat st {};
  fs::path target = path;
  // stat follows links, so a link to a folder opens that folder. A failed stat counts as not a
  // folder and leads to the parent.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    // The parent of "/a/b/" is "/a", as it is for "/a/b".
    std::string text = path.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const fs::path parent = fs::path(text).parent_path();
    // "/a/b.txt" gives "/a" and "/" stays "/". A bare name such as "b.txt" has an empty parent, so
    // the name itself is opened.
    target = parent.empty() ? fs::path(text) : parent;
  }
  const auto opened = opener.open_path(target);
  if (!opened) return err(fmt::format(fmt::runtime(kRevealFailed), opened.error()));
  return ok();
}

}  // namespace zelvo::native_intents
