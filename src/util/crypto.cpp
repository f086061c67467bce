/*
 * Wraps OpenSSL for digests and MACs, and does hex, Base64 and random bytes by hand. The string
 * overloads view their text as bytes and pass it to the span versions. Both Base64 alphabets share
 * one encoder and one decoder, which differ only by table and padding flag. Decoders return
 * nothing on malformed input, while a failed digest, MAC or random read goes to fatal().
 */
#include "util/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "util/huge_pages.hpp"
#include "util/panic.hpp"

namespace zelvo::util {

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != out.size())
    fatal("SHA-256 digest failed");
  return out;
}

Sha256Digest sha256(std::string_view data) { return sha256(as_bytes(data)); }

std::string sha256_hex(std::string_view data) {
  const auto d = sha256(data);
  return hex_lower(d);
}

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Sha256Digest out{};
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len) ||
      len != out.size())
    fatal("HMAC-SHA256 failed");
  return out;
}

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::string_view data) {
  return hmac_sha256(key, as_bytes(data));
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // CRYPTO_memcmp takes a single length, so both spans must have the same one before it runs.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  // It goes through all the bytes even after a difference, so the time taken does not tell where
  // the first mismatch lies.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool constant_time_equal(std::string_view a, std::string_view b) { return constant_time_equal(as_bytes(a), as_bytes(b)); }

std::string hex_lower(std::span<const std::uint8_t> data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (auto b : data) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

// Accepts upper and lower case. An odd length or a single foreign character rejects the whole
// text; empty text gives empty bytes, not a failure.
std::optional<Bytes> hex_decode(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int h = nib(hex[i]), l = nib(hex[i + 1]);
    if (h < 0 || l < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(h << 4 | l));
  }
  return out;
}

namespace {
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Turns each three bytes into four characters, then handles the one or two left over. The spare
// count only enlarges the reservation, never the returned length.
std::string encode(std::span<const std::uint8_t> d, const char* alpha, bool pad, std::size_t spare = 0) {
  // Attachments of tens of megabytes pass through here: write into a buffer
  // sized once instead of growing it character by character.
  const std::size_t whole = d.size() / 3;
  const std::size_t rest = d.size() - whole * 3;
  // Five bytes make one whole group with two left over: the tail is 4 characters with padding or 3
  // without, so 8 or 7 in all.
  const std::size_t tail = rest == 0 ? 0 : (pad ? 4 : rest + 1);
  std::string out;
  out.reserve(whole * 4 + tail + spare);
  // Must come before the resize, which writes zeros to the buffer and so touches its pages.
  advise_huge_pages(out.data(), out.capacity());
  out.resize(whole * 4 + tail);
  char* o = out.data();
  const std::uint8_t* in = d.data();
  for (std::size_t k = 0; k < whole; ++k, in += 3, o += 4) {
    // The bytes 77, 97, 110 form 0x4D616E, which splits into 19, 22, 5, 46 and gives "TWFu".
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    o[0] = alpha[v >> 18];
    o[1] = alpha[(v >> 12) & 63];
    o[2] = alpha[(v >> 6) & 63];
    o[3] = alpha[v & 63];
  }
  // One byte fills two characters, the low four bits of the second being zero; the decoder insists
  // on those zeros.
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{in[0]} << 16;
    o[0] = alpha[v >> 18];
    o[1] = alpha[(v >> 12) & 63];
    if (pad) o[2] = o[3] = '=';
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8);
    o[0] = alpha[v >> 18];
    o[1] = alpha[(v >> 12) & 63];
    o[2] = alpha[(v >> 6) & 63];
    if (pad) o[3] = '=';
  }
  return out;
}

// Collects six bits per character and emits a byte once eight are there. Whitespace and line
// breaks are not in the table, so they fail the decode.
std::optional<Bytes> decode(std::string_view s, const char* alpha, bool padded) {
  int map[256];
  for (int& m : map) m = -1;
  for (int k = 0; k < 64; ++k) map[static_cast<unsigned char>(alpha[k])] = k;
  if (padded) {
    if (s.size() % 4) return std::nullopt;
    std::size_t pads = 0;
    while (pads < 2 && pads < s.size() && s[s.size() - 1 - pads] == '=') ++pads;
    // At most two signs are removed. Any other '=' stays in the text and is rejected by the table
    // lookup.
    s.remove_suffix(pads);
  } else if (s.size() % 4 == 1) {
    // A lone last character carries six bits, too few for a byte.
    return std::nullopt;
  }
  Bytes out;
  out.reserve(s.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    const int v = map[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Bits already emitted stay in the accumulator and fall off the top; only the low ones still
    // matter. "QQ==" gives 1040: the byte 65, then four zero bits. "QR==" would leave a 1 and be
    // refused.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero (canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}
}  // namespace

std::string base64_encode(std::span<const std::uint8_t> d) { return encode(d, kStd, true); }
std::string base64_encode(std::span<const std::uint8_t> d, std::size_t spare_capacity) {
  return encode(d, kStd, true, spare_capacity);
}
std::string base64url_encode_nopad(std::span<const std::uint8_t> d) { return encode(d, kUrl, false); }
std::optional<Bytes> base64_decode(std::string_view s) { return decode(s, kStd, true); }
std::optional<Bytes> base64url_decode_nopad(std::string_view s) { return decode(s, kUrl, false); }

void fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // May deliver fewer bytes than asked, so the loop continues after those already filled.
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal("the operating system's random number generator failed");
    }
    done += static_cast<std::size_t>(n);
  }
}

Bytes random_bytes(std::size_t n) {
  Bytes b(n);
  fill_random(b);
  return b;
}

}  // namespace zelvo::util
