/*
 * Establishes what a local path really is before purpose rules build on it. A classification runs
 * in a fixed order: refusal by text, a link check on the path as given, resolving, the same checks
 * on the canonical form, then fingerprint and identity. Each failure returns at once, so a result
 * exists only when every step has passed. The fingerprint, identity, label and time helpers share
 * no state and can be called alone.
 */
#include "native_path_policy/classify.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <limits>

#include "native_path_policy/path_names.hpp"
#include "util/os_error.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace zelvo::native_path_policy {

namespace {

const std::array<fs::path, 3> kVirtualRoots = {"/dev", "/proc", "/sys"};

// The system follows a final symbolic link when the path ends in "/"; the
// link check must look at the path without them.
fs::path without_trailing_slashes(const fs::path& path) {
  // Keeps one slash, so "/" stays the root instead of becoming an empty path.
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(std::move(text));
}

Result<struct stat> lstat_path(const fs::path& path, const char* failure) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return err(fmt::format(fmt::runtime(failure), util::last_os_error()));
  return st;
}

Result<struct stat> stat_following(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return err(fmt::format(fmt::runtime(kPathNoLongerAvailable), util::last_os_error()));
  return st;
}

std::string label_for(const fs::path& canonical) {
  const auto name = final_name(canonical);
  if (!name || !util::is_valid_utf8(*name)) return kFallbackLabel;
  return sanitize_display_label(*name);
}

}  // namespace

Status reject_network_or_device_path(const fs::path& path) {
  const std::string text = lossy_path_text(path);
  const fs::path as_text(text);
  for (const auto& root : kVirtualRoots)
    if (util::path_starts_with(as_text, root)) return err(kDevicePathRefused);
  if (text.find('\0') != std::string::npos) return err(kNulPathRefused);
  return ok();
}

Result<ClassifiedPath> classify_existing_path(const fs::path& path) {
  // The NUL check comes before any system call: the system would read the
  // path only up to the NUL and so look at another file.
  ZTRY_STATUS(reject_network_or_device_path(path));
  // The path as given must name something: "a.txt/" names nothing when
  // a.txt is a file.
  ZTRY(lstat_path(path, kPathNotAvailable));
  // For "link/", where the link leads to a folder, the call above sees the folder; only this one
  // sees the link.
  const auto given = ZTRY(lstat_path(without_trailing_slashes(path), kPathNotAvailable));
  if (S_ISLNK(given.st_mode)) return err(kSymlinkRefused);

  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return err(fmt::format(fmt::runtime(kPathNotResolved), util::os_error_text(ec)));
  // Repeated because the first call saw only the text: "/tmp/../dev/null" passes there and is
  // "/dev/null" here.
  ZTRY_STATUS(reject_network_or_device_path(canonical));
  const auto resolved = ZTRY(lstat_path(canonical, kPathNotAvailable));
  // Resolving leaves no links, so one found here means the path has changed since.
  if (S_ISLNK(resolved.st_mode)) return err(kSymlinkRefused);

  const auto fingerprint = ZTRY(refresh_path_fingerprint(canonical));
  auto identity = ZTRY(stable_path_identity(canonical));

  ClassifiedPath out;
  out.canonical_path = canonical;
  out.size_bytes = fingerprint.size_bytes;
  out.modified_ms = fingerprint.modified_ms;
  out.is_dir = fingerprint.is_dir;
  out.kind = native_backend_lease::NativePathKind::Artifact;
  out.allowed_operations = {native_backend_lease::NativePathOperation::Reveal};
  out.display_label = label_for(canonical);
  out.device_id = std::move(identity.device_id);
  out.file_id = std::move(identity.file_id);
  return out;
}

Result<PathFingerprint> refresh_path_fingerprint(const fs::path& path) {
  const auto st = ZTRY(stat_following(path));
  PathFingerprint out;
  if (S_ISDIR(st.st_mode)) {
    out.is_dir = true;
  } else if (S_ISREG(st.st_mode)) {
    out.size_bytes = static_cast<std::uint64_t>(st.st_size);
  } else {
    // Sockets, pipes and device nodes end here, which also makes classify_existing_path refuse
    // them.
    return err(kSpecialFileRefused);
  }
  out.modified_ms = epoch_ms(st.st_mtim);
  return out;
}

Result<PathIdentity> stable_path_identity(const fs::path& path) {
  const auto st = ZTRY(stat_following(path));
  // An inode number is unique only within its device, so telling files apart takes both.
  return PathIdentity{hex_id(static_cast<std::uint64_t>(st.st_dev)), hex_id(static_cast<std::uint64_t>(st.st_ino))};
}

std::string sanitize_display_label(std::string_view input) {
  const std::string text = util::lossy_utf8(input);
  std::string cleaned;
  cleaned.reserve(text.size());
  std::size_t i = 0;
  char32_t cp = 0;
  while (i < text.size()) {
    const std::size_t len = util::decode_utf8(text, i, cp);
    // Covers the C0 controls, DEL and the C1 range. Each becomes one space, so words parted by a
    // tab stay apart.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
      cleaned.push_back(' ');
    else
      cleaned.append(text, i, len);
    i += len;
  }
  const std::string_view trimmed = util::trim_unicode_ws(cleaned);
  if (trimmed.empty()) return kFallbackLabel;
  // Counts characters but advances in bytes, so the cut never splits one: 200 times "é" keeps 160
  // characters in 320 bytes.
  std::size_t end = 0;
  for (std::size_t chars = 0; end < trimmed.size() && chars < kDisplayLabelMaxChars; ++chars)
    end += util::decode_utf8(trimmed, end, cp);
  return std::string(trimmed.substr(0, end));
}

std::string hex_id(std::uint64_t value) { return fmt::format("{:x}", value); }

std::optional<std::uint64_t> epoch_ms(const struct timespec& time) {
  if (time.tv_sec < 0) return std::nullopt;
  const auto seconds = static_cast<std::uint64_t>(time.tv_sec);
  // Leaves room for the multiplication and for the added fraction of at most 999.
  if (seconds > std::numeric_limits<std::uint64_t>::max() / 1000 - 1) return std::nullopt;
  // One second and 999,999,999 ns give 1000 + 999 = 1999.
  return seconds * 1000 + static_cast<std::uint64_t>(time.tv_nsec) / 1000000;
}

}  // namespace zelvo::native_path_policy
