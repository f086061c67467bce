/*
 * Turns one path request into a signed text and makes the random tokens. A caller enters through
 * sign_path_lease, which draws the nonce and reads the clock, then hands over to
 * sign_path_lease_at, where the payload is built, dumped, encoded and signed in that order.
 * Nothing is kept between calls, so equal inputs to sign_path_lease_at give an equal lease.
 */
#include "native_backend_lease/lease.hpp"

#include <nlohmann/json.hpp>

#include "util/clock.hpp"
#include "util/crypto.hpp"

namespace zelvo::native_backend_lease {

namespace {
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
  // An absent value is written as null rather than dropped, so its key stays in the payload; a
  // present 0 stays 0.
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}
}  // namespace

Result<SignedNativePathLease> sign_path_lease_at(std::span<const std::uint8_t> key, NativePathLeaseRequest request,
                                                 std::uint64_t issued_at_ms,
                                                 const std::array<std::uint8_t, kLeaseNonceBytes>& nonce) {
  const std::uint64_t expires_at_ms = issued_at_ms + kPathLeaseLifetimeMs;
  // An ordered object keeps the keys in insertion order, so moving a line below changes the signed
  // text.
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["version"] = 1;
  payload["operation"] = std::string(to_string(request.operation));
  payload["canonical_path"] = request.canonical_path;
  payload["path_kind"] = std::string(to_string(request.kind));
  payload["path_type"] = request.is_dir ? "directory" : "file";
  payload["source_kind"] = std::string(to_string(request.source_kind));
  // The backend learns which token the lease came from, never the token.
  payload["token_id_hash"] = hex_bytes(util::sha256(request.token));
  payload["issued_at_ms"] = issued_at_ms;
  payload["expires_at_ms"] = expires_at_ms;
  payload["nonce"] = hex_bytes(nonce);
  payload["display_label"] = request.display_label;
  payload["size_bytes"] = or_null(request.size_bytes);
  payload["modified_ms"] = or_null(request.modified_ms);
  payload["device_id"] = or_null(request.device_id);
  payload["file_id"] = or_null(request.file_id);

  std::string json;
  // dump() throws on text that is not UTF-8; catching it here turns that into an error result.
  try {
    json = payload.dump();
  } catch (const nlohmann::json::exception& e) {
    return err(e.what());
  }
  std::string lease = util::base64url_encode_nopad(util::as_bytes(json));
  // The MAC is taken before the dot is appended: it covers the encoded payload alone.
  const auto mac = util::hmac_sha256(key, std::string_view(lease));
  lease += '.';
  lease += util::base64url_encode_nopad(mac);
  // The label can be moved out now because the payload already holds its own copy.
  return SignedNativePathLease{std::move(lease), std::move(request.display_label), expires_at_ms};
}

Result<SignedNativePathLease> sign_path_lease(std::span<const std::uint8_t> key, NativePathLeaseRequest request) {
  std::array<std::uint8_t, kLeaseNonceBytes> nonce{};
  util::fill_random(nonce);
  return sign_path_lease_at(key, std::move(request), util::unix_ms(), nonce);
}

std::string random_token(std::string_view prefix) {
  std::array<std::uint8_t, kTokenRandomBytes> bytes{};
  util::fill_random(bytes);
  std::string out(prefix);
  out += hex_bytes(bytes);
  return out;
}

std::string hex_bytes(std::span<const std::uint8_t> bytes) { return util::hex_lower(bytes); }

}  // namespace zelvo::native_backend_lease
