/*
 * Sets up the files and variables that let a fake backend and the code under test agree on one
 * owner. The constructor creates the root id and copies it into the fake's own root; owner() and
 * fake_options() then both draw on the same token, so the fake's claim matches the record. The
 * secrets are written separately and can be changed between probes.
 */
#include "owned_backend_env.hpp"

#include <unistd.h>

#include "desktop_backend_owner/root_id.hpp"
#include "util/clock.hpp"

namespace zt {

namespace fs = std::filesystem;
namespace dbo = zelvo::desktop_backend_owner;

OwnedBackendEnv::OwnedBackendEnv() : fake_root_(home_.path() / "fake-root"), token_(dbo::new_owner_token()) {
  auto id = dbo::ensure_quarno_root_id_at(dbo::managed_quarno_root_id_path(home_.path()), true);
  // Throws because a constructor has no status to return, and a fixture without a root id could
  // match no owner.
  if (!id.ok() || !id->has_value()) throw std::runtime_error("no root id");
  root_id_ = **id;
  write_file(fake_root_ / "share" / "quarno_install_id", root_id_);
}

fs::path OwnedBackendEnv::record_path() const {
  return home_.path() / ".zelvo-ai" / "quarno" / "run" / "desktop_backend.json";
}

dbo::BackendOwnerState OwnedBackendEnv::owner(std::uint64_t generation, std::uint32_t backend_pid) const {
  return {record_path(), dbo::build_metadata(token_, root_id_, 8888, generation, backend_pid,
                                             static_cast<std::uint32_t>(::getpid()), zelvo::util::unix_ms())};
}

void OwnedBackendEnv::set_shell_secret(const std::optional<std::string>& secret) const {
  const fs::path path = home_.path() / ".zelvo-ai" / "quarno" / "auth" / ".desktop_secret";
  if (secret)
    write_file(path, *secret + "\n");
  else
    fs::remove(path);
}

void OwnedBackendEnv::set_fake_secret(const std::optional<std::string>& secret) const {
  const fs::path path = fake_root_ / "auth" / ".desktop_secret";
  if (secret)
    write_file(path, *secret);
  else
    fs::remove(path);
}

FakeBackendOptions OwnedBackendEnv::fake_options(const nlohmann::json& control) const {
  FakeBackendOptions o;
  o.home = home_.path();
  o.control = control;
  o.env = {{"ZELVO_QUARNO_DESKTOP_OWNER_TOKEN", token_},
           {"ZELVO_QUARNO_DESKTOP_OWNER_KIND", "tauri"},
           {"ZELVO_QUARNO_DESKTOP_OWNER_PID", std::to_string(::getpid())},
           {"ZELVO_QUARNO_HOME", fake_root_.string()}};
  return o;
}

// HOME changes in the child alone. Failed checks there reach the caller through the returned
// status, so callers must compare it with 0.
int OwnedBackendEnv::in_home(const std::function<void()>& body) const {
  return run_in_child([&] {
    ScopedEnv h("HOME", home_.path().string());
    body();
  });
}

}  // namespace zt
