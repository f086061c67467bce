#pragma once
// The file operations of every save the shell makes for the user: exports
// from the web interface, chunked saves, files fetched from the backend, the
// log archive and browser downloads.
//
// Guarantee: bytes reach a destination only through a hidden staging file
// (".zelvo-export-" and six random characters) in the destination's own
// folder, flushed to the disk and then renamed onto it; a failed or
// abandoned save deletes its staging file and leaves the destination as it
// was. Saved files are ordinary user files: a new one gets 0666 less the
// umask, a replaced one keeps its permission bits.
//
// Limits: nothing serialises two saves to one destination (the last rename
// wins, unless the caller persists without replacing); a staging file left
// by a killed process stays in the folder under its ".zelvo-export-" name.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "framework/command.hpp"
#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace zelvo::native_file_dialogs {

namespace fs = std::filesystem;

inline constexpr const char* kDefaultExportName = "zelvo-export.json";
inline constexpr const char* kSafeNameFallback = "download";
inline constexpr const char* kStagingPrefix = ".zelvo-export-";
inline constexpr const char* kSaveDialogTitle = "Save Yarv Bot export";
inline constexpr const char* kLastSaveDirFile = "last-save-dir.txt";
inline constexpr const char* kDefaultNameHeader = "x-zelvo-default-name";
// The reply name of a saved file whose own name is not text.
inline constexpr const char* kExportReplyFallback = "export";

inline constexpr const char* kFilenameMissing = "Native export filename is missing.";
inline constexpr const char* kFilenameInvalid = "Invalid native export filename.";
inline constexpr const char* kContentNotBinary = "Native export content must be binary.";
inline constexpr const char* kPrepareFailed = "Failed to prepare {}: {}";
inline constexpr const char* kSaveFailed = "Failed to save {}: {}";
inline constexpr const char* kNoFreeName = "Could not find a free name for {} in {}.";
inline constexpr const char* kSaveDialogClosed = "Save dialog closed unexpectedly.";
inline constexpr const char* kImportDialogClosed = "Import dialog closed unexpectedly.";
inline constexpr const char* kOnlyLocalPaths = "Only local filesystem paths are supported.";

struct SaveFilter {
  std::string label;
  std::vector<std::string> extensions;
  bool operator==(const SaveFilter&) const = default;
};

// The one filter a save dialog shows for a suggested name: the known type of
// its extension, else that extension alone when it is a plain short word,
// else every known extension.
SaveFilter save_filter(const fs::path& name);

// The last component of a suggested name ("/" separates), or
// "zelvo-export.json" when that is no normal name.
std::string default_file_name(std::string_view suggested);

// The canonical path as text, or the path itself when it cannot be
// canonicalised; invalid UTF-8 replaced by U+FFFD.
std::string display_path(const fs::path& path);
// The path as text without canonicalising, as error texts show it.
std::string path_text(const fs::path& path);

// The reply name of a saved file: its last component when that is a normal
// name and valid UTF-8, else "export".
std::string saved_name_reply(const fs::path& destination);

// The bytes a command body carries: a raw body borrowed in place, or a JSON
// array of byte values converted; none for any other body.
class BodyBytes {
 public:
  static BodyBytes borrow(const framework::Bytes& bytes) { return BodyBytes(&bytes); }
  static BodyBytes own(framework::Bytes bytes) { return BodyBytes(std::move(bytes)); }
  std::span<const std::uint8_t> span() const;
  std::size_t size() const { return span().size(); }

 private:
  explicit BodyBytes(const framework::Bytes* borrowed) : bytes_(borrowed) {}
  explicit BodyBytes(framework::Bytes&& owned) : bytes_(std::move(owned)) {}
  std::variant<const framework::Bytes*, framework::Bytes> bytes_;
};
std::optional<BodyBytes> invoke_body_bytes(const framework::CommandContext& ctx);

// The file name (from the "x-zelvo-default-name" header) and bytes of a
// raw-body save request; the header is checked before the body.
struct RequestFile {
  std::string name;
  BodyBytes bytes;
};
Result<RequestFile> request_file(const framework::CommandContext& ctx);
// The header's checks alone: visible ASCII or tab, strict Base64, UTF-8.
Result<std::string> decode_default_name(std::string_view header_value);

// A staging file beside its destination. Dropped before it is persisted, it
// deletes itself.
class StagedFile {
 public:
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  ~StagedFile();

