/*
 * Checks that an update package is accepted only with a minisign signature from the expected key.
 * The error text tells which step refused: decoding the Base64, reading the signature, reading the
 * key, or the verification itself. The tests enter at three levels: with the key passed in, with
 * the key taken from a configuration document, and with the key built into the program. All of
 * them share the key pairs and the package held by keys().
 */
#include <gtest/gtest.h>

#include "desktop_updater/signature.hpp"
#include "minisign_keys.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

using namespace zelvo;
using zt::MinisignKeys;

namespace {


// The decoding result is used without a check, so the input must be valid Base64.
std::string decoded(const std::string& base64) {
  const auto b = util::base64_decode(base64);
  return std::string(b->begin(), b->end());
}

// The signature text with its trusted comment line replaced.
std::string with_trusted_comment(const std::string& signature, const std::string& comment) {
  std::string text = decoded(signature);
  // The leading newline matters: "trusted comment: " also occurs inside "untrusted comment: " on
  // the first line. Adding 1 steps over that newline, and only the comment changes, so the
  // signatures in the text stay as they were.
  const auto start = text.find("\ntrusted comment: ") + 1;
  const auto end = text.find('\n', start);
  text.replace(start, end - start, "trusted comment: " + comment);
  return zt::base64_of(text);
}

// Two separate key pairs: other makes well-formed signatures that must still fail against the
// public key of mine.
struct Keys {
  MinisignKeys mine;
  MinisignKeys other;
  const std::string package = "!<arch>\ndebian-binary   the package bytes " + std::string(4096, 'x');
};

// Built on the first call and then shared, so the keys are made once per run. A test that alters
// the package works on a copy.
Keys& keys() {
  static Keys k;
  return k;
}

}  // namespace

TEST(UpdateSignature, BothMinisignFormsVerify) {
  auto& k = keys();
  // The prehashed form signs a BLAKE2b hash of the package, and the legacy form signs the package
  // itself.
  for (const auto form : {MinisignKeys::Form::Prehashed, MinisignKeys::Form::Legacy}) {
    const auto status = desktop_updater::verify_signature_with_key(util::as_bytes(k.package), k.mine.sign(k.package, form),
                                                                   k.mine.public_key());
    EXPECT_TRUE(status) << (status ? "" : status.error());
  }
}

TEST(UpdateSignature, RefusalsNameTheStepThatFailed) {
  auto& k = keys();
  const std::string good = k.mine.sign(k.package);
  std::string flipped = k.package;
  // Byte 100 lies in the run of x, so flipping its lowest bit turns one x into y and leaves the
  // length alone.
  flipped[100] ^= 0x01;
  // "untrusted comment: " takes 19 bytes, which puts the first invalid byte at index 19, as the
  // expected error says.
  const std::string not_utf8 = zt::base64_of("untrusted comment: \xff\xfe\n");
  struct Case {
    std::string name;
    std::string bytes;
    std::string signature;
    std::string key;
    std::string error_prefix;
  };
  // The changed comment fails although the package is intact, because minisign signs the trusted
  // comment too. "*" is character 42. Empty text is valid Base64, so it passes decoding and fails
  // only when read as a signature. "RWQ=" decodes to two bytes, far too few for a key.
  const Case cases[] = {
      {"another key", k.package, k.other.sign(k.package), k.mine.public_key(),
       "Desktop update signature verification failed: "},
      {"a flipped byte", flipped, good, k.mine.public_key(), "Desktop update signature verification failed: "},
      {"a flipped byte, legacy form", flipped, k.mine.sign(k.package, MinisignKeys::Form::Legacy), k.mine.public_key(),
       "Desktop update signature verification failed: "},
      {"a changed trusted comment", k.package, with_trusted_comment(good, "timestamp:1\tfile:other.deb"),
       k.mine.public_key(), "Desktop update signature verification failed: "},
      {"not Base64", k.package, "*", k.mine.public_key(), "Invalid updater signature encoding: Invalid symbol 42, offset 0."},
      {"Base64 of no UTF-8", k.package, not_utf8, k.mine.public_key(),
       "Invalid updater signature encoding: invalid utf-8 sequence of 1 bytes from index 19"},
      {"empty", k.package, "", k.mine.public_key(), "Invalid updater signature: "},
      {"a key that is not Base64", k.package, good, "@@@@", "Invalid updater signature encoding: "},
      {"a key that is no key", k.package, good, zt::base64_of("untrusted comment: x\nRWQ=\n"), "Invalid updater public key: "},
  };
  for (const auto& c : cases) {
    const auto status = desktop_updater::verify_signature_with_key(util::as_bytes(c.bytes), c.signature, c.key);
    ASSERT_FALSE(status) << c.name;
    EXPECT_TRUE(util::starts_with(status.error(), c.error_prefix)) << c.name << ": " << status.error();
  }
}

TEST(UpdateSignature, TheKeyComesFromTheConfigurationDocument) {
  auto& k = keys();
  const std::string signature = k.mine.sign(k.package);
  // The public key is Base64 text, so it can be placed between JSON quotes without escaping.
  const std::string with_key = R"({"plugins":{"updater":{"pubkey":")" + k.mine.public_key() + R"("}}})";
  EXPECT_TRUE(desktop_updater::verify_bundle_signature_with_config(with_key, util::as_bytes(k.package), signature));

  // Wherever the path to pubkey breaks off, or if its value is no string, the answer is the same
  // missing-key message.
  for (const std::string config : {R"({})", R"({"plugins":{}})", R"({"plugins":{"updater":{}}})",
                                   R"({"plugins":{"updater":{"pubkey":7}}})", R"({"plugins":[]})", R"([])"}) {
    const auto status = desktop_updater::verify_bundle_signature_with_config(config, util::as_bytes(k.package), signature);
    ASSERT_FALSE(status) << config;
    EXPECT_EQ(status.error(), "The desktop updater public key is missing.") << config;
  }
  // Here the text is not JSON at all; only the refusal is checked, not its wording.
  EXPECT_FALSE(desktop_updater::verify_bundle_signature_with_config("{", util::as_bytes(k.package), signature));

  // This build carries the repository's test key: a package signed with a
  // key made in this run is refused.
  const auto own = desktop_updater::verify_bundle_signature(util::as_bytes(k.package), signature);
  ASSERT_FALSE(own);
  EXPECT_TRUE(util::starts_with(own.error(), "Desktop update signature verification failed: ")) << own.error();
}
