#include "main/webview_cache.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <mutex>
#include <system_error>

#include "logging/log.hpp"
#include "util/private_file.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace zelvo::startup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCacheTarget = "zelvo_desktop";
constexpr const char* kCacheFolders[] = {"WebKitCache", "CacheStorage", "serviceworkers"};

// The locked file, kept open for the life of the process.
std::once_flag g_lock_once;
int g_lock_fd = -1;

// Already held by an earlier run in this process: this handle closes.
void keep_lock(util::UniqueFd fd) {
  std::call_once(g_lock_once, [&] { g_lock_fd = fd.release(); });
}

}  // namespace

void clear_webview_cache_once(const fs::path& data_dir, std::string_view version) {
  if (data_dir.empty()) return;
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  const fs::path lock_path = data_dir / kWebviewCacheLockFile;
  util::UniqueFd fd(::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;

  const fs::path marker = data_dir / kWebviewCacheMarkerFile;
  auto cleared = util::read_file(marker);
  const bool current = cleared && util::trim_unicode_ws(*cleared) == version;
  if (!current) {
    bool complete = true;
    for (const char* name : kCacheFolders) {
      const fs::path folder = data_dir / name;
      std::error_code rm;
      fs::remove_all(folder, rm);
      if (rm && rm != std::errc::no_such_file_or_directory) {
        log::warn(kCacheTarget, "could not clear WebView cache {}: {}", folder.string(), util::os_error_text(rm));
        complete = false;
      }
    }
    // After an incomplete run the marker stays, so the next start tries again.
    if (complete) {
      util::PrivateWriteOptions options;
      options.link_at_target = util::LinkAtTarget::Replace;
      options.mode = 0644;
      // A lost marker only clears the caches once more.
      options.durable = false;
      (void)util::write_private_file(marker, version, options);
    }
  }
  keep_lock(std::move(fd));
}

}  // namespace zelvo::startup
