#pragma once
// The preflight decision: which backend the web interface should talk to,
// and what to do when none is usable. Pure functions of the probe outcomes,
// apart from one log line in stale_reason.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "preflight/types.hpp"

namespace zelvo::preflight {

inline constexpr std::string_view kOwnedBackendStarting = "desktop_owned_backend_starting";
inline constexpr std::string_view kOwnedBackendUnmanageablePrefix = "desktop_owned_backend_unmanageable:";

// No backend owned by this shell decides: an attachable or conflicting port
// wins, otherwise the managed install decides.
DesktopPreflightResult choose_preflight(ManagedProbe managed, BackendProbe backend);

// A verified backend this shell owns: owned_ready, or owned_stale with
// stale_reason(managed, its reason).
DesktopPreflightResult choose_owned_preflight(const ManagedProbe& managed, const VerifiedOwnedBackendView& owned);

// This shell's own backend is not verifiable yet.
DesktopPreflightResult choose_owned_transitional_preflight(const ManagedProbe& managed, std::optional<std::uint16_t> port);

// This shell's own backend answers but its desktop credentials fail.
DesktopPreflightResult choose_unmanageable_owned_preflight(const ManagedProbe& managed, std::uint16_t port,
                                                           std::string reason);

// The reason to report for a stale backend of ours: the managed probe's
// reason while it is held (logged), else the backend's own.
std::string stale_reason(const ManagedProbe& managed, std::string_view backend_reason);

}  // namespace zelvo::preflight
