// The content sniffers on hand-made fixtures: tracker modules with and
// without a tag, gzip Fortran modules, binary property lists, VobSub,
// OLE2 templates, transport-stream strides and ISO media boxes.
#include <gtest/gtest.h>

#include "native_path_policy/attachment_mime.hpp"
#include "native_path_policy/content_sniff.hpp"

using namespace zelvo::native_path_policy;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Writes the most significant byte first, as box sizes are stored: 0xFFFFFF becomes 00 FF FF FF.
// The four bytes from the given position must already exist.
void put_be32(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = v >> 24;
  b[at + 1] = (v >> 16) & 0xFF;
  b[at + 2] = (v >> 8) & 0xFF;
  b[at + 3] = v & 0xFF;
}

// The size counts the 8-byte header too, so a payload of 4 bytes gives a box of 12. The type must
// have exactly four characters, since it is copied over bytes 4 to 7.
Bytes box(const std::string& type, const Bytes& payload) {
  Bytes out(8);
  put_be32(out, 0, static_cast<std::uint32_t>(payload.size() + 8));
  std::copy(type.begin(), type.end(), out.begin() + 4);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The handler type follows eight bytes in the hdlr payload and must be four characters long. mdhd
// comes first, so a reader has to step over a sibling box to find it.
Bytes track(const std::string& handler) {
  const Bytes hdlr = text(std::string(8, '\0') + handler + "rest of the handler");
  return box("trak", box("mdia", concat({box("mdhd", Bytes(24)), box("hdlr", hdlr)})));
}

// A 15-sample module without tag: one sample of 4 words, one pattern.
Bytes untagged_module() {
  // A 600-byte header, one pattern of 1024 bytes and 8 bytes of samples, 1632 in all. The order
  // table stays zero, so pattern 0 is the only one used.
  Bytes b(600 + 1024 + 8);
  std::copy_n("song", 4, b.begin());
  // Sample headers start at byte 20, after the title. The length is a big-endian 16-bit number of
  // words: 4 words are the 8 sample bytes at the end.
  b[20 + 22] = 0;
  b[20 + 23] = 4;  // length in words
  // This is the highest volume allowed; the test below raises it by one.
  b[20 + 25] = 64;
  b[470] = 1;  // song length
  // The period is split over two bytes: the low half of the first and the whole second give 0x1AC,
  // which is 428.
  b[600] = 0x01;
  b[601] = 0xAC;  // period 428 (C-2)
  return b;
}

}  // namespace

TEST(TrackerModule, TaggedModulesByTheTagAt1080) {
  const struct {
    std::string tag;
    bool tracker;
  } cases[] = {
      {"M.K.", true}, {"FLT8", true}, {".M.K", true}, {std::string("M\0\0\0", 4), true}, {std::string("8\0\0\0", 4), true},
      {"6CHN", true}, {"12CH", true}, {"32CN", true}, {"FA04", true},  {"FA08", true},  {"TDZ9", true},
      {"0CHN", false}, {"FA09", false}, {"TDZ0", false}, {"m.k.", false}, {"1xCH", false},
  };
  for (const auto& c : cases) {
    // 1084 bytes is the smallest size that holds the whole tag. The rest is zero, so the tag alone
    // decides.
    Bytes b(1084);
    std::copy(c.tag.begin(), c.tag.end(), b.begin() + 1080);
    EXPECT_EQ(is_binary_tracker_mod("song.mod", b), c.tracker) << c.tag;
    EXPECT_FALSE(is_binary_tracker_mod("song.xm", b)) << c.tag;
  }
  // One byte too short for the tag: the check must refuse it and not read past the end.
  Bytes short_tag(1083);
  std::copy_n("M.K.", 3, short_tag.begin() + 1080);
  EXPECT_FALSE(is_binary_tracker_mod("song.MOD", short_tag));
}

