#pragma once
// The main window's capability: which of the framework's own commands
// ("plugin:<group>|<command>") the web interface may call. Every grant is for
// the application's own pages in the web view labelled "main"; a key missing
// here is refused whatever the caller. The shell's own commands are not in
// this table: the invoke gate judges them.

#include <span>
#include <string>
#include <string_view>

namespace zelvo::context {

// The granted keys in byte order.
std::span<const std::string_view> main_capability_commands();

// The web view every grant names.
inline constexpr std::string_view kCapabilityWebview = "main";

// Whether a framework command may run for a caller: a granted key, called
// from one of the application's own pages (`local_origin`) in the web view
// the grant names.
bool capability_allows(std::string_view key, bool local_origin, std::string_view webview_label);

// The link opener's scope: only web pages over HTTPS or HTTP and mail links.
bool opener_scope_allows(std::string_view url);

}  // namespace zelvo::context
