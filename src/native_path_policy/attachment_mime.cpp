/*
 * Gives a chat attachment its MIME type by two routes: a lookup by name, and a content check
 * placed in front of that lookup. The name lookup tries the known text-file names, then the table
 * in this file, then the text, server and binary lists kept in attachment_rules.cpp. The order
 * matters because the table and the text list overlap. The returned views point at string
 * literals, so they stay valid after the call.
 */
#include "native_path_policy/attachment_mime.hpp"


#include "native_path_policy/attachment_rules.hpp"
#include "native_path_policy/path_names.hpp"

namespace zelvo::native_path_policy {

namespace {

// The extension is lowercase and has no dot. An attachable extension that is in none of the text,
// binary and server lists needs a row here, or it gets no type.
struct ExtensionType {
  std::string_view extension;
  std::string_view mime;
};

// Extensions with a type of their own; checked before the lists.
constexpr ExtensionType kExtensionTypes[] = {
    {"txt", "text/plain"},
    {"md", "text/markdown"},
    {"mdx", "text/markdown"},
    {"markdown", "text/markdown"},
    {"rmd", "text/markdown"},
    {"qmd", "text/markdown"},
    {"csv", "text/csv"},
    {"tsv", "text/tab-separated-values"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"vtt", "text/vtt"},
    {"ics", "text/calendar"},
    {"vcf", "text/vcard"},
    {"eml", "message/rfc822"},
    {"json", "application/json"},
    {"jsonl", "application/json"},
    {"ndjson", "application/json"},
    {"jsonc", "application/json"},
    {"json5", "application/json"},
    {"geojson", "application/json"},
    {"har", "application/json"},
    {"avsc", "application/json"},
    {"tfstate", "application/json"},
    {"xml", "application/xml"},
    {"plist", "application/xml"},
    {"resx", "application/xml"},
    {"xliff", "application/xml"},
    {"xlf", "application/xml"},
    {"csproj", "application/xml"},
    {"vbproj", "application/xml"},
    {"fsproj", "application/xml"},
    {"props", "application/xml"},
    {"targets", "application/xml"},
    {"srt", "application/x-subrip"},
    {"pdf", "application/pdf"},
    {"rtf", "application/rtf"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xlsm", "application/vnd.ms-excel.sheet.macroEnabled.12"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"bmp", "image/bmp"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"avif", "image/avif"},
    {"mp3", "audio/mpeg"},
    {"mp2", "audio/mpeg"},
    {"m4a", "audio/mp4"},
    {"m4b", "audio/mp4"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"opus", "audio/opus"},
    {"flac", "audio/flac"},
    {"aac", "audio/aac"},
    {"aif", "audio/aiff"},
    {"aiff", "audio/aiff"},
    {"aifc", "audio/aiff"},
    {"caf", "audio/x-caf"},
    {"wma", "audio/x-ms-wma"},
    {"amr", "audio/amr"},
    {"weba", "audio/webm"},
    {"mka", "audio/x-matroska"},
    {"mp4", "video/mp4"},
    {"m4v", "video/x-m4v"},
    {"mov", "video/quicktime"},
    {"mkv", "video/x-matroska"},
    {"webm", "video/webm"},
    {"avi", "video/x-msvideo"},
    {"mpg", "video/mpeg"},
    {"mpeg", "video/mpeg"},
    {"wmv", "video/x-ms-wmv"},
    {"flv", "video/x-flv"},
    {"ogv", "video/ogg"},
    {"3gp", "video/3gpp"},
    {"3g2", "video/3gpp2"},
    {"m2ts", "video/mp2t"},
};

}  // namespace

std::optional<std::string_view> attachment_mime_type(const fs::path& path) {
  // Goes first because a name such as "Makefile (2)" has no extension to look up.
  if (is_text_attachment_name(path)) return "text/plain";
  const auto extension = path_extension(path);
  if (!extension) return std::nullopt;
  // The table must win over the text list: "csv" is in both and has to come out as "text/csv", not
  // "text/plain".
  for (const auto& row : kExtensionTypes)
    if (row.extension == *extension) return row.mime;
  if (is_text_extension(*extension)) return "text/plain";
  // Reached by document types without a row, such as "zip" or "doc"; "docx" has already been
  // answered by the table.
  if (is_server_document_extension(*extension) || is_binary_document_extension(*extension))
    return "application/octet-stream";
  return std::nullopt;
}

std::optional<std::string_view> attachment_payload_mime_type(const fs::path& path, ByteView bytes) {
  // The bytes are asked first because the name misleads: "ts" and "mts" are also text extensions,
  // so without this check a video would be called "text/plain".
  if (is_mpeg_transport_stream(path, bytes)) return "video/mp2t";
  // By name alone "3gp" counts as video. A missing extension compares unequal, so it needs no test
  // of its own.
  if (path_extension(path) == "3gp" && is_audio_only_3gp(bytes)) return "audio/3gpp";
  return attachment_mime_type(path);
}

}  // namespace zelvo::native_path_policy
