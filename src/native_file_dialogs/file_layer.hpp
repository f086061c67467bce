#pragma once
// The file layer of every save the shell makes for the user: how a save
// request carries its name and bytes, how a suggested name becomes a safe
// and free file name, and how bytes reach a destination through a hidden
// staging file that is moved into place only when complete.
//
// Nothing here keeps state in memory; callers that choose a free name and
// then write it serialise that step themselves.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/app_handle.hpp"
#include "framework/command.hpp"
#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace zelvo::native_file_dialogs {

namespace fs = std::filesystem;

inline constexpr const char* kDefaultExportName = "zelvo-export.json";
inline constexpr const char* kSafeNameFallback = "download";
inline constexpr const char* kStagingPrefix = ".zelvo-export-";
inline constexpr const char* kNameHeader = "x-zelvo-default-name";
inline constexpr const char* kNameMissing = "Native export filename is missing.";
inline constexpr const char* kNameInvalid = "Invalid native export filename.";
inline constexpr const char* kNotBinary = "Native export content must be binary.";
inline constexpr const char* kDialogClosed = "Save dialog closed unexpectedly.";
inline constexpr const char* kNotLocalPath = "Only local filesystem paths are supported.";

// A path as reply text: its canonical form when it resolves, else the path
// unchanged; invalid UTF-8 replaced by U+FFFD. Never fails.
std::string display_path(const fs::path& path);

// The last component of a suggested name ("/" separates), or
// "zelvo-export.json" when it is empty, ".", ".." or the root.
std::string default_file_name(std::string_view suggested);

// The name and bytes of a raw-body save request: the header
// "x-zelvo-default-name" (standard Base64 of UTF-8 text) reduced by
// default_file_name, and the raw body or a JSON array of byte values.
struct RequestFile {
  std::string name;
  std::vector<std::uint8_t> bytes;
};
Result<RequestFile> request_file(const framework::CommandContext& request);

// Turns any text into one file name that every desktop file system accepts:
// never empty, at most 240 bytes. Leading dots and spaces are kept.
std::string safe_download_name(std::string_view name);

// `folder`/`name` when nothing is there (a dangling link counts as free),
// else the first free "stem (n).ext" for n = 2 ... 999; only looks.
Result<fs::path> unique_destination(const fs::path& folder, std::string_view name);

// A hidden file beside a destination, deleted when dropped unless it was
// moved into place.
class StagedFile {
 public:
  StagedFile(util::UniqueFd fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  ~StagedFile();

  int fd() const { return fd_.get(); }
  const fs::path& path() const { return path_; }

  // Moves the file onto `destination`, replacing what is there.
  Status persist_replacing(const fs::path& destination);
  // Moves the file onto `destination` only when nothing is there; a taken
  // destination fails with EEXIST and the staging file stays.
  Status persist_new(const fs::path& destination);

 private:
  util::UniqueFd fd_;
  fs::path path_;
  bool moved_ = false;
};

// Creates the staging file ".zelvo-export-XXXXXX" in the destination's
// folder, with the mode of an existing destination (0666 otherwise, umask
// applied). Error: "Failed to prepare {}: {}".
Result<StagedFile> staged_temp_file(const fs::path& destination);

// Writes `bytes` to `destination` through a staging file, flushed before
// it is renamed over the destination. No destination: none, nothing
// written. Errors: staged_temp_file's, or "Failed to save {}: {}".
Result<std::optional<fs::path>> save_selected_file(const std::optional<fs::path>& destination,
                                                   std::span<const std::uint8_t> bytes);

// The dialog's one file-type filter for a suggested name.
framework::FileFilter save_filter(std::string_view name);

// The whole dialog-driven save of a raw-body request: reads the request,
// asks for a location in the save dialog (starting in `start_folder`) and
// writes the bytes there. None when the user cancelled. Blocks the calling
// thread (a runtime task) while the dialog is open.
Result<std::optional<fs::path>> save_request_with_dialog(framework::AppHandle& app,
                                                         const std::optional<fs::path>& start_folder,
                                                         const framework::CommandContext& request);

}  // namespace zelvo::native_file_dialogs
