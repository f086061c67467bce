#pragma once
// The last probed desktop capability of the managed install, kept in
// "desktop_capability_cache.json" in the quarno root under the install's
// fingerprint. Asking the backend's tool costs seconds; a cached answer is
// handed out only while the fingerprint still matches the install exactly
// and the answer still passes the capability rules.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "preflight/capability.hpp"
#include "preflight/fingerprint.hpp"

namespace zelvo::preflight::managed {

inline constexpr const char* kCapabilityCacheFileName = "desktop_capability_cache.json";
// The record layout this build writes and trusts; a file with other values
// is never used.
inline constexpr std::uint16_t kCapabilityCacheSchema = 4;

// <quarno root>/desktop_capability_cache.json; none without a home folder.
std::optional<std::filesystem::path> capability_cache_path();

// The cached capability when the file at the cache path matches
// `fingerprint` and is still ready by the capability rules; none otherwise.
std::optional<DesktopCapability> read_cached_capability(const ManagedBinFingerprint& fingerprint);
std::optional<DesktopCapability> read_cached_capability_at(const std::filesystem::path& file,
                                                           const ManagedBinFingerprint& fingerprint);

// Stores `capability` under `fingerprint`, rewriting the file in place. A
// capability whose llama runtime state the tool could not determine is not
// stored; a failed write is logged as a warning and otherwise ignored.
void write_cached_capability(const ManagedBinFingerprint& fingerprint, const DesktopCapability& capability);
void write_cached_capability_at(const std::filesystem::path& file, const ManagedBinFingerprint& fingerprint,
                                const DesktopCapability& capability);

// The file's text: pretty JSON, two-space indentation, no final newline.
std::string render_capability_cache(const ManagedBinFingerprint& fingerprint, const DesktopCapability& capability);

// `before` when both fingerprints are present and equal: an install that
// changed while the tool ran is never cached.
std::optional<ManagedBinFingerprint> fingerprint_to_cache_under(const std::optional<ManagedBinFingerprint>& before,
                                                                const std::optional<ManagedBinFingerprint>& after);

}  // namespace zelvo::preflight::managed
