// zelvo-asset-gen: the build step that turns the web interface's build
// output into the executable's asset table, and draws the default window
// icon.
//
//   zelvo-asset-gen table <input-dir> <out.cpp> <out.bin> <qualified::function> [--quality N]
//   zelvo-asset-gen icon <out.cpp>
//
// The table's compressed streams go into <out.bin>, which <out.cpp> pulls
// in with .incbin: the compiler sees a few hundred lines, however large the
// web interface grows.

#include <brotli/encode.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "html_scripts.hpp"
#include "icon.hpp"
#include "phf_builder.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;
using namespace zelvo;

namespace {

constexpr int kWindowBits = 22;
// Quality 10 compresses a bundle of the web interface's full size about
// three times faster than 11 for streams about 2 % larger; the table is
// made again on every clean build, so build time wins.
constexpr int kDefaultQuality = 10;
constexpr std::uint64_t kKeySeed = 0x7a656c766f617373ULL;  // any constant: builds repeat exactly

[[noreturn]] void die(const std::string& message) {
  std::cerr << "zelvo-asset-gen: " << message << "\n";
  std::exit(1);
}

std::vector<std::uint8_t> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_all(const fs::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) die("cannot write " + path.string());
}

std::vector<std::uint8_t> compress(std::span<const std::uint8_t> data, int quality) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;  // the bound overflowed; brotli fails cleanly if short
  size = std::max<std::size_t>(size, 64);
  std::vector<std::uint8_t> out(size);
  if (!BrotliEncoderCompress(quality, kWindowBits, BROTLI_MODE_GENERIC, data.size(), data.data(), &size, out.data()))
    die("brotli could not compress a file");
  out.resize(size);
  return out;
}

// A C++ string literal for any bytes: octal escapes are always three digits
// long, so no following character can be swallowed into one.
std::string cpp_literal(std::string_view bytes) {
  std::string out = "\"";
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == '?' || c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// Long byte strings as adjacent literals, 64 bytes a line.
std::string cpp_literal_lines(std::string_view bytes) {
  if (bytes.empty()) return "\"\"";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 64) {
    if (i) out += "\n    ";
    out += cpp_literal(bytes.substr(i, 64));
  }
  return out;
}

std::string_view as_text(const std::vector<std::uint8_t>& v) {
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

struct Asset {
  std::string path;  // "/assets/x.js"
  fs::path file;
  std::vector<std::uint8_t> compressed;
  std::vector<std::string> inline_script_sources;  // HTML pages only
  std::string script_source;                       // .js and .mjs only
};

bool is_script(std::string_view path) { return util::ends_with(path, ".js") || util::ends_with(path, ".mjs"); }
bool is_html(std::string_view path) { return util::ends_with(path, ".html"); }

std::vector<Asset> collect(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) die(root.string() + " is not a folder");
  std::vector<Asset> assets;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string rel = fs::relative(it->path(), root).generic_string();
    if (!util::is_valid_utf8(rel)) die("file name is not UTF-8: " + rel);
    assets.push_back(Asset{"/" + rel, it->path(), {}, {}, {}});
  }
  if (ec) die("cannot list " + root.string() + ": " + ec.message());
  std::sort(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) { return a.path < b.path; });
  return assets;
}

// Compression dominates the run time; files are shared out to a few threads.
void prepare(std::vector<Asset>& assets, int quality) {
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < assets.size();) {
      Asset& a = assets[i];
      const std::vector<std::uint8_t> bytes = read_all(a.file);
      a.compressed = compress(bytes, quality);
      if (is_script(a.path)) a.script_source = asset_gen::sha256_source(as_text(bytes));
      if (is_html(a.path))
        for (const std::string_view script : asset_gen::inline_scripts(as_text(bytes)))
          a.inline_script_sources.push_back(asset_gen::sha256_source(script));
    }
  };
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
}

std::string hex_key(std::uint64_t key) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%016llxULL", static_cast<unsigned long long>(key));
  return buf;
}

std::string displacement_list(const std::vector<context::DisplacementPair>& pairs) {
  std::ostringstream out;
  for (std::size_t i = 0; i < pairs.size(); ++i) out << (i % 8 ? " " : "\n    ") << "{" << pairs[i].d1 << ", " << pairs[i].d2 << "},";
  return out.str();
}

