// File drags over the application's web views.
//
// WebKit is a drop target of its own and asks for the dragged data while the
// pointer moves over the view; the file list arrives with that data, so the
// first report of a drag (DragEnter) comes when it does. GTK sends a leave
// right before every drop, so a leave is reported only once the main loop
// is idle again and no drop followed it. A drop of files is finished here and
// never handed to WebKit: the page learns of it from the shell's own events,
// and the main view never navigates to a dropped file. Only drags from other
// programs count: one from a widget of the shell's own is WebKit's alone.

#include <gtk/gtk.h>

#include <filesystem>
#include <vector>

#include "framework/app_impl.hpp"

namespace zelvo::framework {

namespace {

constexpr const char* kUriListTarget = "text/uri-list";

struct DragState {
  WebviewEntry* entry = nullptr;
  bool entered = false;  // the file list arrived and DragEnter was reported
  std::vector<std::filesystem::path> paths;
  int x = 0;  // the last pointer position, physical pixels
  int y = 0;
  guint pending_leave = 0;
  // A drop came before the file list: it is finished when the list arrives.
  GdkDragContext* pending_drop = nullptr;
  guint pending_drop_time = 0;

  ~DragState() {
    if (pending_leave) g_source_remove(pending_leave);
    if (pending_drop) g_object_unref(pending_drop);
  }
};

void report(DragState& state, WebviewEvent::Kind kind) {
  App::Impl& impl = *state.entry->impl;
  if (!impl.webview_events) return;
  WebviewEvent event;
  event.kind = kind;
  event.webview_label = state.entry->label;
  if (kind == WebviewEvent::Kind::DragEnter || kind == WebviewEvent::Kind::DragDrop) event.paths = state.paths;
  if (kind != WebviewEvent::Kind::DragLeave) {
    event.x = state.x;
    event.y = state.y;
  }
  impl.webview_events(impl.app, event);
}

void cancel_pending_leave(DragState& state) {
  if (!state.pending_leave) return;
  g_source_remove(state.pending_leave);
  state.pending_leave = 0;
}

void forget_drag(DragState& state) {
  state.entered = false;
  state.paths.clear();
}

// The local files among the URIs; other locations are not files of this
// machine and are left out.
std::vector<std::filesystem::path> local_paths(GtkSelectionData* data) {
  std::vector<std::filesystem::path> out;
  g_auto(GStrv) uris = gtk_selection_data_get_uris(data);
  for (gchar** uri = uris; uri && *uri; ++uri) {
    g_autofree gchar* path = g_filename_from_uri(*uri, nullptr, nullptr);
    if (path) out.emplace_back(path);
  }
  return out;
}

// A drag that starts in one of this process's own widgets (a browser tab
// above all, whose page chooses what its drag carries) is not the user
// handing files to the shell: only a drag from another program is.
bool from_this_process(GdkDragContext* context) { return gtk_drag_get_source_widget(context) != nullptr; }

bool carries_uri_list(GdkDragContext* context) {
  const GdkAtom uri_list = gdk_atom_intern_static_string(kUriListTarget);
  for (GList* l = gdk_drag_context_list_targets(context); l; l = l->next)
    if (GDK_POINTER_TO_ATOM(l->data) == uri_list) return true;
  return false;
}

void remember_position(DragState& state, GtkWidget* view, int x, int y) {
  const int scale = gtk_widget_get_scale_factor(view);
  state.x = x * scale;
  state.y = y * scale;
}

void finish_drop(DragState& state, GdkDragContext* context, guint time) {
  const bool dropped = state.entered;
  if (dropped) report(state, WebviewEvent::Kind::DragDrop);
  gtk_drag_finish(context, dropped, FALSE, time);
  forget_drag(state);
}

void on_drag_data_received(GtkWidget* view, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                           guint, gpointer user) {
  auto& state = *static_cast<DragState*>(user);
  if (gtk_selection_data_get_target(data) != gdk_atom_intern_static_string(kUriListTarget)) return;
  if (from_this_process(context)) return;
  if (!state.entered) {
    state.paths = local_paths(data);
    if (!state.paths.empty()) {
      state.entered = true;
      report(state, WebviewEvent::Kind::DragEnter);
    }
  }
  if (state.pending_drop == context) {
    // Asked for by the drop below, not by WebKit, which must not see it.
    g_signal_stop_emission_by_name(view, "drag-data-received");
    g_object_unref(state.pending_drop);
    state.pending_drop = nullptr;
    finish_drop(state, context, state.pending_drop_time);
  }
}

gboolean on_drag_motion(GtkWidget* view, GdkDragContext*, gint x, gint y, guint, gpointer user) {
  auto& state = *static_cast<DragState*>(user);
  remember_position(state, view, x, y);
  cancel_pending_leave(state);
  if (state.entered) report(state, WebviewEvent::Kind::DragOver);
  return FALSE;  // WebKit goes on with its own handling of the motion
}

gboolean report_leave(gpointer user) {
  auto& state = *static_cast<DragState*>(user);
  state.pending_leave = 0;
  if (state.entered) report(state, WebviewEvent::Kind::DragLeave);
  forget_drag(state);
  return G_SOURCE_REMOVE;
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer user) {
  auto& state = *static_cast<DragState*>(user);
  if (!state.entered || state.pending_leave) return;
  state.pending_leave = g_idle_add(report_leave, &state);
}

gboolean on_drag_drop(GtkWidget* view, GdkDragContext* context, gint x, gint y, guint time, gpointer user) {
  auto& state = *static_cast<DragState*>(user);
  cancel_pending_leave(state);
  // Not files, or not from another program: WebKit's own drop.
  if (!carries_uri_list(context) || from_this_process(context)) return FALSE;
  remember_position(state, view, x, y);
  if (state.entered) {
    finish_drop(state, context, time);
    return TRUE;
  }
  // Dropped before the file list arrived: ask for it and finish then.
  if (state.pending_drop) g_object_unref(state.pending_drop);
  state.pending_drop = GDK_DRAG_CONTEXT(g_object_ref(context));
  state.pending_drop_time = time;
  gtk_drag_get_data(view, context, gdk_atom_intern_static_string(kUriListTarget), time);
  return TRUE;
}

void free_drag_state(gpointer data) { delete static_cast<DragState*>(data); }

}  // namespace

void App::Impl::attach_drop_events(WebviewEntry& entry) {
  if (!webview_events) return;
  auto* state = new DragState{};
  state->entry = &entry;
  // The state lives as long as the view and goes with it.
  g_object_set_data_full(G_OBJECT(entry.view), "zelvo-drag-state", state, free_drag_state);
  g_signal_connect(entry.view, "drag-data-received", G_CALLBACK(on_drag_data_received), state);
  g_signal_connect(entry.view, "drag-motion", G_CALLBACK(on_drag_motion), state);
  g_signal_connect(entry.view, "drag-leave", G_CALLBACK(on_drag_leave), state);
  g_signal_connect(entry.view, "drag-drop", G_CALLBACK(on_drag_drop), state);
}

}  // namespace zelvo::framework
