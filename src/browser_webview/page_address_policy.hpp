#pragma once
// Which addresses a browser tab may open. Tabs show public web pages only;
// the one exception is a loopback address the user typed into a tab's
// address bar, which is granted to that tab, and even then never the
// shell's own backend. The egress proxy refuses the same private hosts
// (web_url::host_is_private), so a page cannot reach around these rules.
//
// Every rule but `parse_page_url` is a pure function of parsed URLs.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "browser_webview/views_state.hpp"
#include "util/result.hpp"
#include "web_url/url.hpp"

namespace zelvo::browser_webview {

inline constexpr std::string_view kNotAUrl = "not a URL";
inline constexpr std::string_view kZelvosOwnAddress = "this address is Zelvo's own";
inline constexpr std::string_view kOnlyPublicAddresses = "only public web addresses open in the browser";
inline constexpr std::string_view kLocalOnlyWhenTyped = "local addresses open only when typed in the address bar";

// The backend is looked for on 8888 to 8908, and the system hands out
// ephemeral ports from 32768 up: a loopback page on any of these may be the
// shell's own listener rather than the user's development server.
bool is_reserved_local_port(std::uint16_t port);

// The origin of an http or https URL on a loopback host ("localhost",
// 127.0.0.0/8, ::1); none for any other URL.
std::optional<web_url::Origin> loopback_origin(const web_url::Url& url);

// The loopback origin that may be granted to a tab; none when the URL is no
// loopback http(s) URL. "this address is Zelvo's own" when its port (or the
// scheme's default) is reserved or is one of `own_ports` (the port of the
// backend the shell supervises).
Result<std::optional<web_url::Origin>> local_origin(const web_url::Url& url, std::span<const std::uint16_t> own_ports);

// Whether a page may navigate to the URL: data, blob and about always;
// http and https on a host that is not private; nothing else.
bool navigation_allowed(const web_url::Url& url);

// Who asks to open an address in a new tab.
enum class RequestingTab {
  Public,     // an ordinary tab
  LocalPage,  // a tab made for a granted loopback origin
};

// Whether a page's request for a new window on this URL becomes a new tab:
// every public http(s) address, and a loopback http(s) address only when a
// local page asks.
bool opens_in_tab(const web_url::Url& url, RequestingTab requester);

// Checks the address text typed for a tab. The text is trimmed of white
// space and must be an absolute URL ("not a URL" otherwise; nothing is
// guessed or searched). A loopback address passes only when it is the
// tab's granted origin; a public http(s) address passes and ends the tab's
// grant; everything else is refused with the policy's texts.
Result<web_url::Url> parse_page_url(BrowserViews& views, std::string_view tab_id, std::string_view text,
                                    std::span<const std::uint16_t> own_ports);

}  // namespace zelvo::browser_webview
