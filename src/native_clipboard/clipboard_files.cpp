/*
 * Loads copied files into Base64 records for the page. load_clipboard_files walks the paths and
 * carries a shared byte budget; load_one picks a type by name, opens and reads the file under a
 * cap, then lets the content correct the type or refuse the file. Because the type can change
 * after reading, the size is checked both before and after.
 */
#include "native_clipboard/clipboard_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "native_path_policy/attachment_mime.hpp"
#include "native_path_policy/attachment_rules.hpp"
#include "native_path_policy/content_sniff.hpp"
#include "native_path_policy/path_names.hpp"
#include "util/bounded_read.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

namespace zelvo::native_clipboard {

namespace {

namespace policy = native_path_policy;

// Types of their own in chat attachments that a paste hands on as plain text.
constexpr std::array<std::string_view, 20> kPlainTextOnPaste = {
    "rmd", "qmd", "tsv", "ics", "vcf", "eml", "jsonc", "json5", "geojson", "har",
    "avsc", "tfstate", "resx", "xliff", "xlf", "csproj", "vbproj", "fsproj", "props", "targets"};

// The name alone has already let these files in; the bytes show that they are a binary format
// sharing that name.
bool refused_content(const fs::path& path, policy::ByteView bytes) {
  return policy::is_binary_property_list(path, bytes) || policy::is_binary_vobsub(path, bytes) ||
         policy::is_binary_tracker_mod(path, bytes) || policy::is_compiled_fortran_mod(path, bytes);
}

struct LoadedFile {
  NativeClipboardFile file;
  // Raw bytes before Base64, which is what the budget counts; the encoded text is about a third
  // longer.
  std::uint64_t content_bytes = 0;
};

// One copied path, or none when it is skipped.
std::optional<LoadedFile> load_one(const fs::path& path, std::uint64_t budget) {
  const auto name = policy::final_name(path);
  if (!name) return std::nullopt;
  const auto by_name = clipboard_mime_type(path);
  if (!by_name) return std::nullopt;
  util::UniqueFd fd = open_regular_clipboard_file(path);
  if (!fd) return std::nullopt;
  // The open descriptor is examined again because the path may have been replaced since the check
  // made before opening.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;

  // A 3GP or transport-stream name may turn out to be audio or text: read
  // it under the video cap and judge the content afterwards.
  const bool is_3gp = policy::path_extension(path) == "3gp";
  const std::uint64_t cap = is_3gp || policy::has_transport_stream_extension(path) ? kClipboardVideoMaxBytes
                                                                                   : clipboard_file_max_bytes(*by_name);
  const std::uint64_t limit = std::min(cap, budget);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (!S_ISREG(st.st_mode) || size < 1 || size > limit) return std::nullopt;
  // Reading up to one byte past the limit lets the next check notice a file that grew after fstat.
  const auto read = util::read_at_most(fd.get(), static_cast<std::size_t>(size), static_cast<std::size_t>(limit + 1));
  fd.reset();
  if (!read || read->empty() || read->size() > limit) return std::nullopt;
  const auto bytes = read->view();
  if (refused_content(path, bytes)) return std::nullopt;

  std::string_view mime = *by_name;
  if (policy::is_binary_office_template(path, bytes))
    mime = policy::office_template_mime_type(path);
  else if (is_3gp && policy::is_audio_only_3gp(bytes))
    mime = "audio/3gpp";
  else if (policy::is_mpeg_transport_stream(path, bytes))
    mime = "video/mp2t";
  // The corrected type may have a smaller cap. A 30,000,000-byte "3gp" file passes the video cap
  // of 75,497,280, but is skipped here if it proves to be audio, whose cap is 26,214,400.
  if (bytes.size() > std::min(clipboard_file_max_bytes(mime), budget)) return std::nullopt;
  return LoadedFile{{util::lossy_utf8(*name), std::string(mime), util::base64_encode(bytes)}, bytes.size()};
}

}  // namespace

nlohmann::ordered_json clipboard_files_json(std::vector<NativeClipboardFile> files) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (auto& file : files) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["name"] = std::move(file.name);
    item["mimeType"] = std::move(file.mime_type);
    item["base64"] = std::move(file.base64);
    out.push_back(std::move(item));
  }
  return out;
}

std::optional<std::string_view> clipboard_mime_type(const fs::path& path) {
  // Text names are tested before the extension is required, so a text name without one can still
  // be accepted.
  if (policy::is_text_attachment_name(path)) return "text/plain";
  const auto extension = policy::path_extension(path);
  if (!extension) return std::nullopt;
  if (*extension == "svg") return "image/svg+xml";
  if (std::find(kPlainTextOnPaste.begin(), kPlainTextOnPaste.end(), *extension) != kPlainTextOnPaste.end())
    return "text/plain";
  return policy::attachment_mime_type(path);
}

std::uint64_t clipboard_file_max_bytes(std::string_view mime) {
  if (util::starts_with(mime, "audio/")) return kClipboardAudioMaxBytes;
  if (util::starts_with(mime, "video/")) return kClipboardVideoMaxBytes;
  return kClipboardOtherMaxBytes;
}

util::UniqueFd open_regular_clipboard_file(const fs::path& path) {
  struct stat st {};
  // c_str() ends at the first NUL, so such a path would open a different, shorter one.
  if (path.native().find('\0') != std::string::npos) return {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // O_NOFOLLOW refuses a link put in place after lstat, and O_NONBLOCK keeps a FIFO swapped in
  // from hanging the open.
  return util::UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

Result<std::vector<NativeClipboardFile>> load_clipboard_files(const std::vector<fs::path>& paths) {
  std::vector<NativeClipboardFile> files;
  std::uint64_t budget = kClipboardReplyBudgetBytes;
  // Skipped paths count as examined too, so a long list of unusable paths still ends at the limit.
  for (std::size_t examined = 0; examined < paths.size() && examined < kClipboardMaxPaths; ++examined) {
    if (files.size() >= kClipboardMaxFiles || budget == 0) break;
    // A file too big for the remaining budget is skipped, not final: after 70,000,000 bytes,
    // 5,497,280 remain, so a 6,000,000-byte file is passed over while a smaller later one can
    // still fit.
    auto loaded = load_one(paths[examined], budget);
    if (!loaded) continue;
    budget -= loaded->content_bytes;
    files.push_back(std::move(loaded->file));
  }
  if (files.empty()) return err(kClipboardNoFiles);
  return files;
}

}  // namespace zelvo::native_clipboard
