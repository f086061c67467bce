// The clipboard path list from made-up offers, with a stand-in for the
// toolkit's URI conversion.
#include <gtest/gtest.h>

#include "native_clipboard/clipboard_paths.hpp"
#include "util/text.hpp"

using namespace zelvo::native_clipboard;
namespace fs = std::filesystem;

namespace {

// "file:///x" gives "/x"; a URI naming a host or another scheme gives none.
std::optional<fs::path> file_uri(const std::string& uri) {
  if (!zelvo::util::starts_with(uri, "file:///")) return std::nullopt;
  return fs::path(uri.substr(7));
}

// Makes an offer from a URI list and from pairs of target name and payload. The names are listed
// up front, while a payload is only given when asked for.
ClipboardOffer offer(std::vector<std::string> uris, std::vector<std::pair<std::string, std::string>> targets) {
  ClipboardOffer out;
  out.uris = std::move(uris);
  // Shared ownership keeps the payloads alive for the function below after this call returns, and
  // in copies of the offer too.
  auto contents = std::make_shared<std::vector<std::pair<std::string, std::string>>>(targets);
  for (const auto& t : targets) out.targets.push_back(t.first);
  out.contents = [contents](const std::string& target) -> std::optional<std::string> {
    for (const auto& [name, payload] : *contents)
      if (name == target) return payload;
    return std::nullopt;
  };
  return out;
}

}  // namespace

TEST(ClipboardPaths, CopiedFilesPayloadLines) {
  // The first line is the verb and gives no path. Carriage returns, blank lines and spaces around
  // a URI are dropped, the space inside a name stays, and the last line needs no newline.
  const auto paths = local_clipboard_paths_from_bytes("copy\r\nfile:///home/u/a.txt\r\n\n  file:///home/u/b c.txt \n"
                                                      "file://server/share/x.txt\nfile:///home/u/last.txt",
                                                      file_uri);
  EXPECT_EQ(paths, (std::vector<fs::path>{"/home/u/a.txt", "/home/u/b c.txt", "/home/u/last.txt"}));

  std::string many = "cut\n";
  for (int i = 0; i < 40; ++i) many += "file:///f" + std::to_string(i) + "\n";
  EXPECT_EQ(local_clipboard_paths_from_bytes(many, file_uri).size(), 32u);
}

TEST(ClipboardPaths, UriListThenCopiedFilesWithoutRepeats) {
  // Repeats inside the URI list stay, so /a comes twice. A path from a payload is added only if it
  // is not in the list yet, even when another target gave it. The text/plain target is ignored,
  // and the KDE name shows that case does not matter.
  const auto paths = clipboard_path_list(
      offer({"file:///a", "file:///a", "https://example.com/x", "file://host/y"},
            {{"text/plain", "file:///ignored"},
             {"x-special/gnome-copied-files", "copy\nfile:///b\nfile:///b\nfile:///a\nfile:///c"},
             {"application/x-KDE-Copied-Files", "copy\nfile:///c\nfile:///d"}}),
      file_uri);
  EXPECT_EQ(paths, (std::vector<fs::path>{"/a", "/a", "/b", "/c", "/d"}));

  // Payloads that are empty, too long or not UTF-8 are skipped.
  const auto skipped = clipboard_path_list(offer({}, {{"x-special/gnome-copied-files", ""},
                                                      {"a-copied-files", "copy\nfile:///" + std::string(65536, 'x')},
                                                      {"b-copied-files", "copy\nfile:///caf\xE9"},
                                                      {"c-copied-files", "copy\nfile:///ok"}}),
                                           file_uri);
  // One bad payload does not end the search: the fourth target is still read after three skipped
  // ones.
  EXPECT_EQ(skipped, (std::vector<fs::path>{"/ok"}));
}

TEST(ClipboardPaths, ThirtyTwoPathsAtMost) {
  std::vector<std::string> uris;
  for (int i = 0; i < 30; ++i) uris.push_back("file:///u" + std::to_string(i));
  std::string payload = "copy\n";
  for (int i = 0; i < 10; ++i) payload += "file:///c" + std::to_string(i) + "\n";
  int fetched = 0;
  ClipboardOffer o = offer(uris, {{"x-special/gnome-copied-files", payload}, {"second-copied-files", payload}});
  // Taken before the member is replaced, so the counting function can pass the call on to the
  // original.
  auto inner = o.contents;
  o.contents = [&fetched, inner](const std::string& target) {
    ++fetched;
    return inner(target);
  };
  const auto paths = clipboard_path_list(o, file_uri);
  // 30 URIs leave room for two, so the list fills up in the middle of the first payload.
  ASSERT_EQ(paths.size(), 32u);
  EXPECT_EQ(paths[30], "/c0");
  EXPECT_EQ(paths[31], "/c1");
  EXPECT_EQ(fetched, 1) << "a target is not fetched once the list is full";

  // The limit holds for the URI list by itself too. The ten added URIs are equal, and since
  // repeats stay, the result is 32 and not 31.
  uris.resize(40, "file:///more");
  EXPECT_EQ(clipboard_path_list(offer(uris, {}), file_uri).size(), 32u);
}
