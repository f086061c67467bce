/*
 * Keeps a downloaded package on disk beside a JSON record, and hands its bytes back only while the
 * record still fits them. persist_prepared_bundle clears the old pair, then sends the package and
 * after it the record through write_atomic; read_prepared_bundle goes the other way, from record
 * to version, size and digest. Nothing is remembered between calls, so both must be given the same
 * two paths. Keep the writing order: a run stopped halfway then leaves a package without a record,
 * which reading refuses.
 */
#include "desktop_updater/bundle.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "native_backend_lease/lease.hpp"
#include "quarno_home/quarno_home.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"
#include "util/os_error.hpp"
#include "util/fd_io.hpp"
#include "util/private_file.hpp"

namespace zelvo::desktop_updater {

namespace {

constexpr std::string_view kTempPrefix = ".desktop-update-";
// Enough for any real collision; a folder where every try collides is broken.
constexpr int kTempNameTries = 64;

std::string random_temp_suffix() {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  // The remainder keeps the index inside the 62 characters: byte 255 gives 255 - 4 * 62 = 7, an
  // "H".
  for (const std::uint8_t b : util::random_bytes(6)) out.push_back(alphabet[b % alphabet.size()]);
  return out;
}

// Borrows the memory without copying, so the view is good only while the owner of the bytes lives.
// The length goes along, so zero bytes do not cut it short.
std::string_view as_view(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string fail_text(const fs::path& path, std::string_view error) { return fmt::format("{}: {}", path.string(), error); }

// A signal can interrupt the flush, so EINTR repeats it; any other error is returned. The
// descriptor stays open for the caller to close.
Status fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return err(util::last_os_error());
  }
  return ok();
}

}  // namespace

fs::path bundle_path_in(const fs::path& quarno_dir) { return quarno_dir / kBundleFileName; }
fs::path bundle_metadata_path_in(const fs::path& quarno_dir) { return quarno_dir / kBundleMetadataFileName; }
fs::path bundle_path() { return bundle_path_in(quarno_home::quarno_dir()); }
fs::path bundle_metadata_path() { return bundle_metadata_path_in(quarno_home::quarno_dir()); }

Status write_atomic(const fs::path& path, std::span<const std::uint8_t> bytes) {
  return write_atomic(path, bytes, random_temp_suffix);
}

Status write_atomic(const fs::path& path, std::span<const std::uint8_t> bytes, const TempNameSource& next_name) {
  const fs::path parent = path.parent_path();
  // A bare file name has an empty parent, and "/" is its own parent with no relative part; neither
  // leaves a folder and a name to work with.
  if (path.empty() || parent.empty() || !path.has_relative_path())
    return err(fmt::format("{} has no parent directory", path.string()));

  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return err(fail_text(parent, util::os_error_text(ec)));

  fs::path temp;
  int fd = -1;
  // Only a name already taken leads to another try: attempts 0 to 63 make 64, and the last
  // collision is returned like any other error. O_EXCL keeps the open from reusing a file that
  // exists, and the temporary file sits in the target's folder because rename cannot cross file
  // systems.
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = parent / fmt::format("{}{}", kTempPrefix, next_name());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    if (errno != EEXIST || attempt + 1 >= kTempNameTries) return err(fail_text(parent, util::last_os_error()));
  }

  // Takes the error as finished text, because close and unlink may overwrite errno.
  const auto discard = [&](std::string error) {
    ::close(fd);
    ::unlink(temp.c_str());
    return err(fail_text(path, error));
  };
  if (auto written = util::write_all(fd, as_view(bytes)); !written) return discard(written.error());
  // The contents must reach the disk before the rename; otherwise a power loss could leave the
  // final name on an incomplete file.
  if (auto synced = fsync_retrying(fd); !synced) return discard(synced.error());
  ::close(fd);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // Read before unlink, which may change errno.
    const std::string error = util::last_os_error();
    ::unlink(temp.c_str());
    return err(fail_text(path, error));
  }
  // The rename is what counts; flushing the folder only makes it durable sooner.
  if (const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)fsync_retrying(dir);
    ::close(dir);
  }
  return ok();
}

