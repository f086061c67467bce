/*
 * Checks the signed path leases, random tokens and hex helper. A lease is the base64url text of a
 * JSON payload, a dot, and the base64url text of an HMAC-SHA256 over the encoded payload. One test
 * fixes time and nonce and compares the whole lease with one assembled by OpenSSL; another signs
 * with the real clock and checks form, life span and tampering. The expected signatures do not go
 * through the code under test, so a mistake there cannot cancel itself out.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "native_backend_lease/lease.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"

using namespace zelvo;
using namespace zelvo::native_backend_lease;

namespace {
// Encodes and signs with OpenSSL directly, independently of the shell's helpers.
std::string openssl_base64url(const std::string& bytes) {
  // Every started group of 3 bytes gives 4 characters, plus one for the NUL that EVP_EncodeBlock
  // appends: 32 bytes need 4 * 11 + 1 = 45.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL, so this drops it.
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  // The URL alphabet differs from plain Base64 in these two characters only.
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

std::string openssl_hmac(const std::vector<std::uint8_t>& key, const std::string& data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

// Recomputes the signature over the encoded text before the first dot, not over the decoded JSON,
// and compares it with the text after the dot. A lease without a dot does not verify.
bool openssl_verifies(const std::vector<std::uint8_t>& key, const std::string& lease) {
  const auto dot = lease.find('.');
  if (dot == std::string::npos) return false;
  return openssl_base64url(openssl_hmac(key, lease.substr(0, dot))) == lease.substr(dot + 1);
}

std::vector<std::uint8_t> test_key() {
  std::vector<std::uint8_t> key(32);
  // Gives 3, 10, 17 and so on up to 220: the same key in every run, with no byte repeated.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return key;
}

// The path and label hold a quote, a backslash and control characters, so signing has to escape
// them; the optional fields are all filled, unlike in the folder request further down.
NativePathLeaseRequest model_request() {
  NativePathLeaseRequest r;
  r.operation = NativePathOperation::LoadModel;
  r.canonical_path = "/home/u/models/q\"uo\\te\n.gguf";
  r.is_dir = false;
  r.kind = NativePathKind::Model;
  r.source_kind = NativePathSourceKind::Dialog;
  r.token = "path_0123456789abcdef0123456789abcdef0123456789abcdef";
  r.display_label = "q\"uo\\te\x01.gguf";
  r.size_bytes = 4096;
  r.modified_ms = 1767225600000;
  r.device_id = "803";
  r.file_id = "1a2b";
  return r;
}

nlohmann::ordered_json decoded_payload(const std::string& lease) {
  const auto bytes = util::base64url_decode_nopad(lease.substr(0, lease.find('.')));
  EXPECT_TRUE(bytes.has_value());
  // If decoding failed, "null" is parsed instead, so the recorded failure is not followed by a
  // parse exception.
  return nlohmann::ordered_json::parse(bytes ? std::string(bytes->begin(), bytes->end()) : "null");
}

bool url_safe_unpadded(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}
}  // namespace

TEST(PathLease, KnownAnswer) {
  const auto key = test_key();
  std::array<std::uint8_t, kLeaseNonceBytes> nonce{};
  // The bytes a0 to af, which appear in the payload as 32 hex digits.
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0xa0 + i);

  const auto signed_lease = sign_path_lease_at(key, model_request(), 1767225600123, nonce);
  ASSERT_TRUE(signed_lease.ok()) << signed_lease.error();

  // The payload as the backend reads it: every key in order, escapes by the JSON rules.
  const std::string token_hash = util::sha256_hex("path_0123456789abcdef0123456789abcdef0123456789abcdef");
  const std::string payload =
      R"({"version":1,"operation":"load-model","canonical_path":"/home/u/models/q\"uo\\te\n.gguf",)"
      R"("path_kind":"model","path_type":"file","source_kind":"dialog","token_id_hash":")" + token_hash +
      R"(","issued_at_ms":1767225600123,"expires_at_ms":1767225720123,"nonce":"a0a1a2a3a4a5a6a7a8a9aaabacadaeaf",)"
      R"("display_label":"q\"uo\\te\u0001.gguf","size_bytes":4096,"modified_ms":1767225600000,"device_id":"803","file_id":"1a2b"})";
  const std::string p = openssl_base64url(payload);
  const std::string expected = p + "." + openssl_base64url(openssl_hmac(key, p));

  EXPECT_EQ(signed_lease->native_path_lease, expected);
  EXPECT_EQ(signed_lease->display_label, "q\"uo\\te\x01.gguf");
  EXPECT_EQ(signed_lease->expires_at_ms, 1767225720123u);
}

TEST(PathLease, FreshLeasesAreSignedExpiringAndDistinct) {
  const auto key = test_key();
  NativePathLeaseRequest folder;
  folder.operation = NativePathOperation::LinkDocuments;
  folder.canonical_path = "/home/u/Documents";
  folder.is_dir = true;
  folder.kind = NativePathKind::DocumentFolder;
  folder.source_kind = NativePathSourceKind::Dialog;
  folder.token = "path_ffffffffffffffffffffffffffffffffffffffffffffffff";
  folder.display_label = "Documents";

  // Read before and after both signings, so each issue time must fall between the two.
  const std::uint64_t before = util::unix_ms();
  const auto a = sign_path_lease(key, folder);
  const auto b = sign_path_lease(key, folder);
  const std::uint64_t after = util::unix_ms();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->native_path_lease, b->native_path_lease) << "a fresh nonce every time";

  for (const auto* lease : {&*a, &*b}) {
    const std::string& text = lease->native_path_lease;
    const auto dot = text.find('.');
    ASSERT_NE(dot, std::string::npos);
    EXPECT_EQ(text.find('.', dot + 1), std::string::npos);
    EXPECT_TRUE(url_safe_unpadded(text.substr(0, dot)));
    // An HMAC-SHA256 has 32 bytes, which make 44 Base64 characters, one of them padding; without
    // it 43 remain.
    EXPECT_EQ(text.size() - dot - 1, 43u);
    EXPECT_TRUE(url_safe_unpadded(text.substr(dot + 1)));
    EXPECT_TRUE(openssl_verifies(key, text));

    const auto payload = decoded_payload(text);
    // ordered_json keeps the order of the text, so the comparison checks the sequence of the keys
    // as well as their names.
    std::vector<std::string> keys;
    for (const auto& [k, v] : payload.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "operation", "canonical_path", "path_kind", "path_type",
                                              "source_kind", "token_id_hash", "issued_at_ms", "expires_at_ms", "nonce",
                                              "display_label", "size_bytes", "modified_ms", "device_id", "file_id"}));
    EXPECT_EQ(payload["path_kind"], "document-folder");
    EXPECT_EQ(payload["path_type"], "directory");
    EXPECT_EQ(payload["operation"], "link-documents");
    // Values missing from the request are written as null, not left out, so the set of keys stays
    // the same for files and folders.
    for (const char* k : {"size_bytes", "modified_ms", "device_id", "file_id"}) EXPECT_TRUE(payload[k].is_null()) << k;
    const auto issued = payload["issued_at_ms"].get<std::uint64_t>();
    EXPECT_GE(issued, before);
    EXPECT_LE(issued, after);
    EXPECT_EQ(payload["expires_at_ms"].get<std::uint64_t>() - issued, 120000u);
    EXPECT_EQ(lease->expires_at_ms, issued + 120000);
    EXPECT_EQ(payload["nonce"].get<std::string>().size(), 32u);
    EXPECT_EQ(payload["token_id_hash"], util::sha256_hex(folder.token));
    EXPECT_EQ(text.find(folder.token), std::string::npos);
    EXPECT_EQ(lease->display_label, "Documents");
  }

  // Any change to the payload part breaks the signature under the same key.
  const std::string& text = a->native_path_lease;
  // The first, a middle and the last character of the payload part.
  for (std::size_t i : {std::size_t{0}, text.find('.') / 2, text.find('.') - 1}) {
    std::string tampered = text;
    // Picks a different letter when the character is already 'A', so the text really changes.
    tampered[i] = tampered[i] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(openssl_verifies(key, tampered)) << "byte " << i;
  }
  auto other_key = key;
  // One flipped bit in the key is enough to make the signature fail.
  other_key[0] ^= 1;
  EXPECT_FALSE(openssl_verifies(other_key, text));
}

TEST(PathLease, TextThatIsNotUtf8CannotBeSigned) {
  auto request = model_request();
  // The byte 0xff cannot occur in UTF-8; signing must report that as an error result, not put a
  // changed label into the lease.
  request.display_label = "bad \xff label";
  const auto lease = sign_path_lease(test_key(), request);
  ASSERT_FALSE(lease.ok());
  EXPECT_NE(lease.error().find("UTF-8"), std::string::npos) << lease.error();
}

TEST(RandomToken, PrefixAndFortyEightHexDigits) {
  std::set<std::string> seen;
  for (const std::string prefix : {"path_", "intent_", ""}) {
    const std::string token = random_token(prefix);
    EXPECT_EQ(token.size(), prefix.size() + 48) << token;
    EXPECT_EQ(token.substr(0, prefix.size()), prefix);
    EXPECT_TRUE(std::all_of(token.begin() + static_cast<std::ptrdiff_t>(prefix.size()), token.end(),
                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        << token;
    // Stored without the prefix, so the final count of 3 shows that the random parts differ and
    // not merely the prefixes.
    seen.insert(token.substr(prefix.size()));
  }
  EXPECT_EQ(random_token("path_").size(), 53u);
  EXPECT_EQ(random_token("intent_").size(), 55u);
  EXPECT_EQ(seen.size(), 3u);
}

TEST(HexBytes, LowercaseHighNibbleFirst) {
  // 171 is 0xab; the 0 must keep both digits, or the output would lose its two characters per
  // byte.
  const std::uint8_t three[] = {0, 171, 255};
  EXPECT_EQ(hex_bytes(three), "00abff");
  EXPECT_EQ(hex_bytes({}), "");
  // 0x0f and 0xf0 would trade places if the low nibble were written first.
  const std::uint8_t nibbles[] = {0x0f, 0xf0, 0x12};
  EXPECT_EQ(hex_bytes(nibbles), "0ff012");
}
