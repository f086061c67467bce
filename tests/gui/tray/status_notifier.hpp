#pragma once
// A stand-in for the desktop's status area on the session bus: a small
// StatusNotifierWatcher that records the items registering with it, and a
// client that reads an item's properties and its exported menu and clicks
// menu entries, as a status-area host does.
//
// The watcher is served from the main context of the thread that starts it
// (the thread running GTK), so the tray and the watcher share one loop. The
// client's calls block: make them off that thread (`off_loop`) while it keeps
// iterating.

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zt {

struct RegisteredItem {
  std::string bus_name;  // the registering connection
  std::string path;      // the object path it named
};

struct MenuEntry {
  int id = 0;
  std::string type;  // "" for a normal item, "separator" for a separator
  std::string label;
  bool enabled = true;
  bool visible = true;
};

class StatusNotifier {
 public:
  StatusNotifier();
  ~StatusNotifier();
  StatusNotifier(const StatusNotifier&) = delete;
  StatusNotifier& operator=(const StatusNotifier&) = delete;

  // Connects privately to the session bus and becomes
  // org.kde.StatusNotifierWatcher; false (with `error`) when it cannot.
  bool start(std::string& error);

  std::vector<RegisteredItem> items() const;

  // Blocking calls (any thread but the looping one).
  std::optional<std::string> string_property(const RegisteredItem& item, const char* name) const;
  std::optional<std::string> menu_path(const RegisteredItem& item) const;
  std::optional<std::vector<MenuEntry>> top_level_menu(const RegisteredItem& item, const std::string& menu) const;
  bool click(const RegisteredItem& item, const std::string& menu, int entry_id) const;

 private:
  static void on_method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                   GError**, gpointer self);

  GDBusConnection* connection_ = nullptr;
  guint registration_ = 0;
  mutable std::mutex mutex_;
  std::vector<RegisteredItem> items_;
};

// Iterates the calling thread's default main context until `done` holds or
// `limit` passed; returns whether it held.
bool loop_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Runs `work` on another thread while the calling thread keeps the default
// main context going (so that the tray answers), and returns its result.
template <class T>
T off_loop(std::function<T()> work);

}  // namespace zt

#include <future>
#include <thread>

template <class T>
T zt::off_loop(std::function<T()> work) {
  auto result = std::async(std::launch::async, std::move(work));
  loop_until([&] { return result.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; },
             std::chrono::seconds(30));
  return result.get();
}
