#pragma once
// Looking for the backend an ownership record names: is it running on a
// loopback port, does it prove it is the record's backend, and can the shell
// manage it (and, when asked, sign in to it)?
//
// Probes run on the shared runtime. A `ProbeTask` cancels its probe when it
// is dropped: no request of the probe is sent after that, and requests in
// flight end at once.

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "desktop_backend_owner/metadata.hpp"
#include "loopback_http/cancellation.hpp"
#include "util/result.hpp"

namespace zelvo::desktop_backend_owner {

struct OwnedBackendReadiness {
  // None: ready. Otherwise why not ("desktop_backend_version_too_old").
  std::optional<std::string> not_ready_reason;

  static OwnedBackendReadiness Ready() { return {}; }
  static OwnedBackendReadiness NotReady(std::string reason) { return {std::move(reason)}; }
  bool ready() const { return !not_ready_reason.has_value(); }
  bool operator==(const OwnedBackendReadiness&) const = default;
};

struct VerifiedOwnedBackend {
  BackendOwnerState owner;
  OwnedBackendReadiness readiness;
  std::uint64_t generation = 0;   // the record's
  std::uint32_t backend_pid = 0;  // the record's
  std::uint16_t port = 0;         // where the backend answered
};

struct OwnedBackendProbe {
  struct NoRecord {};
  struct RecordDiscarded {};
  struct NotAdoptable {
    std::string reason;
  };
  struct Unmanageable {
    std::string reason;
    std::uint16_t port = 0;
  };
  using Verified = VerifiedOwnedBackend;

  std::variant<NoRecord, RecordDiscarded, NotAdoptable, Unmanageable, Verified> value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  // The reason of NotAdoptable and Unmanageable, else empty.
  std::string reason() const;
  // A short human-readable form, for logs and test messages.
  std::string describe() const;
};

// Time limits and ports of the probe; defaults are the product's values.
struct OwnedProbeSettings {
  std::chrono::nanoseconds default_timeout = std::chrono::seconds(2);
  std::chrono::nanoseconds credential_timeout = std::chrono::seconds(2);  // sign-in and authenticated health
  std::uint16_t first_default_port = 8888;
  std::uint16_t last_default_port = 8908;
};

// 8888 to 8908, ascending.
std::vector<std::uint16_t> default_backend_ports(const OwnedProbeSettings& settings = {});

// A probe running on the runtime. Dropping it cancels the probe.
class ProbeTask {
 public:
  ProbeTask(std::future<OwnedBackendProbe> future, loopback_http::CancellationToken cancel)
      : future_(std::move(future)), cancel_(std::move(cancel)) {}
  ProbeTask(ProbeTask&&) = default;
  ProbeTask& operator=(ProbeTask&& other) noexcept {
    if (this != &other) {
      cancel_.cancel();
      future_ = std::move(other.future_);
      cancel_ = std::move(other.cancel_);
    }
    return *this;
  }
  ~ProbeTask() { cancel_.cancel(); }

  // Waits for the outcome (once).
  OwnedBackendProbe get() { return future_.get(); }
  bool wait_for(std::chrono::nanoseconds d) const { return future_.wait_for(d) == std::future_status::ready; }
  void cancel() const { cancel_.cancel(); }

 private:
  std::future<OwnedBackendProbe> future_;
  loopback_http::CancellationToken cancel_;
};

// The probe on `ports` (in this order): every liveness fetch at once, results
// taken in list order. Blocking form for callers already on a runtime task.
// A probe whose `cancel` fires gives NotAdoptable "owned_backend_probe_cancelled"
// (only a caller that cancels and still waits ever sees it).
OwnedBackendProbe probe_owned_backend_state_on_ports_blocking(const BackendOwnerState& owner,
                                                              const std::vector<std::uint16_t>& ports,
                                                              std::chrono::nanoseconds timeout, bool verify_credentials,
                                                              const loopback_http::CancellationToken& cancel,
                                                              const OwnedProbeSettings& settings = {});

ProbeTask probe_owned_backend_state_on_ports(BackendOwnerState owner, std::vector<std::uint16_t> ports,
                                             std::chrono::nanoseconds timeout, bool verify_credentials,
                                             OwnedProbeSettings settings = {});

// Only `reported_port` when given, else the default ports.
ProbeTask probe_owned_backend_state_with_timeout(BackendOwnerState owner, std::chrono::nanoseconds timeout,
                                                 std::optional<std::uint16_t> reported_port, bool verify_credentials,
                                                 OwnedProbeSettings settings = {});

// With the 2 s time-out.
ProbeTask probe_owned_backend_state(BackendOwnerState owner, std::optional<std::uint16_t> reported_port,
                                    bool verify_credentials, OwnedProbeSettings settings = {});

// The file-level verification of a record before adoption: either an
// outcome already decided, or a record still to be probed.
class VerifiedOwnedBackendMetadata {
 public:
  struct Pending {
    BackendOwnerState owner;
    std::optional<std::uint16_t> port;  // the record's stored port
  };

  static VerifiedOwnedBackendMetadata decided(OwnedBackendProbe outcome) {
    return VerifiedOwnedBackendMetadata(std::move(outcome));
  }
  static VerifiedOwnedBackendMetadata pending(BackendOwnerState owner, std::optional<std::uint16_t> port) {
    return VerifiedOwnedBackendMetadata(Pending{std::move(owner), port});
  }

  const OwnedBackendProbe* decided_outcome() const { return std::get_if<OwnedBackendProbe>(&value_); }
  const Pending* pending_record() const { return std::get_if<Pending>(&value_); }

  // The outcome: a decided one as it is; a pending record probed on its
  // stored port (all default ports when it has none) with credential checks.
  ProbeTask finish(OwnedProbeSettings settings = {}) &&;
  OwnedBackendProbe finish_blocking(const loopback_http::CancellationToken& cancel, const OwnedProbeSettings& settings = {}) &&;

 private:
  explicit VerifiedOwnedBackendMetadata(OwnedBackendProbe outcome) : value_(std::move(outcome)) {}
  explicit VerifiedOwnedBackendMetadata(Pending pending) : value_(std::move(pending)) {}
  std::variant<OwnedBackendProbe, Pending> value_;
};

// Reads the record at `path` and decides what can be decided without the
// network: no record, a malformed record (deleted), the writing shell still
// (or perhaps) running, another install; else the record to probe. An
// error text ("read owner metadata: ...") when the file cannot be read.
Result<VerifiedOwnedBackendMetadata> verified_owned_backend_metadata_at_path_with_expected(
    const fs::path& path, const std::optional<std::string>& expected_root_id);

// The whole owned-record probe of the current home: the record's path (none:
// no record), the expected root id, the file-level verification and finish.
// Blocks: run it on a runtime task.
Result<OwnedBackendProbe> probe_verified_owned_backend_blocking(const loopback_http::CancellationToken& cancel,
                                                                 const OwnedProbeSettings& settings = {});

}  // namespace zelvo::desktop_backend_owner
