#include "loopback_http/curl_library.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <mutex>
#include <string>

#include "logging/log.hpp"
#include "util/runtime_libraries.hpp"
#include "util/startup_clock.hpp"
#include "util/thread.hpp"

namespace zelvo::loopback_http {

namespace {

struct Loaded {
  CurlFunctions functions{};
  std::string failure;  // empty once loaded and set up
};

// Finds `name` in the library as the member's type; false when it is missing.
template <class F>
bool resolve(void* library, const char* name, F*& out) {
  out = reinterpret_cast<F*>(::dlsym(library, name));
  return out != nullptr;
}

Loaded load() {
  Loaded loaded;
  void* library = nullptr;
  std::string tried;
  for (const char* name : util::sonames(util::kCurlLibraries)) {
    // Resolved at once, here on the caller's thread, and kept for the
    // process's life.
    library = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (library) break;
    const char* why = ::dlerror();
    tried += fmt::format("{}{}", tried.empty() ? "" : "; ", why ? why : name);
  }
  if (!library) {
    loaded.failure = fmt::format("could not set up the HTTP client: libcurl could not be opened ({})", tried);
    return loaded;
  }
  CurlFunctions& f = loaded.functions;
  const char* missing = nullptr;
  auto need = [&](const char* name, auto*& slot) {
    if (!missing && !resolve(library, name, slot)) missing = name;
  };
  need("curl_global_init", f.global_init);
  need("curl_easy_strerror", f.easy_strerror);
  need("curl_easy_init", f.easy_init);
  need("curl_easy_setopt", f.easy_setopt);
  need("curl_easy_getinfo", f.easy_getinfo);
  need("curl_easy_perform", f.easy_perform);
  need("curl_easy_cleanup", f.easy_cleanup);
  need("curl_multi_init", f.multi_init);
  need("curl_multi_add_handle", f.multi_add_handle);
  need("curl_multi_remove_handle", f.multi_remove_handle);
  need("curl_multi_perform", f.multi_perform);
  need("curl_multi_poll", f.multi_poll);
  need("curl_multi_wakeup", f.multi_wakeup);
  need("curl_multi_info_read", f.multi_info_read);
  need("curl_multi_strerror", f.multi_strerror);
  need("curl_multi_cleanup", f.multi_cleanup);
  need("curl_slist_append", f.slist_append);
  need("curl_slist_free_all", f.slist_free_all);
  if (missing) {
    loaded.failure = fmt::format("could not set up the HTTP client: libcurl has no {}", missing);
    return loaded;
  }
  if (const CURLcode code = f.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
    loaded.failure = fmt::format("could not set up the HTTP client: {}", f.easy_strerror(code));
  // In the start-up trace: when the first request paid for the library.
  log::debug("zelvo_desktop::loopback_http", "libcurl opened and set up at {:.1f} ms", util::ms_since_start());
  return loaded;
}

const Loaded& loaded_once() {
  static std::once_flag once;
  static Loaded* loaded = nullptr;
  // Never freed: handles may be cleaned up by threads still running at exit.
  std::call_once(once, [] { loaded = new Loaded(load()); });
  return *loaded;
}

}  // namespace

Result<const CurlFunctions*> curl() {
  const Loaded& loaded = loaded_once();
  if (!loaded.failure.empty()) return Error(loaded.failure);
  return &loaded.functions;
}

const CurlFunctions& loaded_curl() { return loaded_once().functions; }

void start_opening_curl() {
  util::spawn_named_thread("curl-open", [] { (void)loaded_once(); }).detach();
}

}  // namespace zelvo::loopback_http
