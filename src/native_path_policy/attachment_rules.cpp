/*
 * Decides by name whether a file may be attached to a chat, and answers the narrower name
 * questions that MIME typing depends on. For a full check, classify_existing_path first resolves
 * the path; then a known text-file name or an extension from one of the eight groups is accepted,
 * and anything else is refused with the whole list. The server-document list is a marking laid
 * over those groups, not a ninth one. The comparisons are exact, so extensions must arrive in
 * lowercase.
 */
#include "native_path_policy/attachment_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "native_path_policy/path_names.hpp"
#include "util/text.hpp"

namespace zelvo::native_path_policy {

namespace {

// The attachment extensions in their eight groups, in the order the refusal
// text lists them.
// Documents.
constexpr std::array<std::string_view, 7> kDocumentExtensions = {
    "pdf", "txt", "md", "markdown", "docx", "html", "htm"
};

// Office files.
constexpr std::array<std::string_view, 20> kOfficeExtensions = {
    "doc", "xls", "xlt", "xlsx", "xlsm", "xltx", "xltm", "ppt", "pps", "pptx", "pptm", "ppsx", "ott", "ots", "otp",
    "msg", "mht", "mhtml", "xhtml", "xht"
};

// Open documents and rich text.
constexpr std::array<std::string_view, 3> kOpenDocumentExtensions = {
    "ods", "odt", "rtf"
};

// Binary documents: data, archives, e-books, fonts, models, images of other kinds.
constexpr std::array<std::string_view, 72> kBinaryDocumentExtensions = {
    "parquet", "feather", "arrow", "orc", "dta", "sas7bdat", "xpt", "mat", "npy", "npz", "safetensors", "sqlite",
    "sqlite3", "db", "gpkg", "mbtiles", "duckdb", "zip", "jar", "whl", "apk", "tar", "gz", "tgz", "bz2", "tbz2",
    "tbz", "xz", "txz", "lzma", "epub", "mobi", "fb2", "cbz", "xps", "oxps", "docm", "dotx", "dotm", "potx", "potm",
    "ppsm", "odp", "odg", "vsdx", "stl", "3mf", "ply", "glb", "kmz", "ttf", "otf", "ttc", "woff", "psd", "ico",
    "icns", "cur", "tga", "dds", "pcx", "ppm", "pgm", "pbm", "pnm", "qoi", "jp2", "j2k", "xbm", "xpm", "sgi", "fits"
};

// Text: prose, data, configuration and source code; read as text.
constexpr std::array<std::string_view, 284> kTextExtensions = {
    "text", "log", "mdx", "rst", "adoc", "asciidoc", "org", "textile", "wiki", "tex", "latex", "sty", "cls", "bib",
    "rmd", "qmd", "srt", "vtt", "sbv", "ass", "ssa", "sub", "lrc", "csv", "tsv", "psv", "json", "jsonl", "ndjson",
    "jsonc", "json5", "geojson", "kml", "gpx", "har", "avsc", "xml", "yaml", "yml", "toml", "ini", "cfg", "conf",
    "cnf", "env", "properties", "plist", "edn", "ron", "cue", "lock", "mod", "sum", "reg", "desktop", "service",
    "po", "pot", "strings", "resx", "xliff", "xlf", "ics", "vcf", "eml", "mbox", "m3u8", "pls", "css", "scss",
    "sass", "less", "styl", "svg", "vue", "svelte", "astro", "pug", "jade", "haml", "slim", "ejs", "erb", "hbs",
    "handlebars", "mustache", "njk", "jinja", "jinja2", "j2", "twig", "liquid", "cshtml", "razor", "aspx", "jsp",
    "tpl", "qml", "js", "jsx", "mjs", "cjs", "ts", "tsx", "mts", "cts", "py", "pyi", "pyx", "pxd", "ipynb", "java",
    "kt", "kts", "scala", "groovy", "gradle", "sbt", "clj", "cljs", "cljc", "c", "h", "cc", "cpp", "hpp", "cxx",
    "hxx", "hh", "ipp", "inl", "cu", "cuh", "rs", "go", "zig", "odin", "nim", "nims", "nimble", "cr", "d", "v",
    "sv", "svh", "vhd", "vhdl", "asm", "s", "cs", "vb", "vbs", "fs", "fsi", "fsx", "csproj", "vbproj", "fsproj",
    "sln", "props", "targets", "m", "mm", "swift", "applescript", "metal", "rb", "rake", "gemspec", "podspec",
    "php", "pl", "pm", "r", "jl", "lua", "tcl", "dart", "hx", "hs", "lhs", "ml", "mli", "ex", "exs", "erl", "hrl",
    "rkt", "scm", "ss", "lisp", "lsp", "cl", "el", "pas", "pp", "ada", "adb", "ads", "cob", "cbl", "f", "for",
    "f90", "f95", "f03", "sas", "awk", "sed", "m4", "sol", "move", "cairo", "mojo", "gd", "sqf", "sh", "bash",
    "zsh", "fish", "ksh", "csh", "tcsh", "nu", "ps1", "psm1", "psd1", "bat", "cmd", "sql", "psql", "plsql", "hql",
    "cql", "graphql", "gql", "proto", "thrift", "capnp", "prisma", "tf", "tfvars", "tfstate", "hcl", "nix", "dhall",
    "bicep", "dockerfile", "containerfile", "makefile", "mk", "mak", "cmake", "ninja", "bzl", "bazel", "star",
    "starlark", "gn", "gni", "pro", "pri", "cabal", "opam", "glsl", "frag", "vert", "geom", "comp", "hlsl", "wgsl",
    "shader", "mmd", "mermaid", "puml", "plantuml", "dot", "gv", "feature", "robot", "http", "rest", "diff", "patch"
};

// Images.
constexpr std::array<std::string_view, 11> kImageExtensions = {
    "jpg", "jpeg", "png", "webp", "gif", "heic", "heif", "avif", "bmp", "tif", "tiff"
};

// Audio.
constexpr std::array<std::string_view, 18> kAudioExtensions = {
    "wav", "mp3", "m4a", "ogg", "oga", "opus", "flac", "aac", "aiff", "aif", "aifc", "caf", "wma", "amr", "mp2",
    "m4b", "weba", "mka"
};

// Video.
constexpr std::array<std::string_view, 14> kVideoExtensions = {
    "mp4", "m4v", "mov", "webm", "mkv", "avi", "mpg", "mpeg", "wmv", "flv", "3gp", "3g2", "ogv", "m2ts"
};

// Names of text files that carry no extension, compared after the copy suffixes are gone.
constexpr std::array<std::string_view, 48> kTextAttachmentNames = {
    "containerfile", "dockerfile", "makefile", "gnumakefile", "justfile", "procfile", "jenkinsfile", "vagrantfile",
    "gemfile", "rakefile", "podfile", "brewfile", "pipfile", "caddyfile", "codeowners", "readme", "license",
    "licence", "copying", "notice", "authors", "contributors", "changelog", ".gitignore", ".gitattributes",
    ".gitmodules", ".dockerignore", ".npmignore", ".prettierignore", ".eslintignore", ".editorconfig", ".npmrc",
    ".nvmrc", ".yarnrc", ".prettierrc", ".eslintrc", ".babelrc", ".pylintrc", ".flake8", ".clang-format",
    ".python-version", ".tool-versions", ".bashrc", ".bash_profile", ".zshrc", ".profile", ".vimrc", ".htaccess"
};

// Documents the backend converts itself, which may be larger.
constexpr std::array<std::string_view, 25> kServerDocumentExtensions = {
    "doc", "docm", "dotx", "dotm", "xls", "xlt", "xltx", "xltm", "ppt", "pps", "pptm", "potx", "potm", "ppsx",
    "ppsm", "odp", "ott", "ots", "otp", "msg", "mht", "mhtml", "epub", "xhtml", "xht"
};

// The length is deduced so that lists of different sizes can share this search. A list's declared
// length must follow its entries: too many do not compile, while too few leave empty views at the
// end that would match an empty string.
template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// These groups must be the ones supported_extensions_text prints, or the refusal would misstate
// what is accepted. kServerDocumentExtensions is absent because each of its entries also stands in
// the office or binary group; adding an extension to that list alone does not make it attachable.
bool is_attachment_extension(std::string_view extension) {
  return contains(kDocumentExtensions, extension) || contains(kOfficeExtensions, extension) ||
         contains(kOpenDocumentExtensions, extension) || contains(kBinaryDocumentExtensions, extension) ||
         contains(kTextExtensions, extension) || contains(kImageExtensions, extension) ||
         contains(kAudioExtensions, extension) || contains(kVideoExtensions, extension);
}

std::string supported_extensions_text() {
  std::string out;
  auto add = [&](const auto& group) {
    for (const auto extension : group) {
      // Testing the whole output rather than the position in a group also puts a comma between
      // groups: ".pdf, .txt, .md" and so on.
      if (!out.empty()) out += ", ";
      out += '.';
      out += extension;
    }
  };
  add(kDocumentExtensions);
  add(kOfficeExtensions);
  add(kOpenDocumentExtensions);
  add(kBinaryDocumentExtensions);
  add(kTextExtensions);
  add(kImageExtensions);
  add(kAudioExtensions);
  add(kVideoExtensions);
  return out;
}

// False for empty text, so "readme()" is not taken for a numbered copy. Unlike std::isdigit, the
// explicit range is also well defined for negative char values, which UTF-8 bytes may have.
bool all_ascii_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Where a copy suffix begins ("(2)", " copy", " copy 3", with " -" before
// " copy"), or npos when the name ends in none.
std::size_t copy_suffix_start(std::string_view name) {
  if (util::ends_with(name, ")")) {
    const auto open = name.rfind('(');
    // The name ends in ")", so the bracket stands before the last character and the length cannot
    // wrap. In "makefile (2)" it is at 9 of 12 characters, the text between is 12 - 9 - 2 = 1
    // long, and 9 is returned.
    if (open != std::string_view::npos && all_ascii_digits(name.substr(open + 1, name.size() - open - 2))) return open;
  }
  std::size_t copy = std::string_view::npos;
  if (util::ends_with(name, " copy")) {
    copy = name.size() - 5;
  } else {
    std::size_t digits = name.size();
    while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9') --digits;
    // At least one digit is required. In "license - copy 3" the number starts at 15 and the six
    // characters of " copy " come before it, so copy is 9.
    if (digits < name.size() && util::ends_with(name.substr(0, digits), " copy ")) copy = digits - 6;
  }
  if (copy == std::string_view::npos) return copy;
  // Takes the dash along: in "license - copy 3" the two characters at 7 are " -", so the cut moves
  // from 9 to 7. The bound keeps the subtraction from wrapping.
  if (copy >= 2 && name.substr(copy - 2, 2) == " -") return copy - 2;
  return copy;
}

}  // namespace

bool is_text_extension(std::string_view extension) { return contains(kTextExtensions, extension); }
bool is_binary_document_extension(std::string_view extension) { return contains(kBinaryDocumentExtensions, extension); }
bool is_server_document_extension(std::string_view extension) { return contains(kServerDocumentExtensions, extension); }

// Strips one suffix per pass and looks up what remains, so stacked suffixes work: "readme copy
// (1)" becomes "readme copy", then "readme".
bool is_text_attachment_name(const fs::path& path) {
  const auto name = final_name(path);
  if (!name || !util::is_valid_utf8(*name)) return false;
  // Lowercase comes first because the suffix search and the name list both hold lowercase text;
  // "Makefile Copy" matches too.
  std::string current = util::to_lower_ascii(*name);
  // Desktops name copies "Makefile (2)" or "LICENSE - copy 3"; they are
  // still the same kind of file.
  for (;;) {
    const auto start = copy_suffix_start(current);
    if (start == std::string::npos) break;
    // For a bracket suffix the space before "(" is still in the prefix, and the lookup would fail
    // with it.
    const std::string_view cut = util::trim_end_unicode_ws(std::string_view(current).substr(0, start));
    // A name that is nothing but a suffix, such as "(2)", is kept as it stands and matches no
    // entry.
    if (cut.empty()) break;
    // Each cut is shorter than the name before it, so the loop ends. The characters are copied
    // before current is replaced, because cut points into it.
    current = std::string(cut);
  }
  return contains(kTextAttachmentNames, current);
}

// Both extensions are in the text list as well: "dot" may be Graphviz source and "pot" a gettext
// template. A match therefore says only that the file may be an Office template.
bool has_office_template_extension(const fs::path& path) {
  const auto extension = path_extension(path);
  return extension == "dot" || extension == "pot";
}

// Expects a name that has_office_template_extension accepts; a name without an extension would
// also get the Word type.
std::string_view office_template_mime_type(const fs::path& path) {
  return path_extension(path) == "pot" ? "application/vnd.ms-powerpoint" : "application/msword";
}

bool is_server_document_attachment(const fs::path& path) {
  const auto extension = path_extension(path);
  return extension && is_server_document_extension(*extension);
}

// Both are TypeScript extensions too, so a match is a reason to look at the bytes, not an answer.
// "m2ts" is left out; its name alone already gives "video/mp2t".
bool has_transport_stream_extension(const fs::path& path) {
  const auto extension = path_extension(path);
  return extension == "ts" || extension == "mts";
}

Result<ClassifiedPath> classify_native_attachment_path(const fs::path& path) {
  auto classified = ZTRY(classify_existing_path(path));
  // Comes before the name check, so a folder called "data.zip" is refused as a folder and not
  // accepted by its extension.
  if (classified.is_dir) return err(kAttachmentFolderRefused);
  const auto extension = path_extension(classified.canonical_path);
  if (!is_text_attachment_name(classified.canonical_path) && !(extension && is_attachment_extension(*extension)))
    return err(fmt::format(fmt::runtime(kAttachmentTypeRefused), supported_extensions_text()));
  // Replaces the general kind and the reveal-only list from classify_existing_path. Reveal must be
  // named again because the list is overwritten, not extended.
  classified.kind = native_backend_lease::NativePathKind::Attachment;
  classified.allowed_operations = {native_backend_lease::NativePathOperation::Attach,
                                   native_backend_lease::NativePathOperation::Reveal};
  return classified;
}

}  // namespace zelvo::native_path_policy
