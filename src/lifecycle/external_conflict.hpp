#pragma once
// The guard that every command changing the managed install runs first: it
// refuses the change while another live backend of this install holds a
// port of the candidate range (one started from a terminal, or owned by
// another instance of the desktop app), since changing the install under a
// running backend breaks it.
//
// Blocks the calling thread (port probe, then reads of the quarno dir):
// call it from the command's runtime task. Every call probes anew; no lock
// of the shared state is taken.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "preflight/backend.hpp"
#include "preflight/pid_records.hpp"
#include "preflight/types.hpp"
#include "util/result.hpp"

namespace zelvo::lifecycle {

// The reason a backend of this install that the desktop could attach to
// blocks a change of the install.
inline constexpr std::string_view kSameRootExternalBackendActive = "same_root_external_backend_active";

// The refusal the calling command replies, chosen by the reason code, with
// the port filled in.
std::string external_conflict_refusal(std::string_view reason, std::uint16_t port);

// The pid in a per-port pid record's file name "quarno-{port}-{pid}.pid",
// or none when the name is another port's, not valid UTF-8, or its pid text
// is not an unsigned 32-bit decimal (an optional leading "+" allowed).
std::optional<std::uint32_t> per_port_record_pid(std::string_view file_name, std::uint16_t port);
// The pid of a legacy "quarno.pid" record's text: its first line, trimmed;
// none unless it is an unsigned 32-bit decimal of at least 2.
std::optional<std::uint32_t> legacy_record_pid(std::string_view text);

// A live process recorded as this install's backend on `port`, found
// through the pid records in `quarno_dir`: a per-port record whose process
// is alive, matches the record's start, and does not run from outside the
// install tree; else the legacy record's process when it runs from the tree
// and no per-port record names it.
std::optional<std::uint32_t> live_backend_pid_on_port(std::uint16_t port, const std::filesystem::path& quarno_dir,
                                                      const preflight::pid_records::ProbeSet& probes);
// The same with this system's quarno dir and process probes.
std::optional<std::uint32_t> live_backend_pid_on_port(std::uint16_t port);

// The verdict over port probe entries in their order: the first blocking
// entry's refusal, or success. An entry of an unconfirmed install blocks
// only when `live_pid_on_port` finds a live backend of this install there.
using LivePidCheck = std::function<std::optional<std::uint32_t>(std::uint16_t port)>;
Status external_conflict_verdict(const std::vector<preflight::BackendProbe>& entries,
                                 const LivePidCheck& live_pid_on_port);

// The port probe's entries for the verdict, in port order: a port whose
// health request ran out of time at a listener of this user counts as a
// backend of an unconfirmed install.
std::vector<preflight::BackendProbe> guard_entries(preflight::PortProbeReport report);

struct ExternalConflictSettings {
  preflight::PortProbeSettings port_probe;
};

// Probes the candidate ports (leaving out `ignored_ports`: the port of the
// shell's own backend when the caller is about to stop it) and gives the
// verdict. Success when nothing blocks, else the refusal text. A port this
// user listens on that does not answer in time blocks when a live pid
// record of the install names it.
Status block_external_conflict(const std::vector<std::uint16_t>& ignored_ports,
                               const ExternalConflictSettings& settings = {});

}  // namespace zelvo::lifecycle
