/*
 * Reads the desktop secret from disk, builds the sign-in body and turns a successful answer into
 * the credential for later requests. A missing home or file gives an empty optional, while other
 * read failures and text that is not UTF-8 are errors. An answer is tried as a token first and as
 * a multi-user login second; in the second case the caller's own secret becomes the credential,
 * and header() picks the header that matches.
 */
#include "desktop_backend_owner/desktop_secret.hpp"

#include <cerrno>
#include <nlohmann/json.hpp>

#include "desktop_backend_owner/json_fields.hpp"
#include "quarno_home/quarno_home.hpp"
#include "util/json.hpp"
#include "util/private_file.hpp"
#include "util/text.hpp"

namespace zelvo::desktop_backend_owner {

using nlohmann::json;

fs::path desktop_secret_path(const fs::path& home) {
  return quarno_home::quarno_root_for_home(home) / "auth" / ".desktop_secret";
}

Result<std::optional<std::string>> read_desktop_secret() {
  const auto home = quarno_home::home_dir_opt();
  if (!home) return std::optional<std::string>();
  return read_desktop_secret_file(desktop_secret_path(*home));
}

Result<std::optional<std::string>> read_desktop_secret_file(const fs::path& path) {
  auto r = util::read_file(path);
  if (!r) {
    // ENOENT alone means that there is no secret; a permission failure, for example, stays an
    // error, so callers can tell the two apart.
    if (r.failure().is_errno(ENOENT)) return std::optional<std::string>();
    return std::move(r).take_error();
  }
  if (!util::is_valid_utf8(*r)) return err(std::string(util::kNotUtf8Text));
  return std::optional<std::string>(std::string(util::trim_unicode_ws(*r)));
}

std::string DesktopLoginPayload::to_json() const {
  json j = json::object();
  j["secret"] = secret;
  // With `replace`, invalid UTF-8 is written as U+FFFD; the default handler would throw.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::pair<std::string, std::string> DesktopCredential::header() const {
  if (const auto* t = std::get_if<AccessToken>(&value)) return {"Authorization", "Bearer " + t->token};
  return {"X-Desktop-Secret", std::get<DesktopSecret>(value).secret};
}

namespace {

constexpr std::string_view kTokenFields[] = {"access_token"};
constexpr std::string_view kMultiFields[] = {"login_required", "login_mode"};

// A misfit gives none without a reason, since the multi-user form is tried next. Through
// fields_object the one-element array ["abc"] reads as a token too.
std::optional<std::string> read_token_response(const json& doc) {
  auto object = detail::fields_object(doc, kTokenFields, "TokenResponse");
  if (!object.ok()) return std::nullopt;
  auto token = detail::text_req(*object, "access_token");
  if (!token.ok()) return std::nullopt;
  return std::move(token).value();
}

bool read_multi_login(const json& doc) {
  auto object = detail::fields_object(doc, kMultiFields, "MultiLoginRequired");
  if (!object.ok()) return false;
  auto required = detail::bool_req(*object, "login_required");
  auto mode = detail::text_req(*object, "login_mode");
  return required.ok() && mode.ok() && *required && *mode == "multi";
}

}  // namespace

Result<DesktopCredential> probe_credential(std::string_view body, std::string_view secret) {
  auto doc = util::json::parse_strict(body);
  // The parser's own text is replaced by the fixed code, as it could quote the body.
  if (!doc.ok()) return err(std::string(kTokenResponseInvalid));
  if (auto token = read_token_response(*doc)) return DesktopCredential{DesktopCredential::AccessToken{std::move(*token)}};
  if (read_multi_login(*doc)) return DesktopCredential{DesktopCredential::DesktopSecret{std::string(secret)}};
  return err(std::string(kTokenResponseInvalid));
}

}  // namespace zelvo::desktop_backend_owner
