#pragma once
// The script every application page's top frame gets at document start: it
// holds this launch's bridge token in a closure and defines the page's global
// object. Nothing else on the page can read the token, and frames of other
// origins never get the script.

#include <string>
#include <string_view>
#include <vector>

namespace zelvo::framework {

// The name of the script message channel the bridge listens on.
inline constexpr const char* kBridgeChannel = "zelvo";
// The page function native code calls to hand an event to the listeners.
inline constexpr const char* kEventDispatcher = "__ZELVO_DISPATCH__";

// `byte_reply_commands`: the commands the page calls through the shell's
// web-process extension, when it is loaded, even without a body.
std::string bridge_page_script(std::string_view token, const std::vector<std::string>& byte_reply_commands);

// The body of the function that delivers one event; it takes the arguments
// `event` (the name) and `payload` (the JSON text), both passed as data.
std::string_view event_dispatch_body();

}  // namespace zelvo::framework
