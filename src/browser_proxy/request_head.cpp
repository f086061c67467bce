/*
 * Turns a client's request head into a checked request, rebuilds the head for the next hop, and
 * finds where message bodies end. HeadReader gathers bytes up to the blank line, parse judges and
 * filters that head, and forwarded_head writes the result out with its own Connection line.
 * BodyFramer then follows the request body byte by byte. ResponseFramer does the same for the
 * answer, using a HeadReader for each response head and a BodyFramer for a body of known framing.
 * Requests and responses share one set of framing rules, but an ambiguous request is refused while
 * an ambiguous response runs until the close.
 */
#include "browser_proxy/request_head.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "util/text.hpp"

namespace zelvo::browser_proxy {

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_ascii_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_ascii_space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Only `a` is lowered, so `b` must be given in lower case.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && util::to_lower_ascii(a) == b;
}

// Without a colon the whole line counts as the name, because substr then takes everything up to
// npos.
std::string header_name(std::string_view line) {
  const auto colon = line.find(':');
  return util::to_lower_ascii(util::trim_unicode_ws(line.substr(0, colon)));
}

std::string_view header_value(std::string_view line) {
  const auto colon = line.find(':');
  return colon == std::string_view::npos ? std::string_view{} : util::trim_ascii_ws(line.substr(colon + 1));
}

