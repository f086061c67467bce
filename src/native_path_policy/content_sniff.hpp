#pragma once
// Content sniffers that tell a binary file from a text file of the same
// extension, or find what a container holds. Each looks at the bytes from
// the file's start as the caller read them, at fixed offsets or along the
// box structure, never copies them, and answers false for anything short,
// malformed or misnamed.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

namespace zelvo::native_path_policy {

namespace fs = std::filesystem;
using ByteView = std::span<const std::uint8_t>;

// ".sub" beginning with an MPEG program-stream pack header (VobSub).
bool is_binary_vobsub(const fs::path& path, ByteView bytes);
// ".mod" that is a tracker module: a format tag at offset 1080, or a
// plausible 15-sample module without one.
bool is_binary_tracker_mod(const fs::path& path, ByteView bytes);
// ".mod" that is gzip data (a compiled Fortran module).
bool is_compiled_fortran_mod(const fs::path& path, ByteView bytes);
// ".plist" or ".strings" beginning "bplist00".
bool is_binary_property_list(const fs::path& path, ByteView bytes);
// ".dot" or ".pot" that is an OLE2 compound file.
bool is_binary_office_template(const fs::path& path, ByteView bytes);
// ".ts" or ".mts" with the sync byte 0x47 at a 188-byte packet stride, or at
// a 192-byte stride after a 4-byte time code.
bool is_mpeg_transport_stream(const fs::path& path, ByteView bytes);
// An ISO base media file with a sound track and no video track.
bool is_audio_only_3gp(ByteView bytes);
// The payloads of the top-level boxes of `type` (four characters), in order.
std::vector<ByteView> bmff_box_payloads(ByteView bytes, std::string_view type);

}  // namespace zelvo::native_path_policy
