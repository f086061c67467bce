/*
 * Supplies the diagnostics module with two callbacks: one reads the reported port from the backend
 * record under its lock, the other performs a loopback GET and hands back status and body.
 */
#include "process/diagnostics_hooks.hpp"

#include "loopback_http/client.hpp"

namespace zelvo::process {

Result<diagnostics::HttpAnswer> diagnostics_loopback_get(std::uint16_t port, std::string_view path,
                                                         std::chrono::milliseconds timeout) {
  auto client = loopback_http::client(timeout);
  if (!client.ok()) return err(client.error());
  auto result = (*client)->get(port, std::string(path));
  if (!result.ok()) return err(result.error());
  return diagnostics::HttpAnswer{result.response().status, std::move(result.response().body)};
}

void install_diagnostics_hooks(BackendProcessHandle record) {
  // Weak: the diagnostics module must not keep the record alive on its own.
  diagnostics::set_reported_port_source([weak = std::weak_ptr<BackendProcess>(record)]() -> std::optional<std::uint16_t> {
    // The strong pointer keeps the record alive while its lock is held; a destroyed or poisoned
    // record reads as having no port.
    const auto strong = weak.lock();
    if (!strong) return std::nullopt;
    auto guard = strong->lock();
    if (guard.poisoned()) return std::nullopt;
    return guard->reported_port;
  });
  diagnostics::set_loopback_http_get(diagnostics_loopback_get);
}

}  // namespace zelvo::process
