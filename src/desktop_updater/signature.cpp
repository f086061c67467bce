/*
 * Decides whether a block of bytes carries a valid minisign signature for a given public key. Key
 * and signature take the same route: outer Base64 to text, text to lines, inner Base64 to a record
 * of fixed size, record to a struct. verify_minisign then compares the key ids and checks two
 * signatures, one for the data and one for the first signature with its comment. The configuration
 * variants look up the key and join the same route. libsodium must be initialised before the
 * checks, which verify_signature_with_key does itself.
 */
#include "desktop_updater/signature.hpp"

#include <sodium.h>

#include <array>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <string>

#include "context/app_context.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

namespace zelvo::desktop_updater {

namespace {

// Key and signature records both start with two algorithm letters and this id, so their main bytes
// begin at offset 2 + 8 = 10.
constexpr std::size_t kKeyIdBytes = 8;
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";

using KeyId = std::array<std::uint8_t, kKeyIdBytes>;

struct MinisignKey {
  KeyId id{};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> key{};
};

struct MinisignSignature {
  bool prehashed = false;
  KeyId id{};
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, crypto_sign_BYTES> global_signature{};
};

bool is_base64_symbol(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Why a text is not standard, padded Base64.
std::string base64_error(std::string_view text) {
  // Takes at most two "=" off the end. In "A=B=" data_end becomes 3, so the "=" at offset 1 is
  // reported as symbol 61.
  std::size_t data_end = text.size();
  while (data_end > 0 && text.size() - data_end < 2 && text[data_end - 1] == '=') --data_end;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i < data_end ? !is_base64_symbol(c) : c != '=')
      return fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned>(static_cast<unsigned char>(c)), i);
  }
  if (text.size() % 4 != 0) return "Invalid input length.";
  if (data_end == 0 && !text.empty()) return "Invalid padding.";
  // Symbols, length and padding have passed, which leaves stray bits in the last symbol. "QR=="
  // encodes one byte, yet "R" (17) sets a bit beyond it; the message names symbol 82 at offset 1.
  return fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned>(static_cast<unsigned char>(text[data_end - 1])),
                     data_end - 1);
}

// Base64 of a minisign text file: decoded, and the bytes must be UTF-8.
Result<std::string> decode_minisign_text(std::string_view text) {
  const auto bytes = util::base64_decode(text);
  if (!bytes) return err(fmt::format("Invalid updater signature encoding: {}", base64_error(text)));
  std::string decoded(bytes->begin(), bytes->end());
  if (auto bad = util::utf8_error_text(decoded)) return err(fmt::format("Invalid updater signature encoding: {}", *bad));
  return decoded;
}

// Splits into lines at "\n", dropping a "\r" before it; a final newline ends
// the last line rather than starting an empty one.
std::vector<std::string_view> text_lines(std::string_view text) {
  // The views point into the caller's text, which must outlive them.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Demanding the exact size here lets the parsers copy from fixed offsets without bounds checks of
// their own. Bad Base64 and a wrong length give the same error.
Result<util::Bytes> decode_record(std::string_view line, std::size_t size) {
  auto bytes = util::base64_decode(util::trim_ascii_ws(line));
  if (!bytes || bytes->size() != size) return err(std::string(kInvalidEncoding));
  return std::move(*bytes);
}

// The second line must decode to 2 + 8 + 32 = 42 bytes: "Ed", the key id and the Ed25519 key. The
// first line is a comment whose text is not examined.
Result<MinisignKey> parse_public_key(std::string_view text) {
  const auto lines = text_lines(text);
  if (lines.size() < 2) return err(std::string(kInvalidEncoding));
  const auto record = ZTRY(decode_record(lines[1], 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES));
  if (record[0] != 'E' || record[1] != 'd') return err("Unsupported signature algorithm");
  MinisignKey key;
  std::copy_n(record.begin() + 2, kKeyIdBytes, key.id.begin());
  std::copy_n(record.begin() + 2 + kKeyIdBytes, key.key.size(), key.key.begin());
  return key;
}

// Expects the untrusted comment, a record of 2 + 8 + 64 = 74 bytes, the trusted comment and a
// global signature of 64 bytes, in this order. Lines after the fourth are ignored.
Result<MinisignSignature> parse_signature(std::string_view text) {
  const auto lines = text_lines(text);
  if (lines.size() < 4 || !util::starts_with(lines[0], kUntrustedPrefix) || !util::starts_with(lines[2], kTrustedPrefix))
    return err(std::string(kInvalidEncoding));
  const auto record = ZTRY(decode_record(lines[1], 2 + kKeyIdBytes + crypto_sign_BYTES));
  MinisignSignature sig;
  // The case of the second letter selects the form: "ED" is prehashed, "Ed" is legacy. The flag
  // later decides which message the signature is checked against.
  if (record[0] == 'E' && record[1] == 'D') {
    sig.prehashed = true;
  } else if (record[0] != 'E' || record[1] != 'd') {
    return err("Unsupported signature algorithm");
  }
  std::copy_n(record.begin() + 2, kKeyIdBytes, sig.id.begin());
  std::copy_n(record.begin() + 2 + kKeyIdBytes, sig.signature.size(), sig.signature.begin());
  // Stored without its prefix, because the global signature covers just the text after it.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  const auto global = ZTRY(decode_record(lines[3], crypto_sign_BYTES));
  std::copy(global.begin(), global.end(), sig.global_signature.begin());
  return sig;
}

// libsodium returns 0 for a valid signature and -1 otherwise, hence the comparison with 0.
bool ed25519_verify(const std::array<std::uint8_t, crypto_sign_BYTES>& signature, std::span<const std::uint8_t> message,
                    const MinisignKey& key) {
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.key.data()) == 0;
}

