/*
 * Cuts a byte stream into cleaned text lines and splits text into words. Bytes gather in a pending
 * buffer that survives from one read to the next, and decoding waits for the complete line, so a
 * character split between two reads stays intact. Callbacks run on the reading thread and hold up
 * further reads.
 */
#include "install/output_lines.hpp"

#include <unistd.h>

#include <cerrno>

#include "util/os_error.hpp"
#include "util/text.hpp"

namespace zelvo::install {

namespace {

void deliver(std::string& pending, const std::function<void(const std::string&)>& on_line) {
  // "ok\r\n" becomes "ok", and a bare "\n" is still delivered as an empty line; a carriage return
  // inside the text stays.
  std::size_t end = pending.size();
  while (end > 0 && (pending[end - 1] == '\n' || pending[end - 1] == '\r')) --end;
  pending.resize(end);
  const std::string line = util::is_valid_utf8(pending) ? pending : util::lossy_utf8(pending);
  pending.clear();
  on_line(line);
}

}  // namespace

Status read_lines(int fd, const std::function<void(const std::string&)>& on_line) {
  char buffer[kLineBufferBytes];
  std::string pending;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes of an unfinished line are dropped here.
      return err(util::last_os_error());
    }
    if (n == 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      // With "a\nb" in the chunk, "a" is delivered and "b" waits for the next read.
      pending.append(chunk.substr(0, nl + 1));
      chunk.remove_prefix(nl + 1);
      deliver(pending, on_line);
    }
  }
  if (!pending.empty()) deliver(pending, on_line);
  return ok();
}

std::vector<std::string> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    std::size_t len = util::decode_utf8(text, pos, cp);
    if (len == 0) {
      // An invalid byte is never white space.
      current.push_back(text[pos]);
      ++pos;
      continue;
    }
    if (util::is_unicode_whitespace(cp)) {
      if (!current.empty()) out.push_back(std::move(current));
      // A moved-from string has no guaranteed content, so it is emptied explicitly before the next
      // piece.
      current.clear();
    } else {
      current.append(text.substr(pos, len));
    }
    pos += len;
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

}  // namespace zelvo::install