  const fs::path& destination() const { return destination_; }
  const fs::path& staging_path() const { return staging_; }
  int fd() const { return fd_.get(); }

  // Appends all bytes; errors are "Failed to save {destination}: {error}".
  Status write(std::span<const std::uint8_t> bytes);
  Status write(std::string_view bytes);
  // Flushes to the disk and renames onto the destination, replacing a file
  // that is there. On failure the staging file is deleted.
  Status persist();
  // Flushes, then moves onto `target` (in the same folder) only while
  // nothing is there. Err with the error number EEXIST when something is;
  // the staging file then stays, for another name.
  Status persist_no_replace(const fs::path& target);
  // Deletes the staging file now.
  void discard();

 private:
  friend Result<StagedFile> staged_temp_file(const fs::path& destination);
  StagedFile(fs::path destination, fs::path staging, util::UniqueFd fd)
      : destination_(std::move(destination)), staging_(std::move(staging)), fd_(std::move(fd)) {}
  Error save_error(const Error& cause) const;

  fs::path destination_;
  fs::path staging_;
  util::UniqueFd fd_;
  bool live_ = true;
  // Bytes written, and where the disk's writeback was last started from.
  std::uint64_t written_ = 0;
  std::uint64_t writeback_from_ = 0;
};

// Creates the staging file beside `destination` (in "." for a bare name)
// with the destination's permission bits, or 0666 when there is none; the
// umask applies. Error: "Failed to prepare {destination}: {error}".
Result<StagedFile> staged_temp_file(const fs::path& destination);

// Moves the staged file onto its destination while nothing is there, else
// onto the next free name of `name`'s series in `folder` ("stem (n).ext"):
// for saves that must never replace anything, a dangling symbolic link
// included (the free-name check counts one as free, the move finds it
// taken). Gives the path the file was stored under.
Result<fs::path> persist_under_free_name(StagedFile& staged, const fs::path& folder, std::string_view name);

// Writes the bytes to the destination through a staging file; none (and
// nothing written) without a destination.
Result<std::optional<fs::path>> save_selected_file(const std::optional<fs::path>& destination,
                                                   std::span<const std::uint8_t> bytes);

// Any text as a file name every desktop file system takes: controls,
// direction marks and reserved characters become "_", trailing dots and
// spaces go, device names get a "_" in front, at most 240 bytes.
std::string safe_download_name(std::string_view name);

// `folder`/`name`, or the first free "stem (n).ext" for n from 2 to 999.
// Nothing at a name means free: a dangling symbolic link counts as free.
Result<fs::path> unique_destination(const fs::path& folder, std::string_view name);
// The same series, from the name after `taken`: for a caller whose move or
// link with no replace found `taken` (a name of this series in `folder`;
// any other counts as the first) taken after all, as it finds a dangling
// link. Each call goes further along the series, so a loop of them ends.
Result<fs::path> unique_destination_after(const fs::path& folder, std::string_view name, const fs::path& taken);

// The remembered save folder in the configuration folder, when it still
// names an existing folder.
std::optional<fs::path> last_save_dir(const std::optional<fs::path>& config_dir);
// Remembers the chosen file's folder; every failure is ignored.
void remember_save_dir(const fs::path& config_dir, const fs::path& chosen_file);

// What a native save or open dialog answered.
struct DialogChoice {
  enum class Kind { Chosen, Cancelled };
  Kind kind = Kind::Cancelled;
  fs::path path;
};
// Shows a chooser and waits (call from a runtime task, never the GTK
// thread). `closed_text` is the reply when no answer can come.
Result<DialogChoice> ask_chooser(framework::AppHandle& app, const framework::ChooserRequest& request,
                                 const char* closed_text);
// The save dialog titled "Save Yarv Bot export" for a suggested name.
Result<DialogChoice> ask_save_location(framework::AppHandle& app, const std::string& suggested_name,
                                       const std::optional<fs::path>& start_folder);

// The whole dialog-driven save of a raw-body request: the request is
// checked before the dialog opens. None when the user cancelled. Does not
// remember the folder.
Result<std::optional<fs::path>> save_request_with_dialog(framework::AppHandle& app,
                                                         const std::optional<fs::path>& start_folder,
                                                         const framework::CommandContext& request);

}  // namespace zelvo::native_file_dialogs
