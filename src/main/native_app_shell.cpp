#include "main/native_app_shell.hpp"

#include <algorithm>
#include <optional>

#include "framework/native.hpp"
#include "util/user_dirs.hpp"

namespace zelvo::startup {

namespace {

// Moves the window so that a window of `width` x `height` sits in the
// middle of the work area of its monitor.
void centre_at_size(GtkWindow* window, int width, int height) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  GdkMonitor* monitor = native ? gdk_display_get_monitor_at_window(display, native) : nullptr;
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    return;
  }
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  gtk_window_move(window, area.x + std::max(0, (area.width - width) / 2), area.y + std::max(0, (area.height - height) / 2));
}

class NativeAppShell final : public AppShell {
 public:
  NativeAppShell(framework::App& app, std::string identifier) : app_(app), identifier_(std::move(identifier)) {}

  Result<std::filesystem::path> config_dir() override { return util::app_config_dir(identifier_); }

  Result<std::optional<bool>> main_window_visible() override {
    // Shared with the UI thread, which may answer after the wait gave up.
    auto answer = std::make_shared<std::optional<std::optional<bool>>>();
    const bool answered = app_.call_on_main(
        [this, answer] {
          GtkWindow* window = framework::native_window(app_, kMainLabel);
          answer->emplace(window ? std::optional<bool>(gtk_widget_get_visible(GTK_WIDGET(window)) != FALSE)
                                 : std::nullopt);
        },
        kWindowQueryLimit);
    if (!answered || !*answer) return err("the main window did not answer in time");
    return **answer;
  }

  bool hide_main_window() override {
    auto found = std::make_shared<std::optional<bool>>();
    const bool answered = app_.call_on_main(
        [this, found] {
          GtkWindow* window = framework::native_window(app_, kMainLabel);
          if (window) gtk_widget_hide(GTK_WIDGET(window));
          found->emplace(window != nullptr);
        },
        kWindowQueryLimit);
    // Still queued: the hide happens when the UI thread gets to it.
    if (!answered || !*found) return true;
    return **found;
  }

  void show_main_window() override {
    // Posted in this order when called off the UI thread; errors (no such
    // window) are dropped.
    (void)app_.show_window(kMainLabel);
    (void)app_.unminimize_window(kMainLabel);
    (void)app_.focus_window(kMainLabel);
  }

  Status reset_window_layout(std::string_view window_label) override {
    ZTRY_STATUS(app_.unmaximize_window(window_label));
    ZTRY_STATUS(app_.set_window_resizable(window_label, true));
    ZTRY_STATUS(app_.set_window_size(window_label, kDefaultWindowWidth, kDefaultWindowHeight));
    // Centred for the size just asked for: the window reports its new size
    // only once the window manager has applied it.
    auto centred = std::make_shared<std::optional<Status>>();
    const bool answered = app_.call_on_main(
        [this, centred, label = std::string(window_label)] {
          GtkWindow* window = framework::native_window(app_, label);
          if (!window) {
            centred->emplace(err("window " + label + " not found"));
            return;
          }
          centre_at_size(window, kDefaultWindowWidth, kDefaultWindowHeight);
          centred->emplace(ok());
        },
        kWindowQueryLimit);
    if (!answered || !*centred) return err("the window did not answer in time");
    return std::move(**centred);
  }

  void restart() override { app_.restart(); }

 private:
  framework::App& app_;
  const std::string identifier_;
};

}  // namespace

std::shared_ptr<AppShell> make_native_app_shell(framework::App& app, std::string identifier) {
  return std::make_shared<NativeAppShell>(app, std::move(identifier));
}

}  // namespace zelvo::startup
