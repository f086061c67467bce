#pragma once
// Tests that need the backend's default ports 8888-8908 to themselves run in
// a private network namespace (a forked child after unshare(CLONE_NEWNET),
// loopback brought up), so nothing else on the machine can hold those ports.
// Without that privilege they run only when the ports are all free here.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zt {

// Runs `body` in a forked child with ports [first, last] free: in a private
// network namespace when possible, else in the current one when every port
// there is free. Gives the child's exit status (0: the body passed), or none
// with `why` set when neither is possible (the test should skip).
std::optional<int> run_with_free_ports(std::uint16_t first, std::uint16_t last, const std::function<void()>& body,
                                       std::string* why);

// Runs `body` in a forked child inside a private network namespace of its
// own (loopback up), where the body may add addresses to lo or bind-mount
// files after unsharing the mount namespace: nothing outlives the child.
// Gives the child's exit status, or none when this machine allows no such
// namespace (the test should skip).
std::optional<int> run_in_private_network(const std::function<void()>& body);

// Whether nothing listens on or holds 127.0.0.1:port in this namespace.
bool port_is_free(std::uint16_t port);

}  // namespace zt
