/*
 * Decides whether the installed tool can be used, running it as little as possible.
 * probe_managed_install finds the binary and passes it to probe_managed_bin, which checks the
 * managed context, takes a fingerprint, looks for a cached capability and for launch-time results,
 * and runs what is still missing. A refused or failed "-h" is judged first and the capability
 * after it, with the context asked again to explain a failure. A new capability document is cached
 * only if a second fingerprint, taken after the run, permits it. The launch-time results sit in a
 * shared slot that its first taker empties.
 */
#include "preflight/install_probe.hpp"

#include <future>

#include "framework/runtime.hpp"
#include "logging/log.hpp"
#include "preflight/capability_cache.hpp"
#include "process/managed_cli.hpp"
#include "quarno_home/quarno_home.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace zelvo::preflight::managed {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProbeTarget = "zelvo_desktop::preflight::managed";

using MonoClock = util::MonoClock;

long long elapsed_ms(MonoClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(MonoClock::now() - start).count();
}

std::string shown(const fs::path& p) { return debug_quoted(p.native()); }

// The first word of `text`, words separated by Unicode white space.
std::string_view first_word(std::string_view text) {
  const std::string_view rest = util::trim_start_unicode_ws(text);
  std::size_t pos = 0;
  while (pos < rest.size()) {
    char32_t cp = 0;
    const std::size_t used = util::decode_utf8(rest, pos, cp);
    if (used == 0) {
      ++pos;  // an invalid byte is never white space
      continue;
    }
    if (util::is_unicode_whitespace(cp)) break;
    pos += used;
  }
  return rest.substr(0, pos);
}

bool is_variable_name(std::string_view word) {
  if (word.empty()) return false;
  for (const char c : word)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// A refusal also gives false here, so callers that must tell it from a failed run look for
// ProbeRefused first.
bool help_passed(const HelpProbeResult& r) {
  const bool* passed = std::get_if<bool>(&r);
  return passed && *passed;
}

}  // namespace

std::string context_reason(const process::ManagedContextError& error) {
  if (error.kind == process::ManagedContextError::Kind::WorkingDirectoryUnavailable)
    return std::string(kWorkingDirectoryUnavailable);
  // A message starting with "QUARNO_DIR" gives "path_setting_unresolvable:QUARNO_DIR"; one
  // starting with "Cannot" fails the capitals test and gives the bare reason. The rest of the
  // message is left out of the reason.
  const std::string_view word = first_word(error.message);
  if (is_variable_name(word)) return fmt::format("{}:{}", kPathSettingUnresolvable, word);
  return std::string(kPathSettingUnresolvable);
}

std::optional<std::string> working_directory_reason() {
  // Asks again at the time of the call, so a context lost during a run can be named as the cause.
  const auto error = process::managed_cli_context_error();
  if (!error) return std::nullopt;
  log::info(kProbeTarget, "Managed preflight: managed context unavailable: {}", error->message);
  return context_reason(*error);
}

std::string unasked_reason(std::string_view refusal) {
  if (refusal == kManagedEnvironmentBusy) return std::string(refusal);
  return working_directory_reason().value_or(std::string(kWorkingDirectoryUnavailable));
}

LaunchReuse take_launch_cli_probe(const fs::path& bin, const std::optional<ManagedBinFingerprint>& fingerprint,
                                  const ManagedProbeSettings& settings) {
  std::optional<LaunchCliProbeReceiver> receiver;
  {
    // The lock ends with this block, before the waits below, so other probes are not held up by
    // it. Moving the receiver out and resetting the slot leaves nothing for a second taker.
    auto slot = launch_cli_probe_slot().lock();
    // A poisoned slot counts as empty: it only costs the reuse.
    if (!slot.poisoned() && slot->has_value()) {
      receiver = std::move(**slot);
      slot->reset();
    }
  }
  if (!receiver || !receiver->valid()) return {};

  std::optional<LaunchCliProbe> message;
  try {
    message = receiver->get();
  } catch (const std::future_error&) {
    return {};  // the launch-time thread went away without sending
  }
  if (!message) return {};
  LaunchCliProbe& probe = *message;

  // The help result is awaited before path and age are judged, so even a probe for another binary
  // has finished its "-h" when this returns.
  bool passed = false;
  if (probe.help.valid()) {
    try {
      passed = help_passed(probe.help.get());
    } catch (...) {
      passed = false;  // a help task that did not complete is not a pass
    }
  }

  if (!util::path_equal(probe.bin, bin)) {
    log::info(kProbeTarget, "Managed preflight: launch -h probe was for {}, not {}; not reused", shown(probe.bin),
              shown(bin));
    return {};
  }

  // Counted from the start of the launch probe and after the wait for its "-h", so a slow run uses
  // up part of the window. An age equal to the window is still fresh.
  const auto age = settings.now() - probe.started;
  const bool fresh = age <= settings.launch_reuse_window;
  log::info(kProbeTarget, "Managed preflight: launch -h probe passed={} age={}ms reused={}", passed,
            std::chrono::duration_cast<std::chrono::milliseconds>(age).count(), passed && fresh);
  if (!passed || !fresh) return {};

  LaunchReuse reuse;
  reuse.help_passed = true;
  if (!probe.capability) return reuse;

  // Without a fingerprint nothing can be matched, so the document is dropped while the passed "-h"
  // still counts.
  const bool same_install = fingerprint && *fingerprint == probe.capability->fingerprint;
  // Waited for even when it cannot be used, so that its child has ended
  // before this probe starts its own.
  std::optional<CapabilityProbeResult> delivered;
  if (probe.capability->result.valid()) {
    try {
      delivered = probe.capability->result.get();
    } catch (const std::future_error&) {
      delivered.reset();
    }
  }
  if (same_install && delivered) {
    if (auto* document = std::get_if<DesktopCapability>(&*delivered)) reuse.document = std::move(*document);
  }
  log::info(kProbeTarget, "Managed preflight: launch desktop-capabilities probe reused={}", reuse.document.has_value());
  return reuse;
}