int run_table(const fs::path& input, const fs::path& out_cpp, const fs::path& out_bin, const std::string& function,
              int quality) {
  const std::size_t split = function.rfind("::");
  if (split == std::string::npos || split == 0) die("the function name must be qualified with its namespace");
  const std::string ns = function.substr(0, split), name = function.substr(split + 2);
  const std::string blob_symbol = "zelvo_asset_blob_" + name;
  const std::string bin_path = fs::absolute(out_bin).string();
  if (bin_path.find_first_of("\"\\\n") != std::string::npos) die("the blob path must not hold quotes or backslashes");

  std::vector<Asset> assets = collect(input);
  prepare(assets, quality);

  std::vector<std::string> asset_keys, page_keys;
  std::vector<const Asset*> pages;
  std::vector<std::string> script_sources;
  for (const Asset& a : assets) {
    asset_keys.push_back(a.path);
    if (is_html(a.path)) {
      page_keys.push_back(a.path);
      pages.push_back(&a);
    }
    if (!a.script_source.empty()) script_sources.push_back(a.script_source);
  }
  std::sort(script_sources.begin(), script_sources.end());

  auto placed = asset_gen::place_tables(asset_keys, page_keys, kKeySeed);
  if (!placed) die(placed.error());

  std::string blob;
  std::ostringstream records;
  for (const std::size_t k : placed->assets.key_at_slot) {
    const Asset& a = assets[k];
    records << "\n    {" << cpp_literal(a.path) << ", " << blob.size() << "u, " << a.compressed.size() << "u},";
    blob.append(as_text(a.compressed));
  }
  write_all(out_bin, blob);

  std::ostringstream cpp;
  cpp << "// Generated by zelvo-asset-gen from " << fs::absolute(input).generic_string() << "; do not edit.\n"
      << "#include \"context/assets.hpp\"\n\n"
      << "// The digest in the assembler comment makes the source change whenever\n"
      << "// the streams do, so no compiler cache can hand out an old table.\n"
      << "__asm__(\".pushsection .rodata." << blob_symbol << ",\\\"a\\\",@progbits\\n\"\n"
      << "        \"# streams sha256 " << util::hex_lower(util::sha256(blob)) << "\\n\"\n"
      << "        \".balign 16\\n\"\n"
      << "        \".globl " << blob_symbol << "\\n\"\n"
      << "        \".hidden " << blob_symbol << "\\n\"\n"
      << "        \"" << blob_symbol << ":\\n\"\n"
      << "        \".incbin \\\"" << bin_path << "\\\"\\n\"\n"
      << "        \".byte 0\\n\"\n"
      << "        \".popsection\\n\");\n\n"
      << "extern \"C\" const std::uint8_t " << blob_symbol << "[];\n\n"
      << "namespace " << ns << " {\nnamespace {\n\n"
      << "using zelvo::context::AssetRecord;\nusing zelvo::context::AssetTableData;\n"
      << "using zelvo::context::CspDirective;\nusing zelvo::context::CspHashSource;\n"
      << "using zelvo::context::DisplacementPair;\nusing zelvo::context::PageHashRecord;\n\n";

  const auto array_or_empty = [&](const std::string& type, const std::string& var, std::size_t count,
                                  const std::string& body) {
    if (count == 0) return "constexpr std::span<const " + type + "> " + var + "{};\n";
    return "constexpr " + type + " " + var + "[] = {" + body + "\n};\n";
  };

  cpp << array_or_empty("DisplacementPair", "kDisplacements", placed->assets.displacements.size(),
                        displacement_list(placed->assets.displacements));
  cpp << array_or_empty("AssetRecord", "kRecords", assets.size(), records.str());
  {
    std::string body;
    for (const std::string& s : script_sources) body += "\n    {CspDirective::ScriptSrc, " + cpp_literal(s) + "},";
    cpp << array_or_empty("CspHashSource", "kScriptHashes", script_sources.size(), body);
  }
  std::string page_records;
  for (std::size_t slot = 0; slot < placed->pages.key_at_slot.size(); ++slot) {
    const Asset& page = *pages[placed->pages.key_at_slot[slot]];
    const std::string var = "kPageSources" + std::to_string(slot);
    std::string body;
    for (const std::string& s : page.inline_script_sources)
      body += "\n    {CspDirective::ScriptSrc, " + cpp_literal(s) + "},";
    cpp << array_or_empty("CspHashSource", var, page.inline_script_sources.size(), body);
    page_records += "\n    {" + cpp_literal(page.path) + ", " + var + "},";
  }
  cpp << array_or_empty("DisplacementPair", "kPageDisplacements", placed->pages.displacements.size(),
                        displacement_list(placed->pages.displacements));
  cpp << array_or_empty("PageHashRecord", "kPages", pages.size(), page_records);
  cpp << "\nconstinit const AssetTableData kTable{" << hex_key(placed->key) << ", kDisplacements, kRecords, "
      << blob_symbol << ", kScriptHashes, kPageDisplacements, kPages};\n\n"
      << "}  // namespace\n\n"
      << "const zelvo::context::AssetTableData& " << name << "() { return kTable; }\n\n"
      << "}  // namespace " << ns << "\n";
  write_all(out_cpp, cpp.str());
  return 0;
}

int run_icon(const fs::path& out_cpp) {
  const std::vector<std::uint8_t> rgba = asset_gen::draw_default_icon();
  const std::vector<std::uint8_t> stream = compress(rgba, 11);
  std::ostringstream cpp;
  cpp << "// Generated by zelvo-asset-gen; do not edit.\n"
      << "#include \"context/default_icon.hpp\"\n\n"
      << "namespace zelvo::context::generated {\nnamespace {\n"
      << "constexpr char kStream[] =\n    " << cpp_literal_lines(as_text(stream)) << ";\n}  // namespace\n\n"
      << "extern const std::uint32_t kDefaultIconWidth = " << asset_gen::kIconSize << ";\n"
      << "extern const std::uint32_t kDefaultIconHeight = " << asset_gen::kIconSize << ";\n"
      << "extern const std::string_view kDefaultIconRgbaBrotli{kStream, sizeof kStream - 1};\n\n"
      << "}  // namespace zelvo::context::generated\n";
  write_all(out_cpp, cpp.str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 5 && args[0] == "table") {
    int quality = kDefaultQuality;
    if (args.size() == 7 && args[5] == "--quality") quality = std::clamp(std::atoi(args[6].c_str()), 0, 11);
    else if (args.size() != 5) die("unexpected arguments after the function name");
    return run_table(args[1], args[2], args[3], args[4], quality);
  }
  if (args.size() == 2 && args[0] == "icon") return run_icon(args[1]);
  std::cerr << "usage: zelvo-asset-gen table <input-dir> <out.cpp> <out.bin> <namespace::function> [--quality N]\n"
               "       zelvo-asset-gen icon <out.cpp>\n";
  return 2;
}
