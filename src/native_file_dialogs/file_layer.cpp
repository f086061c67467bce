/*
 * Does the file work beneath the save commands: it turns suggested names into usable ones, reads a
 * file out of a request and writes through a staging file. A save creates that file beside its
 * destination, writes and syncs it, then renames it into place, so the destination holds either
 * the old content or the whole new one. Until a persist call succeeds, the StagedFile object owns
 * the name on disk and its destructor removes it.
 */
#include "native_file_dialogs/file_layer.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/crypto.hpp"
#include "util/fd_io.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace zelvo::native_file_dialogs {

namespace {

// For messages only: bytes that are not UTF-8 are altered, so the text may not open the file.
std::string plain_display(const fs::path& path) { return util::lossy_utf8(path.native()); }

// Besides control characters and separators this covers the Unicode direction marks, embeddings
// and isolates, which can make a name display in another order than it is stored, hiding its real
// extension.
bool replaced_by_underscore(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0x61C || c == 0x200E || c == 0x200F) return true;
  if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) return true;
  switch (c) {
    case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
      return true;
    default:
      return false;
  }
}

// Names Windows reserves for devices. Case is ignored and the digit must be 1 to 9: "COM1"
// matches, "com0" and "com10" do not.
bool is_device_name(std::string_view base) {
  const std::string lower = util::to_lower_ascii(base);
  for (const char* name : {"con", "prn", "aux", "nul"})
    if (lower == name) return true;
  if (lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) && lower[3] >= '1' && lower[3] <= '9')
    return true;
  return false;
}

// Six letters and digits; the caller retries on a clash.
std::string random_suffix() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  auto bytes = util::random_bytes(6);
  std::string out;
  for (auto b : bytes) out.push_back(kAlphabet[b % kAlphabet.size()]);
  return out;
}

// False means that stat failed, for whatever reason: a dangling link also counts as unreadable, so
// this alone does not prove a name is free.
bool metadata_readable(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Resolving needs an existing file; otherwise the path is shown as given.
std::string display_path(const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  return plain_display(ec ? path : canonical);
}

std::string default_file_name(std::string_view suggested) {
  // Trailing separators do not end a name: "a/" names "a".
  while (suggested.size() > 1 && suggested.back() == '/') suggested.remove_suffix(1);
  auto slash = suggested.rfind('/');
  std::string_view last = slash == std::string_view::npos ? suggested : suggested.substr(slash + 1);
  // "logs/run.txt" gives "run.txt"; "/" leaves nothing after its slash and gets the default name.
  if (last.empty() || last == "." || last == "..") return kDefaultExportName;
  return std::string(last);
}

// The name comes base64-encoded in a header, since header text is limited to ASCII. The content is
// either the raw body or a JSON array of byte values: [72, 105] is "Hi".
Result<RequestFile> request_file(const framework::CommandContext& request) {
  auto header = request.header(kNameHeader);
  if (!header) return err(kNameMissing);
  for (unsigned char c : *header)
    if ((c < 0x20 || c > 0x7E) && c != '\t') return err(kNameInvalid);
  auto decoded = util::base64_decode(*header);
  if (!decoded) return err(kNameInvalid);
  std::string text(decoded->begin(), decoded->end());
  if (!util::is_valid_utf8(text)) return err(kNameInvalid);

  RequestFile out;
  out.name = default_file_name(text);
  if (const auto* raw = request.raw_body()) {
    out.bytes = *raw;
    return out;
  }
  const auto* json = request.json_payload();
  if (!json || !json->is_array()) return err(kNotBinary);
  out.bytes.reserve(json->size());
  for (const auto& item : *json) {
    if (!item.is_number_unsigned() && !item.is_number_integer()) return err(kNotBinary);
    // The JSON library counts unsigned numbers as integers too. One beyond the signed 64-bit range
    // reads as negative and is refused here, the rest above 255 just below.
    if (item.is_number_integer() && item.get<std::int64_t>() < 0) return err(kNotBinary);
    const auto value = item.get<std::uint64_t>();
    if (value > 255) return err(kNotBinary);
    out.bytes.push_back(static_cast<std::uint8_t>(value));
  }
  return out;
}

// The order matters: replacing, trimming the end, the device check, then the length cut.
// "a:b?.txt. " becomes "a_b_.txt".
std::string safe_download_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t pos = 0; pos < name.size();) {
    char32_t c = 0;
    std::size_t len = util::decode_utf8(name, pos, c);
    if (len == 0) {  // not text: shown as the replacement character
      c = 0xFFFD;
      len = 1;
    }
    if (replaced_by_underscore(c))
      out.push_back('_');
    else
      util::append_utf8(out, c);
    pos += len;
  }
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  if (out.empty()) return kSafeNameFallback;

  // The base ends at the first dot, because a device name stays reserved with any extension:
  // "con.tar.gz" becomes "_con.tar.gz".
  const std::string_view base = util::trim_end_unicode_ws(std::string_view(out).substr(0, out.find('.')));
  if (is_device_name(base)) out.insert(out.begin(), '_');

  // Leaves room under the usual 255-byte limit for the " (999)" that unique_destination may add.
  constexpr std::size_t kMaxBytes = 240;
  if (out.size() > kMaxBytes) {
    std::string tail;
    const auto dot = out.rfind('.');
    // An extension of up to 32 bytes, dot included, survives the cut: a 300-byte name ending in
    // ".zip" keeps 236 bytes of head plus those four. The head may come out shorter, so as not to
    // split a character.
    if (dot != std::string::npos && dot != 0 && out.size() - dot <= 32) tail = out.substr(dot);
    std::string head(util::cut_at_char_boundary(out, kMaxBytes - tail.size()));
    out = head + tail;
  }
  return out;
}

