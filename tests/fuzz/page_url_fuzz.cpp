// Fuzzes the page address policy: whatever text is typed, an address that
// passes is either public web content or the tab's own granted origin, and
// never the shell's own ports.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "browser_webview/page_address_policy.hpp"
#include "web_url/address_class.hpp"

namespace bw = zelvo::browser_webview;
using zelvo::web_url::Url;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static constexpr std::array<std::uint16_t, 1> kOwnPorts = {4321};
  static const auto granted_origin = *Url::parse("http://localhost:3000/")->origin();

  bw::BrowserViews views;
  views.lock()->granted["tab"] = granted_origin;
  const auto result = bw::parse_page_url(views, "tab", input, kOwnPorts);
  if (!result.ok()) return 0;

  const Url& url = *result;
  if (url.scheme() != "http" && url.scheme() != "https") std::abort();
  if (!url.host()) std::abort();
  const bool is_public = !zelvo::web_url::host_is_private(*url.host());
  const auto origin = bw::loopback_origin(url);
  if (origin) {
    if (!(*origin == granted_origin) || is_public) std::abort();
  } else if (!is_public || !bw::navigation_allowed(url) || views.lock()->granted.count("tab") != 0) {
    std::abort();
  }
  // What passed reads back the same when the engine is handed its text.
  const auto again = Url::parse(url.href());
  if (!again || !(*again == url)) std::abort();
  return 0;
}
