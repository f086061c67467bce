#pragma once
// The MIME type of a chat attachment: from its name alone, and from its name
// and content together (transport streams and audio-only 3GP files are told
// apart by their bytes).

#include <filesystem>
#include <optional>
#include <string_view>

#include "native_path_policy/content_sniff.hpp"

namespace zelvo::native_path_policy {

// A known text-file name gives "text/plain"; otherwise the extension: a
// type of its own where it has one, "text/plain" for the rest of the text
// list, "application/octet-stream" for server and binary documents, none
// for anything else.
std::optional<std::string_view> attachment_mime_type(const fs::path& path);

// "video/mp2t" for a transport-stream name whose bytes carry the sync
// pattern, "audio/3gpp" for a 3GP file with sound and no video, else the
// name's type.
std::optional<std::string_view> attachment_payload_mime_type(const fs::path& path, ByteView bytes);

}  // namespace zelvo::native_path_policy