// Splits a comma-separated field value into trimmed, non-empty members.
std::vector<std::string_view> members(std::string_view value) {
  std::vector<std::string_view> out;
  while (!value.empty()) {
    const auto comma = value.find(',');
    const auto member = util::trim_ascii_ws(value.substr(0, comma));
    if (!member.empty()) out.push_back(member);
    // Needed to end the loop: npos + 1 would wrap to 0, and the same last member would be read for
    // ever.
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

// A next hop that reads a bare CR or LF as a line end would see other
// header lines than the ones this proxy filtered: the browser's own
// Proxy-Authorization, or a second request hidden inside the first. Such
// heads are refused. (A line that starts with white space is judged by its
// trimmed name like any other.)
bool line_is_unambiguous(std::string_view line) {
  // The explicit length 3 keeps the NUL in the set; built from the pointer alone, the view would
  // stop before it.
  return line.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// How a message's body ends, by its header lines.
struct Framing {
  enum class Kind {
    None,       // neither line: no body for a request, the rest of the stream for a response
    Length,
    Chunked,
    Ambiguous,  // both framings, an unknown last coding, differing lengths
  };
  Kind kind = Kind::None;
  std::uint64_t length = 0;
};

// Reads all the lines before deciding, so the order of the two headers does not matter. Repeated
// lengths are accepted when they agree: "5, 5" gives 5, while "5, 6" is ambiguous, whether on one
// line or on two.
Framing body_framing(const std::vector<std::string_view>& lines) {
  constexpr Framing kAmbiguous{Framing::Kind::Ambiguous, 0};
  std::optional<std::uint64_t> length;
  bool has_transfer_coding = false;
  std::vector<std::string> codings;
  for (const auto line : lines) {
    const std::string name = header_name(line);
    if (name == "content-length") {
      const auto values = members(header_value(line));
      // A Content-Length line with no value is ambiguous, not the same as having no such line.
      if (values.empty()) return kAmbiguous;
      for (const auto value : values) {
        // Eighteen digits fit in 64 bits, so stoull below cannot throw. Signs, spaces inside the
        // number and hexadecimal forms fail the digit test.
        if (value.size() > 18 || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          return kAmbiguous;
        }
        const std::uint64_t n = std::stoull(std::string(value));
        if (length && *length != n) return kAmbiguous;
        length = n;
      }
    } else if (name == "transfer-encoding") {
      has_transfer_coding = true;
      for (const auto value : members(header_value(line))) codings.push_back(util::to_lower_ascii(value));
    }
  }
  if (has_transfer_coding) {
    if (length) return kAmbiguous;
    // Chunked must be the last coding and appear once, or the end of the body cannot be found:
    // "gzip, chunked" passes, "chunked, gzip" and "chunked, chunked" do not. Codings from several
    // lines are joined in order first.
    if (codings.empty() || codings.back() != "chunked") return kAmbiguous;
    if (std::count(codings.begin(), codings.end(), "chunked") != 1) return kAmbiguous;
    return {Framing::Kind::Chunked, 0};
  }
  if (length) return {Framing::Kind::Length, *length};
  return {};
}

// Fills the body framing from the kept lines; false when the length is
// ambiguous.
bool read_body_framing(const std::vector<std::string_view>& lines, Forward& forward) {
  const Framing framing = body_framing(lines);
  switch (framing.kind) {
    case Framing::Kind::Ambiguous:
      return false;
    case Framing::Kind::Chunked:
      forward.chunked_body = true;
      return true;
    case Framing::Kind::Length:
    case Framing::Kind::None:
      // With neither header the length is 0, so a request without framing has no body.
      forward.body_length = framing.length;
      return true;
  }
  return false;
}

// The header lines of a head, after its first line.
std::vector<std::string_view> header_lines(std::string_view head) {
  std::vector<std::string_view> out;
  // The returned views point into `head`, which must outlive them. A head without a line end has
  // no header lines.
  const auto first_end = head.find("\r\n");
  std::string_view rest = first_end == std::string_view::npos ? std::string_view{} : head.substr(first_end + 2);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

}  // namespace

HeadReader::State HeadReader::add(std::string_view bytes) {
  // Only the bytes that can complete a terminator need searching again.
  const std::size_t from = buffer_.size() >= 3 ? buffer_.size() - 3 : 0;
  // The terminator may be split between calls: if the buffer ends in "\r\n\r" and "\n" arrives,
  // the search starts three bytes back and still finds it.
  buffer_.append(bytes);
  if (buffer_.size() >= kHeadEnd.size()) {
    const auto end = buffer_.find(kHeadEnd, from);
    if (end != std::string::npos) {
      const std::size_t p = end + kHeadEnd.size();
      leftover_ = buffer_.substr(p);
      buffer_.resize(p);
      // Checked after the cut, so body bytes that came along with the head may hold anything.
      if (!util::is_valid_utf8(buffer_)) return State::Failed;
      head_ = std::move(buffer_);
      buffer_.clear();
      return State::Done;
    }
  }
  return buffer_.size() > kHeadLimit ? State::Failed : State::NeedMore;
}

std::optional<Request> parse(std::string_view head) {
  const auto line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const auto parts = words(request_line);
  // Words after the third are ignored.
  if (parts.size() < 3) return std::nullopt;
  const std::string_view method = parts[0];
  const std::string_view target = parts[1];
  const std::string_view version = parts[2];

  if (method.size() == 7 && equals_ignoring_ascii_case(method, "connect")) {
    // The target of a CONNECT is only a host and port, so it is wrapped into a URL to have the URL
    // parser check and normalise it. The request returned here leaves `forward` unset.
    const auto url = web_url::Url::parse("http://" + std::string(target) + "/");
    if (!url || !url->host()) return std::nullopt;
    Request request;
    request.host = url->host()->serialize();
    request.port = url->port().value_or(80);
    return request;
  }

  auto url = web_url::Url::parse(target);
  if (!url) return std::nullopt;
  if (url->scheme() == "ws") {
    // A WebSocket handshake is a plain HTTP request, so ws is handled as http from here on. Any
    // other scheme is refused.
    if (!url->set_protocol("http")) return std::nullopt;
  } else if (url->scheme() != "http") {
    return std::nullopt;
  }
  if (!url->host()) return std::nullopt;

  Forward forward{std::string(method), *url, std::string(version), {}, false};
  std::vector<std::string_view> kept;
  std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    if (line.empty()) continue;
    // Comes before the name filter, so a bare CR in a line that would be dropped still refuses the
    // whole head.
    if (!line_is_unambiguous(line)) return std::nullopt;
    const std::string name = header_name(line);
    // These concern only the hop between client and proxy. forwarded_head writes its own
    // Connection line and, when given one, its own Proxy-Authorization; keeping the client's would
    // send two.
    if (name == "connection" || name == "keep-alive" || name == "proxy-connection" || name == "proxy-authorization") {
      continue;
    }
    if (name == "upgrade") forward.upgrade = true;
    forward.headers.append(line);
    forward.headers.append("\r\n");
    // The framing is judged on the same lines that are sent on, so this proxy and the next hop
    // work from the same headers.
    kept.push_back(line);
  }
  if (!read_body_framing(kept, forward)) return std::nullopt;

  Request request;
  request.host = url->host()->serialize();
  request.port = url->port().value_or(80);
  request.forward = std::move(forward);
  return request;
}

std::string forwarded_head(const Forward& forward, TargetForm form, const std::optional<std::string>& authorization) {
  std::string out = forward.method;
  out += ' ';
  if (form == TargetForm::Absolute) {
    out += forward.url.href();
  } else {
    out += forward.url.pathname();
    if (forward.url.query()) out += "?" + *forward.url.query();
    if (forward.url.fragment()) out += "#" + *forward.url.fragment();
  }
  out += ' ';
  out += forward.version;
  out += "\r\n";
  out += forward.headers;
  if (authorization) out += "Proxy-Authorization: " + *authorization + "\r\n";
  // Without an upgrade the next hop is asked to close after this one answer. With one, the
  // Connection line that parse removed has to be restored, as Upgrade takes effect only when
  // Connection names it.
  out += forward.upgrade ? "Connection: Upgrade\r\n\r\n" : "Connection: close\r\n\r\n";
  return out;
}

std::string reply_text(std::string_view status) {
  // The zero length tells the client not to wait for a body.
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

BodyFramer::BodyFramer(const Forward& forward) : BodyFramer(forward.chunked_body, forward.body_length) {}

// A length of 0 is done before any byte arrives. For a chunked body `remaining_` starts at 0
// because it first gathers the digits of the chunk size.
BodyFramer::BodyFramer(bool chunked, std::uint64_t length)
    : state_(chunked ? State::ChunkSize : (length == 0 ? State::Done : State::Length)), remaining_(chunked ? 0 : length) {}

// Payload bytes that may pass without being looked at. It is 0 while chunk sizes, line ends or
// trailers are due, and those bytes must go through take().
std::uint64_t BodyFramer::plain_left() const {
  return state_ == State::Length || state_ == State::ChunkData ? remaining_ : 0;
}

void BodyFramer::skip(std::uint64_t n) {
  // Limits the step to the current run, so a skip cannot pass over the next chunk's framing.
  n = std::min(n, plain_left());
  remaining_ -= n;
  if (remaining_ == 0 && state_ == State::Length) state_ = State::Done;
  if (remaining_ == 0 && state_ == State::ChunkData) state_ = State::ChunkDataCr;
}

// Returns how many bytes were used, which is fewer than given when the body ends inside them. All
// state is kept in members, so the input may be split anywhere, even within a chunk size.
std::size_t BodyFramer::take(std::string_view bytes) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::size_t i = 0;
  while (i < bytes.size() && state_ != State::Done && state_ != State::Failed) {
    const char c = bytes[i];
    switch (state_) {
      case State::Length:
      case State::ChunkData: {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size() - i));
        i += n;
        remaining_ -= n;
        if (remaining_ == 0) state_ = state_ == State::Length ? State::Done : State::ChunkDataCr;
        // The whole run is already added to `i`, so the increment below the switch must not happen
        // as well.
        continue;
      }
      case State::ChunkSize:
        if (hex(c) >= 0) {
          // Tested before multiplying: at most 2^56 times 16, plus 15, still fits in 64 bits.
          if (remaining_ > (std::uint64_t{1} << 56)) {
            state_ = State::Failed;
            continue;
          }
          // For "1a3" the value goes 1, 26, 419.
          remaining_ = remaining_ * 16 + static_cast<std::uint64_t>(hex(c));
          size_digits_ = true;
        } else if (size_digits_ && (c == ';' || c == ' ' || c == '\t')) {
          state_ = State::ChunkExtension;
        } else if (size_digits_ && c == '\r') {
          // At least one digit is required, so an empty size line fails instead of passing as the
          // final chunk of size 0.
          state_ = State::ChunkSizeLf;
        } else {
          state_ = State::Failed;
          continue;
        }
        break;
      case State::ChunkExtension:
        if (c == '\r') state_ = State::ChunkSizeLf;
        else if (c == '\n') state_ = State::Failed;
        break;
      case State::ChunkSizeLf:
        if (c != '\n') {
          state_ = State::Failed;
          continue;
        }
        // A size of 0 marks the last chunk, after which only trailers and an empty line follow.
        state_ = remaining_ == 0 ? State::TrailerStart : State::ChunkData;
        break;
      case State::ChunkDataCr:
        state_ = c == '\r' ? State::ChunkDataLf : State::Failed;
        if (state_ == State::Failed) continue;
        break;
      case State::ChunkDataLf:
        if (c != '\n') {
          state_ = State::Failed;
          continue;
        }
        state_ = State::ChunkSize;
        // Makes the next size line need a digit of its own.
        size_digits_ = false;
        remaining_ = 0;
        break;
      case State::TrailerStart:
        // A CR at the start of a line means the closing empty line; anything else but a LF opens a
        // trailer. So "0\r\n\r\n" runs through ChunkSizeLf, TrailerStart and FinalLf to Done.
        if (c == '\r') state_ = State::FinalLf;
        else if (c == '\n') { state_ = State::Failed; continue; }
        else state_ = State::TrailerLine;
        break;
      case State::TrailerLine:
        if (c == '\r') state_ = State::TrailerLf;
        else if (c == '\n') { state_ = State::Failed; continue; }
        break;
      case State::TrailerLf:
        if (c != '\n') { state_ = State::Failed; continue; }
        state_ = State::TrailerStart;
        break;
      case State::FinalLf:
        if (c != '\n') { state_ = State::Failed; continue; }
        state_ = State::Done;
        break;
      case State::Done:
      case State::Failed:
        break;
    }
    ++i;
  }
  return i;
}

