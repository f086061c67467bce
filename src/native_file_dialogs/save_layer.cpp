/*
 * Carries a save from the request to the finished file. The request yields a name and bytes, the
 * name selects the dialog's filter, and the bytes go to a StagedFile beside the destination. That
 * object owns the hidden file until a persist call renames it into place; dropped earlier, it
 * deletes it. Saves that must not replace anything step through numbered names until a rename
 * succeeds. The folder of the last save is kept in a small text file, where a failure merely means
 * that no folder is remembered.
 */
#include "native_file_dialogs/save_layer.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>

#include "native_path_policy/path_names.hpp"
#include "util/crypto.hpp"
#include "util/fd_io.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"
#include "util/user_dirs.hpp"

namespace zelvo::native_file_dialogs {

namespace {

using native_path_policy::final_name;

// How much a staged file gathers before its writeback to the disk starts.
constexpr std::uint64_t kWritebackRun = 8 * 1024 * 1024;

struct KnownType {
  const char* label;
  std::vector<std::string> extensions;
};

// Built on the first call and never deleted, so the reference stays valid until the process ends,
// even while static objects are being destroyed.
const std::vector<KnownType>& known_types() {
  static const auto* table = new std::vector<KnownType>{
      {"JSON", {"json"}},
      {"JSON Lines", {"jsonl", "ndjson"}},
      {"CSV", {"csv"}},
      {"Markdown", {"md", "markdown"}},
      {"HTML", {"html", "htm"}},
      {"YAML", {"yaml", "yml"}},
      {"Python", {"py"}},
      {"Shell script", {"sh"}},
      {"JavaScript", {"js", "jsx"}},
      {"TypeScript", {"ts", "tsx"}},
      {"SQL", {"sql"}},
      {"ZIP archive", {"zip"}},
      {"Text", {"txt", "log"}},
      {"PNG image", {"png"}},
      {"JPEG image", {"jpg", "jpeg"}},
      {"WebP image", {"webp"}},
      {"GIF image", {"gif"}},
      {"SVG image", {"svg"}},
      {"WAV audio", {"wav"}},
      {"MP3 audio", {"mp3"}},
      {"MPEG-4 video or audio", {"m4a", "mp4"}},
      {"Ogg audio", {"ogg", "oga"}},
      {"FLAC audio", {"flac"}},
      {"WebM video or audio", {"webm"}},
  };
  return *table;
}

SaveFilter all_export_files() {
  SaveFilter filter{"Export files", {}};
  for (const auto& type : known_types())
    for (const auto& ext : type.extensions) filter.extensions.push_back(ext);
  return filter;
}

// Accepts 1 to 32 bytes of ASCII letters, digits, "-" and "_". The unsigned type matters: isalnum
// is undefined for negative values. The test against 128 keeps a locale from admitting other
// letters.
bool plain_extension(std::string_view ext) {
  if (ext.empty() || ext.size() > 32) return false;
  for (unsigned char c : ext)
    if (!(std::isalnum(c) && c < 128) && c != '-' && c != '_') return false;
  return true;
}

// Six characters a file name never has trouble with.
std::string random_staging_suffix() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<std::uint8_t, 6> raw{};
  util::fill_random(raw);
  std::string out;
  // 256 is not a multiple of 62, so the first eight letters come up slightly more often (5 byte
  // values each instead of 4). That is harmless: a name that is already taken is simply drawn
  // again.
  for (auto b : raw) out.push_back(kAlphabet[b % kAlphabet.size()]);
  return out;
}

// The characters a file name must not hold on some desktop file system, or
// that would turn how the name reads around.
bool replaced_in_download_name(char32_t cp) {
  if (cp < 0x20) return true;
  // DEL and the C1 control characters.
  if (cp >= 0x7F && cp <= 0x9F) return true;
  // From here to U+2069: marks, embeddings, overrides and isolates that steer text direction. With
  // U+202E in front, "gpj.exe" is displayed as "exe.jpg".
  if (cp == 0x061C || cp == 0x200E || cp == 0x200F) return true;
  if (cp >= 0x202A && cp <= 0x202E) return true;
  if (cp >= 0x2066 && cp <= 0x2069) return true;
  // Path separators and the characters Windows reserves.
  switch (cp) {
    case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|': return true;
    default: return false;
  }
}

// Windows reserves these names in any letter case. "COM1" and "lpt9" match; "com0" fails the digit
// test and "com10" the length test.
bool is_device_name(std::string_view base) {
  static constexpr std::array<std::string_view, 4> kPlain = {"con", "prn", "aux", "nul"};
  const std::string lower = util::to_lower_ascii(base);
  for (auto name : kPlain)
    if (lower == name) return true;
  if (lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) && lower[3] >= '1' && lower[3] <= '9')
    return true;
  return false;
}

