// GDK reports a broken Wayland connection through GLib's log before the
// process exits with 1; this hook tells the supervisor, which otherwise
// could not tell that crash from any other exit with 1.

#include <glib.h>

#include <cstring>
#include <mutex>
#include <string_view>

#include "linux_gpu_supervisor/channel.hpp"

namespace zelvo::linux_gpu_supervisor {

namespace {

void report_if_protocol_error(std::string_view message) {
  if (is_wayland_protocol_error(message)) send_to_supervisor(Message::ProtocolError);
}

void gdk_message_handler(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer user_data) {
  if (message) report_if_protocol_error(message);
  g_log_default_handler(domain, level, message, user_data);
}

std::string_view field_text(const GLogField& field) {
  if (!field.value) return {};
  const auto* text = static_cast<const char*>(field.value);
  return field.length < 0 ? std::string_view(text) : std::string_view(text, static_cast<std::size_t>(field.length));
}

GLogWriterOutput gdk_aware_writer(GLogLevelFlags level, const GLogField* fields, gsize n_fields, gpointer user_data) {
  bool from_gdk = false;
  std::string_view message;
  for (gsize i = 0; i < n_fields; ++i) {
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) from_gdk = field_text(fields[i]) == "Gdk";
    if (std::strcmp(fields[i].key, "MESSAGE") == 0) message = field_text(fields[i]);
  }
  if (from_gdk) report_if_protocol_error(message);
  return g_log_writer_default(level, fields, n_fields, user_data);
}

}  // namespace

void install_gdk_hook() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_log_set_handler("Gdk", G_LOG_LEVEL_MESSAGE, gdk_message_handler, nullptr);
    // GLib allows one writer per process, set before anything logs.
    g_log_set_writer_func(gdk_aware_writer, nullptr, nullptr);
  });
}

}  // namespace zelvo::linux_gpu_supervisor
