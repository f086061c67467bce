/*
 * Turns the host text of a URL into a Host and writes a Host back as text. parse_host picks the
 * path: brackets mean IPv6, opaque syntax keeps the text as it is apart from percent-encoding, and
 * anything else is percent-decoded, converted to ASCII and read as IPv4 if its last label is a
 * number, or else kept as a domain. The parsers return none on bad input, never a partial result.
 * An IPv4 address is one number with the first part in its top byte; an IPv6 address is 16 bytes,
 * high byte of each piece first. Comparison and output read only the field that belongs to the
 * kind.
 */
#include "web_url/host.hpp"

#include <vector>

#include "web_url/idna.hpp"
#include "web_url/percent_encoding.hpp"

namespace zelvo::web_url {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ascii_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int digit_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // 99 is above every radix used here, so the one test against the radix refuses both foreign
  // characters and digits that are too large, such as 8 in octal.
  return 99;
}

// The result has at least one part, even for empty text, and callers rely on that when they take
// back(). A trailing dot gives an empty last part. The parts are views into `text`, which must
// outlive them.
std::vector<std::string_view> split_on_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// One part of an IPv4 address in any of the forms browsers accept: decimal,
// "0x" hexadecimal, or octal with a leading zero ("0x" alone and "0" are 0).
// Values saturate far above what any part may hold, so a long run of digits
// is still refused by the range checks and never overflows.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    radix = 16;
  } else if (text.size() >= 2 && text[0] == '0') {
    text.remove_prefix(1);
    radix = 8;
  }
  if (text.empty()) return 0;
  // This lies above 2^32, the highest limit parse_ipv4 tests against, and one more hexadecimal
  // step from here stays below 2^45, well within 64 bits.
  constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (const char c : text) {
    const int d = digit_value(c);
    if (d >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (value > kSaturated) value = kSaturated;
  }
  return value;
}

// Whether a domain's last label (ignoring one trailing dot) is a number, in
// which case the whole name must be an IPv4 address: "example.123" is
// refused rather than looked up as a name.
bool ends_in_a_number(std::string_view text) {
  auto parts = split_on_dots(text);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (const char c : last) all_digits = all_digits && is_ascii_digit(c);
    // All-digit labels count even when they do not parse: "09" is not valid octal, but it must
    // still send the name to parse_ipv4, which refuses it.
    if (all_digits) return true;
  }
  // Catches the hexadecimal forms, such as "0x1f", that the digit test misses.
  return parse_ipv4_number(last).has_value();
}

