#include "browser_downloads/state.hpp"

#include "native_file_dialogs/save_layer.hpp"
#include "util/crypto.hpp"
#include "util/user_dirs.hpp"

namespace zelvo::browser_downloads {

std::string new_id() { return util::hex_lower(util::random_bytes(16)); }

Result<fs::path> app_cache_dir(const BrowserDownloads& downloads) {
  auto cache = util::xdg_base_dir(util::XdgBaseDir::Cache);
  if (!cache) return err(util::kHomeUnknown);
  return *cache / downloads.identifier();
}

Result<fs::path> app_data_dir(const BrowserDownloads& downloads) { return util::app_data_dir(downloads.identifier()); }

std::string delivered_name(std::string_view name) {
  const auto first = name.find_first_not_of(". ");
  return native_file_dialogs::safe_download_name(first == std::string_view::npos ? std::string_view() : name.substr(first));
}

}  // namespace zelvo::browser_downloads
