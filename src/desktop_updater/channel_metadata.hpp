#pragma once
// The update feed document: one JSON object naming the newest release, its
// notes and date, and per platform the package address and its minisign
// signature. Both the manual update check and the self-update plugin read
// it with these rules:
//   * a key and its alias fill one field ("notes"/"body",
//     "pub_date"/"date"); a field given twice is a "duplicate field" error;
//   * a missing required key or a value of the wrong type is an error;
//   * other keys are ignored, whatever their value;
//   * inside "platforms" a repeated platform key keeps the last entry.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "framework/command.hpp"
#include "util/result.hpp"

namespace zelvo::desktop_updater {

struct ChannelPlatform {
  std::string url;
  std::string signature;  // Base64 of a minisign signature text
};

struct ChannelMetadata {
  std::string version;                  // as written: callers trim it
  std::optional<std::string> notes;     // "notes" or "body"
  std::optional<std::string> pub_date;  // "pub_date" or "date", unchanged
  std::map<std::string, ChannelPlatform> platforms;
  std::optional<std::string> pypi_version;
};

struct ChannelDocument {
  ChannelMetadata metadata;
  framework::Json raw;  // the whole document as read, keys in their order
};

// One JSON value, surrounding white space allowed, nothing after it. Errors
// are the reader's own descriptions ("missing field `version`",
// "duplicate field `notes`", "invalid type: ..., expected ...").
Result<ChannelDocument> read_channel_document(std::string_view text);

}  // namespace zelvo::desktop_updater
