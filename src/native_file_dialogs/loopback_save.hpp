#pragma once
// Saving what the backend serves on the loopback interface: the rule that a
// URL names this machine over plain HTTP, and the streaming transfer of its
// body into a file through a staging file, which never holds the body in
// memory and never touches the destination before the final rename.
//
// Both block the calling thread: call them from a runtime task.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "web_url/url.hpp"

namespace zelvo::native_file_dialogs {

namespace fs = std::filesystem;

inline constexpr const char* kOnlyLocalHttp = "Only local http URLs can be saved.";
inline constexpr const char* kDownloadFailed = "Download failed: {}";
inline constexpr const char* kDownloadStatus = "Download failed with status {}.";

// The URL as parsed when it is plain HTTP to 127/8, ::1 or "localhost" and
// carries no credentials; otherwise "Only local http URLs can be saved.".
Result<web_url::Url> require_loopback_url(std::string_view url);

struct StreamSettings {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // The longest wait for the response head and for each piece of the body.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
};

// How the finished file takes its name.
enum class FinalRename {
  Replace,    // onto the destination, replacing what is there
  NoReplace,  // onto the destination only while it is free; otherwise onto the
              // next free name beside it
};

// GETs `url` (its serialised form: the text that was checked is the text
// fetched) and writes the body to `destination` through a staging file.
// The connection must reach this user's own listener, on whichever
// loopback address it is made, before the request's first byte is sent;
// otherwise "Download failed: the listener on {address} belongs to another
// user" (or that no one or no one known listens there). Gives the path the
// file was stored under.
Result<fs::path> stream_url_to_path(const StreamSettings& settings, const web_url::Url& url,
                                    const fs::path& destination, const std::optional<std::string>& bearer_token,
                                    FinalRename rename = FinalRename::Replace);

// The log archive's folder: the user's download folder, else the home
// folder, created when missing.
Result<fs::path> log_archive_directory();
// The requested name's last segment when it is an acceptable ZIP name, else
// "zelvo-logs.zip".
std::string log_archive_file_name(std::string_view requested);

}  // namespace zelvo::native_file_dialogs
