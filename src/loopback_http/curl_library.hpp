#pragma once
// libcurl, opened by name on its first use instead of linked. Linked, the
// library and the ones it brings (TLS twice over, SSH, LDAP, RTMP, SASL and
// their own) are mapped and relocated by the dynamic linker before the
// shell's first line runs, on the way to its first window. Opened, they
// load on a thread of their own while the page loads (`start_opening_curl`),
// before the first request needs them. The library's name is in the
// shell's one list of libraries opened at run time
// (util/runtime_libraries.hpp), which the package depends on.
//
// Include this instead of calling libcurl's functions by name: its types
// and constants come from <curl/curl.h>, its functions from `curl()`.

#include <curl/curl.h>

#include "util/result.hpp"

namespace zelvo::loopback_http {

// The libcurl functions the shell calls.
struct CurlFunctions {
  CURLcode (*global_init)(long flags);
  const char* (*easy_strerror)(CURLcode code);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
  CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
  CURLcode (*easy_perform)(CURL* handle);
  void (*easy_cleanup)(CURL* handle);
  CURLM* (*multi_init)();
  CURLMcode (*multi_add_handle)(CURLM* multi, CURL* handle);
  CURLMcode (*multi_remove_handle)(CURLM* multi, CURL* handle);
  CURLMcode (*multi_perform)(CURLM* multi, int* running);
  CURLMcode (*multi_poll)(CURLM* multi, curl_waitfd* extra, unsigned extra_count, int timeout_ms, int* ready);
  CURLMcode (*multi_wakeup)(CURLM* multi);
  CURLMsg* (*multi_info_read)(CURLM* multi, int* queued);
  const char* (*multi_strerror)(CURLMcode code);
  CURLMcode (*multi_cleanup)(CURLM* multi);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
};

// libcurl opened, its functions found and its global set-up done, once per
// process: the first caller waits for all of it, later callers get the same
// outcome. Fails with a text for the user when the library cannot be
// opened, lacks a function or does not set up.
Result<const CurlFunctions*> curl();

// The functions once `curl()` has succeeded, for the clean-ups of handles
// made through it.
const CurlFunctions& loaded_curl();

// Starts opening libcurl on a thread of its own and returns at once. The
// shell's first request, the preflight's probe of the backend's ports, comes
// while the page loads and holds up the window until it is answered; opened
// while the shell waits for the page's first call, the library is ready by
// then.
void start_opening_curl();

}  // namespace zelvo::loopback_http
