/*
 * Keeps copies of files handed over by the main window so that other applications can open them.
 * The copy command writes the bytes under the cache folder, records the path under an id and
 * answers with both. The other commands take only that id and get the path through the registry,
 * so the caller never supplies a path of its own. The registry and the once-per-run emptying have
 * separate locks, which are never held together.
 */
#include "browser_open_with/local_copies.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <system_error>

#include "browser_downloads/runnable.hpp"
#include "browser_downloads/state.hpp"
#include "native_file_dialogs/save_layer.hpp"
#include "native_intents/entry_check.hpp"
#include "quarno_home/commands.hpp"
#include "util/crypto.hpp"
#include "util/fd_io.hpp"
#include "util/os_error.hpp"
#include "util/poison.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace zelvo::browser_open_with {

namespace {

using framework::CommandContext;
using framework::CommandMode;
using framework::CommandResult;
using framework::Json;
namespace fs = std::filesystem;

util::PoisonMutex<std::map<std::string, fs::path>>& copies() {
  static util::PoisonMutex<std::map<std::string, fs::path>> registry;
  return registry;
}
// The folder is emptied once per run, by the first copy; every copy takes
// this lock first, so none is written before that emptying has finished.
std::mutex g_clear_mutex;
// Read and written only under g_clear_mutex.
bool g_cleared = false;
// Gives each write its own partial name, so two copies of the same file made at once don't write
// into one another's partial.
std::atomic<std::uint64_t> g_partial{0};

Status require_main_window(const CommandContext& ctx) {
  if (ctx.webview_label() != "main") return err(quarno_home::kOnlyMainWindow);
  return ok();
}

// Follows symbolic links, and a failed stat counts as no file.
bool copy_is_regular_file(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string copy_id(const std::string& safe_name, std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> input(safe_name.begin(), safe_name.end());
  // The zero byte marks where the name ends: without it, name "ab" with content "c" would hash the
  // same as name "a" with content "bc".
  input.push_back(0);
  input.insert(input.end(), bytes.begin(), bytes.end());
  const auto digest = util::sha256(input);
  // Keeps 16 of the digest's 32 bytes, so an id is 32 hexadecimal digits.
  return util::hex_lower(std::span<const std::uint8_t>(digest.data(), 16));
}

Status write_partial(const fs::path& path, std::span<const std::uint8_t> bytes) {
  util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return util::last_system_error();
  return util::write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<fs::path> write_copy(const fs::path& folder, const std::string& id, const std::string& safe_name,
                            std::span<const std::uint8_t> bytes) {
  const fs::path target = folder / id / safe_name;
  // The same name with the same content was copied before: nothing to write.
  if (copy_is_regular_file(target)) return target;
  std::error_code ec;
  // Makes the parent folders too, which brings the main folder back after the emptying removed it.
  // A folder that already exists is no error.
  fs::create_directories(folder / id, ec);
  if (ec) return util::system_error(ec);
  // The partial lies under the same main folder as its target, so the rename replaces the target
  // in one step and a half-written file never appears under the final name.
  const fs::path partial = folder / fmt::format("{}.{}.partial", id, g_partial.fetch_add(1));
  ZTRY_STATUS(write_partial(partial, bytes));
  if (::rename(partial.c_str(), target.c_str()) != 0) {
    // Taken before the unlink, which could overwrite errno.
    auto failure = util::last_system_error();
    ::unlink(partial.c_str());
    return failure;
  }
  return target;
}

CommandResult local_copy(CommandContext& ctx) {
  ZTRY_STATUS(require_main_window(ctx));
  auto file = ZTRY(native_file_dialogs::request_file(ctx));
  const std::string safe_name = browser_downloads::delivered_name(file.name);
  auto cache = ZTRY(browser_downloads::app_cache_dir(*ctx.state<browser_downloads::BrowserDownloads>()));
  const fs::path folder = cache / kOpenWithFolder;
  {
    std::lock_guard clearing(g_clear_mutex);
    if (!g_cleared) {
      std::error_code ignored;
      // A failed removal doesn't stop the copy, and it isn't tried again in this run.
      fs::remove_all(folder, ignored);
      g_cleared = true;
    }
  }
  const std::string id = copy_id(safe_name, file.bytes.span());
  const fs::path target = ZTRY(write_copy(folder, id, safe_name, file.bytes.span()));
  {
    auto registry = copies().lock();
    // Copying the same file again yields the same id and path, so the entry is simply set anew.
    if (!registry.poisoned()) registry->insert_or_assign(id, target);
  }
  Json answer = Json::object();
  answer["id"] = id;
  // JSON text must be UTF-8 while a native path may hold any bytes, so this text can differ from
  // the real path; the registry keeps the exact one.
  answer["path"] = util::lossy_utf8(target.native());
  return answer;
}

CommandResult reveal(CommandContext& ctx) {
  const auto id = ZTRY(ctx.arg<std::string>("id"));
  ZTRY_STATUS(require_main_window(ctx));
  const auto path = ZTRY(copy_path(id));
  ZTRY_STATUS(native_intents::reveal_in_file_manager(ctx.app().opener(), path));
  return Json(nullptr);
}

CommandResult path_of(CommandContext& ctx) {
  const auto id = ZTRY(ctx.arg<std::string>("id"));
  ZTRY_STATUS(require_main_window(ctx));
  const auto path = ZTRY(copy_path(id));
  return Json(util::lossy_utf8(path.native()));
}

CommandResult open(CommandContext& ctx) {
  const auto id = ZTRY(ctx.arg<std::string>("id"));
  const auto with = ZTRY(ctx.optional_arg<std::string>("with"));
  ZTRY_STATUS(require_main_window(ctx));
  const auto path = ZTRY(copy_path(id));
  // Checked before the choice of application, so a file that runs code is refused with this
  // message whether or not one was named.
  if (browser_downloads::runs_code(path)) return err(browser_downloads::kRunsCode);
  if (with) return err(kNoAppChoice);
  ZTRY_STATUS(ctx.app().opener().open_path(path));
  return Json(nullptr);
}

CommandResult apps(CommandContext& ctx) {
  const auto id = ZTRY(ctx.arg<std::string>("id"));
  ZTRY_STATUS(require_main_window(ctx));
  // Only the check matters here: an unknown id fails instead of getting an empty list.
  ZTRY(copy_path(id));
  // No application list is offered on this desktop.
  return Json::array();
}

}  // namespace

// Looks at the disk on each call, since the file can be deleted during the run. The entry stays,
// so copying the same file again makes its id work again.
Result<fs::path> copy_path(const std::string& id) {
  auto registry = copies().lock();
  if (registry.poisoned()) return err(kFileGone);
  auto it = registry->find(id);
  if (it == registry->end() || !copy_is_regular_file(it->second)) return err(kFileGone);
  return it->second;
}

void reset_for_tests() {
  copies().lock()->clear();
  std::lock_guard clearing(g_clear_mutex);
  g_cleared = false;
}

void register_commands(framework::CommandTable& table) {
  table.add("browser_file_local_copy", CommandMode::Async, local_copy);
  table.add("browser_file_reveal", CommandMode::Sync, reveal);
  table.add("browser_file_path", CommandMode::Sync, path_of);
  table.add("browser_file_open", CommandMode::Sync, open);
  table.add("browser_file_apps", CommandMode::Sync, apps);
}

}  // namespace zelvo::browser_open_with
