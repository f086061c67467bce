#include "context/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include <memory>

#include "context/perfect_hash.hpp"

namespace zelvo::context {
namespace {

// Input and output move through the decoder in blocks of this size, so a
// large file never needs a second buffer of its full size.
constexpr std::size_t kBlock = 4096;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

}  // namespace

std::optional<std::vector<std::uint8_t>> decompress_stream(std::span<const std::uint8_t> compressed,
                                                           std::size_t expected_size) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;

  std::vector<std::uint8_t> out;
  // Growing a large buffer step by step copies it and touches fresh memory
  // at each step; a known size is reserved at once.
  out.reserve(std::max(compressed.size(), expected_size));
  std::uint8_t block[kBlock];
  std::size_t fed = 0;
  const std::uint8_t* next_in = compressed.data();
  std::size_t avail_in = 0;
  for (;;) {
    if (avail_in == 0 && fed < compressed.size()) {
      avail_in = std::min(kBlock, compressed.size() - fed);
      next_in = compressed.data() + fed;
      fed += avail_in;
    }
    std::uint8_t* next_out = block;
    std::size_t avail_out = kBlock;
    const BrotliDecoderResult r =
        BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.insert(out.end(), block, next_out);
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // A complete stream with bytes after it is as damaged as a short one.
        if (avail_in != 0 || fed != compressed.size()) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (fed == compressed.size()) return std::nullopt;  // the stream ends early
        break;
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

const AssetRecord* AssetTable::find(std::string_view path) const {
  if (!data_) return nullptr;
  const auto slot = candidate_slot(data_->key, data_->displacements, data_->records.size(), path);
  if (!slot) return nullptr;
  const AssetRecord& record = data_->records[*slot];
  return record.path == path ? &record : nullptr;
}

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view path) const {
  const AssetRecord* record = find(path);
  if (!record) return std::nullopt;
  return decompress_stream(compressed(*record));
}

std::vector<CspHashSource> AssetTable::csp_hashes(std::string_view page_path) const {
  std::vector<CspHashSource> out;
  if (!data_) return out;
  out.assign(data_->script_hashes.begin(), data_->script_hashes.end());
  if (const auto slot = candidate_slot(data_->key, data_->page_displacements, data_->pages.size(), page_path)) {
    const PageHashRecord& page = data_->pages[*slot];
    if (page.path == page_path) out.insert(out.end(), page.sources.begin(), page.sources.end());
  }
  return out;
}

std::span<const AssetRecord> AssetTable::records() const {
  return data_ ? data_->records : std::span<const AssetRecord>{};
}

std::span<const std::uint8_t> AssetTable::compressed(const AssetRecord& record) const {
  return {data_->blob + record.offset, record.size};
}

std::span<const CspHashSource> AssetTable::script_hashes() const {
  return data_ ? data_->script_hashes : std::span<const CspHashSource>{};
}

}  // namespace zelvo::context
