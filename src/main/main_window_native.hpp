#pragma once
// The native adjustments the setup hook makes on the main window and its web
// view.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace zelvo::startup {

// Re-applies, once, the resizable flag the window has when its first
// configure event arrives, after the handlers connected before this one ran
// for that event; later configure events are left alone.
void keep_resizable_across_first_configure(GtkWindow* window);

// Media streams on, spell checking (unless a portable bundle runs its own
// WebKitGTK), and camera and microphone requests of the app's own pages
// granted without a prompt.
void setup_linux_media_permissions(WebKitWebView* view);

// Whether a permission request of the main web view is granted here: camera
// or microphone, asked by a page of the app's origin. Everything else gets
// WebKit's default answer.
bool grants_media_request(WebKitPermissionRequest* request, const char* page_uri);

}  // namespace zelvo::startup