// Any failure of stat counts as nothing there, an unreadable folder included. The answer is
// therefore a hint, and the no-replace rename has the last word.
bool exists_following_links(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// "notes.md" gives the Markdown filter with both its extensions, "data.xyz" a filter for "xyz"
// alone, and a name without a usable extension the list of all known ones.
SaveFilter save_filter(const fs::path& name) {
  const auto ext = native_path_policy::path_extension(name);
  if (!ext || ext->empty()) return all_export_files();
  for (const auto& type : known_types())
    for (const auto& known : type.extensions)
      if (known == *ext) return SaveFilter{type.label, type.extensions};
  if (plain_extension(*ext)) return SaveFilter{"Export file", {*ext}};
  return all_export_files();
}

std::string default_file_name(std::string_view suggested) {
  auto name = final_name(fs::path(std::string(suggested)));
  return name ? *name : std::string(kDefaultExportName);
}

std::string path_text(const fs::path& path) { return native_path_policy::lossy_path_text(path); }

// Resolving needs the whole path to exist, so a file that is gone is shown as it was given.
std::string display_path(const fs::path& path) {
  std::error_code ec;
  const auto canonical = fs::canonical(path, ec);
  return path_text(ec ? path : canonical);
}

std::string saved_name_reply(const fs::path& destination) {
  const auto name = final_name(destination);
  if (name && util::is_valid_utf8(*name)) return *name;
  return kExportReplyFallback;
}

// The span points either into the request's own body or into this object, so it must outlive
// neither.
std::span<const std::uint8_t> BodyBytes::span() const {
  if (const auto* borrowed = std::get_if<const framework::Bytes*>(&bytes_)) return **borrowed;
  return std::get<framework::Bytes>(bytes_);
}

// A raw body is borrowed without a copy, so the request must stay alive as long as the result;
// bytes converted from JSON have no other owner and are moved in.
std::optional<BodyBytes> invoke_body_bytes(const framework::CommandContext& ctx) {
  if (const auto* raw = ctx.raw_body()) return BodyBytes::borrow(*raw);
  if (auto converted = ctx.raw_body_json()) return BodyBytes::own(std::move(*converted));
  return std::nullopt;
}

// The header carries Base64 so that a name in any script fits into ASCII: "YS5tZA==" decodes to
// "a.md". Bytes outside printable ASCII and tab, bad Base64 and decoded bytes that are not UTF-8
// end in the same error.
Result<std::string> decode_default_name(std::string_view header_value) {
  for (unsigned char c : header_value)
    if ((c < 0x20 || c > 0x7E) && c != '\t') return err(kFilenameInvalid);
  const auto decoded = util::base64_decode(header_value);
  if (!decoded) return err(kFilenameInvalid);
  std::string text(decoded->begin(), decoded->end());
  if (!util::is_valid_utf8(text)) return err(kFilenameInvalid);
  return text;
}

// The name is checked before the body, so a request with both wrong reports the name.
Result<RequestFile> request_file(const framework::CommandContext& ctx) {
  const auto header = ctx.header(kDefaultNameHeader);
  if (!header) return err(kFilenameMissing);
  const auto decoded = ZTRY(decode_default_name(*header));
  auto bytes = invoke_body_bytes(ctx);
  if (!bytes) return err(kContentNotBinary);
  return RequestFile{default_file_name(decoded), std::move(*bytes)};
}

// Clearing the source's live flag leaves one owner of the staging path; otherwise the moved-from
// object's destructor would delete the file still being written.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : destination_(std::move(other.destination_)),
      staging_(std::move(other.staging_)),
      fd_(std::move(other.fd_)),
      live_(std::exchange(other.live_, false)),
      written_(other.written_),
      writeback_from_(other.writeback_from_) {}

StagedFile::~StagedFile() { discard(); }

// Can be called repeatedly: the flag drops on the first call, and after a successful persist there
// is nothing left to delete.
void StagedFile::discard() {
  if (!live_) return;
  live_ = false;
  fd_.reset();
  ::unlink(staging_.c_str());
}

Error StagedFile::save_error(const Error& cause) const {
  Error e(fmt::format(fmt::runtime(kSaveFailed), path_text(destination_), cause.message));
  // The number travels along with the new text, so callers can still test for a particular system
  // error.
  e.errnum = cause.errnum;
  return e;
}

Status StagedFile::write(std::span<const std::uint8_t> bytes) {
  return write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Status StagedFile::write(std::string_view bytes) {
  // A failed write leaves the staging file to the owner, whose drop or discard removes it.
  if (auto s = util::write_all(fd_.get(), bytes); !s) return save_error(s.failure());
  written_ += bytes.size();
  // A large export arrives in many appends: the disk starts on what has
  // come so far while the page prepares the next piece, so the flush at
  // the end waits for the last pieces only. Writeback is only started here
  // (an error shows at that flush), and only over large runs, so small
  // pieces do not turn into many small disk writes.
  if (written_ - writeback_from_ >= kWritebackRun) {
    (void)::sync_file_range(fd_.get(), static_cast<off64_t>(writeback_from_),
                            static_cast<off64_t>(written_ - writeback_from_), SYNC_FILE_RANGE_WRITE);
    // With 3 MiB pieces, the third append reaches 9 MiB and starts bytes 0 to 9 MiB; the mark
    // moves to 9, and the next run starts at 18 MiB, since 15 - 9 is still below 8.
    writeback_from_ = written_;
  }
  return ok();
}

// Ends the staging either way: on success the file has its final name, on failure it is deleted.
Status StagedFile::persist() {
  auto fail = [&](const Error& cause) {
    auto e = save_error(cause);
    discard();
    return e;
  };
  // Flushed before the rename: otherwise a power loss could leave the destination's name on a file
  // whose data never reached the disk.
  if (auto s = util::sync_to_disk(fd_.get()); !s) return fail(s.failure());
  // The rename swaps the name in one step, so a reader sees the old file or the complete new one.
  if (::rename(staging_.c_str(), destination_.c_str()) != 0) return fail(util::last_system_error());
  // The staging name no longer belongs to this object, so the destructor must not unlink it.
  live_ = false;
  fd_.reset();
  return ok();
}

// A taken target returns a bare EEXIST and keeps the staging file, so the caller can try another
// name with the same data. Any other failure deletes it.
Status StagedFile::persist_no_replace(const fs::path& target) {
  if (auto s = util::sync_to_disk(fd_.get()); !s) {
    auto e = save_error(s.failure());
    discard();
    return e;
  }
  if (::renameat2(AT_FDCWD, staging_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    // Saved at once, because later calls may overwrite errno.
    int code = errno;
    // File systems without the no-replace rename: a hard link never
    // replaces either.
    if (code == EINVAL || code == ENOSYS || code == EOPNOTSUPP) {
      if (::link(staging_.c_str(), target.c_str()) == 0) {
        // The link gave the data a second name, so removing the staging name leaves the file under
        // the target.
        discard();
        destination_ = target;
        return ok();
      }
      code = errno;
    }
    if (code == EEXIST) return util::system_error(EEXIST);
    const Error cause = util::system_error(code);
    Error e(fmt::format(fmt::runtime(kSaveFailed), path_text(target), cause.message), code);
    discard();
    return e;
  }
  live_ = false;
  fd_.reset();
  destination_ = target;
  return ok();
}

// Staging in the destination's own folder keeps both names on one file system, without which the
// final rename could not work.
Result<StagedFile> staged_temp_file(const fs::path& destination) {
  auto folder = destination.parent_path();
  if (folder.empty()) folder = ".";
  // The process umask is still taken off: with 022, 0666 becomes 0644, while an existing file's
  // 0640 stays 0640.
  mode_t mode = 0666;
  struct stat st{};
  // Only the permission bits carry over; set-id bits of an old file are not
  // something a fresh export should inherit.
  if (::stat(destination.c_str(), &st) == 0) mode = st.st_mode & 0777;
  for (;;) {
    const fs::path staging = folder / (std::string(kStagingPrefix) + random_staging_suffix());
    // O_EXCL makes the open fail when anything, even a link, has the drawn name, so an existing
    // file is never written to.
    const int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return StagedFile(destination, staging, util::UniqueFd(fd));
    // A clash draws a new suffix; any other error would recur and ends the loop.
    if (errno == EEXIST) continue;
    const Error cause = util::last_system_error();
    Error e(fmt::format(fmt::runtime(kPrepareFailed), path_text(destination), cause.message));
    e.errnum = cause.errnum;
    return e;
  }
}

// Lets the rename itself decide whether a name is free, so a file that appears between looking and
// moving is not replaced. It also settles the dangling link, which the search counts as free but
// the rename refuses.
Result<fs::path> persist_under_free_name(StagedFile& staged, const fs::path& folder, std::string_view name) {
  fs::path target = staged.destination();
  for (;;) {
    auto moved = staged.persist_no_replace(target);
    if (moved) return target;
    // The staging file is already deleted on this path; only the search failure below has to
    // discard it.
    if (!moved.failure().is_errno(EEXIST)) return std::move(moved).take_error();
    auto next = unique_destination_after(folder, name, target);
    if (!next) {
      staged.discard();
      return std::move(next).take_error();
    }
    target = std::move(*next);
  }
}

Result<std::optional<fs::path>> save_selected_file(const std::optional<fs::path>& destination,
                                                   std::span<const std::uint8_t> bytes) {
  // No destination means the user cancelled: nothing is created and no error is raised.
  if (!destination) return std::optional<fs::path>();
  auto staged = ZTRY(staged_temp_file(*destination));
  // On a failure here the staged file goes out of scope and deletes itself, leaving an existing
  // destination untouched.
  ZTRY_STATUS(staged.write(bytes));
  ZTRY_STATUS(staged.persist());
  return std::optional<fs::path>(*destination);
}

// Works in a fixed order: replace characters, strip trailing dots and spaces, guard device names,
// then shorten. "a/b?.txt" becomes "a_b_.txt".
std::string safe_download_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t pos = 0; pos < name.size();) {
    char32_t cp = 0;
    const std::size_t used = util::decode_utf8(name, pos, cp);
    if (used == 0) {
      // Not UTF-8: keep the byte as it is; callers pass text.
      out.push_back(name[pos++]);
      continue;
    }
    if (replaced_in_download_name(cp)) {
      out.push_back('_');
    } else {
      out.append(name.substr(pos, used));
    }
    pos += used;
  }
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  if (out.empty()) return kSafeNameFallback;

  // Windows looks at the part before the first dot, so "con.tar.gz" is as reserved as "con" and
  // becomes "_con.tar.gz". Trimming catches "con .txt" too.
  const auto dot = out.find('.');
  const std::string_view base = util::trim_end_unicode_ws(std::string_view(out).substr(0, dot));
  if (is_device_name(base)) out.insert(out.begin(), '_');

  // Leaves room for numbering: the longest suffix, " (999)", makes 246 bytes, below the 255 that
  // common file systems allow.
  constexpr std::size_t kMaxBytes = 240;
  if (out.size() > kMaxBytes) {
    std::string tail;
    const auto last_dot = out.rfind('.');
    // An ending of up to 32 bytes, dot included, survives the cut; a longer one is treated as part
    // of the name. A 300-byte ASCII name ending in ".json" keeps 235 bytes plus those 5.
    if (last_dot != std::string::npos && last_dot != 0 && out.size() - last_dot <= 32) tail = out.substr(last_dot);
    // Cutting at a character boundary may drop a few more bytes, but never leaves half a
    // character.
    std::string head(util::cut_at_char_boundary(out, kMaxBytes - tail.size()));
    out = head + tail;
  }
  return out;
}

namespace {

// The free-name series of a file name: number 1 is the name itself, then
// "stem (n).ext" (or "stem (n)" without an extension) for n = 2 to 999.
class NameSeries {
 public:
  // Splits at the last dot, so "a.tar.gz" continues as "a.tar (2).gz". A single leading dot starts
  // no extension: ".profile" continues as ".profile (2)".
  explicit NameSeries(std::string_view name) : whole_(name) {
    const auto dot = whole_.rfind('.');
    has_ext_ = dot != std::string::npos && dot != 0;
    stem_ = has_ext_ ? whole_.substr(0, dot) : whole_;
    ext_ = has_ext_ ? whole_.substr(dot + 1) : std::string();
  }
  std::string at(int n) const {
    if (n <= 1) return whole_;
    return has_ext_ ? fmt::format("{} ({}).{}", stem_, n, ext_) : fmt::format("{} ({})", stem_, n);
  }
  // The number of `file_name` in the series, or 0.
  int number_of(const fs::path& file_name) const {
    for (int n = 1; n <= kLastNumber; ++n)
      if (file_name == at(n)) return n;
    return 0;
  }
  // The first name at or after number `from` that nothing is at.
  Result<fs::path> first_free(const fs::path& folder, int from) const {
    // Nothing is reserved by this search: the name can be taken before the caller uses it.
    for (int n = std::max(from, 1); n <= kLastNumber; ++n) {
      const fs::path path = folder / at(n);
      if (!exists_following_links(path)) return path;
    }
    return err(fmt::format(fmt::runtime(kNoFreeName), whole_, path_text(folder)));
  }

  static constexpr int kLastNumber = 999;

 private:
  std::string whole_;
  std::string stem_;
  std::string ext_;
  bool has_ext_ = false;
};

}  // namespace

Result<fs::path> unique_destination(const fs::path& folder, std::string_view name) {
  return NameSeries(name).first_free(folder, 1);
}

Result<fs::path> unique_destination_after(const fs::path& folder, std::string_view name, const fs::path& taken) {
  const NameSeries series(name);
  // A name outside the series counts as its first.
  const int number = taken.parent_path() == folder ? series.number_of(taken.filename()) : 0;
  // After "a.md" (number 1) the search starts at 2, after "a (4).md" at 5. After number 999 it
  // starts at 1000, past the end, and gives the no-free-name error.
  return series.first_free(folder, std::max(number, 1) + 1);
}

// Every failure gives no folder instead of an error.
std::optional<fs::path> last_save_dir(const std::optional<fs::path>& config_dir) {
  if (!config_dir) return std::nullopt;
  std::error_code ec;
  const fs::path file = *config_dir / kLastSaveDirFile;
  // Without O_NONBLOCK, a FIFO under this name would hold up the open until a writer came; the
  // kind check then refuses it.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  util::UniqueFd owned(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = util::read_all(fd);
  if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
  std::string folder = std::move(*text);
  while (!folder.empty() && (folder.back() == '\r' || folder.back() == '\n')) folder.pop_back();
  // A relative path would depend on the process's current folder, so only absolute ones count.
  if (folder.empty() || folder.front() != '/') return std::nullopt;
  // The folder may have been removed since it was stored.
  if (!fs::is_directory(fs::path(folder), ec)) return std::nullopt;
  return fs::path(folder);
}

// Best effort: the save itself does not depend on it, so failures are dropped silently.
void remember_save_dir(const fs::path& config_dir, const fs::path& chosen_file) {
  const fs::path parent = chosen_file.parent_path();
  const std::string& text = parent.native();
  // Stores only what last_save_dir would accept again: an absolute path in UTF-8.
  if (text.empty() || text.front() != '/' || !util::is_valid_utf8(text)) return;
  std::error_code ec;
  fs::create_directories(config_dir, ec);
  if (ec) return;
  const fs::path file = config_dir / kLastSaveDirFile;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  util::UniqueFd owned(fd);
  (void)util::write_all(fd, text);
}

Result<DialogChoice> ask_chooser(framework::AppHandle& app, const framework::ChooserRequest& request,
                                 const char* closed_text) {
  using Outcome = framework::ChooserAnswer::Outcome;
  const auto answer = app.chooser().choose(request);
  switch (answer.outcome) {
    // A value rather than an error, so callers can tell a user who changed their mind from a
    // dialog that failed.
    case Outcome::Cancelled: return DialogChoice{DialogChoice::Kind::Cancelled, {}};
    case Outcome::NotLocal: return err(kOnlyLocalPaths);
    case Outcome::Chosen:
      if (!answer.paths.empty()) return DialogChoice{DialogChoice::Kind::Chosen, answer.paths.front()};
      // A choice without a path falls through to the same error as a closed dialog.
      break;
    case Outcome::Closed: break;
  }
  return err(closed_text);
}

Result<DialogChoice> ask_save_location(framework::AppHandle& app, const std::string& suggested_name,
                                       const std::optional<fs::path>& start_folder) {
  // The filter follows the suggested name, so the dialog offers the type the file is about to
  // have.
  const auto filter = save_filter(fs::path(suggested_name));
  framework::ChooserRequest request;
  request.action = framework::ChooserAction::SaveFile;
  request.title = kSaveDialogTitle;
  request.filters.push_back(framework::FileFilter{filter.label, filter.extensions});
  request.suggested_name = suggested_name;
  request.start_folder = start_folder;
  return ask_chooser(app, request, kSaveDialogClosed);
}

Result<std::optional<fs::path>> save_request_with_dialog(framework::AppHandle& app,
                                                         const std::optional<fs::path>& start_folder,
                                                         const framework::CommandContext& request) {
  auto file = ZTRY(request_file(request));
  const auto choice = ZTRY(ask_save_location(app, file.name, start_folder));
  if (choice.kind == DialogChoice::Kind::Cancelled) return std::optional<fs::path>();
  // The bytes may still be borrowed from `request`, which therefore has to live until this write
  // is done.
  return save_selected_file(choice.path, file.bytes.span());
}

}  // namespace zelvo::native_file_dialogs
