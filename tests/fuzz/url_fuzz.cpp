// Fuzzes the URL and host parsers. Beyond not crashing, every URL the
// parser accepts must be written so that it reads back as the same URL,
// since the shell checks the parsed form and the engine loads the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "web_url/address_class.hpp"
#include "web_url/url.hpp"

namespace {

using zelvo::web_url::Host;
using zelvo::web_url::HostSyntax;
using zelvo::web_url::Url;

// Reads the written text back without a base and demands three things: it parses, every part
// equals the original, and writing it again gives the same text. Then the text is rebuilt from the
// accessors.
void check_round_trip(const Url& url) {
  const std::string href = url.href();
  const auto again = Url::parse(href);
  if (!again || !(*again == url) || again->href() != href) std::abort();
  // The parts always make the whole.
  std::string rebuilt = url.protocol();
  if (url.host()) {
    rebuilt += "//";
    if (url.includes_credentials()) {
      rebuilt += url.username();
      if (!url.password().empty()) rebuilt += ":" + url.password();
      rebuilt += "@";
    }
    rebuilt += url.host_text();
  } else if (!url.has_opaque_path() && url.path_segments().size() > 1 && url.path_segments()[0].empty()) {
    rebuilt += "/.";
  }
  rebuilt += url.pathname();
  // Asks the optional rather than search(), which is "" for an absent and an empty query alike;
  // "sc:x?" must keep its "?".
  if (url.query()) rebuilt += "?" + *url.query();
  if (url.fragment()) rebuilt += "#" + *url.fragment();
  if (rebuilt != href) std::abort();
}

void check_host(std::string_view text, HostSyntax syntax) {
  const auto host = zelvo::web_url::parse_host(text, syntax);
  if (!host) return;
  const std::string written = host->serialize();
  if (host->kind() == Host::Kind::Empty) return;
  const auto again = zelvo::web_url::parse_host(written, syntax);
  if (!again || !(*again == *host)) std::abort();
  (void)zelvo::web_url::host_is_private(*host);
  (void)zelvo::web_url::host_is_loopback(*host);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static const Url http_base = *Url::parse("http://user:pw@example.com:8080/a/b/c?q#f");
  static const Url file_base = *Url::parse("file:///C:/a/b");
  static const Url opaque_base = *Url::parse("sc:opaque?q#f");
  // The cast gives the list one element type; a bare nullptr beside Url pointers would not deduce.
  for (const Url* base : {static_cast<const Url*>(nullptr), &http_base, &file_base, &opaque_base}) {
    const auto url = Url::parse(input, base);
    if (!url) continue;
    check_round_trip(*url);
    (void)url->origin_text();
    auto switched = *url;
    if (switched.set_protocol(url->is_special() ? "http" : "web+x")) check_round_trip(switched);
  }
  check_host(input, HostSyntax::Special);
  check_host(input, HostSyntax::Opaque);
  (void)zelvo::web_url::host_is_private(Host::domain(std::string(input)));
  return 0;
}