ManagedProbe probe_managed_bin(const fs::path& bin, const ManagedProbeSettings& settings) {
  const auto start = MonoClock::now();
  // Comes first because the tool would run in this context; without it not even the cache is
  // consulted.
  if (const auto error = process::managed_cli_context_error()) {
    log::info(kProbeTarget, "Managed preflight: no usable managed context for {}: {}", shown(bin), error->message);
    return ManagedProbe::Stale{bin, context_reason(*error)};
  }

  const auto fingerprint = managed_bin_fingerprint(bin);
  const bool usable_cache = fingerprint && read_cached_capability(*fingerprint).has_value();
  // Taken even when the cache is usable, because a launch-time "-h" that passed then spares the
  // last remaining run.
  LaunchReuse reuse = take_launch_cli_probe(bin, fingerprint, settings);

  // Stands for a passed "-h" taken over from launch; the branches that run it overwrite the value.
  HelpProbeResult help = true;
  bool capability_asked = true;
  CapabilityProbeResult capability = NoDocument{};
  if (usable_cache) {
    capability_asked = false;
    if (!reuse.help_passed) help = run_cli_probe(bin, kHelpProbeArgs, settings);
  } else if (reuse.help_passed && reuse.document) {
    capability = std::move(*reuse.document);
  } else {
    std::future<HelpProbeResult> help_task;
    // "-h" runs as a task beside the capability query, so runs of 3 s and 4 s take about 4 s
    // instead of 7. The task gets its own copies of bin and settings.
    if (!reuse.help_passed)
      help_task = framework::Runtime::instance().spawn_with_result(
          [bin, settings] { return run_cli_probe(bin, kHelpProbeArgs, settings); });
    capability = probe_cli_capability(bin, settings);
    if (help_task.valid()) help = help_task.get();
  }

  // "-h" is judged before the capability: if the tool cannot run at all, that is the reason to
  // report.
  if (const auto* refused = std::get_if<ProbeRefused>(&help)) {
    log::info(kProbeTarget, "Managed preflight: cli not asked for {} in {}ms", shown(bin), elapsed_ms(start));
    return ManagedProbe::Stale{bin, unasked_reason(refused->text)};
  }
  if (!help_passed(help)) {
    log::info(kProbeTarget, "Managed preflight: cli unusable for {} in {}ms", shown(bin), elapsed_ms(start));
    return ManagedProbe::Stale{bin, working_directory_reason().value_or("cli_unusable")};
  }
  // Has to return here, since capability still holds its initial NoDocument and would be taken for
  // a failed query below.
  if (!capability_asked) {
    log::info(kProbeTarget, "Managed preflight: using cached desktop capability for {} in {}ms", shown(bin),
              elapsed_ms(start));
    return ManagedProbe::Ready{bin};
  }
  if (const auto* refused = std::get_if<ProbeRefused>(&capability)) {
    log::info(kProbeTarget, "Managed preflight: cli not asked for {} in {}ms", shown(bin), elapsed_ms(start));
    return ManagedProbe::Stale{bin, unasked_reason(refused->text)};
  }
  const auto* document = std::get_if<DesktopCapability>(&capability);
  if (!document) {
    log::info(kProbeTarget, "Managed preflight: desktop capability probe failed for {} in {}ms", shown(bin),
              elapsed_ms(start));
    return ManagedProbe::Stale{bin, working_directory_reason().value_or("desktop_capability_probe_failed")};
  }

  // Cached whether ready or not (the reader judges it again), but only when
  // the install did not change while the tool ran.
  if (const auto cache_under = fingerprint_to_cache_under(fingerprint, managed_bin_fingerprint(bin)))
    write_cached_capability(*cache_under, *document);
  if (managed_capability_ready(bin, *document)) {
    log::info(kProbeTarget, "Managed preflight: cli ready for {} in {}ms", shown(bin), elapsed_ms(start));
    return ManagedProbe::Ready{bin};
  }
  log::info(kProbeTarget, "Managed preflight: cli stale for {} in {}ms", shown(bin), elapsed_ms(start));
  return ManagedProbe::Stale{
      bin, managed_capability_stale_reason(bin, *document).value_or("desktop_capability_incompatible")};
}

ManagedProbe probe_managed_install(const ManagedProbeSettings& settings) {
  const auto start = MonoClock::now();
  const auto bin = process::find_zelvo_binary();
  ManagedProbe result = ManagedProbe::Missing{};
  if (!bin) {
    // Without a usable home folder, finding no binary is reported as Unavailable instead of
    // Missing.
    auto home = process::usable_home_dir(quarno_home::home_dir_opt(), process::RequireDirectory::Yes);
    if (!home) {
      log::info(kProbeTarget, "Managed preflight: {}", home.error());
      result = ManagedProbe::Unavailable{std::string(kWorkingDirectoryUnavailable)};
    }
  } else {
    result = probe_managed_bin(*bin, settings);
  }
  log::info(kProbeTarget, "Managed preflight: install probe result {} in {}ms", result.debug_string(), elapsed_ms(start));
  return result;
}

}  // namespace zelvo::preflight::managed
