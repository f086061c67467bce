/*
 * Claims a name on the D-Bus session bus, or forwards this launch's arguments to the process that
 * already owns it. claim registers the callback object, requests the name and, when another
 * process holds it, calls that owner's method. On the owner's side on_method_call unpacks the call
 * and passes it to Impl::deliver, which runs the handler or keeps the launch until set_handler
 * drains the queue. Both sides derive object path and interface from the identifier, so they must
 * be given the same one.
 */
#include "main/single_instance.hpp"

#include <fmt/format.h>
#include <gio/gio.h>

#include <utility>

#include "logging/log.hpp"
#include "main/preferences.hpp"

namespace zelvo::startup {

namespace {

constexpr const char* kInterface = "SingleInstance";
constexpr const char* kMethod = "ExecuteCallback";
constexpr const char* kIntrospection =
    "<node><interface name='%s'><method name='ExecuteCallback'>"
    "<arg type='as' name='argv' direction='in'/><arg type='s' name='cwd' direction='in'/>"
    "</method></interface></node>";
// Without this flag the bus would queue the loser and could give it the name later, after it had
// forwarded its arguments.
constexpr guint32 kNameFlagDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;
constexpr int kForwardTimeoutMs = 10000;

// "ai.zelvo.desktop" -> "/ai/zelvo/desktop": object paths take letters,
// digits and underscores only.
std::string object_path_of(const std::string& name) {
  // "my-app.x" gives "/my_app/x": the dash becomes an underscore, the dot starts a new path
  // element.
  std::string out = "/";
  for (char c : name) {
    if (c == '.')
      out += '/';
    else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')
      out += c;
    else
      out += '_';
  }
  return out;
}

std::string gerror_text(GError* error) { return error && error->message ? error->message : "unknown error"; }

}  // namespace

struct SingleInstance::Impl {
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint registration = 0;
  std::string name;
  bool owns_name = false;
  SecondLaunchHandler handler;
  std::vector<std::pair<std::vector<std::string>, std::string>> waiting;

  ~Impl() {
    // Unregistering comes first: it needs the connection, and the registration holds a raw pointer
    // to this Impl.
    if (registration && bus) g_dbus_connection_unregister_object(bus, registration);
    if (node) g_dbus_node_info_unref(node);
    if (bus) g_object_unref(bus);
  }

  void deliver(std::vector<std::string> argv, std::string cwd) {
    if (handler)
      handler(std::move(argv), std::move(cwd));
    else
      waiting.emplace_back(std::move(argv), std::move(cwd));
  }
};

namespace {

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* impl = static_cast<SingleInstance::Impl*>(data);
  // g_variant_get below needs exactly this type: an array of strings, then one string.
  if (std::string_view(method) != kMethod || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ass)"))) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "unknown method");
    return;
  }
  g_autoptr(GVariantIter) iter = nullptr;
  const gchar* cwd = nullptr;
  g_variant_get(parameters, "(as&s)", &iter, &cwd);
  std::vector<std::string> argv;
  const gchar* arg = nullptr;
  while (g_variant_iter_next(iter, "&s", &arg)) argv.emplace_back(arg);
  // The reply goes out before the handler runs, so the handler's work does not count against the
  // second launch's ten-second limit.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  impl->deliver(std::move(argv), cwd ? cwd : "");
}

const GDBusInterfaceVTable kVtable = {on_method_call, nullptr, nullptr, {}};

// Returns the bus's answer code, whichever it is; an error means that the call itself failed. A
// name held by another process is therefore a success here, and claim tells it apart by the code.
Result<guint32> request_name(GDBusConnection* bus, const std::string& name) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), kNameFlagDoNotQueue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, &error);
  if (!reply) return err(gerror_text(error));
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  return answer;
}

}  // namespace

SingleInstance::SingleInstance(Role role) : role_(role), impl_(std::make_unique<Impl>()) {}

SingleInstance::~SingleInstance() = default;

Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(const std::string& identifier,
                                                              const std::vector<std::string>& argv,
                                                              const std::string& cwd) {
  // Primary is the starting role, so the returns after a warning below yield a shell that runs
  // without the name: owns_name stays false and release does nothing.
  std::unique_ptr<SingleInstance> self(new SingleInstance(Role::Primary));
  Impl& im = *self->impl_;
  im.name = identifier;
  const std::string path = object_path_of(identifier);
  const std::string interface = identifier + "." + kInterface;

  g_autoptr(GError) error = nullptr;
  im.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!im.bus) {
    log::warn(kShellTarget, "No session bus ({}); running without the single-instance check", gerror_text(error));
    return self;
  }
  // The object is in place before the name is taken, so that a second
  // launch never finds the name without its object.
  g_autofree gchar* xml = g_strdup_printf(kIntrospection, interface.c_str());
  im.node = g_dbus_node_info_new_for_xml(xml, &error);
  if (!im.node) return err(fmt::format("the single-instance interface is invalid: {}", gerror_text(error)));
  // The address of im stays valid as callback data because the Impl lives on the heap and does not
  // move when self is returned.
  im.registration = g_dbus_connection_register_object(im.bus, path.c_str(), im.node->interfaces[0], &kVtable, &im,
                                                     nullptr, &error);
  if (!im.registration) {
    log::warn(kShellTarget, "Could not offer the single-instance object: {}", gerror_text(error));
    return self;
  }
  auto answer = request_name(im.bus, identifier);
  if (!answer) {
    log::warn(kShellTarget, "Could not claim the single-instance name: {}", answer.error());
    return self;
  }
  if (*answer == kPrimaryOwner || *answer == kAlreadyOwner) {
    im.owns_name = true;
    return self;
  }

  // Another shell owns the name: it gets the arguments.
  self->role_ = Role::HandedOver;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("as"));
  for (const auto& a : argv) g_variant_builder_add(&args, "s", a.c_str());
  // Waits for the owner's reply, so success means that it received the arguments. If the owner has
  // vanished meanwhile, the no-auto-start flag keeps the bus from launching a service for the
  // name, and the call fails.
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      im.bus, identifier.c_str(), path.c_str(), interface.c_str(), kMethod,
      g_variant_new("(ass)", &args, cwd.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kForwardTimeoutMs,
      nullptr, &error);
  if (!reply) return err(fmt::format("failed to forward arguments to the running instance: {}", gerror_text(error)));
  return self;
}

void SingleInstance::set_handler(SecondLaunchHandler handler) {
  impl_->handler = std::move(handler);
  // The queue is emptied before the handler runs, so each waiting launch is delivered once, in
  // order of arrival.
  auto waiting = std::exchange(impl_->waiting, {});
  for (auto& [argv, cwd] : waiting) impl_->handler(std::move(argv), std::move(cwd));
}

void SingleInstance::release() {
  Impl& im = *impl_;
  if (!im.bus || !im.owns_name) return;
  // Cleared before the call, so a second release does nothing, even when this one failed.
  im.owns_name = false;
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      im.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
      g_variant_new("(s)", im.name.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  if (!reply) log::warn(kShellTarget, "Could not release the single-instance name: {}", gerror_text(error));
  // The bus may keep queued messages; nothing else is written to it.
  g_dbus_connection_flush_sync(im.bus, nullptr, nullptr);
}

}  // namespace zelvo::startup