Status verify_minisign(std::span<const std::uint8_t> bytes, const MinisignSignature& sig, const MinisignKey& key) {
  // Comparing ids first gives a signature from another key its own message instead of a plain
  // mismatch.
  if (sig.id != key.id) return err("The signature was made with another key");
  bool valid;
  if (sig.prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    // No key, and the full 64 bytes of output. BLAKE2b mixes the output length into the hash, so a
    // shorter digest would not be a prefix of this one and the check would fail.
    crypto_generichash(digest.data(), digest.size(), bytes.data(), bytes.size(), nullptr, 0);
    valid = ed25519_verify(sig.signature, digest, key);
  } else {
    valid = ed25519_verify(sig.signature, bytes, key);
  }
  if (!valid) return err("The signature does not match the data");
  // The trusted comment is covered by the global signature, so it cannot be
  // swapped for another one.
  std::vector<std::uint8_t> global_message(sig.signature.begin(), sig.signature.end());
  global_message.insert(global_message.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (!ed25519_verify(sig.global_signature, global_message, key)) return err("The trusted comment's signature is invalid");
  return ok();
}

}  // namespace

Status verify_signature_with_key(std::span<const std::uint8_t> bytes, std::string_view signature, std::string_view key) {
  // sodium_init returns 1 when it has already run, so just a negative result is a failure and
  // repeated calls are fine.
  if (sodium_init() < 0) return err("Desktop update signature verification failed: the cryptography library is unavailable");
  // The key is decoded and parsed before the signature, so when both are malformed the key's error
  // is the one returned.
  const std::string key_text = ZTRY(decode_minisign_text(key));
  auto parsed_key = parse_public_key(key_text);
  if (!parsed_key) return err(fmt::format("Invalid updater public key: {}", parsed_key.error()));
  const std::string signature_text = ZTRY(decode_minisign_text(signature));
  auto parsed_signature = parse_signature(signature_text);
  if (!parsed_signature) return err(fmt::format("Invalid updater signature: {}", parsed_signature.error()));
  if (auto verified = verify_minisign(bytes, *parsed_signature, *parsed_key); !verified)
    return err(fmt::format("Desktop update signature verification failed: {}", verified.error()));
  return ok();
}

Status verify_bundle_signature_with_config(std::string_view config_text, std::span<const std::uint8_t> bytes,
                                           std::string_view signature) {
  nlohmann::json config;
  try {
    config = nlohmann::json::parse(config_text);
  } catch (const nlohmann::json::exception& e) {
    return err(e.what());
  }
  // The type is checked at each level before the next lookup. nlohmann's find returns end() on a
  // value that is no object, and get_ref would throw on a pubkey that is no string.
  const auto plugins = config.find("plugins");
  if (!config.is_object() || plugins == config.end() || !plugins->is_object()) return err(kPublicKeyMissing);
  const auto updater = plugins->find("updater");
  if (updater == plugins->end() || !updater->is_object()) return err(kPublicKeyMissing);
  const auto pubkey = updater->find("pubkey");
  if (pubkey == updater->end() || !pubkey->is_string()) return err(kPublicKeyMissing);
  // The reference points into `config`, which lives until this call has returned.
  return verify_signature_with_key(bytes, signature, pubkey->get_ref<const std::string&>());
}

Status verify_bundle_signature(std::span<const std::uint8_t> bytes, std::string_view signature) {
  return verify_bundle_signature_with_config(context::embedded_config_text(), bytes, signature);
}

}  // namespace zelvo::desktop_updater
