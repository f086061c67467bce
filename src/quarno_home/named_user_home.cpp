/*
 * Splits a tilde path at its first slash, looks the name up in the user database and joins the
 * remainder to that user's home folder.
 */
#include "quarno_home/named_user_home.hpp"

#include <pwd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace zelvo::quarno_home {

std::optional<std::filesystem::path> named_user_home(std::string_view text) {
  if (text.empty() || text.front() != '~') return std::nullopt;
  const std::string_view after = text.substr(1);
  const auto slash = after.find('/');
  const std::string_view name = after.substr(0, slash);
  // "~ana/docs/x" gives name "ana" and rest "docs/x"; "~ana" and "~ana/" both leave rest empty.
  const std::string_view rest = slash == std::string_view::npos ? std::string_view() : after.substr(slash + 1);
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string user(name);
  std::vector<char> buf(1024);
  for (;;) {
    struct passwd pw{};
    struct passwd* result = nullptr;
    const int rc = getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &result);
    if (rc == ERANGE) {
      // ERANGE means the entry did not fit, so the buffer doubles from 1024 bytes until 1048576
      // proves too small.
      if (buf.size() >= 1'048'576) return std::nullopt;
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !result || !pw.pw_dir) return std::nullopt;
    std::filesystem::path home(pw.pw_dir);
    if (!rest.empty()) home /= std::string(rest);
    return home;
  }
}

}  // namespace zelvo::quarno_home
