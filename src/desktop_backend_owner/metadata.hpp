#pragma once
// The ownership record: a small JSON file in <quarno root>/run that says
// which shell process started which backend process group, with the random
// owner token that the backend also received in its environment. The
// backend reports the token's SHA-256 and its install's root id in its
// liveness answer, which lets a later shell process prove that a backend
// listening on a port is one a shell of this install started, and adopt it.
//
// The token is kept in the file itself (mode 0600 in a 0700 folder); it is
// never logged or shown.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace zelvo::desktop_backend_owner {

namespace fs = std::filesystem;

inline constexpr std::string_view kOwnerKind = "tauri";
inline constexpr std::uint8_t kMetadataSchemaVersion = 1;
inline constexpr std::string_view kOwnerTokenEnv = "ZELVO_QUARNO_DESKTOP_OWNER_TOKEN";
inline constexpr std::string_view kOwnerKindEnv = "ZELVO_QUARNO_DESKTOP_OWNER_KIND";
inline constexpr std::string_view kOwnerPidEnv = "ZELVO_QUARNO_DESKTOP_OWNER_PID";
inline constexpr std::string_view kLogTarget = "zelvo_desktop::desktop_backend_owner";

// The record, fields in file order.
struct DesktopBackendMetadata {
  std::uint8_t schema_version = kMetadataSchemaVersion;
  std::string kind{kOwnerKind};
  std::string token;
  std::string token_sha256;
  std::uint32_t app_pid = 0;
  std::uint32_t backend_pid = 0;
  std::uint64_t generation = 0;
  std::uint16_t requested_port = 0;
  std::optional<std::uint16_t> port;
  std::string quarno_root_id;
  std::uint64_t started_at_ms = 0;
  std::uint64_t updated_at_ms = 0;
  std::optional<std::string> hf_endpoint;
  std::optional<std::string> hf_datasets_server;

  bool operator==(const DesktopBackendMetadata&) const = default;
};

// A record together with the file it lives at. Copies are deep.
struct BackendOwnerState {
  fs::path path;
  DesktopBackendMetadata metadata;

  // Writes the record: parent folder created (0700), a private temporary
  // ".desktop_backend.<pid>.tmp" beside it, flushed, renamed over the path
  // (a link at the path is replaced, its target untouched), mode 0600.
  Status write() const;

  bool operator==(const BackendOwnerState&) const = default;
};

// <quarno root of the current home>/run/desktop_backend.json; none without a home.
std::optional<fs::path> metadata_path();

// Builds and writes the record of a backend just spawned: now as both
// times, this process as `app_pid`, no port yet, the model-hub endpoints of
// this process's environment.
Result<BackendOwnerState> activate_owner(std::string_view token, std::string_view quarno_root_id,
                                         std::uint16_t requested_port, std::uint64_t generation,
                                         std::uint32_t backend_pid);

// The record activate_owner writes, from explicit inputs.
DesktopBackendMetadata build_metadata(std::string_view token, std::string_view quarno_root_id,
                                      std::uint16_t requested_port, std::uint64_t generation, std::uint32_t backend_pid,
                                      std::uint32_t app_pid, std::uint64_t now_ms);

// The three owner variables for the backend's environment, in this order:
// the token, the kind "tauri" and this process's id.
std::vector<std::pair<std::string, std::string>> owner_env(std::string_view token);

// Sets the owner variables on a command about to be spawned. `Command` is
// any type with `set_env(name, value)`.
template <class Command>
void apply_owner_env(Command& command, std::string_view token) {
  for (auto& [name, value] : owner_env(token)) command.set_env(name, value);
}

// The record's exact text: pretty-printed, two spaces, 14 keys in order,
// no newline at the end.
std::string serialize_metadata(const DesktopBackendMetadata& metadata);

// The record at `path`; none when the file is absent; the reader's error
// text (with line and column) when it cannot be read or parsed.
Result<std::optional<DesktopBackendMetadata>> read_metadata(const fs::path& path);
// Parses a record's text (the part of read_metadata after reading).
Result<DesktopBackendMetadata> parse_metadata(std::string_view text);

// Deletes the file. Absence is fine; any other failure is logged as a
// warning and otherwise ignored.
void remove_metadata_file(const fs::path& path);

bool metadata_is_well_formed(const DesktopBackendMetadata& metadata);

// True only when all three reported values are present and match the record.
bool owner_matches_metadata(const DesktopBackendMetadata& metadata, const std::optional<std::string>& root_id,
                            const std::optional<std::string>& kind, const std::optional<std::string>& token_sha256);

// The variable's value trimmed of Unicode white space; none when unset, not
// UTF-8 or blank.
std::optional<std::string> non_empty_env(const char* name);

// 64 lowercase hexadecimal digits, high nibble first.
std::string hex_bytes(std::span<const std::uint8_t, 32> bytes);

// Whether `text` is exactly 64 characters of 0-9 and a-f.
bool is_lower_hex_64(std::string_view text);

// A fresh owner token: 32 bytes from the system's secure random source, hex.
std::string new_owner_token();

}  // namespace zelvo::desktop_backend_owner
