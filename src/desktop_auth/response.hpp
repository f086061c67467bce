#pragma once
// The answer of a desktop sign-in, read from the backend and handed to the
// web interface unchanged: an interactive login is required, the desktop is
// signed in (an access and a refresh token), or the desktop was signed out
// explicitly. The tokens are opaque: they are never checked, stored or
// logged, and no error text ever quotes an answer's body.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "framework/command.hpp"
#include "util/result.hpp"

namespace zelvo::desktop_auth {

inline constexpr const char* kNoVariantMatched = "data did not match any variant of untagged enum DesktopAuthResponse";
inline constexpr const char* kLoginRequiredMustBeTrue = "login_required must be true";

// A marker that is always true: written as the JSON value true and read only
// from it.
struct LoginRequired {
  bool operator==(const LoginRequired&) const = default;
};

// Written and read as "multi".
enum class LoginMode { Multi };

struct DesktopAuthResponse {
  // The backend wants an interactive login; the web interface signs a user in itself.
  struct LoginRequired {
    desktop_auth::LoginRequired login_required;
    LoginMode login_mode = LoginMode::Multi;
    bool operator==(const LoginRequired&) const = default;
  };
  // The desktop is signed in.
  struct Tokens {
    std::string access_token;
    std::string refresh_token;
    bool operator==(const Tokens&) const = default;
  };
  // The desktop was signed out explicitly; produced by the shell itself.
  struct SignedOut {
    desktop_auth::LoginRequired signed_out;
    bool operator==(const SignedOut&) const = default;
  };

  // In declaration order, which is also the order an answer is read in.
  std::variant<LoginRequired, Tokens, SignedOut> value;

  bool operator==(const DesktopAuthResponse&) const = default;
};

// The written form: {"login_required":true,"login_mode":"multi"},
// {"access_token":...,"refresh_token":...} or {"signed_out":true}.
framework::Json to_json(const DesktopAuthResponse& response);

// Reads a backend's answer body: the variants are tried in declaration
// order and the first that fits wins. A variant fits when the answer is an
// object holding each of its keys with a value of the right kind; other keys
// are ignored. The error describes what did not decode, without quoting the
// body.
Result<DesktopAuthResponse> read_desktop_auth_response(std::string_view body);

// The marker from one JSON value: true; false fails with "login_required
// must be true"; anything else with a type error.
Result<LoginRequired> read_login_required(const nlohmann::json& value);

// A JSON reader's error text without the part that quotes the input it read.
std::string decode_error_text(std::string_view reader_error);

}  // namespace zelvo::desktop_auth