// The answer holds only for the moment of the check, so a caller that must not replace a file also
// needs a no-replace rename.
Result<fs::path> unique_destination(const fs::path& folder, std::string_view name) {
  const fs::path first = folder / std::string(name);
  if (!metadata_readable(first)) return first;
  const fs::path as_path{std::string(name)};
  const std::string stem = as_path.stem().string();
  const bool has_extension = as_path.has_extension();
  // The dot is dropped because the format adds its own. Only the last extension moves: "a.tar.gz"
  // becomes "a.tar (2).gz".
  const std::string extension = has_extension ? as_path.extension().string().substr(1) : std::string();
  for (int n = 2; n <= 999; ++n) {
    const std::string candidate =
        has_extension ? fmt::format("{} ({}).{}", stem, n, extension) : fmt::format("{} ({})", stem, n);
    const fs::path path = folder / candidate;
    if (!metadata_readable(path)) return path;
  }
  return err(fmt::format("Could not find a free name for {} in {}.", name, plain_display(folder)));
}

// Marking the source as moved keeps its destructor from deleting the file that this object now
// owns.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::move(other.path_)), moved_(std::exchange(other.moved_, true)) {}

StagedFile::~StagedFile() {
  if (!moved_ && !path_.empty()) ::unlink(path_.c_str());
}

Status StagedFile::persist_replacing(const fs::path& destination) {
  if (::rename(path_.c_str(), destination.c_str()) != 0) return util::last_system_error();
  // Set only after success, so a failed rename still leaves the cleanup to the destructor.
  moved_ = true;
  return ok();
}

Status StagedFile::persist_new(const fs::path& destination) {
  if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) {
    moved_ = true;
    return ok();
  }
  // Only these two errors lead to the fallback; others, such as EEXIST for a taken destination,
  // are final.
  if (errno != EINVAL && errno != ENOSYS) return util::last_system_error();
  // A file system without the no-replace rename: the hard link fails when
  // anything is at the destination, so an existing file is never replaced;
  // then the staging name goes.
  if (::link(path_.c_str(), destination.c_str()) != 0) return util::last_system_error();
  ::unlink(path_.c_str());
  moved_ = true;
  return ok();
}

