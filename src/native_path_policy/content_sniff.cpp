/*
 * Decides from a file's first bytes whether a shared extension such as "mod" or "ts" stands for
 * binary data. The checks that take a path test its extension first, then compare a signature,
 * probe fixed offsets or, for an untagged module, weigh the whole layout. The 3GP check takes no
 * path: it descends through nested boxes by calling the box reader on each payload again. Those
 * payloads are views into the caller's buffer, so the buffer must outlive them.
 */
#include "native_path_policy/content_sniff.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "native_path_policy/attachment_rules.hpp"
#include "native_path_policy/path_names.hpp"

namespace zelvo::native_path_policy {

namespace {

bool begins_with(ByteView bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

// The big-endian readers index without a bounds check, so the caller must have proved that the
// bytes exist. Bytes 0x01 0x02 give 258.
std::uint16_t be16(ByteView b, std::size_t at) { return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]); }

// Each of the upper bytes is widened before its shift; as a plain int, a first byte of 0x80 or
// more would be shifted into the sign bit.
std::uint32_t be32(ByteView b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

std::uint64_t be64(ByteView b, std::size_t at) { return (std::uint64_t{be32(b, at)} << 32) | be32(b, at + 4); }

bool is_digit(std::uint8_t c, char low, char high) { return c >= static_cast<std::uint8_t>(low) && c <= static_cast<std::uint8_t>(high); }

constexpr std::array<std::string_view, 19> kTrackerTags = {"M.K.", "M!K!", "!PM!", "PATT", "NSMS", "LARD", "M&K!",
                                                            "FEST", "N.T.", "OKTA", "OCTA", "CD81", "CD61", "FLT4",
                                                            "FLT8", "EXO4", "EXO8", ".M.K", "WARD"};

// Reads four bytes at `t` without knowing the buffer's size; the caller checks for 1084 bytes
// before pointing at offset 1080.
bool is_tracker_tag(const std::uint8_t* t) {
  const std::string_view tag(reinterpret_cast<const char*>(t), 4);
  if (std::find(kTrackerTags.begin(), kTrackerTags.end(), tag) != kTrackerTags.end()) return true;
  if ((t[0] == 'M' || t[0] == '8') && t[1] == 0 && t[2] == 0 && t[3] == 0) return true;
  if (is_digit(t[0], '1', '9') && tag.substr(1) == "CHN") return true;
  // Two-digit channel counts start at 10: "12CH" passes, "05CH" does not.
  if (is_digit(t[0], '1', '9') && is_digit(t[1], '0', '9') && (tag.substr(2) == "CH" || tag.substr(2) == "CN")) return true;
  if (tag.substr(0, 3) == "FA0" && is_digit(t[3], '4', '8')) return true;
  if (tag.substr(0, 3) == "TDZ" && is_digit(t[3], '1', '9')) return true;
  return false;
}

constexpr std::array<std::uint16_t, 51> kAmigaPeriods = {
    856, 808, 762, 720, 678, 640, 604, 570, 538, 508, 480, 453, 428, 404, 381, 360, 339,
    320, 302, 285, 269, 254, 240, 226, 214, 202, 190, 180, 170, 160, 151, 143, 135, 127,
    120, 113, 763, 679, 641, 571, 539, 509, 429, 340, 321, 300, 286, 270, 227, 191, 162};

// Title and 15 headers of 30 bytes end at 20 + 450 = 470; the song length, one more byte and the
// 128 order entries from 472 bring the total to 600.
constexpr std::size_t kModHeaderBytes = 600;
// 256 cells of four bytes each, the same step the cell loop below takes.
constexpr std::size_t kModPatternBytes = 1024;

// The old 15-sample module has no tag: judge whether its sample headers,
// order table and pattern data are those of a module, or text that merely
// happens to be long enough.
bool looks_like_untagged_module(ByteView bytes) {
  if (bytes.size() < kModHeaderBytes) return false;
  std::uint64_t sample_bytes = 0;
  for (std::size_t i = 0; i < 15; ++i) {
    const std::size_t at = 20 + i * 30;
    const std::uint32_t length = be16(bytes, at + 22);
    const std::uint8_t finetune = bytes[at + 24];
    const std::uint8_t volume = bytes[at + 25];
    const std::uint32_t loop_start = be16(bytes, at + 26);
    const std::uint32_t loop_length = be16(bytes, at + 28);
    // Lengths count two-byte words, while the loop start counts bytes and is halved before it is
    // compared with them.
    if (finetune > 15 || volume > 64 || length > 32768 || loop_length > 32768) return false;
    if (loop_start / 2 > length) return false;
    // Together with the test above, a non-empty sample must have its loop start before its end:
    // with length 100, a start of 198 passes and 200 is refused.
    if (length != 0 && loop_start / 2 == length) return false;
    // Catches a loop start of 1 in an empty sample, which halves to 0 and passes the tests above.
    if (length == 0 && loop_start != 0) return false;
    sample_bytes += 2ull * length;
  }
  if (sample_bytes < 8) return false;
  const std::uint8_t song_length = bytes[470];
  if (song_length < 1 || song_length > 128) return false;
  // One maximum covers the whole order table, the other only the entries within the song length,
  // since unused entries may name patterns the file does not hold.
  std::uint8_t all_max = 0, used_max = 0;
  for (std::size_t i = 0; i < 128; ++i) {
    const std::uint8_t order = bytes[472 + i];
    if (order > 127) return false;
    all_max = std::max(all_max, order);
    if (i < song_length) used_max = std::max(used_max, order);
  }
  const std::uint64_t count = bytes.size();
  // A highest order of 3 with 10000 sample bytes gives 600 + 4 * 1024 + 10000 = 14696.
  const std::uint64_t full_size = kModHeaderBytes + (all_max + 1ull) * kModPatternBytes + sample_bytes;
  const std::uint64_t used_size = kModHeaderBytes + (used_max + 1ull) * kModPatternBytes + sample_bytes;
  std::uint64_t patterns = all_max + 1ull;
  std::uint64_t expected = full_size;
  // The smaller size counts only on an exact match; otherwise the whole order table decides how
  // many patterns there must be.
  if (count < full_size && count == used_size) {
    patterns = used_max + 1ull;
    expected = used_size;
  }
  // All patterns must be present, which also keeps the cell loop within the buffer. Only sample
  // data may be cut short: of 14696 expected bytes, 13667 are enough.
  if (count < kModHeaderBytes + patterns * kModPatternBytes || count < expected * 93 / 100) return false;
  int errors = 0;
  for (std::uint64_t cell = 0; cell < patterns * 256; ++cell) {
    const std::size_t at = kModHeaderBytes + cell * 4;
    const std::uint8_t b0 = bytes[at];
    const std::uint8_t b1 = bytes[at + 1];
    if (b0 > 15) ++errors;
    // The low four bits of the first byte are the period's high part: 0x03 and 0x58 give 856, the
    // first table entry. Period 0 means no note and is no error.
    const std::uint16_t period = static_cast<std::uint16_t>((b0 & 0x0F) * 256 + b1);
    if (period != 0 && std::find(kAmigaPeriods.begin(), kAmigaPeriods.end(), period) == kAmigaPeriods.end()) ++errors;
    // One cell can add two errors. Up to 22 are tolerated, and the 23rd ends the scan.
    if (errors > 22) return false;
  }
  return true;
}

// Checks three packets in a row. A start of 4 and stride of 192 read offsets 4, 196 and 388, so at
// least 389 bytes are needed.
bool has_sync_bytes(ByteView bytes, std::size_t first, std::size_t stride) {
  const std::size_t last = first + 2 * stride;
  return bytes.size() > last && bytes[first] == 0x47 && bytes[first + stride] == 0x47 && bytes[last] == 0x47;
}

}  // namespace

bool is_binary_vobsub(const fs::path& path, ByteView bytes) {
  // The length is given because the signature starts with zero bytes, at which a plain C string
  // would end.
  return path_extension(path) == "sub" && begins_with(bytes, std::string_view("\x00\x00\x01\xBA", 4));
}

bool is_binary_tracker_mod(const fs::path& path, ByteView bytes) {
  if (path_extension(path) != "mod") return false;
  if (bytes.size() >= 1084 && is_tracker_tag(bytes.data() + 1080)) return true;
  return looks_like_untagged_module(bytes);
}

bool is_compiled_fortran_mod(const fs::path& path, ByteView bytes) {
  return path_extension(path) == "mod" && begins_with(bytes, "\x1F\x8B");
}

bool is_binary_property_list(const fs::path& path, ByteView bytes) {
  const auto extension = path_extension(path);
  return (extension == "plist" || extension == "strings") && begins_with(bytes, "bplist00");
}

bool is_binary_office_template(const fs::path& path, ByteView bytes) {
  return has_office_template_extension(path) && begins_with(bytes, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
}

bool is_mpeg_transport_stream(const fs::path& path, ByteView bytes) {
  if (!has_transport_stream_extension(path) || bytes.empty()) return false;
  return has_sync_bytes(bytes, 0, 188) || has_sync_bytes(bytes, 4, 192);
}

std::vector<ByteView> bmff_box_payloads(ByteView bytes, std::string_view type) {
  std::vector<ByteView> payloads;
  if (type.size() != 4) return payloads;
  std::size_t at = 0;
  // `at` never passes the end, because each accepted size fits in what remains; the unsigned
  // subtraction therefore cannot wrap.
  while (bytes.size() - at >= 8) {
    const std::size_t remaining = bytes.size() - at;
    std::uint64_t size = be32(bytes, at);
    std::size_t header = 8;
    // Size 1 announces a 64-bit size after the type, and size 0 means the box runs to the end of
    // its parent.
    if (size == 1) {
      if (remaining < 16) break;
      size = be64(bytes, at + 8);
      header = 16;
    } else if (size == 0) {
      size = remaining;
    }
    // A size below its own header would stall the walk or underflow the payload length. The walk
    // stops here but keeps the payloads already found.
    if (size > remaining || size < header) break;
    if (std::memcmp(bytes.data() + at + 4, type.data(), 4) == 0)
      payloads.push_back(bytes.subspan(at + header, static_cast<std::size_t>(size) - header));
    at += static_cast<std::size_t>(size);
  }
  return payloads;
}

bool is_audio_only_3gp(ByteView bytes) {
  bool sound = false, video = false;
  for (const auto moov : bmff_box_payloads(bytes, "moov"))
    for (const auto trak : bmff_box_payloads(moov, "trak"))
      for (const auto mdia : bmff_box_payloads(trak, "mdia"))
        for (const auto hdlr : bmff_box_payloads(mdia, "hdlr")) {
          // The handler type sits at offsets 8 to 11, after version, flags and a four-byte field;
          // a shorter box says nothing about its track.
          if (hdlr.size() < 12) continue;
          const std::string_view handler(reinterpret_cast<const char*>(hdlr.data() + 8), 4);
          if (handler == "vide") video = true;
          if (handler == "soun") sound = true;
        }
  // The verdict waits for all tracks, since a video track may follow the sound track.
  return sound && !video;
}

}  // namespace zelvo::native_path_policy
