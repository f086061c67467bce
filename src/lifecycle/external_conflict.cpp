#include "lifecycle/external_conflict.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "logging/log.hpp"
#include "backend_version/version.hpp"
#include "quarno_home/quarno_home.hpp"
#include "util/private_file.hpp"
#include "util/text.hpp"

namespace zelvo::lifecycle {

namespace {

namespace fs = std::filesystem;
namespace pi = process_identity;
using preflight::BackendProbe;

constexpr std::string_view kTarget = "zelvo_desktop::preflight";
constexpr std::string_view kLegacyRecordName = "quarno.pid";

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  const auto value = backend_version::parse_u64_decimal(text);
  if (!value || *value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// The names of the quarno dir's entries in listing order; none when the
// folder cannot be listed.
std::optional<std::vector<std::string>> entry_names(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().native());
  }
  return names;
}

bool counts_as_tree_backend(pi::ProcessOrigin origin) {
  return origin == pi::ProcessOrigin::InsideTree || origin == pi::ProcessOrigin::TreeInterpreter;
}

// Whether a per-port record of any port names `pid`: the legacy record then
// describes a backend the per-port records already cover.
bool some_record_names_pid(const std::vector<std::string>& names, std::uint32_t pid) {
  const std::string suffix = fmt::format("-{}.pid", pid);
  for (const auto& name : names) {
    if (name.size() < 7 || !util::is_valid_utf8(name)) continue;
    if (name.starts_with("quarno-") && name.ends_with(suffix)) return true;
  }
  return false;
}

}  // namespace

std::string external_conflict_refusal(std::string_view reason, std::uint16_t port) {
  if (reason == preflight::kAmbiguousRootExternalBackendActive) {
    return fmt::format(
        "A Yarv Bot server is already running on port {}, and this app cannot confirm which install it belongs to. "
        "Stop that server, then try again.",
        port);
  }
  if (reason == preflight::kDesktopOwnedBackendActive) {
    return fmt::format(
        "A desktop-owned Yarv Bot server for this install is already running on port {}. Quit the other desktop app "
        "instance, then try again.",
        port);
  }
  return fmt::format(
      "A Yarv Bot server for this install is already running from a terminal on port {}. Stop that server, or run "
      "`zelvo quarno update` from that terminal before using desktop repair/update.",
      port);
}

std::optional<std::uint32_t> per_port_record_pid(std::string_view name, std::uint16_t port) {
  if (!util::is_valid_utf8(name)) return std::nullopt;
  const std::string prefix = fmt::format("quarno-{}-", port);
  constexpr std::string_view suffix = ".pid";
  if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return std::nullopt;
  return parse_u32(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

std::optional<std::uint32_t> legacy_record_pid(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (text.find('\n') != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  const auto pid = parse_u32(util::trim_unicode_ws(line));
  // 0 and 1 are never a backend of ours.
  if (!pid || *pid < 2) return std::nullopt;
  return pid;
}

std::optional<std::uint32_t> live_backend_pid_on_port(std::uint16_t port, const fs::path& quarno_dir,
                                                      const preflight::pid_records::ProbeSet& probes) {
  const auto names = entry_names(quarno_dir);
  if (names) {
    for (const auto& name : *names) {
      const auto pid = per_port_record_pid(name, port);
      if (!pid) continue;
      const auto origin =
          preflight::pid_records::classify(*pid, pi::recorded_pid_start_time(quarno_dir / name), probes);
      // A recorded backend whose executable cannot be read may still run from
      // the tree: only one known to run from elsewhere is let pass.
      if (origin && *origin != pi::ProcessOrigin::Outside) return pid;
    }
  }

  const auto text = util::read_file(quarno_dir / kLegacyRecordName);
  if (!text.ok() || !util::is_valid_utf8(*text)) return std::nullopt;
  const auto pid = legacy_record_pid(*text);
  if (!pid) return std::nullopt;
  if (names && some_record_names_pid(*names, *pid)) return std::nullopt;
  // The legacy record carries no start: it blocks only for a process known
  // to run from the install tree.
  const auto origin = preflight::pid_records::classify(*pid, pi::RecordedProcessStart::unknown(), probes);
  if (origin && counts_as_tree_backend(*origin)) return pid;
  return std::nullopt;
}

std::optional<std::uint32_t> live_backend_pid_on_port(std::uint16_t port) {
  const fs::path dir = quarno_home::quarno_dir();
  return live_backend_pid_on_port(port, dir, preflight::pid_records::system_probes(dir, pi::interpreters_of(dir)));
}

Status external_conflict_verdict(const std::vector<BackendProbe>& entries, const LivePidCheck& live_pid_on_port) {
  for (const auto& entry : entries) {
    if (const auto* attached = entry.get_if<BackendProbe::Attached>())
      return err(external_conflict_refusal(kSameRootExternalBackendActive, attached->port));
    if (const auto* conflict = entry.get_if<BackendProbe::Conflict>())
      return err(external_conflict_refusal(conflict->reason, conflict->port));
    if (const auto* ambiguous = entry.get_if<BackendProbe::AmbiguousRoot>()) {
      if (const auto pid = live_pid_on_port(ambiguous->port)) {
        log::info(kTarget, "Desktop preflight: mutation blocked by local backend {} on port {}", *pid, ambiguous->port);
        return err(external_conflict_refusal(ambiguous->reason, ambiguous->port));
      }
      log::info(kTarget,
                "Desktop preflight: mutation may proceed past port {} ({}): no live backend of this install is "
                "recorded there",
                ambiguous->port, ambiguous->reason);
    }
    // NoBackend and Unusable neither serve nor block.
  }
  return ok();
}

std::vector<BackendProbe> guard_entries(preflight::PortProbeReport report) {
  std::vector<BackendProbe> entries = std::move(report.probes);
  // A backend of this install too busy to answer within the limit is still
  // running: held by this user, the port cannot be told from one whose
  // install is unconfirmed, and blocks the same way when a live pid record
  // of the install names it.
  for (const std::uint16_t port : report.unanswered_own_ports) {
    log::info(kTarget, "Desktop preflight: port {} held by this user did not answer the health probe in time", port);
    entries.push_back(BackendProbe::AmbiguousRoot{port, std::string(preflight::kAmbiguousRootExternalBackendActive)});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const BackendProbe& a, const BackendProbe& b) {
    return a.port().value_or(0) < b.port().value_or(0);
  });
  return entries;
}

Status block_external_conflict(const std::vector<std::uint16_t>& ignored_ports,
                               const ExternalConflictSettings& settings) {
  auto report = preflight::probe_backend_ports_with_unanswered(ignored_ports, settings.port_probe);
  return external_conflict_verdict(guard_entries(std::move(report)),
                                   [](std::uint16_t port) { return live_backend_pid_on_port(port); });
}

}  // namespace zelvo::lifecycle