Result<StagedFile> staged_temp_file(const fs::path& destination) {
  fs::path folder = destination.parent_path();
  if (folder.empty()) folder = ".";
  mode_t mode = 0666;
  struct stat st;
  // A replacement takes over the permission bits of the file it replaces. The umask still applies:
  // 0666 under 022 gives 0644.
  if (::stat(destination.c_str(), &st) == 0) mode = st.st_mode & 07777;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path path = folder / (std::string(kStagingPrefix) + random_suffix());
    // O_EXCL makes a taken name fail with EEXIST, which draws a new suffix; any other error ends
    // the attempts at once.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) return StagedFile(util::UniqueFd(fd), std::move(path));
    if (errno != EEXIST)
      return err(fmt::format("Failed to prepare {}: {}", plain_display(destination), util::last_os_error()));
  }
  return err(fmt::format("Failed to prepare {}: {}", plain_display(destination), util::os_error_text(EEXIST)));
}

Result<std::optional<fs::path>> save_selected_file(const std::optional<fs::path>& destination,
                                                   std::span<const std::uint8_t> bytes) {
  if (!destination) return std::optional<fs::path>();
  auto staged = ZTRY(staged_temp_file(*destination));
  auto fail = [&](const std::string& why) {
    return err(fmt::format("Failed to save {}: {}", plain_display(*destination), why));
  };
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto written = util::write_all(staged.fd(), text); !written) return fail(written.error());
  // Synced before the rename, or a crash could leave the final name pointing at content that never
  // reached the disk.
  if (auto synced = util::sync_to_disk(staged.fd()); !synced) return fail(synced.error());
  if (auto moved = staged.persist_replacing(*destination); !moved) return fail(moved.error());
  return std::optional<fs::path>(*destination);
}

framework::FileFilter save_filter(std::string_view name) {
  struct Row {
    std::vector<std::string> keys;
    const char* label;
  };
  static const std::vector<Row> kRows = {
      {{"json"}, "JSON"}, {{"jsonl", "ndjson"}, "JSON Lines"}, {{"csv"}, "CSV"}, {{"md", "markdown"}, "Markdown"},
      {{"html", "htm"}, "HTML"}, {{"yaml", "yml"}, "YAML"}, {{"py"}, "Python"}, {{"sh"}, "Shell script"},
      {{"js", "jsx"}, "JavaScript"}, {{"ts", "tsx"}, "TypeScript"}, {{"sql"}, "SQL"}, {{"zip"}, "ZIP archive"},
      {{"txt", "log"}, "Text"}, {{"png"}, "PNG image"}, {{"jpg", "jpeg"}, "JPEG image"}, {{"webp"}, "WebP image"},
      {{"gif"}, "GIF image"}, {{"svg"}, "SVG image"}, {{"wav"}, "WAV audio"}, {{"mp3"}, "MP3 audio"},
      {{"m4a", "mp4"}, "MPEG-4 video or audio"}, {{"ogg", "oga"}, "Ogg audio"}, {{"flac"}, "FLAC audio"},
      {{"webm"}, "WebM video or audio"}};
  auto everything = [] {
    framework::FileFilter all{"Export files", {}};
    for (const auto& row : kRows) all.extensions.insert(all.extensions.end(), row.keys.begin(), row.keys.end());
    return all;
  };
  const std::string last = fs::path(std::string(name)).filename().string();
  const auto dot = last.rfind('.');
  // Names without a usable extension, such as ".json" or "name.", get the filter that lists every
  // known one.
  if (last == ".." || dot == std::string::npos || dot == 0 || dot + 1 == last.size()) return everything();
  const std::string extension = last.substr(dot + 1);
  if (!util::is_valid_utf8(extension)) return everything();
  const std::string lower = util::to_lower_ascii(extension);
  for (const auto& row : kRows)
    for (const auto& key : row.keys)
      if (key == lower) return framework::FileFilter{row.label, row.keys};
  // An unlisted but simple extension gets a filter of its own: "x.toml" offers "toml", while
  // "v1.final draft" falls back to the full list because of its space.
  const bool plain = lower.size() <= 32 && std::all_of(lower.begin(), lower.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (plain) return framework::FileFilter{"Export file", {lower}};
  return everything();
}

}  // namespace zelvo::native_file_dialogs
