#pragma once
// The web interface is part of the executable: every file of its build
// output lives in a perfect-hash table keyed by its absolute URL path, stored
// as one brotli stream and decompressed on each request. The table is
// constant data made at build time by tools/asset_gen; nothing here
// allocates or initialises anything until a file is asked for.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace zelvo::context {

// The policy directive a hash source completes.
enum class CspDirective : std::uint8_t { ScriptSrc, StyleSrc };

// One "'sha256-<base64>'" source (53 characters) and the directive it is for.
struct CspHashSource {
  CspDirective directive;
  std::string_view source;
};

// Displacement of one bucket of the perfect hash.
struct DisplacementPair {
  std::uint32_t d1;
  std::uint32_t d2;
};

// One embedded file: its path ("/assets/x.js") and where its compressed
// stream lies inside the table's blob.
struct AssetRecord {
  std::string_view path;
  std::size_t offset;
  std::size_t size;
};

// One HTML page's own hash sources (those of its inline scripts).
struct PageHashRecord {
  std::string_view path;
  std::span<const CspHashSource> sources;
};

// The generated description of one table. Every member refers to constant
// data of the executable, so a descriptor owns nothing and needs no start-up
// work. Both maps use the same hash key.
struct AssetTableData {
  std::uint64_t key = 0;
  std::span<const DisplacementPair> displacements;
  std::span<const AssetRecord> records;  // in slot order
  const std::uint8_t* blob = nullptr;    // the compressed streams, back to back
  std::span<const CspHashSource> script_hashes;  // sorted, duplicates kept
  std::span<const DisplacementPair> page_displacements;
  std::span<const PageHashRecord> pages;  // in slot order
};

// Read-only view of a table; cheap to copy, safe to share between threads.
class AssetTable {
 public:
  AssetTable() = default;
  explicit AssetTable(const AssetTableData* data) : data_(data) {}

  // The record stored under exactly `path`, or nullptr. One hash, one probe,
  // one comparison: "index.html" and "/" are not paths of the table.
  const AssetRecord* find(std::string_view path) const;

  // The file's bytes, decompressed into a new buffer; none when the path is
  // not in the table or its stream does not decode completely.
  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;

  // The script hash list, then the page's own sources (none without a record).
  std::vector<CspHashSource> csp_hashes(std::string_view page_path) const;

  std::span<const AssetRecord> records() const;
  std::span<const std::uint8_t> compressed(const AssetRecord& record) const;
  std::span<const CspHashSource> script_hashes() const;

 private:
  const AssetTableData* data_ = nullptr;
};

// Decodes one complete brotli stream. A stream that fails, ends early or is
// followed by stray bytes gives none: partial output is never handed out.
// `expected_size`, when the caller knows it, only sizes the buffer up front;
// a stream of another length decodes all the same.
std::optional<std::vector<std::uint8_t>> decompress_stream(std::span<const std::uint8_t> compressed,
                                                           std::size_t expected_size = 0);

// What the main web view receives for one request of the app origin.
struct ServedAsset {
  std::string mime_type;            // "text/html", "text/javascript", ...
  std::vector<std::uint8_t> body;   // the whole file
  std::optional<std::string> csp;   // the "Content-Security-Policy" value; HTML only
};

// Answers one request of the app origin from `table`. `request_path` is the
// path of the request URL with or without its query and fragment
// ("/chat", "/index.html?x#y", "", "/assets/a%2Fb.css"). Routes of the page
// that are not files get the entry page. `policy` is the configured (and
// widened) policy text; none means no policy header at all. The error, when
// not even the entry page can be served, is the plain-text body of a server
// error response.
Result<ServedAsset> serve_asset(const AssetTable& table, const std::optional<std::string>& policy,
                                std::string_view request_path);

// The key that a request path is looked up under first ("/" -> "/index.html").
std::string request_key(std::string_view request_path);

// The policy served with an HTML page: `policy` with the page's hash
// sources added to their directives (the directive is created when missing,
// "'self'" added when missing). A directive with nothing to add stays as it is.
std::string page_policy(std::string_view policy, std::span<const CspHashSource> sources);

// Content type judged from the path's extension, then from the first bytes.
std::string content_type_for(std::string_view path, std::span<const std::uint8_t> body);

}  // namespace zelvo::context
