/*
 * Launches the backend in two phases around the shared record. First come the steps that need no
 * generation: finding the tool and working directory, minting the owner token, ensuring the root
 * id and building the command. Then, with the record locked, a generation is opened, the child is
 * spawned, its ownership is written and the handle is stored. Logging, the watchdog and the output
 * readers follow once the lock is released, and they carry the generation so that later work can
 * tell whether it is still current.
 */
#include "process/backend_launch.hpp"

#include <fmt/format.h>

#include "desktop_backend_owner/metadata.hpp"
#include "desktop_backend_owner/root_id.hpp"
#include "diagnostics/phase_log.hpp"
#include "logging/log.hpp"
#include "native_intents/intake_state.hpp"
#include "process/backend_output.hpp"
#include "process/backend_stop.hpp"
#include "process/managed_env.hpp"
#include "process/start_watchdog.hpp"
#include "quarno_home/quarno_home.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

namespace zelvo::process {

namespace dbo = desktop_backend_owner;

namespace {

// Variables that could point the backend at another home; the chosen
// quarno home is named again afterwards.
constexpr std::string_view kHomeVariables[] = {"ZELVO_HOME", "ZELVO_QUARNO_HOME", "QUARNO_HOME", "ZELVO_PORTABLE"};

// A failure before the record is claimed: recorded without a generation.
Error early_failure(diagnostics::DiagnosticsSnapshot& diagnostics, std::uint16_t port, std::string stage,
                    std::string message) {
  // The message is passed as an lvalue here because the next statement still moves it into the
  // returned error; the stage is not needed again.
  diagnostics::record_backend_start_failure(diagnostics, port, std::nullopt, std::move(stage), message);
  return Error(std::move(message));
}

}  // namespace

std::vector<std::string> backend_server_args(std::uint16_t port) {
  return {"quarno", "--api-only", "-H", "127.0.0.1", "-p", std::to_string(port)};
}

std::string quoted_path(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    char32_t cp = 0;
    const std::size_t used = util::decode_utf8(bytes, pos, cp);
    // Zero means that no valid sequence starts at this position. Advancing by a single byte keeps
    // the loop moving and lets decoding pick up again at the next valid character: the bytes 61 ff
    // 62 come out as a\xffb.
    if (used == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(bytes[pos]));
      ++pos;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (cp < 0x20 || cp == 0x7f)
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        else
          out.append(bytes, pos, used);
    }
    pos += used;
  }
  out += '"';
  return out;
}

std::string backend_start_text(const ManagedCliInvocation& invocation) {
  std::string args;
  for (const auto& a : invocation.args) {
    if (!args.empty()) args += ' ';
    args += util::lossy_utf8(a);
  }
  return fmt::format("Starting backend: {} {}", quoted_path(invocation.program), args);
}

Result<spawn::ChildCommand> build_backend_command(const ManagedCliInvocation& invocation,
                                           const std::filesystem::path& working_dir, std::string_view owner_token,
                                           std::optional<std::span<const std::uint8_t, 32>> path_lease_key) {
  spawn::ChildCommand command = build_managed_cli_command(invocation.program, invocation.args);
  command.stdin_to(spawn::Stdio::Inherit).stdout_to(spawn::Stdio::Pipe).stderr_to(spawn::Stdio::Pipe);
  // Its own process group, so that a stop reaches everything it starts.
  command.new_process_group();
  ZTRY_STATUS(apply_managed_cli_context_for(command, working_dir, kManagedContextOverrides));
  // These edits come after the managed context on purpose: whatever it put into these two
  // variables is overridden here.
  command.remove_env(std::string(kRuntimeGateHandoffEnv));
  command.set_env(std::string(kRuntimeGateAcquireEnv), "1");
  // The environment carries text, so the raw key is encoded; 32 bytes become 43 characters without
  // padding.
  if (path_lease_key) command.set_env(std::string(kPathLeaseSecretEnv), util::base64url_encode_nopad(*path_lease_key));
  dbo::apply_owner_env(command, owner_token);
  scrub_appimage_python_env(command);
  // Removal has to come before the assignment below, because ZELVO_QUARNO_HOME is itself in the
  // list. With no chosen root the child receives none of the four variables.
  for (std::string_view name : kHomeVariables) command.remove_env(std::string(name));
  if (auto chosen = quarno_home::chosen_root()) command.set_env("ZELVO_QUARNO_HOME", chosen->string());
  return command;
}

