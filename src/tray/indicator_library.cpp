/*
 * Opens a tray indicator library at run time and gathers its entry points into a table of typed
 * function pointers. The first successful load is kept for the whole process and shared by later
 * callers, who get a pointer to the same table.
 */
#include "tray/indicator_library.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <mutex>

#include "util/runtime_libraries.hpp"

namespace zelvo::tray {
namespace {

// Fn is deduced from the field passed as `out`, so the address takes that field's signature; dlsym
// cannot check that the library's function matches it.
template <class Fn>
Status resolve(void* handle, const std::string& library, const char* symbol, Fn& out) {
  dlerror();
  void* address = dlsym(handle, symbol);
  if (!address) return err(fmt::format("The tray indicator library {} has no {}", library, symbol));
  out = reinterpret_cast<Fn>(address);
  return ok();
}

}  // namespace

Result<IndicatorLibrary> load_indicator_library(std::span<const char* const> names) {
  std::string failures;
  for (const char* name : names) {
    void* handle = dlopen(name, RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      if (!failures.empty()) failures += "; ";
      // Copied at once, because a later dl call may overwrite the text dlerror returns.
      failures += why ? why : name;
      continue;
    }
    IndicatorLibrary lib;
    lib.name = name;
    ZTRY_STATUS(resolve(handle, lib.name, "app_indicator_new", lib.create));
    ZTRY_STATUS(resolve(handle, lib.name, "app_indicator_set_status", lib.set_status));
    ZTRY_STATUS(resolve(handle, lib.name, "app_indicator_set_menu", lib.set_menu));
    ZTRY_STATUS(resolve(handle, lib.name, "app_indicator_set_icon_theme_path", lib.set_icon_theme_path));
    ZTRY_STATUS(resolve(handle, lib.name, "app_indicator_set_icon_full", lib.set_icon_full));
    ZTRY_STATUS(resolve(handle, lib.name, "app_indicator_set_title", lib.set_title));
    return lib;
  }
  return err(fmt::format("Could not load the tray indicator library ({})", failures));
}

Result<const IndicatorLibrary*> indicator_library() {
  static std::mutex mutex;
  // Kept to the very end of the process, like the library itself.
  static const IndicatorLibrary* loaded = nullptr;
  std::lock_guard lock(mutex);
  // A failed load returns before the assignment, so `loaded` stays null and the next call tries
  // again.
  if (!loaded) loaded = new IndicatorLibrary(ZTRY(load_indicator_library(util::sonames(util::kTrayIndicatorLibraries))));
  return loaded;
}

}  // namespace zelvo::tray
