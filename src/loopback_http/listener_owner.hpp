#pragma once
// Who owns the socket listening on a loopback port. Before the shell sends
// the desktop secret (or trusts a liveness answer as its own backend's) it
// checks that the listener belongs to its own user: another local user could
// otherwise replay a liveness answer and collect the secret. Read from the
// kernel's socket tables /proc/net/tcp and /proc/net/tcp6.

#include <sys/types.h>

#include <cstdint>
#include <string_view>

namespace zelvo::loopback_http {

enum class ListenerOwner {
  Own,       // every listener that can take a connection to 127.0.0.1:port is ours
  Foreign,   // at least one of them belongs to another user
  NotFound,  // nothing listens there (any more)
  Unknown,   // the socket tables could not be read
};

// Listeners that can accept a connection to 127.0.0.1:`port`: those bound to
// 127.0.0.1 or 0.0.0.0, and IPv6 ones bound to ::, ::ffff:127.0.0.1 or
// ::ffff:0.0.0.0. `tcp` and `tcp6` are the texts of the two tables (either
// may be empty).
ListenerOwner listener_owner_in_tables(std::string_view tcp, std::string_view tcp6, std::uint16_t port, uid_t uid);

// For this process's effective user, from the live tables.
ListenerOwner loopback_listener_owner(std::uint16_t port);

inline bool listener_belongs_to_current_user(std::uint16_t port) {
  return loopback_listener_owner(port) == ListenerOwner::Own;
}

}  // namespace zelvo::loopback_http
