#pragma once
// The open chunked saves and the open chat imports, each keyed by a random
// 64-digit token and holding at most eight entries: opening a ninth drops
// the oldest. The registry locks are held only for list work, never while a
// file is read or written; an entry's own lock guards its file.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "native_file_dialogs/save_layer.hpp"
#include "util/poison.hpp"
#include "util/unique_fd.hpp"

namespace zelvo::native_file_dialogs {

inline constexpr std::size_t kMaxOpenEntries = 8;

// Four random 64-bit numbers from the operating system, each as 16
// lower-case hexadecimal digits.
std::string draw_token();

// One open chunked save. Its staging file is deleted when the last
// reference to an unfinished save goes.
struct NativeSave {
  fs::path destination;
  std::optional<StagedFile> staging;
};
using SharedSave = std::shared_ptr<util::PoisonMutex<NativeSave>>;

class NativeSaveRegistry {
 public:
  // Appends the save under a new token and evicts beyond eight entries.
  std::string open(fs::path destination, StagedFile staging);
  // A new reference to the save; the entry stays registered.
  std::optional<SharedSave> find(std::string_view token);
  // Removes the entry and hands over its reference.
  std::optional<SharedSave> take(std::string_view token);
  std::size_t size();

 private:
  util::PoisonMutex<std::vector<std::pair<std::string, SharedSave>>> entries_;
};

// One open chat import: the file picked in the dialog, open read-only.
using SharedImportFile = std::shared_ptr<util::PoisonMutex<util::UniqueFd>>;

class ChatImportRegistry {
 public:
  struct Found {
    fs::path path;
    SharedImportFile file;
  };
  // Appends the file under a new token and evicts beyond eight entries.
  std::string register_file(fs::path path, util::UniqueFd file);
  std::optional<Found> find(std::string_view token);
  std::size_t size();

 private:
  struct Entry {
    std::string token;
    fs::path path;
    SharedImportFile file;
  };
  util::PoisonMutex<std::vector<Entry>> entries_;
};

}  // namespace zelvo::native_file_dialogs
