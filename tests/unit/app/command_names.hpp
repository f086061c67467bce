/*
 * Holds a compile-time list of the web interface's commands, kept apart from the registry that
 * serves them so that the two can be compared. command_names_test.cpp walks it twice: once to
 * check the list itself (repeated names, name lengths, totals per subsystem and for synchronous
 * commands), and once to look up each built row in the result of startup::build_command_table and
 * compare the modes. Rows that are not built count in the first walk and are skipped in the
 * second. The rows are constant and grouped for the reader; neither walk depends on their order.
 */
#pragma once
// Every command of the web interface, with its owning subsystem and whether
// it runs synchronously, and whether its body is built yet. A subsystem
// that lands its commands flips `built` for them here; a name is never
// added to the table ahead of its body.

#include <array>
#include <string_view>

namespace zt {

// A type separate from framework::CommandMode, so the header needs nothing from the program
// itself. The test bridges the two by asking each whether it is Sync. Sync is the zero value, so a
// row left without values would read as Sync.
enum class Mode { Sync, Async };

// An aggregate whose rows are filled by position. A new field belongs at the end: put anywhere
// else, it shifts the meaning of the values in the existing rows.
struct CommandName {
  // A view of a string literal, which lives as long as the program, so a row owns no memory and
  // the view cannot dangle.
  std::string_view name;
  // The key under which the test counts totals. The numbers in use are 1, 3, 4, 6 to 11, 13 and
  // 14; the gaps do no harm, because the test's map has just the keys that occur.
  int subsystem;
  Mode mode;
  // Must change together with the registration. A row marked true without a registered command
  // fails the lookup, and a registered command whose row says false fails the comparison of name
  // sets. It is set per row, not per subsystem: 22 of the 24 rows of subsystem 1 are built.
  bool built;
};

// The size is written out and has to follow the rows. With a row too many the code does not
// compile; with one too few it does, and std::array fills the gap with an empty name, subsystem 0,
// Sync and false, which the length check and the totals then catch. 117 is the sum of the test's
// totals, 24+3+1+2+3+18+15+10+19+14+8, so a new command changes the size, its subsystem's total
// and, if synchronous, the count of 61.
inline constexpr std::array<CommandName, 117> kAllCommands = {{
    // Application core.
    {"set_training_active", 1, Mode::Sync, true},
    {"set_renderer_activity", 1, Mode::Sync, true},
    {"has_saved_window_state", 1, Mode::Sync, true},
    {"was_launched_hidden", 1, Mode::Sync, true},
    {"mark_in_app_relaunch", 1, Mode::Sync, true},
    {"relaunch_to_apply_gpu_rendering", 1, Mode::Sync, true},
    {"renderer_ready", 1, Mode::Sync, true},
    {"reveal_main_window", 1, Mode::Sync, true},
    {"clear_in_app_relaunch", 1, Mode::Sync, true},
    {"get_close_to_tray", 1, Mode::Sync, true},
    {"set_close_to_tray", 1, Mode::Sync, true},
    {"get_launch_at_login", 1, Mode::Sync, false},
    {"set_launch_at_login", 1, Mode::Sync, false},
    {"get_tray_icon_visible", 1, Mode::Sync, true},
    {"set_tray_icon_visible", 1, Mode::Sync, true},
    {"set_tray_server_status", 1, Mode::Sync, true},
    {"set_native_vibrancy", 1, Mode::Sync, true},
    {"set_gpu_rendering", 1, Mode::Sync, true},
    {"get_gpu_rendering", 1, Mode::Sync, true},
    {"take_native_layout_restored", 1, Mode::Sync, true},
    {"mark_app_window_layout_initialized", 1, Mode::Sync, true},
    {"reset_app_window_layout_initialized", 1, Mode::Sync, true},
    {"has_initialized_app_window_layout", 1, Mode::Sync, true},
    {"set_app_menu_actions", 1, Mode::Sync, true},
    // Quarno home and managed command-line environment.
    {"quarno_install_location", 3, Mode::Sync, true},
    {"reset_quarno_install_location", 3, Mode::Sync, true},
    {"choose_quarno_install_location", 3, Mode::Async, true},
    // Diagnostics.
    {"collect_support_diagnostics", 4, Mode::Async, true},
    // Backend install, update and repair.
    {"install_system_packages", 6, Mode::Sync, true},
    {"cancel_pending_elevation", 6, Mode::Sync, true},
    // Desktop preflight and sign-in.
    {"desktop_auth", 7, Mode::Async, true},
    {"desktop_clear_signed_out", 7, Mode::Async, true},
    {"desktop_mark_signed_out", 7, Mode::Async, true},
    // Backend lifecycle commands.
    {"open_models_dir", 8, Mode::Sync, true},
    {"open_logs_dir", 8, Mode::Sync, true},
    {"get_server_logs", 8, Mode::Sync, true},
    {"windows_long_paths_status", 8, Mode::Sync, true},
    {"desktop_preflight", 8, Mode::Async, true},
    {"check_install_status", 8, Mode::Async, true},
    {"start_install", 8, Mode::Async, true},
    {"start_managed_server", 8, Mode::Async, true},
    {"start_server", 8, Mode::Async, true},
    {"stop_server", 8, Mode::Async, true},
    {"check_health", 8, Mode::Async, true},
    {"check_backend_present", 8, Mode::Async, true},
    {"check_backend_is_gone", 8, Mode::Async, true},
    {"start_backend_update", 8, Mode::Async, true},
    {"confirm_backend_update", 8, Mode::Async, true},
    {"start_managed_repair", 8, Mode::Async, true},
    {"native_path_leases_usable", 8, Mode::Async, true},
    {"enable_windows_long_paths", 8, Mode::Async, true},
    // Native file intake.
    {"open_path_token", 9, Mode::Sync, true},
    {"reveal_path_token", 9, Mode::Sync, true},
    {"register_artifact_path", 9, Mode::Sync, true},
    {"consume_native_path_token", 9, Mode::Sync, true},
    {"register_native_dataset_path", 9, Mode::Sync, true},
    {"register_native_model_path", 9, Mode::Sync, true},
    {"register_native_attachment_path", 9, Mode::Sync, true},
    {"drain_native_intents", 9, Mode::Sync, true},
    {"pick_native_document_folder", 9, Mode::Async, true},
    {"pick_native_model_folder", 9, Mode::Async, true},
    {"pick_hugging_face_cache_dir", 9, Mode::Async, true},
    {"pick_native_model", 9, Mode::Async, true},
    {"read_native_attachment_file", 9, Mode::Async, true},
    {"read_native_clipboard_png", 9, Mode::Async, true},
    {"read_native_clipboard_files", 9, Mode::Async, true},
    // Native file save and import.
    {"cancel_native_file_save", 10, Mode::Sync, false},
    {"pick_native_training_config", 10, Mode::Async, false},
    {"pick_native_chat_import", 10, Mode::Async, false},
    {"read_native_chat_import_chunk", 10, Mode::Async, false},
    {"begin_native_file_save", 10, Mode::Async, false},
    {"append_native_file_save_chunk", 10, Mode::Async, false},
    {"finish_native_file_save", 10, Mode::Async, false},
    {"save_native_file", 10, Mode::Async, false},
    {"save_native_file_from_url", 10, Mode::Async, false},
    {"download_logs_to_downloads", 10, Mode::Async, false},
    // Embedded browser views.
    {"browser_view_supported", 11, Mode::Sync, false},
    {"browser_view_layered", 11, Mode::Sync, false},
    {"browser_view_input", 11, Mode::Sync, false},
    {"browser_view_close", 11, Mode::Sync, false},
    {"browser_view_zoom", 11, Mode::Sync, false},
    {"browser_view_action", 11, Mode::Sync, false},
    {"browser_view_grant", 11, Mode::Sync, false},
    {"browser_view_show", 11, Mode::Async, false},
    {"browser_view_open_background", 11, Mode::Async, false},
    {"browser_view_navigate", 11, Mode::Async, false},
    {"browser_view_mute", 11, Mode::Async, false},
    {"browser_view_clear_data", 11, Mode::Async, false},
    {"browser_view_eval", 11, Mode::Async, false},
    {"browser_view_agent", 11, Mode::Async, false},
    {"browser_view_annotate", 11, Mode::Async, false},
    {"browser_view_find", 11, Mode::Async, false},
    {"browser_view_print", 11, Mode::Async, false},
    {"browser_capture", 11, Mode::Async, false},
    {"reset_microphone_permission", 11, Mode::Async, false},
    // Browser downloads and file hand-off.
    {"browser_file_reveal", 13, Mode::Sync, false},
    {"browser_file_path", 13, Mode::Sync, false},
    {"browser_file_open", 13, Mode::Sync, false},
    {"browser_file_apps", 13, Mode::Sync, false},
    {"browser_download_folder", 13, Mode::Sync, false},
    {"browser_download_folder_reset", 13, Mode::Sync, false},
    {"browser_download_decide", 13, Mode::Sync, false},
    {"browser_download_forget", 13, Mode::Sync, false},
    {"browser_download_exists", 13, Mode::Sync, false},
    {"browser_download_open", 13, Mode::Sync, false},
    {"browser_download_reveal", 13, Mode::Sync, false},
    {"browser_file_local_copy", 13, Mode::Async, false},
    {"browser_download_folder_pick", 13, Mode::Async, false},
    {"browser_download_save", 13, Mode::Async, false},
    // Desktop self-update.
    {"desktop_update_bundle_status", 14, Mode::Sync, true},
    {"desktop_update_policy", 14, Mode::Sync, true},
    {"check_desktop_update", 14, Mode::Async, true},
    {"check_desktop_manual_update", 14, Mode::Async, true},
    {"download_desktop_update", 14, Mode::Async, true},
    {"install_desktop_update", 14, Mode::Async, true},
    {"desktop_update_cleanup_armed", 14, Mode::Async, true},
    {"resume_desktop_update_cleanup", 14, Mode::Async, true},
}};

}  // namespace zt
