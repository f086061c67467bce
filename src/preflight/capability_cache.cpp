/*
 * Keeps one probed capability on disk as a flat JSON record and hands it back only after a chain
 * of checks. A read goes from file text to a parsed record, then compares versions, then the
 * install fingerprint, then applies the readiness rules; a failure at any step gives the same
 * empty result, so callers simply see a miss. A write renders the record and overwrites the file,
 * reporting failure at most as a log line. Nothing is held in memory between calls, so the key
 * names shared by the renderer and the parser are the contract between them.
 */
#include "preflight/capability_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "logging/log.hpp"
#include "quarno_home/quarno_home.hpp"
#include "util/json.hpp"
#include "util/fd_io.hpp"
#include "util/os_error.hpp"
#include "util/unique_fd.hpp"
#include "util/private_file.hpp"

namespace zelvo::preflight::managed {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCacheTarget = "zelvo_desktop::preflight::managed";

// The version fields start at 0 and are filled from the file as found; comparing them with this
// build's constants is left to read_cached_capability_at.
struct CacheRecord {
  std::uint16_t schema = 0;
  ManagedBinFingerprint fingerprint;
  std::uint16_t desktop_protocol_version = 0;
  std::uint16_t desktop_manageability_version = 0;
  DesktopCapability capability;
};

// The returned pointer refers into `object`, so it must not outlive it. A key holding JSON null
// gives a non-null pointer, which lets callers tell it from an absent key.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool read_needed_u16(const nlohmann::json& object, const char* key, std::uint16_t& out) {
  const auto* v = member(object, key);
  if (!v) return false;
  // A number that as_u16 rejects fails the read before `out` is touched.
  const auto n = util::json::as_u16(*v);
  if (!n) return false;
  out = *n;
  return true;
}

bool read_needed_u64(const nlohmann::json& object, const char* key, std::uint64_t& out) {
  const auto* v = member(object, key);
  if (!v) return false;
  const auto n = util::json::as_u64(*v);
  if (!n) return false;
  out = *n;
  return true;
}