TEST(TrackerModule, UntaggedModulesByTheirStructure) {
  const Bytes module = untagged_module();
  EXPECT_TRUE(is_binary_tracker_mod("old.mod", module));
  // 1624 of 1632 bytes remain, about 99.5 %, and only sample data is missing.
  EXPECT_TRUE(is_binary_tracker_mod("old.MOD", Bytes(module.begin(), module.end() - 8)));  // samples cut, within 93 %
  EXPECT_FALSE(is_binary_tracker_mod("old.mod", Bytes(module.begin(), module.begin() + 599)));
  // The pattern ends at byte 1624, so a cut at 1500 goes through it. Missing pattern data is not
  // tolerated as missing sample data is.
  EXPECT_FALSE(is_binary_tracker_mod("old.mod", Bytes(module.begin(), module.begin() + 1500)));  // pattern cut

  Bytes noisy = module;
  // A cell has four bytes, so cell 23 starts at 600 + 92. Cell 0 keeps its valid note, and
  // clearing cell 23 afterwards brings the count to 22.
  for (std::size_t cell = 1; cell <= 23; ++cell) noisy[600 + cell * 4] = 0x10;  // 23 cells with a bad first byte
  EXPECT_FALSE(is_binary_tracker_mod("old.mod", noisy));
  noisy[600 + 23 * 4] = 0;
  EXPECT_TRUE(is_binary_tracker_mod("old.mod", noisy));  // 22 errors are tolerated

  Bytes loud = module;
  loud[20 + 25] = 65;  // volume above 64
  EXPECT_FALSE(is_binary_tracker_mod("old.mod", loud));
  Bytes silent = module;
  // 3 words are 6 bytes, fewer than the 8 of the accepted module. Everything else is unchanged, so
  // the sample total is what fails.
  silent[20 + 23] = 3;  // 6 sample bytes in all
  EXPECT_FALSE(is_binary_tracker_mod("old.mod", silent));

  // The text is grown past 1624 bytes, so that it is long enough for a header and a pattern and is
  // refused for its content, not its length.
  std::string go_mod = "module example.com/zelvo\n\ngo 1.22\n\nrequire (\n";
  while (go_mod.size() < 2500) go_mod += "\tgithub.com/example/dependency v1.2.3 // indirect\n";
  EXPECT_FALSE(is_binary_tracker_mod("go.mod", text(go_mod)));
}

TEST(BinaryLookalikes, FortranPlistVobSubAndTemplates) {
  const Bytes gzip = {0x1F, 0x8B, 0x08, 0x00};
  EXPECT_TRUE(is_compiled_fortran_mod("m.mod", gzip));
  EXPECT_FALSE(is_compiled_fortran_mod("m.mod", text("module m\nend module m\n")));
  EXPECT_FALSE(is_compiled_fortran_mod("m.gz", gzip));
  // Only the first of the two gzip bytes is there, so the length has to be checked before the
  // second is read.
  EXPECT_FALSE(is_compiled_fortran_mod("m.mod", Bytes{0x1F}));

  EXPECT_TRUE(is_binary_property_list("Info.plist", text("bplist00\xD1\x01")));
  // The eight signature bytes are enough, and the extension is matched without regard to case.
  EXPECT_TRUE(is_binary_property_list("Localizable.STRINGS", text("bplist00")));
  EXPECT_FALSE(is_binary_property_list("Info.plist", text("bplist0")));
  EXPECT_FALSE(is_binary_property_list("Info.plist", text("<?xml version=\"1.0\"?>")));
  EXPECT_FALSE(is_binary_property_list("data.bin", text("bplist00")));

  // The first four bytes are an MPEG pack start code. Text subtitles share the extension, so the
  // content has to decide.
  EXPECT_TRUE(is_binary_vobsub("movie.sub", Bytes{0x00, 0x00, 0x01, 0xBA, 0x44}));
  EXPECT_FALSE(is_binary_vobsub("movie.sub", text("{1}{50}Hello")));
  EXPECT_FALSE(is_binary_vobsub("movie.sub", Bytes{0x00, 0x00, 0x01}));

  const Bytes ole2 = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1, 0x00};
  EXPECT_TRUE(is_binary_office_template("sound.pot", ole2));
  EXPECT_TRUE(is_binary_office_template("template.DOT", ole2));
  EXPECT_FALSE(is_binary_office_template("messages.pot", text("msgid \"\"\nmsgstr \"\"\n")));
  // The signature is the same in older Office files, but this check is only for the two template
  // extensions that text files use too.
  EXPECT_FALSE(is_binary_office_template("sheet.xls", ole2));
}

