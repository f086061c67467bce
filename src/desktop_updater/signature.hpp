#pragma once
// The update-signing check: package bytes must carry a valid minisign
// signature made with the product's key before anything installs them.
// Both minisign signature forms are accepted: the prehashed one (Ed25519
// over the BLAKE2b-512 digest of the bytes) and the legacy one (Ed25519 over
// the bytes). The key id must match and the global signature over the
// signature and its trusted comment must hold.
//
// The key and the signature travel as standard Base64 of their minisign
// text files. Pure functions: callable from any thread.

#include <cstdint>
#include <span>
#include <string_view>

#include "util/result.hpp"

namespace zelvo::desktop_updater {

inline constexpr const char* kPublicKeyMissing = "The desktop updater public key is missing.";

// With the key at `plugins.updater.pubkey` of the configuration compiled
// into this executable.
Status verify_bundle_signature(std::span<const std::uint8_t> bytes, std::string_view signature);

// The same with the key taken from `config_text` (a configuration document
// as JSON).
Status verify_bundle_signature_with_config(std::string_view config_text, std::span<const std::uint8_t> bytes,
                                           std::string_view signature);

// With the Base64 of the minisign public-key text given directly.
Status verify_signature_with_key(std::span<const std::uint8_t> bytes, std::string_view signature,
                                 std::string_view key);

}  // namespace zelvo::desktop_updater
