/*
 * Reduces what the probes found to one result: a disposition, a reason, a port, whether automatic
 * repair may be offered, and the managed binary. One entry point weighs the managed install
 * against a probed backend, while the others serve a backend already known to be owned. Nothing is
 * probed or started here, and the functions keep no state. A held managed context takes precedence
 * over a stale backend's own reason and also turns repair off.
 */
#include "preflight/decision.hpp"

#include "logging/log.hpp"

namespace zelvo::preflight {

namespace {
constexpr std::string_view kTarget = "zelvo_desktop::preflight";
using D = DesktopPreflightDisposition;

// Copies the path, so the result does not depend on the probe staying alive.
std::optional<std::filesystem::path> managed_bin_of(const ManagedProbe& managed) {
  if (const auto* bin = managed.bin()) return *bin;
  return std::nullopt;
}

DesktopPreflightResult result(D disposition, std::optional<std::string> reason, std::optional<std::uint16_t> port,
                              bool can_auto_repair, const ManagedProbe& managed) {
  return DesktopPreflightResult{disposition, std::move(reason), port, can_auto_repair, managed_bin_of(managed)};
}
}  // namespace

// The order is the priority: an attached backend wins, then a conflict, and only then the install.
// A ready install beside a conflict is therefore reported as ExternalConflict, not ManagedReady.
DesktopPreflightResult choose_preflight(ManagedProbe managed, BackendProbe backend) {
  if (const auto* attached = backend.get_if<BackendProbe::Attached>())
    return result(D::AttachedReady, std::nullopt, attached->port, false, managed);
  if (auto* conflict = std::get_if<BackendProbe::Conflict>(&backend.value))
    return result(D::ExternalConflict, std::move(conflict->reason), conflict->port, false, managed);

  // Unusable and ambiguous ports neither serve nor block: the managed install decides.
  return std::visit(
      [](auto&& m) -> DesktopPreflightResult {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, ManagedProbe::Missing>) {
          return {D::NotInstalled, std::nullopt, std::nullopt, false, std::nullopt};
        } else if constexpr (std::is_same_v<M, ManagedProbe::Ready>) {
          return {D::ManagedReady, std::nullopt, std::nullopt, false, std::move(m.bin)};
        } else if constexpr (std::is_same_v<M, ManagedProbe::Stale>) {
          // A busy or unusable managed context cannot be repaired from here.
          const bool repairable = !is_busy_reason(m.reason) && !is_context_reason(m.reason);
          // `repairable` has to be worked out before this line, because the reason is moved from
          // here.
          return {D::ManagedStale, std::move(m.reason), std::nullopt, repairable, std::move(m.bin)};
        } else {
          // Takes every remaining alternative: its reason is passed on, but no binary is named and
          // no repair offered.
          return {D::ManagedStale, std::move(m.reason), std::nullopt, false, std::nullopt};
        }
      },
      std::move(managed.value));
}

DesktopPreflightResult choose_owned_preflight(const ManagedProbe& managed, const VerifiedOwnedBackendView& owned) {
  if (!owned.stale_reason) return result(D::OwnedReady, std::nullopt, owned.port, false, managed);
  // Reason and repair flag both depend on is_held(), so a held context's reason never comes with
  // an offer to repair.
  return result(D::OwnedStale, stale_reason(managed, *owned.stale_reason), owned.port, !managed.is_held(), managed);
}

DesktopPreflightResult choose_owned_transitional_preflight(const ManagedProbe& managed,
                                                           std::optional<std::uint16_t> port) {
  // An empty port is passed through unchanged.
  return result(D::ExternalConflict, std::string(kOwnedBackendStarting), port, false, managed);
}

DesktopPreflightResult choose_unmanageable_owned_preflight(const ManagedProbe& managed, std::uint16_t port,
                                                           std::string reason) {
  // The reason follows the prefix directly, so any separator has to be part of the prefix
  // constant.
  std::string wrapped(kOwnedBackendUnmanageablePrefix);
  wrapped += reason;
  return result(D::ExternalConflict, std::move(wrapped), port, false, managed);
}

std::string stale_reason(const ManagedProbe& managed, std::string_view backend_reason) {
  if (managed.is_held()) {
    // The web interface should wait for, or explain, the managed context
    // rather than start a repair that cannot run.
    log::info(kTarget, "Desktop preflight: stale backend ({}) reported as an unusable managed context", backend_reason);
    // Relies on reason() being non-null whenever is_held() is true.
    return *managed.reason();
  }
  return std::string(backend_reason);
}

}  // namespace zelvo::preflight
