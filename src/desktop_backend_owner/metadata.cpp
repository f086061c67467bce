/*
 * Builds, writes, reads and checks the JSON ownership record. On launch, activate_owner fills a
 * record through build_metadata and BackendOwnerState::write puts it on disk. A later process goes
 * the other way: read_metadata loads the text, parse_metadata turns it into typed fields or an
 * error with a position, and metadata_is_well_formed judges the contents. serialize_metadata and
 * parse_metadata have to agree on key names and types, because one reads what the other wrote. The
 * functions keep no state in memory between calls; what processes share is the file itself.
 */
#include "desktop_backend_owner/metadata.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <fmt/std.h>
#include <nlohmann/json.hpp>

#include "desktop_backend_owner/json_fields.hpp"
#include "logging/log.hpp"
#include "quarno_home/quarno_home.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"
#include "util/os_error.hpp"
#include "util/private_file.hpp"
#include "util/text.hpp"

namespace zelvo::desktop_backend_owner {

using nlohmann::json;

namespace {

constexpr std::string_view kFileName = "desktop_backend.json";

std::string temp_name() { return fmt::format(".desktop_backend.{}.tmp", ::getpid()); }

}  // namespace

std::string hex_bytes(std::span<const std::uint8_t, 32> bytes) { return util::hex_lower(bytes); }

// Uppercase digits fail on purpose: ids and hashes are compared as plain text, and hex_bytes
// yields lowercase, so an uppercase form of the same value would not match later.
bool is_lower_hex_64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string new_owner_token() {
  std::array<std::uint8_t, 32> bytes{};
  util::fill_random(bytes);
  return hex_bytes(bytes);
}

// The result is a copy, because the buffer behind getenv belongs to the environment and a later
// change to the environment may overwrite it.
std::optional<std::string> non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  const std::string_view text(value);
  if (!util::is_valid_utf8(text)) return std::nullopt;
  const std::string_view trimmed = util::trim_unicode_ws(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The reason for a failed root lookup is dropped here. activate_owner turns the empty result into
// an error, while a probe treats it like an absent record.
std::optional<fs::path> metadata_path() {
  auto root = quarno_home::quarno_root();
  if (!root.ok()) return std::nullopt;
  return *root / "run" / kFileName;
}

DesktopBackendMetadata build_metadata(std::string_view token, std::string_view quarno_root_id,
                                      std::uint16_t requested_port, std::uint64_t generation, std::uint32_t backend_pid,
                                      std::uint32_t app_pid, std::uint64_t now_ms) {
  DesktopBackendMetadata m;
  m.schema_version = kMetadataSchemaVersion;
  m.kind = std::string(kOwnerKind);
  m.token = std::string(token);
  // Hashes the token's characters as given, not the 32 bytes its hex digits stand for.
  // metadata_is_well_formed repeats this computation, so the two must change together or new
  // records would be discarded as malformed.
  m.token_sha256 = hex_bytes(util::sha256(token));
  m.app_pid = app_pid;
  m.backend_pid = backend_pid;
  m.generation = generation;
  m.requested_port = requested_port;
  // The port is not known yet. While it is empty, a probe of this record goes through the default
  // port range instead of a single port.
  m.port = std::nullopt;
  m.quarno_root_id = std::string(quarno_root_id);
  m.started_at_ms = now_ms;
  m.updated_at_ms = now_ms;
  // These two values come from the calling process's environment, so the result depends on more
  // than the arguments.
  m.hf_endpoint = non_empty_env("HF_ENDPOINT");
  m.hf_datasets_server = non_empty_env("HF_DATASETS_SERVER");
  return m;
}

// The backend already has a process id when this is called. On an error the caller gets no state
// and the backend is not stopped here.
Result<BackendOwnerState> activate_owner(std::string_view token, std::string_view quarno_root_id,
                                         std::uint16_t requested_port, std::uint64_t generation,
                                         std::uint32_t backend_pid) {
  auto path = metadata_path();
  if (!path) return err("could not resolve the home directory");
  BackendOwnerState state{*path, build_metadata(token, quarno_root_id, requested_port, generation, backend_pid,
                                                static_cast<std::uint32_t>(::getpid()), util::unix_ms())};
  if (auto s = state.write(); !s)
    return err(fmt::format("could not write the desktop backend ownership metadata at {}: {}", path->string(), s.error()));
  return state;
}

// The process id is taken at the time of the call, so this has to run in the shell itself and not
// in a forked child, which would report its own id.
std::vector<std::pair<std::string, std::string>> owner_env(std::string_view token) {
  return {
      {std::string(kOwnerTokenEnv), std::string(token)},
      {std::string(kOwnerKindEnv), std::string(kOwnerKind)},
      {std::string(kOwnerPidEnv), std::to_string(::getpid())},
  };
}

std::string serialize_metadata(const DesktopBackendMetadata& m) {
  // The ordered variant keeps keys in insertion order; plain nlohmann::json would sort them by
  // name. The assignments below therefore fix the file's layout.
  nlohmann::ordered_json j;
  j["schema_version"] = m.schema_version;
  j["kind"] = m.kind;
  j["token"] = m.token;
  j["token_sha256"] = m.token_sha256;
  j["app_pid"] = m.app_pid;
  j["backend_pid"] = m.backend_pid;
  j["generation"] = m.generation;
  j["requested_port"] = m.requested_port;
  // An empty optional is written as null and its key stays, so the number of keys does not depend
  // on the values.
  j["port"] = m.port ? nlohmann::ordered_json(*m.port) : nlohmann::ordered_json(nullptr);
  j["quarno_root_id"] = m.quarno_root_id;
  j["started_at_ms"] = m.started_at_ms;
  j["updated_at_ms"] = m.updated_at_ms;
  j["hf_endpoint"] = m.hf_endpoint ? nlohmann::ordered_json(*m.hf_endpoint) : nlohmann::ordered_json(nullptr);
  j["hf_datasets_server"] =
      m.hf_datasets_server ? nlohmann::ordered_json(*m.hf_datasets_server) : nlohmann::ordered_json(nullptr);
  // Texts that are not UTF-8 cannot come from the record's sources; replace
  // rather than fail if one ever does.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Status BackendOwnerState::write() const {
  const fs::path parent = path.parent_path();
  // A bare file name such as "desktop_backend.json" has an empty parent, which leaves no folder to
  // create or restrict.
  if (parent.empty()) return err("desktop owner metadata path has no parent");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return err(util::os_error_text(ec));
  ::chmod(parent.c_str(), 0700);
  const std::string text = serialize_metadata(metadata);
  // The temporary file carries this process's id, so two shell processes
  // never write the same one; a leftover of an earlier failed write of this
  // process is cleared first, or every later launch would fail on it.
  util::PrivateWriteOptions options;
  options.link_at_target = util::LinkAtTarget::Replace;
  options.temp_name = temp_name();
  // Returns on failure, so the mode below is set only after the write has succeeded.
  ZTRY_STATUS(util::write_private_file(path, text, options));
  ::chmod(path.c_str(), 0600);
  return ok();
}

// Checks syntax first and then the fields in record order, so with several bad fields the first in
// that order is reported. Only presence, type and range count here: a wrong schema version or hash
// still parses and is left to metadata_is_well_formed.
Result<DesktopBackendMetadata> parse_metadata(std::string_view text) {
  auto parsed = util::json::parse_strict(text);
  if (!parsed.ok()) {
    const std::string& e = parsed.error();
    // Name where a repeated key sits, like every other error of this file.
    if (util::starts_with(e, "duplicate key `")) {
      // The prefix up to and including the opening backtick is 15 characters and the closing
      // backtick is one more. For the key port the message has 20 characters, so this takes 20 -
      // 16 = 4 characters starting at 15.
      const std::string key = e.substr(15, e.size() - 16);
      if (auto at = detail::top_level_value_end(text, key, 2))
        return err(fmt::format("duplicate field `{}`{}", key, detail::at_position(*at)));
    }
    return std::move(parsed).take_error();
  }
  const json& j = *parsed;
  const auto end = detail::document_end(text);
  if (!j.is_object())
    return err(fmt::format("invalid type: {}, expected struct DesktopBackendMetadata{}", util::json::describe_type(j),
                           detail::at_position(end)));
  // A key that is present puts the error at the end of its value. A missing key has no place of
  // its own, so the end of the document is used.
  auto locate = [&](std::string_view key, std::string message) {
    const auto at = j.contains(std::string(key)) ? detail::top_level_value_end(text, key) : std::nullopt;
    return err(message + detail::at_position(at.value_or(end)));
  };
// Returns from parse_metadata on the first failure and otherwise leaves a local named `var` in
// scope for the assignments below. That is why the body is not wrapped in a block.
#define ZELVO_FIELD(var, expr, key)               \
  auto var##_r = (expr);                          \
  if (!var##_r.ok()) return locate(key, var##_r.error()); \
  auto var = std::move(var##_r).value();

  DesktopBackendMetadata m;
  // The last argument is the width in bits and must fit the cast further down: a schema_version of
  // 256, if let through, would become 0 in a uint8_t.
  ZELVO_FIELD(schema_version, detail::unsigned_req(j, "schema_version", 8), "schema_version");
  ZELVO_FIELD(kind, detail::text_req(j, "kind"), "kind");
  ZELVO_FIELD(token, detail::text_req(j, "token"), "token");
  ZELVO_FIELD(token_sha256, detail::text_req(j, "token_sha256"), "token_sha256");
  ZELVO_FIELD(app_pid, detail::unsigned_req(j, "app_pid", 32), "app_pid");
  ZELVO_FIELD(backend_pid, detail::unsigned_req(j, "backend_pid", 32), "backend_pid");
  ZELVO_FIELD(generation, detail::unsigned_req(j, "generation", 64), "generation");
  ZELVO_FIELD(requested_port, detail::unsigned_req(j, "requested_port", 16), "requested_port");
  ZELVO_FIELD(port, detail::u16_opt(j, "port"), "port");
  ZELVO_FIELD(quarno_root_id, detail::text_req(j, "quarno_root_id"), "quarno_root_id");
  ZELVO_FIELD(started_at_ms, detail::unsigned_req(j, "started_at_ms", 64), "started_at_ms");
  ZELVO_FIELD(updated_at_ms, detail::unsigned_req(j, "updated_at_ms", 64), "updated_at_ms");
  ZELVO_FIELD(hf_endpoint, detail::text_opt(j, "hf_endpoint"), "hf_endpoint");
  ZELVO_FIELD(hf_datasets_server, detail::text_opt(j, "hf_datasets_server"), "hf_datasets_server");
#undef ZELVO_FIELD
  m.schema_version = static_cast<std::uint8_t>(schema_version);
  m.kind = std::move(kind);
  m.token = std::move(token);
  m.token_sha256 = std::move(token_sha256);
  m.app_pid = static_cast<std::uint32_t>(app_pid);
  m.backend_pid = static_cast<std::uint32_t>(backend_pid);
  m.generation = generation;
  m.requested_port = static_cast<std::uint16_t>(requested_port);
  m.port = port;
  m.quarno_root_id = std::move(quarno_root_id);
  m.started_at_ms = started_at_ms;
  m.updated_at_ms = updated_at_ms;
  m.hf_endpoint = std::move(hf_endpoint);
  m.hf_datasets_server = std::move(hf_datasets_server);
  return m;
}

Result<std::optional<DesktopBackendMetadata>> read_metadata(const fs::path& path) {
  auto read = util::read_file(path);
  if (!read) {
    // Only ENOENT means there is no record. A permission or I/O error stays an error, so an
    // unreadable record is not mistaken for an absent one.
    if (read.failure().is_errno(ENOENT)) return std::optional<DesktopBackendMetadata>();
    return std::move(read).take_error();
  }
  auto parsed = parse_metadata(*read);
  if (!parsed.ok()) return std::move(parsed).take_error();
  return std::optional<DesktopBackendMetadata>(std::move(parsed).value());
}

void remove_metadata_file(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  log::warn(kLogTarget, "Could not remove desktop backend owner metadata at {}: {}", path.string(), util::last_os_error());
}

// Recomputing the hash catches a token and hash that do not belong together. A backend_pid of 0 is
// refused because kill would take it as the caller's own process group. app_pid is not judged
// here; the probe does that before adopting.
bool metadata_is_well_formed(const DesktopBackendMetadata& m) {
  return m.schema_version == kMetadataSchemaVersion && m.kind == kOwnerKind && is_lower_hex_64(m.quarno_root_id) &&
         hex_bytes(util::sha256(m.token)) == m.token_sha256 && m.backend_pid != 0;
}

// The reported kind is compared with the constant and not with m.kind; the two are equal once the
// record has passed metadata_is_well_formed. The backend proves itself with the token's hash, so
// the token is not needed in its answer.
bool owner_matches_metadata(const DesktopBackendMetadata& m, const std::optional<std::string>& root_id,
                            const std::optional<std::string>& kind, const std::optional<std::string>& token_sha256) {
  if (!root_id || !kind || !token_sha256) return false;
  return *root_id == m.quarno_root_id && *kind == kOwnerKind && *token_sha256 == m.token_sha256;
}

}  // namespace zelvo::desktop_backend_owner