std::optional<Ipv4Address> parse_ipv4(std::string_view text) {
  auto parts = split_on_dots(text);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills every byte the earlier parts left: 127.1 is
  // 127.0.0.1, 2130706433 is 127.0.0.1 too.
  const std::uint64_t last_limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  // Four parts leave the last one a limit of 256, two parts 2^24 and a single part 2^32.
  if (numbers.back() >= last_limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  // 192.168.257 gives 192 << 24 plus 168 << 16 plus 257, which is 192.168.1.1. The checks above
  // keep the sum within 32 bits.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<Ipv4Address>(address);
}

// Fills the pieces from left to right. `compress` holds the index just after a "::", or -1 while
// none was seen; the pieces written from there on are moved to the end once the length is known.
std::optional<Ipv6Address> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> pieces{};
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  // Reading past the end gives -1, so looking ahead needs no bounds checks. The cast keeps a 0xFF
  // byte from becoming -1 and passing for the end.
  const auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The gap itself takes up one piece, which stays zero, so "::" stands for at least one zero
    // piece.
    ++piece_index;
    compress = piece_index;
  }
  while (at(p) != -1) {
    // Checked before anything is stored, this keeps the index within the array and refuses a ninth
    // piece.
    if (piece_index == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would leave the length of both gaps open, so "1::2::3" is refused.
      if (compress != -1) return std::nullopt;
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && is_ascii_hex_digit(static_cast<char>(at(p)))) {
      value = value * 16 + static_cast<unsigned>(digit_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 address in the last 32 bits: "::ffff:127.0.0.1".
      if (length == 0) return std::nullopt;
      // The digits just read as hexadecimal are really the first decimal part, so they are read
      // again.
      p -= static_cast<std::size_t>(length);
      // The IPv4 tail fills two pieces, so it can start at index 6 at the latest.
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;  // no leading zeros here
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          // Tested after every digit, so a long run of digits stops before the number can
          // overflow.
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal parts share one piece: for "127.0" it is first 127, then 127 * 256 + 0 =
        // 0x7F00. The index moves on after the second and the fourth part.
        pieces[static_cast<std::size_t>(piece_index)] =
            static_cast<std::uint16_t>(pieces[static_cast<std::size_t>(piece_index)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end, as in "1:", is refused. "1::" passes, because its second colon
      // is handled at the top of the loop.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    pieces[static_cast<std::size_t>(piece_index)] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    // For "1::2" the loop ends with compress 2 and piece_index 3, so there is one piece to move:
    // pieces[2] is swapped with pieces[7], and the zeros land in between. Going from the back
    // keeps pieces still to be moved from being displaced.
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(pieces[static_cast<std::size_t>(piece_index)], pieces[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    // Without "::" all eight pieces must be written out.
    return std::nullopt;
  }
  Ipv6Address bytes{};
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[2 * i] = static_cast<std::uint8_t>(pieces[i] >> 8);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(pieces[i] & 0xFF);
  }
  return bytes;
}

// The percent sign is not in this list, so an opaque host may contain escapes that are already
// encoded.
bool is_forbidden_host_byte(unsigned char b) {
  switch (b) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

std::optional<Host> parse_opaque_host(std::string_view text) {
  // Only opaque syntax allows an empty host; parse_host refuses empty text otherwise.
  if (text.empty()) return Host::empty();
  for (const char c : text) {
    if (is_forbidden_host_byte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  std::string encoded;
  percent_encode_append(encoded, text, EncodeSet::C0Control);
  return Host::opaque(std::move(encoded));
}

}  // namespace

Host Host::domain(std::string name) {
  Host h;
  h.kind_ = Kind::Domain;
  h.name_ = std::move(name);
  return h;
}

Host Host::ipv4(Ipv4Address address) {
  Host h;
  h.kind_ = Kind::Ipv4;
  h.ipv4_ = address;
  return h;
}

Host Host::ipv6(const Ipv6Address& address) {
  Host h;
  h.kind_ = Kind::Ipv6;
  h.ipv6_ = address;
  return h;
}

Host Host::opaque(std::string text) {
  Host h;
  h.kind_ = Kind::Opaque;
  h.name_ = std::move(text);
  return h;
}

Host Host::empty() { return Host(); }

std::string Host::serialize() const {
  switch (kind_) {
    case Kind::Domain:
    case Kind::Opaque:
      return name_;
    case Kind::Ipv4:
      return serialize_ipv4(ipv4_);
    case Kind::Ipv6:
      return "[" + serialize_ipv6(ipv6_) + "]";
    case Kind::Empty:
      return "";
  }
  return "";
}

bool operator==(const Host& a, const Host& b) {
  // The kind counts as well as the text, so a domain and an opaque host with the same name are
  // different.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Host::Kind::Domain:
    case Host::Kind::Opaque:
      return a.name_ == b.name_;
    case Host::Kind::Ipv4:
      return a.ipv4_ == b.ipv4_;
    case Host::Kind::Ipv6:
      return a.ipv6_ == b.ipv6_;
    case Host::Kind::Empty:
      return true;
  }
  return false;
}

std::string serialize_ipv4(Ipv4Address address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out.push_back('.');
  }
  return out;
}

std::string serialize_ipv6(const Ipv6Address& address) {
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = (unsigned{address[2 * i]} << 8) | address[2 * i + 1];

  // The first longest run of at least two zero pieces becomes "::".
  int compress = -1;
  int best = 1;
  for (int i = 0; i < 8;) {
    if (pieces[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[static_cast<std::size_t>(j)] == 0) ++j;
    // `best` starts at 1, so a lone zero piece is never shortened, and the strict comparison keeps
    // the first of two equally long runs.
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool ignore_zero = false;
  for (int i = 0; i < 8; ++i) {
    const unsigned piece = pieces[static_cast<std::size_t>(i)];
    if (ignore_zero && piece == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // After an earlier piece its own colon is already written, so one more completes the "::";
      // at the start both are needed. For 1, six zeros and 2 this gives "1:", ":" and "2", so
      // "1::2".
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (piece >> shift) & 0xF;
      // Leading zeros are dropped, but the last digit is written regardless, so a zero piece
      // outside the run prints as "0".
      if (nibble != 0 || started || shift == 0) {
        out.push_back(kHex[nibble]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  return out;
}

std::optional<Host> parse_host(std::string_view text, HostSyntax syntax) {
  // Brackets are tested before the syntax, so IPv6 works in both, and a bad bracketed host fails
  // instead of being tried as a name.
  if (!text.empty() && text.front() == '[') {
    if (text.size() < 2 || text.back() != ']') return std::nullopt;
    const auto address = parse_ipv6(text.substr(1, text.size() - 2));
    if (!address) return std::nullopt;
    return Host::ipv6(*address);
  }
  if (syntax == HostSyntax::Opaque) return parse_opaque_host(text);
  if (text.empty()) return std::nullopt;

  auto ascii = domain_to_ascii(percent_decode(text));
  if (!ascii) return std::nullopt;
  if (ends_in_a_number(*ascii)) {
    const auto address = parse_ipv4(*ascii);
    if (!address) return std::nullopt;
    return Host::ipv4(*address);
  }
  return Host::domain(std::move(*ascii));
}

}  // namespace zelvo::web_url
