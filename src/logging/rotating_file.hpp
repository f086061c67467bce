#pragma once
// The shell's log file writer: appends to "tauri.log" and, once the file has
// reached the limit, moves it to "tauri.log.1" (one backup) before the next
// write.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "logging/log.hpp"
#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace zelvo::log {

inline constexpr std::uint64_t kLogRotateBytes = 5'242'880;

class RotatingLogFile {
 public:
  RotatingLogFile(std::filesystem::path log_path, std::filesystem::path backup_path,
                  std::uint64_t limit = kLogRotateBytes);
  ~RotatingLogFile();
  RotatingLogFile(const RotatingLogFile&) = delete;
  RotatingLogFile& operator=(const RotatingLogFile&) = delete;

  // Opens the log path anew for appending (0666 reduced by the umask); the
  // byte count becomes the file's size.
  Status reopen();
  // Writes all bytes, rotating first when the count has reached the limit.
  Status write(std::string_view bytes);

  std::uint64_t count() const { return count_; }
  bool has_file() const { return fd_.valid(); }
  const std::filesystem::path& log_path() const { return log_path_; }

 private:
  std::filesystem::path log_path_, backup_path_;
  std::uint64_t limit_;
  std::uint64_t count_ = 0;
  util::UniqueFd fd_;
};

// File logger over a RotatingLogFile, serialised by its own lock.
std::unique_ptr<Sink> make_file_sink(std::unique_ptr<RotatingLogFile> file, Level level);

}  // namespace zelvo::log