ResponseFramer::ResponseFramer(std::string_view method) : head_request_(method == "HEAD") {}

// Returns the bytes that belong to this response. One call can pass through an interim head, the
// final head and the body, since the loop goes on with whatever the last step left.
std::size_t ResponseFramer::take(std::string_view bytes) {
  std::size_t used = 0;
  while (used < bytes.size()) {
    switch (state_) {
      case State::Complete:
        return used;
      case State::UntilClose:
        return bytes.size();
      case State::Body: {
        used += body_->take(bytes.substr(used));
        if (body_->done()) state_ = State::Complete;
        // A broken chunk no longer shows where the body ends, so the rest of the stream is counted
        // as part of it.
        if (body_->failed()) state_ = State::UntilClose;
        break;
      }
      case State::Head: {
        const std::string_view rest = bytes.substr(used);
        const auto head_state = head_.add(rest);
        if (head_state == HeadReader::State::NeedMore) return bytes.size();
        if (head_state == HeadReader::State::Failed) {
          state_ = State::UntilClose;
          return bytes.size();
        }
        // The head ended inside these bytes: what the reader kept after it
        // comes from them.
        used = bytes.size() - head_.leftover().size();
        start_body(head_.head());
        // Must follow start_body, which reads the head out of the old reader. Its leftover is
        // dropped because the loop reads those bytes again from `used`.
        head_ = HeadReader();
        break;
      }
    }
  }
  return used;
}

