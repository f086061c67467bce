/*
 * Supplies the small helpers of the downloads: disk space, random ids, the application's folders
 * and the cleaning of file names.
 */
#include "browser_downloads/state.hpp"

#include <sys/statvfs.h>

#include "native_file_dialogs/save_layer.hpp"
#include "util/crypto.hpp"
#include "util/user_dirs.hpp"

namespace zelvo::browser_downloads {

std::optional<DiskSpace> disk_space_of(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // Block counts are in fragment units; the block size stands in when the fragment size is zero.
  const std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  return DiskSpace{static_cast<std::uint64_t>(st.f_bavail) * unit, static_cast<std::uint64_t>(st.f_blocks) * unit};
}

std::string new_id() { return util::hex_lower(util::random_bytes(16)); }

Result<fs::path> app_cache_dir(const BrowserDownloads& downloads) {
  auto cache = util::xdg_base_dir(util::XdgBaseDir::Cache);
  if (!cache) return err(util::kHomeUnknown);
  return *cache / downloads.identifier();
}

Result<fs::path> app_data_dir(const BrowserDownloads& downloads) { return util::app_data_dir(downloads.identifier()); }

std::string delivered_name(std::string_view name) {
  // Cuts all leading dots and spaces, so ". .profile" becomes "profile". A name made only of them
  // is passed on as empty.
  const auto first = name.find_first_not_of(". ");
  return native_file_dialogs::safe_download_name(first == std::string_view::npos ? std::string_view() : name.substr(first));
}

}  // namespace zelvo::browser_downloads
