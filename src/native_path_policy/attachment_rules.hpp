#pragma once
// Which files may be attached to a chat, by name alone: a known text-file
// name (a makefile, ".gitignore", a licence) or one of 429 known extensions
// in eight groups (documents, office files, open documents, binary
// documents, text and source files, images, audio, video). Also the name
// rules the attachment and clipboard reads take their size limits and MIME
// types from.

#include <filesystem>
#include <string>
#include <string_view>

#include "native_path_policy/classify.hpp"
#include "util/result.hpp"

namespace zelvo::native_path_policy {

inline constexpr const char* kAttachmentFolderRefused = "Only files can be attached to a chat.";
inline constexpr const char* kAttachmentTypeRefused = "Unsupported attachment type. Supported: {}";

// A file that may be attached: kind "attachment", ["attach", "reveal"].
Result<ClassifiedPath> classify_native_attachment_path(const fs::path& path);

// The final name, lowercased in ASCII and stripped of copy suffixes
// ("Makefile (2)", "LICENSE - copy 3", "README copy (1)"), is one of the
// 48 known text-file names.
bool is_text_attachment_name(const fs::path& path);

// Extension "dot" or "pot".
bool has_office_template_extension(const fs::path& path);
// "application/vnd.ms-powerpoint" for "pot", else "application/msword".
std::string_view office_template_mime_type(const fs::path& path);
// One of the 25 document extensions the backend converts itself.
bool is_server_document_attachment(const fs::path& path);
// Extension "ts" or "mts".
bool has_transport_stream_extension(const fs::path& path);

// Membership of a lowercase extension in the text-extension list (284
// entries), the binary-document list (72) and the server-document list (25).
bool is_text_extension(std::string_view extension);
bool is_binary_document_extension(std::string_view extension);
bool is_server_document_extension(std::string_view extension);

}  // namespace zelvo::native_path_policy
