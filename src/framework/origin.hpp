#pragma once
// The one origin the application's own pages live on. The main web view loads
// every page from this scheme and host; nothing else may call the shell.

#include <string>
#include <string_view>

namespace zelvo::framework {

inline constexpr std::string_view kAppScheme = "zelvo-app";
inline constexpr std::string_view kAppHost = "localhost";
// "zelvo-app://localhost"
std::string app_origin();

// The address of an application page: `path` with or without its leading "/".
std::string app_url(std::string_view path);

// True when `uri` is on the application's origin: the scheme and host above,
// with no user part and no port. WebKit hands URIs over in normalised form
// (lower-case scheme and host), so the comparison is exact.
bool is_app_origin_url(std::string_view uri);

// The part of an application URI after the origin ("/index.html?x#y");
// empty when `uri` is not on the application's origin.
std::string app_request_path(std::string_view uri);

}  // namespace zelvo::framework