TEST(TransportStream, SyncBytesAtEitherStride) {
  // Builds filler bytes with sync bytes at the given positions, which must lie below the size.
  auto stream = [](std::size_t size, std::initializer_list<std::size_t> syncs) {
    Bytes b(size, 'x');
    for (auto at : syncs) b[at] = 0x47;
    return b;
  };
  // Three sync bytes are needed. At a stride of 188 the third is at 376, so 376 bytes are one too
  // few and 377 are enough.
  EXPECT_FALSE(is_mpeg_transport_stream("a.ts", stream(376, {0, 188})));
  EXPECT_TRUE(is_mpeg_transport_stream("a.ts", stream(377, {0, 188, 376})));
  // With a stride of 192 the first sync byte is at 4 and the third at 388, so 389 bytes are the
  // least that pass.
  EXPECT_FALSE(is_mpeg_transport_stream("a.ts", stream(388, {4, 196})));
  EXPECT_TRUE(is_mpeg_transport_stream("a.MTS", stream(389, {4, 196, 388})));
  // The bytes just accepted for .ts fail here, because this check does not cover m2ts.
  EXPECT_FALSE(is_mpeg_transport_stream("a.m2ts", stream(377, {0, 188, 376})));
  EXPECT_FALSE(is_mpeg_transport_stream("a.ts", {}));
}

TEST(IsoMediaBoxes, AudioOnlyThreeGpAndTheBoxWalk) {
  const Bytes audio_only = concat({box("ftyp", text("3gp4")), box("moov", track("soun")), box("mdat", Bytes(64))});
  // One video track is enough to lose the audio-only answer, even after an audio track.
  const Bytes with_video = concat({box("ftyp", text("3gp4")), box("moov", concat({track("soun"), track("vide")}))});
  EXPECT_TRUE(is_audio_only_3gp(audio_only));
  EXPECT_FALSE(is_audio_only_3gp(with_video));
  EXPECT_FALSE(is_audio_only_3gp(box("moov", track("vide"))));
  EXPECT_FALSE(is_audio_only_3gp(text("not a media file at all")));
  EXPECT_EQ(attachment_payload_mime_type("voice.3gp", audio_only), "audio/3gpp");
  EXPECT_EQ(attachment_payload_mime_type("voice.3GP", with_video), "video/3gpp");
  // The content is looked at only for the 3gp name; an mp4 keeps the type its name gives.
  EXPECT_EQ(attachment_payload_mime_type("voice.mp4", audio_only), "video/mp4");

  // A size of 0 runs to the end of the bytes.
  Bytes open_ended = box("moov", track("soun"));
  put_be32(open_ended, 0, 0);
  // The added bytes now belong to moov. Inside it they read as a header of size 0 with an unknown
  // type, which must not hide the track before them.
  open_ended.insert(open_ended.end(), 10, 0);
  EXPECT_TRUE(is_audio_only_3gp(concat({box("ftyp", Bytes(4)), open_ended})));
  ASSERT_EQ(bmff_box_payloads(open_ended, "moov").size(), 1u);
  EXPECT_EQ(bmff_box_payloads(open_ended, "moov")[0].size(), open_ended.size() - 8);

  // A box larger than what remains ends the walk without failing.
  Bytes oversize = concat({box("free", Bytes(4)), box("moov", track("soun")), box("free", Bytes(2))});
  // The first free box takes 12 bytes, so moov's size field is at position 12.
  put_be32(oversize, 12, 0xFFFFFF);
  EXPECT_TRUE(bmff_box_payloads(oversize, "moov").empty());
  // The second free box lies behind the broken one, and with no usable size there is no way to
  // step to it.
  EXPECT_EQ(bmff_box_payloads(oversize, "free").size(), 1u);

  // A 64-bit size after a size of 1.
  Bytes large = {0, 0, 0, 1, 'f', 'r', 'e', 'e', 0, 0, 0, 0, 0, 0, 0, 20, 'a', 'b', 'c', 'd'};
  const Bytes after = box("skip", Bytes(3));
  // The size of 20 is a 16-byte header and 4 bytes of payload. The skip box placed behind is found
  // only if the walk moves on by the 64-bit size.
  large.insert(large.end(), after.begin(), after.end());
  const auto payloads = bmff_box_payloads(large, "free");
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(std::string(payloads[0].begin(), payloads[0].end()), "abcd");
  EXPECT_EQ(bmff_box_payloads(large, "skip").size(), 1u);
  EXPECT_TRUE(bmff_box_payloads(Bytes(15, 0), "free").empty());
}
