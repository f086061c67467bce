/*
 * Turns the body of a sign-in answer into one of three variants and writes a variant back as JSON.
 * Reading parses the body, then tests the object for a login request, a token pair and a
 * signed-out marker, and stops at the first that fits. The member helpers treat an absent key and
 * a value of the wrong kind alike, so a misfit moves on to the next variant instead of ending the
 * read. Parse errors go through decode_error_text on their way out, which cuts away the quoted
 * input.
 */
#include "desktop_auth/response.hpp"

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace zelvo::desktop_auth {

namespace {

using nlohmann::json;

const json* member(const json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The pointer refers into `object` and is valid only while that object lives unchanged; the tokens
// are copied when the answer is built.
const std::string* string_member(const json& object, const char* key) {
  const json* v = member(object, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// The reason a marker did not read is dropped: a missing key, false or a string all just mean that
// the variant does not fit.
bool marker_member(const json& object, const char* key) {
  const json* v = member(object, key);
  return v && read_login_required(*v).ok();
}

bool reads_as_login_required(const json& object) {
  const std::string* mode = string_member(object, "login_mode");
  return marker_member(object, "login_required") && mode && *mode == "multi";
}

}  // namespace

Result<LoginRequired> read_login_required(const json& value) {
  if (!value.is_boolean()) return Error("invalid type: " + util::json::describe_type(value) + ", expected a boolean");
  if (!value.get<bool>()) return err(kLoginRequiredMustBeTrue);
  return LoginRequired{};
}

framework::Json to_json(const DesktopAuthResponse& response) {
  framework::Json out = framework::Json::object();
  if (std::holds_alternative<DesktopAuthResponse::LoginRequired>(response.value)) {
    out["login_required"] = true;
    out["login_mode"] = "multi";
  } else if (const auto* tokens = std::get_if<DesktopAuthResponse::Tokens>(&response.value)) {
    out["access_token"] = tokens->access_token;
    out["refresh_token"] = tokens->refresh_token;
  } else {
    out["signed_out"] = true;
  }
  return out;
}

Result<DesktopAuthResponse> read_desktop_auth_response(std::string_view body) {
  auto doc = util::json::parse_strict(body);
  if (!doc.ok()) return Error(decode_error_text(doc.error()));
  const json& answer = *doc;
  if (!answer.is_object()) return err(kNoVariantMatched);

  // Declaration order decides: an answer that also carries tokens but asks
  // for an interactive login is a login request.
  if (reads_as_login_required(answer)) return DesktopAuthResponse{DesktopAuthResponse::LoginRequired{}};
  const std::string* access = string_member(answer, "access_token");
  const std::string* refresh = string_member(answer, "refresh_token");
  // Both must be strings, though an empty one passes; with only one present the signed-out test
  // still gets its turn.
  if (access && refresh) return DesktopAuthResponse{DesktopAuthResponse::Tokens{*access, *refresh}};
  if (marker_member(answer, "signed_out")) return DesktopAuthResponse{DesktopAuthResponse::SignedOut{}};
  return err(kNoVariantMatched);
}

std::string decode_error_text(std::string_view reader_error) {
  std::string text(reader_error);
  // "[json.exception.parse_error.101] " says nothing to a reader of the message.
  if (text.rfind("[json.exception.", 0) == 0) {
    if (const auto close = text.find("] "); close != std::string::npos) text.erase(0, close + 2);
  }
  // The reader quotes the token it stopped at, which may be part of a token
  // or secret in the body.
  static constexpr std::string_view kLastRead = "; last read: '";
  // For "unexpected end; last read: '\"abc'; expected ']'" the result is "unexpected end; expected
  // ']'". The last "'; expected " is searched because the quoted input could contain the same
  // words.
  if (const auto pos = text.find(kLastRead); pos != std::string::npos) {
    static constexpr std::string_view kExpected = "'; expected ";
    const auto expected = text.rfind(kExpected);
    std::string tail = expected != std::string::npos && expected > pos ? text.substr(expected + 1) : std::string();
    text.erase(pos);
    text += tail;
  }
  return text;
}

}  // namespace zelvo::desktop_auth
