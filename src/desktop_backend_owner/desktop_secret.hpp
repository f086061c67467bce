#pragma once
// The install's desktop secret (written by the backend's command-line tool,
// only read here), the body of the desktop sign-in request, and what a
// successful sign-in gives. The secret never reaches a log line, a
// diagnostics record or an error text.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/result.hpp"

namespace zelvo::desktop_backend_owner {

namespace fs = std::filesystem;

inline constexpr std::string_view kTokenResponseInvalid = "desktop_auth_token_response_invalid";

// <quarno root of `home`>/auth/.desktop_secret
fs::path desktop_secret_path(const fs::path& home);

// The secret of the current home's install (trimmed; a blank file gives the
// empty secret), none when there is no home or no file, or the read error's
// own text (without the path).
Result<std::optional<std::string>> read_desktop_secret();
Result<std::optional<std::string>> read_desktop_secret_file(const fs::path& path);

// {"secret":"..."}: compact, standard JSON escaping.
struct DesktopLoginPayload {
  std::string secret;
  std::string to_json() const;
};

// What a successful sign-in gives.
struct DesktopCredential {
  // The backend issued an access token: later requests carry
  // "Authorization: Bearer <token>".
  struct AccessToken {
    std::string token;
  };
  // The backend wants a multi-user login and issued no token: later requests
  // carry the secret itself in "X-Desktop-Secret".
  struct DesktopSecret {
    std::string secret;
  };
  std::variant<AccessToken, DesktopSecret> value;

  // The header that carries the credential: (name, value).
  std::pair<std::string, std::string> header() const;
};

// Reads the body of a 2xx sign-in answer: a token answer first, then a
// multi-user answer; anything else is "desktop_auth_token_response_invalid".
Result<DesktopCredential> probe_credential(std::string_view body, std::string_view secret);

}  // namespace zelvo::desktop_backend_owner