void remove_bundle_files(const fs::path& bundle, const fs::path& metadata) {
  // With an error code the removals report instead of throwing, so a failure on the first file
  // does not keep the second from being tried.
  std::error_code ignored;
  fs::remove(bundle, ignored);
  fs::remove(metadata, ignored);
}

Result<std::string> prepared_bundle_json(const PreparedBundle& bundle) {
  nlohmann::ordered_json doc;
  doc["version"] = bundle.version;
  doc["size"] = bundle.size;
  doc["sha256"] = bundle.sha256;
  // dump throws on a string that is not valid UTF-8, which a version text could be; callers get an
  // error result instead.
  try {
    return doc.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return err(e.what());
  }
}

Result<PreparedBundle> parse_prepared_bundle(std::string_view text) {
  const auto doc = ZTRY(util::json::parse_strict(text));
  if (!doc.is_object()) return err(fmt::format("invalid type: {}, expected struct PreparedBundle", util::json::describe_type(doc)));
  // Points into doc instead of copying, so doc must outlive the pointer. A missing key and a wrong
  // type stay separate errors.
  const auto field = [&](std::string_view name) -> Result<const nlohmann::json*> {
    const auto it = doc.find(name);
    if (it == doc.end()) return err(fmt::format("missing field `{}`", name));
    return &*it;
  };
  PreparedBundle out;
  const auto* version = ZTRY(field("version"));
  if (!version->is_string()) return err(fmt::format("invalid type: {}, expected a string", util::json::describe_type(*version)));
  out.version = version->get<std::string>();
  const auto* size = ZTRY(field("size"));
  const auto size_value = util::json::as_u64(*size);
  if (!size_value) return err(fmt::format("invalid type: {}, expected u64", util::json::describe_type(*size)));
  out.size = *size_value;
  const auto* sha = ZTRY(field("sha256"));
  if (!sha->is_string()) return err(fmt::format("invalid type: {}, expected a string", util::json::describe_type(*sha)));
  out.sha256 = sha->get<std::string>();
  return out;
}

Status persist_prepared_bundle(const fs::path& bundle, const fs::path& metadata, std::string_view version,
                               std::span<const std::uint8_t> bytes) {
  // The old record must go first, or it could end up describing the new package if the writing
  // stops in between.
  remove_bundle_files(bundle, metadata);
  ZTRY_STATUS(write_atomic(bundle, bytes));
  // Size and digest come from the bytes in memory, not from the file, so damage on disk shows up
  // when the bundle is read.
  const PreparedBundle record{std::string(version), bytes.size(), native_backend_lease::hex_bytes(util::sha256(bytes))};
  auto json = prepared_bundle_json(record);
  if (!json) {
    remove_bundle_files(bundle, metadata);
    return std::move(json).take_error();
  }
  if (auto written = write_atomic(metadata, util::as_bytes(*json)); !written) {
    remove_bundle_files(bundle, metadata);
    return written;
  }
  return ok();
}

Result<std::vector<std::uint8_t>> read_prepared_bundle(const fs::path& bundle, const fs::path& metadata,
                                                       std::string_view expected_version) {
  auto text = util::read_file(metadata);
  if (!text) return err(fail_text(metadata, text.error()));
  auto record = parse_prepared_bundle(*text);
  if (!record) return err(fail_text(metadata, record.error()));
  // Compared as exact text, and before the package is read, so a bundle of another release costs
  // only the small record.
  if (record->version != expected_version)
    return err(fmt::format("prepared update {} does not match {}", record->version, expected_version));
  auto bytes = util::read_file_bytes(bundle);
  if (!bytes) return err(fail_text(bundle, bytes.error()));
  // The cheap size test spares hashing a truncated file; both tests give the same error text.
  if (bytes->size() != record->size) return err(kIntegrityCheckFailed);
  if (native_backend_lease::hex_bytes(util::sha256(*bytes)) != record->sha256) return err(kIntegrityCheckFailed);
  return std::move(bytes).value();
}

}  // namespace zelvo::desktop_updater
