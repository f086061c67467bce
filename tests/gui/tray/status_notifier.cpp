/*
 * Plays both ends of the status-area protocol over one private bus connection. The watcher end is
 * exported by start() and answered by static callbacks that reach the object through their user
 * data, adding each registered item to a list under a mutex. The client end takes an item from
 * that list and makes blocking calls to the item's own connection for its properties, menu layout
 * and clicks. start() must succeed before any client call, and the main loop has to keep turning
 * while such a call waits. loop_until provides that turning with a time limit.
 */
#include "status_notifier.hpp"

#include <thread>

namespace zt {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
// Applies to each call by itself; a timeout comes back as a failed call, like an error reply.
constexpr int kCallTimeoutMs = 5000;

constexpr const char* kWatcherXml = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" name="service" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" name="service" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Consumes args when they are floating, as a fresh g_variant_new result is. A reply whose type
// differs from reply_type counts as a failure, while a null reply_type accepts whatever comes. The
// caller owns the returned reply; null means the error has already been printed.
GVariant* call(GDBusConnection* c, const std::string& bus_name, const std::string& path, const char* interface,
               const char* method, GVariant* args, const char* reply_type) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(c, bus_name.c_str(), path.c_str(), interface, method, args,
                                                reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (!reply) {
    g_printerr("D-Bus call %s.%s failed: %s\n", interface, method, error ? error->message : "?");
    g_clear_error(&error);
  }
  return reply;
}

std::optional<GVariant*> property(GDBusConnection* c, const RegisteredItem& item, const char* name) {
  GVariant* reply = call(c, item.bus_name, item.path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kItemInterface, name), "(v)");
  if (!reply) return std::nullopt;
  GVariant* value = nullptr;
  // The value comes out of its box with a reference of its own, so it survives the release of the
  // reply and the caller must unref it.
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

}  // namespace

StatusNotifier::StatusNotifier() = default;

StatusNotifier::~StatusNotifier() {
  if (connection_) {
    // Unregister before dropping the connection: the exported object holds a bare pointer to this
    // instance. Both checks also cover a start() that failed halfway.
    if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
    g_object_unref(connection_);
  }
}

bool StatusNotifier::start(std::string& error) {
  GError* e = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (address) {
    // A connection of its own gives the watcher a separate unique name, so a tray in the same
    // process that uses the shared connection still reaches it over the bus. The message-bus flag
    // makes GIO say Hello, without which the bus assigns no name.
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    g_free(address);
  }
  if (!connection_) {
    error = std::string("no session bus: ") + (e ? e->message : "?");
    g_clear_error(&e);
    return false;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, &e);
  if (!node) {
    error = e ? e->message : "bad watcher description";
    g_clear_error(&e);
    return false;
  }
  static const GDBusInterfaceVTable vtable = {
      &StatusNotifier::on_method_call, &StatusNotifier::on_get_property, nullptr, {}};
  // Exported before the name is requested, so whoever sees the name appear finds the object
  // already there. Calls are dispatched on the main context that is the thread default here. GIO
  // keeps its own reference to the interface description, so the node can be released right after.
  registration_ =
      g_dbus_connection_register_object(connection_, kWatcherPath, node->interfaces[0], &vtable, this, nullptr, &e);
  g_dbus_node_info_unref(node);
  if (!registration_) {
    error = e ? e->message : "cannot export the watcher";
    g_clear_error(&e);
    return false;
  }
  // DBUS_NAME_FLAG_DO_NOT_QUEUE; 1 is DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER.
  GVariant* reply = call(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "RequestName", g_variant_new("(su)", kWatcherName, 4u), "(u)");
  // Stays 0 when the call fails, so a failed request and a name owned by someone else end in the
  // same error below.
  guint32 answer = 0;
  if (reply) {
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
  }
  if (answer != 1) {
    error = "could not own " + std::string(kWatcherName);
    return false;
  }
  return true;
}