// Absent and null both read as none; any other non-text value is an error.
bool read_optional_text(const nlohmann::json& object, const char* key, std::optional<std::string>& out) {
  const auto* v = member(object, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// Follows the rule of read_optional_text: absent or null leaves `out` as it was, which is empty
// for a fresh record, while a present value that is not a valid number fails the whole record.
bool read_optional_u64(const nlohmann::json& object, const char* key, std::optional<std::uint64_t>& out) {
  const auto* v = member(object, key);
  if (!v || v->is_null()) return true;
  const auto n = util::json::as_u64(*v);
  if (!n) return false;
  out = *n;
  return true;
}

// All or nothing: one needed key missing or one value of the wrong type discards the record, so a
// half-filled fingerprint never reaches the comparison.
std::optional<CacheRecord> parse_record(std::string_view text) {
  auto parsed = util::json::parse_strict(text);
  if (!parsed) return std::nullopt;
  const nlohmann::json& root = *parsed;
  if (!root.is_object()) return std::nullopt;
  CacheRecord r;
  auto& f = r.fingerprint;
  const auto* bin_path = member(root, "bin_path");
  if (!bin_path || !bin_path->is_string()) return std::nullopt;
  f.bin_path = bin_path->get<std::string>();
  if (!read_needed_u16(root, "schema", r.schema) || !read_needed_u64(root, "bin_size", f.bin_size) ||
      !read_needed_u64(root, "bin_mtime_ms", f.bin_mtime_ms) ||
      !read_optional_text(root, "quarno_root_id", f.quarno_root_id) ||
      !read_optional_text(root, "marker_path", f.marker_path) ||
      !read_optional_u64(root, "marker_size", f.marker_size) ||
      !read_optional_u64(root, "marker_mtime_ms", f.marker_mtime_ms) ||
      !read_optional_text(root, "llama_runtime", f.llama_runtime) ||
      !read_needed_u16(root, "desktop_protocol_version", r.desktop_protocol_version) ||
      !read_needed_u16(root, "desktop_manageability_version", r.desktop_manageability_version))
    return std::nullopt;
  const auto* capability = member(root, "capability");
  if (!capability) return std::nullopt;
  auto cap = desktop_capability_from_json(*capability);
  if (!cap) return std::nullopt;
  r.capability = std::move(*cap);
  return r;
}

// Writes an explicit null rather than leaving the key out. An empty marker_size becomes
// "marker_size": null, which read_optional_u64 turns back into an empty optional.
template <class T>
nlohmann::ordered_json json_or_null(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// A runtime state the tool could not determine is never cached.
bool undetermined_runtime(const DesktopCapability& c) {
  // Both parts must hold: a failed runtime with any other reason counts as a determined answer and
  // is stored.
  return !c.llama_runtime_ok &&
         (c.llama_runtime_reason == "llama_runtime_not_managed" || c.llama_runtime_reason == "llama_runtime_probe_failed");
}

// O_TRUNC drops the old text first, so a shorter record leaves no tail of a longer one behind it.
// An existing file keeps its own permissions; 0666, reduced by the umask, applies only when the
// file is created.
Status write_in_place(const fs::path& file, const std::string& bytes) {
  util::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return util::last_system_error();
  ZTRY_STATUS(util::write_all(fd.get(), bytes));
  // A close that a signal interrupted has still closed the descriptor.
  if (::close(fd.release()) != 0 && errno != EINTR) return util::last_system_error();
  return ok();
}

}  // namespace

std::optional<fs::path> capability_cache_path() {
  const auto home = quarno_home::home_dir_opt();
  if (!home) return std::nullopt;
  return quarno_home::quarno_root_for_home(*home) / kCapabilityCacheFileName;
}

std::optional<DesktopCapability> read_cached_capability_at(const fs::path& file,
                                                           const ManagedBinFingerprint& fingerprint) {
  auto bytes = util::read_file(file);
  if (!bytes) return std::nullopt;
  auto record = parse_record(*bytes);
  if (!record) return std::nullopt;
  // With the schema constant at 4, a record holding 3 is a miss, and so is one holding 5. Raising
  // any of the three constants therefore retires the existing cache file without deleting it.
  if (record->schema != kCapabilityCacheSchema || record->desktop_protocol_version != kDesktopProtocolVersion ||
      record->desktop_manageability_version != kMinimumManageabilityVersion)
    return std::nullopt;
  if (!(record->fingerprint == fingerprint)) return std::nullopt;
  // The rules are applied again: a capability cached while stale becomes
  // usable once a feed ceiling excuses it, and one cached while ready stops
  // being used when this build wants more.
  if (!managed_capability_ready(fingerprint.bin_path, record->capability)) return std::nullopt;
  // The explicit move is needed because a member of a local is not moved from implicitly on
  // return.
  return std::move(record->capability);
}

std::optional<DesktopCapability> read_cached_capability(const ManagedBinFingerprint& fingerprint) {
  const auto file = capability_cache_path();
  if (!file) return std::nullopt;
  return read_cached_capability_at(*file, fingerprint);
}

// Each key must be spelled as in parse_record: a mismatch on a needed key makes every read a miss,
// and on an optional key the value silently reads back as none.
std::string render_capability_cache(const ManagedBinFingerprint& f, const DesktopCapability& capability) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["schema"] = kCapabilityCacheSchema;
  out["bin_path"] = f.bin_path;
  out["bin_size"] = f.bin_size;
  out["bin_mtime_ms"] = f.bin_mtime_ms;
  out["quarno_root_id"] = json_or_null(f.quarno_root_id);
  out["marker_path"] = json_or_null(f.marker_path);
  out["marker_size"] = json_or_null(f.marker_size);
  out["marker_mtime_ms"] = json_or_null(f.marker_mtime_ms);
  out["llama_runtime"] = json_or_null(f.llama_runtime);
  out["desktop_protocol_version"] = kDesktopProtocolVersion;
  out["desktop_manageability_version"] = kMinimumManageabilityVersion;
  out["capability"] = desktop_capability_to_json(capability);
  // With the default handler, dump throws on text that is not valid UTF-8, which a Linux path may
  // contain; `replace` writes the replacement character instead.
  return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void write_cached_capability_at(const fs::path& file, const ManagedBinFingerprint& fingerprint,
                                const DesktopCapability& capability) {
  if (undetermined_runtime(capability)) return;
  std::error_code ec;
  // Succeeds without an error when the directory already exists. The error_code overload keeps a
  // file system failure from throwing out of a write that is meant to be optional.
  fs::create_directories(file.parent_path(), ec);
  if (ec) return;
  const Status written = write_in_place(file, render_capability_cache(fingerprint, capability));
  if (!written) log::warn(kCacheTarget, "Managed preflight: could not write capability cache: {}", written.error());
}

void write_cached_capability(const ManagedBinFingerprint& fingerprint, const DesktopCapability& capability) {
  // Checked here to skip the path lookup, and again in write_cached_capability_at because that can
  // be called directly.
  if (undetermined_runtime(capability)) return;
  const auto file = capability_cache_path();
  if (!file) return;
  write_cached_capability_at(*file, fingerprint, capability);
}

std::optional<ManagedBinFingerprint> fingerprint_to_cache_under(const std::optional<ManagedBinFingerprint>& before,
                                                                const std::optional<ManagedBinFingerprint>& after) {
  // If bin_size were 100 before the probe and 120 after it, the answer could belong to either
  // binary, so there is no fingerprint to store it under.
  if (before && after && *before == *after) return before;
  return std::nullopt;
}

}  // namespace zelvo::preflight::managed
