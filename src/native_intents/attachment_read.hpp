#pragma once
// Reading a chat attachment by its path token. The file is checked again at
// read time, its bytes are capped by the kind of file, a few binary formats
// that share an extension with text formats are refused, and the MIME type
// is chosen from the name and the content. The reply carries the whole
// content in Base64.
//
// The file read is the file that was classified: it is opened without
// following a final link and without blocking, and the open descriptor must
// be a regular file with the registered size, modification time, device and
// inode.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "native_intents/intake_state.hpp"
#include "util/result.hpp"

namespace zelvo::native_intents {

inline constexpr std::uint64_t kTextAttachmentMaxBytes = 20971520;
inline constexpr std::uint64_t kOtherAttachmentMaxBytes = 26214400;
inline constexpr std::uint64_t kDocumentAttachmentMaxBytes = 52428800;
// 393,215 transport-stream packets of 192 bytes: 192 bytes under 72 MiB.
inline constexpr std::uint64_t kVideoAttachmentMaxBytes = 75497280;

inline constexpr const char* kNotInlineAttachment = "Only chat attachments can be read inline.";
inline constexpr const char* kAttachmentGone = "Path is no longer available.";
inline constexpr const char* kAttachmentTooLarge = "Attachment is unavailable or too large.";
inline constexpr const char* kAttachmentReadFailed = "Could not read attachment: {}";
inline constexpr const char* kBinaryPropertyList =
    "Binary property-list files are not supported. Convert the file to text first.";
inline constexpr const char* kVobSubRefused = "VobSub .sub files are not supported as text attachments.";
inline constexpr const char* kTrackerModRefused = "Tracker .mod audio files are not supported as text attachments.";
inline constexpr const char* kFortranModRefused = "Compiled Fortran .mod modules are not supported as text attachments.";
inline constexpr const char* kAttachmentReaderStopped = "Image attachment reader stopped unexpectedly.";

// {"name", "mimeType", "base64"} in this order.
struct NativeAttachmentFile {
  std::string name;
  std::string mime_type;
  std::string base64;
};

// Takes the file: its content is tens of megabytes and is moved, not copied.
nlohmann::ordered_json attachment_file_json(NativeAttachmentFile file);
// The same object as JSON text, written around the Base64 text in its own
// buffer (no second copy of tens of megabytes): what the page receives.
std::string attachment_file_json_text(NativeAttachmentFile file);
// Room the Base64 text of an attachment keeps for the JSON around it.
inline constexpr std::size_t kAttachmentReplySpare = 4096;

// The read cap chosen from the name (transport streams and video 75,497,280;
// office templates and documents 52,428,800; text and images 20,971,520;
// anything else 26,214,400); none when the name has no attachment type.
std::optional<std::uint64_t> attachment_read_cap(const fs::path& path);

// The whole read of a registered attachment: the entry is checked again for
// "attach", then read_checked_attachment.
Result<NativeAttachmentFile> read_attachment_payload(const NativePathEntry& entry);

// The read after the check: opens the entry's canonical path, compares the
// open file with the entry and reads it within its cap.
Result<NativeAttachmentFile> read_checked_attachment(const NativePathEntry& entry);

}  // namespace zelvo::native_intents