Result<std::uint64_t> start_backend(framework::AppHandle& app, BackendProcessHandle record, std::uint16_t port,
                                    std::shared_ptr<ShutdownFlag> shutdown, diagnostics::SnapshotHandle diagnostics) {
  // Held until this returns: the child, its watchdog and readers run by then.
  auto launch_guard = acquire_quarno_runtime_launch_guard();
  if (!launch_guard.ok()) return Error(launch_guard.error());

  const auto tool = find_zelvo_binary();
  if (!tool) return early_failure(*diagnostics, port, "resolve_backend_binary", kBackendBinaryMissing);

  auto working_dir = managed_cli_working_dir();
  if (!working_dir.ok())
    return early_failure(*diagnostics, port, "resolve_working_directory",
                         fmt::format("Failed to pick a working directory for the backend: {}", working_dir.error()));

  const ManagedCliInvocation invocation = resolve_managed_cli_invocation_with(*tool, backend_server_args(port));
  const std::string start_text = backend_start_text(invocation);
  // The same token goes into the child's environment and into the ownership record, which is what
  // ties the two together, so it is created once and passed to both.
  const std::string owner_token = dbo::new_owner_token();

  std::string root_id;
  {
    const auto home = quarno_home::home_dir_opt();
    // Three different causes share one stage and one message: no home directory, an error, or a
    // call that succeeds without yielding an id. root_id is assigned exactly when this stays
    // empty.
    std::optional<std::string> failure;
    if (!home) {
      failure = "could not resolve the home directory";
    } else if (auto id = dbo::ensure_quarno_root_id_at(dbo::managed_quarno_root_id_path(*home), true); !id.ok()) {
      failure = id.error();
    } else if (!id->has_value()) {
      failure = "the quarno root id could not be created";
    } else {
      root_id = **id;
    }
    if (failure)
      return early_failure(*diagnostics, port, "claim_backend_ownership",
                           fmt::format("Failed to claim ownership of the backend: {}", *failure));
  }

  std::optional<std::span<const std::uint8_t, 32>> lease_key;
  const auto intake = app.state().get<native_intents::NativeIntakeState>();
  // The key is only a view. It is encoded into the command while intake is still in scope, and
  // nothing reads it afterwards.
  if (intake) lease_key = intake->path_lease_key();
  auto command = build_backend_command(invocation, *working_dir, owner_token, lease_key);
  if (!command.ok())
    return early_failure(*diagnostics, port, "managed_cli_context",
                         fmt::format("Failed to prepare the Zelvo backend command: {}", command.error()));

  std::uint64_t generation = 0;
  diagnostics::BackendLog backend_log;
  util::UniqueFd out_pipe, err_pipe;
  {
    // One lock spans the check, the spawn and the storing of the handle. Released in between, it
    // would let a second launch pass the check and start another child.
    auto guard = record->lock();
    if (guard.poisoned()) return err(util::kPoisonedLockText);
    BackendState& st = *guard;
    if (st.handle) return err(kBackendAlreadyRunning);

    // Clears an earlier shutdown request, but only once the launch is known to go ahead; a launch
    // refused above leaves the flag alone.
    shutdown->swap(false);
    // The number is used up even if the spawn fails: starting from generation 4, a failed launch
    // leaves the record at 5 with no handle, and threads of generation 4 already count as stale.
    st.begin_generation();
    generation = st.generation;
    backend_log = diagnostics::begin_backend_session(*diagnostics, port, generation);

    auto child = spawn::spawn(*command);
    if (!child.ok()) {
      std::string message = fmt::format("Failed to spawn backend: {}", child.error());
      diagnostics::record_backend_start_failure(*diagnostics, port, generation, "spawn_backend", message);
      return Error(std::move(message));
    }
    auto spawned = std::make_shared<spawn::Child>(std::move(child).value());
    const auto pid = static_cast<std::uint32_t>(spawned->pid());
    out_pipe = spawned->take_stdout();
    err_pipe = spawned->take_stderr();

    auto owner = dbo::activate_owner(owner_token, root_id, port, generation, pid);
    if (!owner.ok()) {
      // Nobody could ever find or adopt a backend without its record.
      stop_spawned_backend(spawned, std::nullopt, pid, record->timings().group_stop);
      out_pipe.reset();
      err_pipe.reset();
      std::string message =
          fmt::format("Failed to claim ownership of the backend, so it was stopped: {}", owner.error());
      diagnostics::record_backend_start_failure(*diagnostics, port, generation, "activate_backend_ownership", message);
      return Error(std::move(message));
    }
    // The port is left unset until a validated one is recorded. Once the lock is released, a stop
    // or another launch finds the child through this handle.
    st.handle.emplace(SpawnedBackend{std::move(owner).value(), std::move(spawned), generation, std::nullopt, pid});
    st.backend_log = backend_log;
  }

  log::info(kProcessLogTarget, "{}", start_text);
  diagnostics::append_phase_line(backend_log, "meta", start_text);

  // A fixed point in time rather than a duration: if 30 seconds are allowed and the port marker
  // shows up after 25, validation has 5 left.
  const auto start_deadline = std::chrono::steady_clock::now() + record->timings().port_validation_deadline;
  start_watchdog(StartWatchdog{&app, record, shutdown, generation, backend_log});
  ReaderContext context{&app, record, diagnostics, backend_log, generation, start_deadline};
  // This reader gets a copy of the context, since the second call moves it away.
  if (out_pipe) start_output_reader(std::move(out_pipe), OutputStream::Stdout, context);
  if (err_pipe) start_output_reader(std::move(err_pipe), OutputStream::Stderr, std::move(context));
  return generation;
}

}  // namespace zelvo::process
