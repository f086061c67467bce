/*
 * Turns a registered attachment entry into its name, MIME type and Base64 content, and writes that
 * result as JSON. A read first takes a byte cap from the name alone, then opens the file and
 * compares the descriptor's metadata with the entry before reading any content. The bytes then
 * decide whether the format is refused and which MIME type is reported, and that type can tighten
 * the size limit once more. Failures come back as error results with fixed texts, some with the
 * system error filled in.
 */
#include "native_intents/attachment_read.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "native_intents/entry_check.hpp"
#include "native_path_policy/attachment_mime.hpp"
#include "native_path_policy/attachment_rules.hpp"
#include "native_path_policy/classify.hpp"
#include "native_path_policy/content_sniff.hpp"
#include "native_path_policy/path_names.hpp"
#include "util/bounded_read.hpp"
#include "util/crypto.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace zelvo::native_intents {

namespace {

namespace policy = native_path_policy;

bool begins(std::string_view text, std::string_view prefix) { return util::starts_with(text, prefix); }

// Gives the refusal text of the first matching format, or none when the bytes may go on to the
// MIME choice. Each test takes the path as well as the bytes.
std::optional<std::string_view> content_refusal(const fs::path& path, policy::ByteView bytes) {
  if (policy::is_binary_property_list(path, bytes)) return kBinaryPropertyList;
  if (policy::is_binary_vobsub(path, bytes)) return kVobSubRefused;
  if (policy::is_binary_tracker_mod(path, bytes)) return kTrackerModRefused;
  if (policy::is_compiled_fortran_mod(path, bytes)) return kFortranModRefused;
  return std::nullopt;
}

}  // namespace

nlohmann::ordered_json attachment_file_json(NativeAttachmentFile file) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = std::move(file.name);
  out["mimeType"] = std::move(file.mime_type);
  out["base64"] = std::move(file.base64);
  return out;
}

std::string attachment_file_json_text(NativeAttachmentFile file) {
  using Json = nlohmann::ordered_json;
  // Base64 text needs no escaping; the name and type go through the JSON
  // writer as the whole object would.
  const std::string head = "{\"name\":" + Json(std::move(file.name)).dump(-1, ' ', false, Json::error_handler_t::replace) +
                           ",\"mimeType\":" +
                           Json(std::move(file.mime_type)).dump(-1, ' ', false, Json::error_handler_t::replace) +
                           ",\"base64\":\"";
  std::string out = std::move(file.base64);
  // Inserting at the front shifts the Base64 text within its buffer while the spare capacity kept
  // at encoding covers the head and the two closing characters. A longer head, from a very long
  // name, makes the string reallocate, and the result is the same.
  out.insert(0, head);
  out.append("\"}");
  return out;
}

// The order of the tests decides the cap, as the first match wins: a transport-stream extension
// gets 75,497,280 bytes even if the name would also count as text further down.
std::optional<std::uint64_t> attachment_read_cap(const fs::path& path) {
  const auto mime = policy::attachment_mime_type(path);
  if (!mime) return std::nullopt;
  if (policy::has_transport_stream_extension(path)) return kVideoAttachmentMaxBytes;
  if (policy::has_office_template_extension(path)) return kDocumentAttachmentMaxBytes;
  const auto extension = policy::path_extension(path);
  if (policy::is_text_attachment_name(path) || (extension && policy::is_text_extension(*extension)))
    return kTextAttachmentMaxBytes;
  if (begins(*mime, "text/") || begins(*mime, "image/")) return kTextAttachmentMaxBytes;
  if (begins(*mime, "video/")) return kVideoAttachmentMaxBytes;
  if (policy::is_server_document_attachment(path)) return kDocumentAttachmentMaxBytes;
  if (begins(*mime, "application/vnd.oasis.opendocument.") ||
      begins(*mime, "application/vnd.openxmlformats-officedocument.") ||
      *mime == "application/vnd.ms-excel.sheet.macroEnabled.12" || *mime == "application/pdf")
    return kDocumentAttachmentMaxBytes;
  return kOtherAttachmentMaxBytes;
}

// A failed entry check returns its own error here, before the read below opens anything.
Result<NativeAttachmentFile> read_attachment_payload(const NativePathEntry& entry) {
  ZTRY_STATUS(validate_entry_path(entry, NativePathOperation::Attach));
  return read_checked_attachment(entry);
}

Result<NativeAttachmentFile> read_checked_attachment(const NativePathEntry& entry) {
  const fs::path& path = entry.canonical_path;
  const auto cap = attachment_read_cap(path);
  if (!cap) return err(kNotInlineAttachment);

  // lstat does not follow a final link, so a symbolic link fails the regular-file test and gets
  // the same reply as a missing path.
  struct stat link_st {};
  if (::lstat(path.c_str(), &link_st) != 0 || !S_ISREG(link_st.st_mode)) return err(kAttachmentGone);
  // No final link, and no wait on a pipe swapped in after the check.
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return err(kAttachmentGone);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return err(fmt::format(fmt::runtime(policy::kPathNoLongerAvailable), util::last_os_error()));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A file of exactly the cap passes. Something other than a regular file gets the size error too.
  if (!S_ISREG(st.st_mode) || size > *cap) return err(kAttachmentTooLarge);
  // The open file must be the classified one, not another put in its place.
  if (!entry.size_bytes || *entry.size_bytes != size || entry.modified_ms != policy::epoch_ms(st.st_mtim) ||
      entry.device_id != policy::hex_id(static_cast<std::uint64_t>(st.st_dev)) ||
      entry.file_id != policy::hex_id(static_cast<std::uint64_t>(st.st_ino)))
    return err(kPathChanged);

  // The limit is one byte over the cap, 20,971,521 for text, so a file that grew past its cap
  // after fstat is refused below instead of being cut off and returned as if whole.
  auto read = util::read_at_most(fd.get(), static_cast<std::size_t>(size), static_cast<std::size_t>(*cap + 1));
  fd.reset();
  if (!read) return err(fmt::format(fmt::runtime(kAttachmentReadFailed), read.error()));
  const auto bytes = read->view();
  if (bytes.size() > *cap) return err(kAttachmentTooLarge);
  if (const auto refusal = content_refusal(path, bytes)) return err(std::string(*refusal));

  std::optional<std::string_view> mime;
  // Binary office templates take their type from the name; other files have it chosen from name
  // and content together. Either way may yield none, which refuses the file even though its name
  // had a cap.
  if (policy::is_binary_office_template(path, bytes))
    mime = policy::office_template_mime_type(path);
  else
    mime = policy::attachment_payload_mime_type(path, bytes);
  if (!mime) return err(kNotInlineAttachment);
  // A name may have allowed a larger cap than what the content turned out to be.
  if ((begins(*mime, "text/") && bytes.size() > kTextAttachmentMaxBytes) ||
      (begins(*mime, "audio/") && bytes.size() > kOtherAttachmentMaxBytes))
    return err(kAttachmentTooLarge);

  // The entry's label stands in when the path has no final name.
  const auto name = policy::final_name(path);
  return NativeAttachmentFile{name ? util::lossy_utf8(*name) : entry.display_label, std::string(*mime),
                              util::base64_encode(bytes, kAttachmentReplySpare)};
}

}  // namespace zelvo::native_intents