void ResponseFramer::start_body(std::string_view head) {
  const auto line_end = head.find("\r\n");
  const auto status_words = words(head.substr(0, line_end));
  const std::string_view code = status_words.size() >= 2 ? status_words[1] : std::string_view{};
  // Without a three-digit status the rules below cannot be applied, so the answer lasts until the
  // close.
  if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    state_ = State::UntilClose;
    return;
  }
  const int status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  // An interim answer (100 Continue, 103 Early Hints) is followed by the
  // real one; a protocol switch has no end this side of the close.
  if (status >= 100 && status < 200) {
    state_ = status == 101 ? State::UntilClose : State::Head;
    return;
  }
  // These answers have no body even when they carry a Content-Length, so waiting for one would
  // never end.
  if (head_request_ || status == 204 || status == 304) {
    state_ = State::Complete;
    return;
  }
  const Framing framing = body_framing(header_lines(head));
  switch (framing.kind) {
    case Framing::Kind::Length:
    case Framing::Kind::Chunked:
      body_.emplace(framing.kind == Framing::Kind::Chunked, framing.length);
      // With "Content-Length: 0" the framer starts out done, and the response is complete at its
      // head.
      state_ = body_->done() ? State::Complete : State::Body;
      return;
    case Framing::Kind::None:
    case Framing::Kind::Ambiguous:
      state_ = State::UntilClose;
      return;
  }
}

std::uint64_t ResponseFramer::unexamined_left() const {
  // No end is known, so no count limits what may pass. In a chunked body the figure below covers
  // only the current chunk.
  if (state_ == State::UntilClose) return std::numeric_limits<std::uint64_t>::max();
  if (state_ == State::Body) return body_->plain_left();
  return 0;
}

void ResponseFramer::skip(std::uint64_t n) {
  // Outside a body there is no count to lower; until the close, bytes may pass without changing
  // the state.
  if (state_ != State::Body) return;
  body_->skip(n);
  if (body_->done()) state_ = State::Complete;
}

}  // namespace zelvo::browser_proxy
