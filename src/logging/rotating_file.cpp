#include "logging/rotating_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/fd_io.hpp"
#include "util/os_error.hpp"

namespace zelvo::log {

RotatingLogFile::RotatingLogFile(std::filesystem::path log_path, std::filesystem::path backup_path,
                                 std::uint64_t limit)
    : log_path_(std::move(log_path)), backup_path_(std::move(backup_path)), limit_(limit) {}

RotatingLogFile::~RotatingLogFile() = default;

Status RotatingLogFile::reopen() {
  util::UniqueFd fd(::open(log_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return util::last_system_error();
  struct stat st{};
  count_ = ::fstat(fd.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  fd_ = std::move(fd);
  return ok();
}

Status RotatingLogFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (count_ >= limit_) {
      fd_.reset();
      ::unlink(backup_path_.c_str());
      ::rename(log_path_.c_str(), backup_path_.c_str());
      if (!reopen()) {
        count_ = 0;
        return ok();  // the rest of the request counts as written
      }
    }
    if (!fd_) return ok();  // no file: the record is dropped
    // Written piece by piece rather than with util::write_all: every accepted
    // byte counts towards the limit, which may rotate in the middle.
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(util::last_os_error());
    }
    if (n == 0) return err(util::kWriteZeroText);
    count_ += static_cast<std::uint64_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

namespace {
class FileSink final : public Sink {
 public:
  FileSink(std::unique_ptr<RotatingLogFile> file, Level level) : file_(std::move(file)), level_(level) {}
  void write(Level level, std::string_view, std::string_view message) override {
    if (static_cast<int>(level) > static_cast<int>(level_)) return;
    const std::string line = format_line(level, message);
    std::lock_guard lock(mutex_);
    (void)file_->write(line);  // a failed write loses the record; logging goes on
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<RotatingLogFile> file_;
  Level level_;
};
}  // namespace

std::unique_ptr<Sink> make_file_sink(std::unique_ptr<RotatingLogFile> file, Level level) {
  return std::make_unique<FileSink>(std::move(file), level);
}

}  // namespace zelvo::log
