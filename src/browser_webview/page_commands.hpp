#pragma once
// The browser commands that act inside a tab's page or on its profile:
// page evaluation and agent commands, annotation and find, capture and
// print, mute, clearing browsing data and the microphone permission reset.
// The bodies run on the shared async runtime and reach GTK through
// `ViewHost` and `PageHost`, both shared state.

#include "framework/command.hpp"

namespace zelvo::browser_webview {

// The label of the hidden view that reaches the shared profile while its
// website data is cleared; also the label of a tab whose id is "clear".
inline constexpr std::string_view kClearingLabel = "zelvo-browser-clear";

void register_page_commands(framework::CommandTable& table);

// Besides the gate, the browser commands answer any caller but the main
// view with the browser views' own refusal ("not allowed from this webview").
Status require_main_caller(const framework::CommandContext& ctx);

}  // namespace zelvo::browser_webview
