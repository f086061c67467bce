#include "framework/origin.hpp"

namespace zelvo::framework {

std::string app_origin() { return std::string(kAppScheme) + "://" + std::string(kAppHost); }

std::string app_url(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return app_origin() + "/" + std::string(path);
}

bool is_app_origin_url(std::string_view uri) {
  const std::string origin = app_origin();
  if (uri.size() < origin.size() || uri.substr(0, origin.size()) != origin) return false;
  if (uri.size() == origin.size()) return true;
  // Anything but the start of the path, query or fragment means another
  // authority: a port, a user part, or a longer host name.
  const char next = uri[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

std::string app_request_path(std::string_view uri) {
  if (!is_app_origin_url(uri)) return {};
  std::string rest(uri.substr(app_origin().size()));
  if (rest.empty() || rest.front() != '/') rest.insert(rest.begin(), '/');
  return rest;
}

}  // namespace zelvo::framework