void StatusNotifier::on_method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                                    const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                                    gpointer self) {
  auto* me = static_cast<StatusNotifier*>(self);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    // Borrowed from parameters, so it is valid only during this call; the item below takes copies.
    g_variant_get(parameters, "(&s)", &service);
    // Items name either their object path (on the calling connection) or a
    // bus name (with the default path).
    RegisteredItem item;
    // From sender ":1.7", the argument "/a/Item" gives {":1.7", "/a/Item"}, while the argument
    // ":1.7" gives {":1.7", "/StatusNotifierItem"}.
    if (service[0] == '/') {
      item = {sender, service};
    } else {
      item = {service, "/StatusNotifierItem"};
    }
    {
      // items() may be copying the list on another thread. An item that registers twice is listed
      // twice.
      std::lock_guard lock(me->mutex_);
      me->items_.push_back(item);
    }
  }
  // Every method gets this empty reply, host registration included, which is otherwise ignored.
  // The call also gives up the invocation, so it must run exactly once.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* StatusNotifier::on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                          const gchar* property, GError**, gpointer self) {
  auto* me = static_cast<StatusNotifier*>(self);
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  GVariantBuilder names;
  g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
  std::lock_guard lock(me->mutex_);
  // Falls through to here for the list of items, each written as bus name and path joined, such as
  // ":1.7/StatusNotifierItem".
  for (const auto& item : me->items_) g_variant_builder_add(&names, "s", (item.bus_name + item.path).c_str());
  return g_variant_builder_end(&names);
}

std::vector<RegisteredItem> StatusNotifier::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

std::optional<std::string> StatusNotifier::string_property(const RegisteredItem& item, const char* name) const {
  auto value = property(connection_, item, name);
  if (!value) return std::nullopt;
  std::optional<std::string> out;
  // The menu property may arrive as an object path rather than a plain string, so both are read; a
  // value of another type yields nullopt, just as a failed call does.
  if (g_variant_is_of_type(*value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(*value, G_VARIANT_TYPE_OBJECT_PATH))
    out = g_variant_get_string(*value, nullptr);
  g_variant_unref(*value);
  return out;
}

std::optional<std::string> StatusNotifier::menu_path(const RegisteredItem& item) const {
  return string_property(item, "Menu");
}

std::optional<std::vector<MenuEntry>> StatusNotifier::top_level_menu(const RegisteredItem& item,
                                                                     const std::string& menu) const {
  const gchar* no_properties[] = {nullptr};
  // Asks for the root (id 0) to a depth of 1, so submenus are not expanded, and the empty name
  // list requests all properties.
  GVariant* reply = call(connection_, item.bus_name, menu, kMenuInterface, "GetLayout",
                         g_variant_new("(ii^as)", 0, 1, no_properties), "(u(ia{sv}av))");
  if (!reply) return std::nullopt;
  // The reply is (revision, (id, properties, children)), hence child 1 for the root and its child
  // 2 for the entries.
  GVariant* root = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  std::vector<MenuEntry> entries;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // Each entry is wrapped in a variant of its own and has to be unboxed before its fields can be
    // read.
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry entry;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &entry.id, &props, nullptr);
    const gchar* text = nullptr;
    gboolean flag = FALSE;
    // The text points into props, so it is copied into the entry before props is released. A
    // missing type leaves the empty string of a normal item.
    if (g_variant_lookup(props, "type", "&s", &text)) entry.type = text;
    if (g_variant_lookup(props, "label", "&s", &text)) entry.label = text;
    // dbusmenu leaves out properties that have their default value.
    if (g_variant_lookup(props, "enabled", "b", &flag)) entry.enabled = flag;
    if (g_variant_lookup(props, "visible", "b", &flag)) entry.visible = flag;
    entries.push_back(entry);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return entries;
}

// True means the item answered the call, not that the action has finished; wait for its effect
// separately.
bool StatusNotifier::click(const RegisteredItem& item, const std::string& menu, int entry_id) const {
  GVariant* reply = call(connection_, item.bus_name, menu, kMenuInterface, "Event",
                         g_variant_new("(isvu)", entry_id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

// The condition is tested before the clock, so even a zero limit tests it once. Iterations do not
// block, since a blocking one could sleep past the deadline; the 2 ms pause comes only when
// nothing was dispatched. A condition that is never true simply runs the loop for the whole limit.
bool loop_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace zt
