#pragma once
// The structured lines the install script and the backend's update command
// write among their ordinary output, and the line reader both runners'
// output threads use.
//
// A marker line begins with one of the prefixes below, trailing blank
// included, compared byte for byte at the start of the line; the payload is
// the rest of the line.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace zelvo::install {

inline constexpr std::string_view kStepMarker = "[TAURI:STEP] ";
inline constexpr std::string_view kProgressMarker = "[TAURI:PROGRESS] ";
inline constexpr std::string_view kDiagMarker = "[TAURI:DIAG] ";
inline constexpr std::string_view kDownloadMarker = "[TAURI:DL] ";
inline constexpr std::string_view kDownloadDoneMarker = "[TAURI:DL_DONE] ";
inline constexpr std::string_view kErrorMarker = "[TAURI:ERROR] ";
inline constexpr std::string_view kErrorClearMarker = "[TAURI:ERROR_CLEAR] ";
inline constexpr std::string_view kOutputClearMarker = "[TAURI:OUTPUT_CLEAR] ";
inline constexpr std::string_view kErrorOutputMarker = "[TAURI:ERROR_OUTPUT] ";
inline constexpr std::string_view kErrorDefaultMarker = "[TAURI:ERROR_DEFAULT] ";
inline constexpr std::string_view kNeedSudoMarker = "[TAURI:NEED_SUDO] ";
// Any line that begins with this and matches none of the above is an
// unknown marker.
inline constexpr std::string_view kMarkerStart = "[TAURI:";

// The reader's buffer size.
inline constexpr std::size_t kLineBufferBytes = 8192;

// Reads `fd` to its end one line at a time (up to and including a line
// feed; a last line without one counts too). Each line reaches `on_line`
// with every trailing line feed and carriage return removed and decoded as
// UTF-8 with invalid sequences replaced. Ends with the read error's text,
// or success at the end of the stream. Does not close `fd`.
Status read_lines(int fd, const std::function<void(const std::string&)>& on_line);

// The text split at Unicode white space, empty pieces dropped.
std::vector<std::string> split_unicode_whitespace(std::string_view text);

}  // namespace zelvo::install
