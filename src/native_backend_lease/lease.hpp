#pragma once
// Signed native path leases: the web interface never hands the backend a
// bare path, only a short-lived statement, signed with this run's lease key,
// that one canonical path may be used for one operation. The backend checks
// the signature with the same key, which it received at launch.
//
// A lease is P "." S: P is the compact JSON payload in URL-safe Base64
// without padding, S the HMAC-SHA256 of the text P under the key, encoded
// the same way.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "native_backend_lease/path_types.hpp"
#include "util/result.hpp"

namespace zelvo::native_backend_lease {

inline constexpr std::uint64_t kPathLeaseLifetimeMs = 120000;
inline constexpr std::size_t kLeaseNonceBytes = 16;
inline constexpr std::size_t kTokenRandomBytes = 24;

struct NativePathLeaseRequest {
  NativePathOperation operation = NativePathOperation::Open;
  std::string canonical_path;  // lossy UTF-8 text of the canonical path
  bool is_dir = false;
  NativePathKind kind = NativePathKind::Artifact;
  NativePathSourceKind source_kind = NativePathSourceKind::Dialog;
  std::string token;  // only its SHA-256 goes into the lease
  std::string display_label;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::uint64_t> modified_ms;
  std::optional<std::string> device_id;
  std::optional<std::string> file_id;
};

struct SignedNativePathLease {
  std::string native_path_lease;
  std::string display_label;
  std::uint64_t expires_at_ms = 0;
};

// Signs a lease issued now with a fresh 16-byte nonce. Fails only when the
// payload cannot be written as JSON (a text that is not UTF-8), with the
// serializer's message.
Result<SignedNativePathLease> sign_path_lease(std::span<const std::uint8_t> key, NativePathLeaseRequest request);

// The same with the issue time and nonce given, so that a lease can be
// reproduced exactly.
Result<SignedNativePathLease> sign_path_lease_at(std::span<const std::uint8_t> key, NativePathLeaseRequest request,
                                                 std::uint64_t issued_at_ms,
                                                 const std::array<std::uint8_t, kLeaseNonceBytes>& nonce);

// `prefix` followed by 48 lowercase hex digits of 24 random bytes.
std::string random_token(std::string_view prefix);

// Lowercase hex, two digits per byte, high nibble first.
std::string hex_bytes(std::span<const std::uint8_t> bytes);

}  // namespace zelvo::native_backend_lease
