#pragma once
// Hashing, HMAC, Base64, hex and randomness from the operating system.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::util {

using Bytes = std::vector<std::uint8_t>;
using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::string_view data);
std::string sha256_hex(std::string_view data);

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::string_view data);

// Constant-time comparison for secrets and MACs.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
bool constant_time_equal(std::string_view a, std::string_view b);

std::string hex_lower(std::span<const std::uint8_t> data);
std::optional<Bytes> hex_decode(std::string_view hex);

std::string base64_encode(std::span<const std::uint8_t> data);            // standard, padded
// The same, with room for `spare_capacity` more characters reserved: text
// wrapped around a large encoding is then added without copying it again.
std::string base64_encode(std::span<const std::uint8_t> data, std::size_t spare_capacity);
std::string base64url_encode_nopad(std::span<const std::uint8_t> data);   // URL-safe, no padding
std::optional<Bytes> base64_decode(std::string_view text);                // standard, padding required
std::optional<Bytes> base64url_decode_nopad(std::string_view text);       // URL-safe, no padding

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
template <std::size_t N>
inline std::span<const std::uint8_t> as_bytes(const std::array<std::uint8_t, N>& a) {
  return {a.data(), a.size()};
}

// Cryptographically secure random bytes (getrandom). Aborts the process
// when the kernel cannot give them: nothing secret may be made without.
void fill_random(std::span<std::uint8_t> out);
Bytes random_bytes(std::size_t n);

}  // namespace zelvo::util
