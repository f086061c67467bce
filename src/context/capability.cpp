/*
 * Decides which framework commands the web interface may call and which links fit the opener's
 * scope. Both answers come from constant tables, with no changing state, so the functions can be
 * called in any order. capability_allows judges the caller first, then searches the sorted command
 * table; opener_scope_allows compares the start of a URL with a few prefixes. The two are
 * independent: a grant for "plugin:opener|open_url" says nothing about the URL passed to it.
 */
#include "context/capability.hpp"

#include <algorithm>
#include <array>

namespace zelvo::context {

namespace {

using namespace std::string_view_literals;

// Byte order, so that a lookup is a binary search and a test can see the
// table has no duplicate.
constexpr std::array kGranted = {
    "plugin:app|bundle_type"sv,
    "plugin:app|framework_version"sv,
    "plugin:app|identifier"sv,
    "plugin:app|name"sv,
    "plugin:app|register_listener"sv,
    "plugin:app|remove_listener"sv,
    "plugin:app|supports_multiple_windows"sv,
    "plugin:app|version"sv,
    "plugin:clipboard-manager|read_image"sv,
    "plugin:clipboard-manager|write_text"sv,
    "plugin:deep-link|get_current"sv,
    "plugin:event|emit"sv,
    "plugin:event|emit_to"sv,
    "plugin:event|listen"sv,
    "plugin:event|unlisten"sv,
    "plugin:image|from_bytes"sv,
    "plugin:image|from_path"sv,
    "plugin:image|new"sv,
    "plugin:image|rgba"sv,
    "plugin:image|size"sv,
    "plugin:menu|append"sv,
    "plugin:menu|create_default"sv,
    "plugin:menu|get"sv,
    "plugin:menu|insert"sv,
    "plugin:menu|is_checked"sv,
    "plugin:menu|is_enabled"sv,
    "plugin:menu|items"sv,
    "plugin:menu|new"sv,
    "plugin:menu|popup"sv,
    "plugin:menu|prepend"sv,
    "plugin:menu|remove"sv,
    "plugin:menu|remove_at"sv,
    "plugin:menu|set_accelerator"sv,
    "plugin:menu|set_as_app_menu"sv,
    "plugin:menu|set_as_help_menu_for_nsapp"sv,
    "plugin:menu|set_as_window_menu"sv,
    "plugin:menu|set_as_windows_menu_for_nsapp"sv,
    "plugin:menu|set_checked"sv,
    "plugin:menu|set_enabled"sv,
    "plugin:menu|set_icon"sv,
    "plugin:menu|set_text"sv,
    "plugin:menu|text"sv,
    "plugin:notification|is_permission_granted"sv,
    "plugin:notification|notify"sv,
    "plugin:notification|request_permission"sv,
    "plugin:opener|open_url"sv,
    "plugin:path|basename"sv,
    "plugin:path|dirname"sv,
    "plugin:path|extname"sv,
    "plugin:path|is_absolute"sv,
    "plugin:path|join"sv,
    "plugin:path|normalize"sv,
    "plugin:path|resolve"sv,
    "plugin:path|resolve_directory"sv,
    "plugin:process|exit"sv,
    "plugin:process|restart"sv,
    "plugin:resources|close"sv,
    "plugin:tray|get_by_id"sv,
    "plugin:tray|new"sv,
    "plugin:tray|remove_by_id"sv,
    "plugin:tray|set_icon"sv,
    "plugin:tray|set_icon_as_template"sv,
    "plugin:tray|set_icon_with_as_template"sv,
    "plugin:tray|set_menu"sv,
    "plugin:tray|set_show_menu_on_left_click"sv,
    "plugin:tray|set_temp_dir_path"sv,
    "plugin:tray|set_title"sv,
    "plugin:tray|set_tooltip"sv,
    "plugin:tray|set_visible"sv,
    "plugin:updater|check"sv,
    "plugin:updater|download"sv,
    "plugin:updater|download_and_install"sv,
    "plugin:updater|install"sv,
    "plugin:webview|get_all_webviews"sv,
    "plugin:webview|internal_toggle_devtools"sv,
    "plugin:webview|set_webview_zoom"sv,
    "plugin:webview|webview_position"sv,
    "plugin:webview|webview_size"sv,
    "plugin:window-state|filename"sv,
    "plugin:window-state|restore_state"sv,
    "plugin:window-state|save_window_state"sv,
    "plugin:window|activity_name"sv,
    "plugin:window|available_monitors"sv,
    "plugin:window|center"sv,
    "plugin:window|close"sv,
    "plugin:window|current_monitor"sv,
    "plugin:window|cursor_position"sv,
    "plugin:window|get_all_windows"sv,
    "plugin:window|hide"sv,
    "plugin:window|inner_position"sv,
    "plugin:window|inner_size"sv,
    "plugin:window|internal_toggle_maximize"sv,
    "plugin:window|is_always_on_top"sv,
    "plugin:window|is_closable"sv,
    "plugin:window|is_decorated"sv,
    "plugin:window|is_enabled"sv,
    "plugin:window|is_focused"sv,
    "plugin:window|is_fullscreen"sv,
    "plugin:window|is_maximizable"sv,
    "plugin:window|is_maximized"sv,
    "plugin:window|is_minimizable"sv,
    "plugin:window|is_minimized"sv,
    "plugin:window|is_resizable"sv,
    "plugin:window|is_visible"sv,
    "plugin:window|minimize"sv,
    "plugin:window|monitor_from_point"sv,
    "plugin:window|outer_position"sv,
    "plugin:window|outer_size"sv,
    "plugin:window|primary_monitor"sv,
    "plugin:window|request_user_attention"sv,
    "plugin:window|scale_factor"sv,
    "plugin:window|scene_identifier"sv,
    "plugin:window|set_focus"sv,
    "plugin:window|set_position"sv,
    "plugin:window|set_resizable"sv,
    "plugin:window|set_size"sv,
    "plugin:window|set_size_constraints"sv,
    "plugin:window|set_theme"sv,
    "plugin:window|show"sv,
    "plugin:window|start_dragging"sv,
    "plugin:window|start_resize_dragging"sv,
    "plugin:window|theme"sv,
    "plugin:window|title"sv,
    "plugin:window|toggle_maximize"sv,
    "plugin:window|unmaximize"sv,
    "plugin:window|unminimize"sv,
};

constexpr std::array kOpenerAllowed = {"https://"sv, "http://"sv, "mailto:"sv};

}  // namespace

// The span views a constant array with static storage, so it stays valid for the whole run and
// callers need no copy.
std::span<const std::string_view> main_capability_commands() { return kGranted; }

// All three conditions must hold: local origin, the exact label and a listed key. There are no
// wildcards or group grants, so a new command needs its own entry in the table.
bool capability_allows(std::string_view key, bool local_origin, std::string_view webview_label) {
  // The caller is judged before the key, so a remote page or another web view is refused even for
  // a granted command. The label comparison is exact and case-sensitive; an empty label fails.
  if (!local_origin || webview_label != kCapabilityWebview) return false;
  // The search relies on the table's byte order; a misplaced entry could make granted keys look
  // absent. Punctuation counts too: "plugin:window-state|" sorts before "plugin:window|" because
  // "-" is below "|". Whole keys are compared, so "plugin:menu|remove" does not grant
  // "plugin:menu|remove_at".
  return std::binary_search(kGranted.begin(), kGranted.end(), key);
}

// One matching prefix is enough, and the text after it is not examined, so "mailto:" alone passes.
// A URL shorter than a prefix is handled by substr, which returns what there is: "http:" stays
// five characters and matches nothing, and an empty URL is refused.
bool opener_scope_allows(std::string_view url) {
  // The scope's patterns are a fixed prefix followed by "*"; the scheme is
  // compared as written, as the glob does.
  return std::any_of(kOpenerAllowed.begin(), kOpenerAllowed.end(),
                     [&](std::string_view prefix) { return url.substr(0, prefix.size()) == prefix; });
}

}  // namespace zelvo::context
