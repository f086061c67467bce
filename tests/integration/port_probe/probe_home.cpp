/*
 * Builds a throwaway home with a managed install in it and runs test code in a forked child that
 * sees this home as its own. The constructor draws one root id and stores it in the install tree;
 * ownership records carry the same id, so a record always matches the install it lies in.
 */
#include "probe_home.hpp"

#include "desktop_backend_owner/metadata.hpp"
#include "util/clock.hpp"

namespace zt {

namespace fs = std::filesystem;
namespace dbo = zelvo::desktop_backend_owner;

ProbeHome::ProbeHome() : root_id_(dbo::new_owner_token()) {
  write_file(quarno_root() / "share" / "quarno_install_id", root_id_);
}

fs::path ProbeHome::quarno_root() const { return home_.path() / ".zelvo-ai" / "quarno"; }

FakeBackendOptions ProbeHome::fake(const nlohmann::json& control, const std::string& owner_token) const {
  FakeBackendOptions o;
  o.home = home_.path();
  o.control = control;
  // Token and kind go to the fake together or not at all.
  if (!owner_token.empty())
    o.env = {{"ZELVO_QUARNO_DESKTOP_OWNER_TOKEN", owner_token}, {"ZELVO_QUARNO_DESKTOP_OWNER_KIND", "tauri"}};
  return o;
}

void ProbeHome::write_owner_record(const std::string& owner_token, std::uint32_t app_pid) const {
  const dbo::BackendOwnerState state{quarno_root() / "run" / "desktop_backend.json",
                                     dbo::build_metadata(owner_token, root_id_, 8888, 1, 4242, app_pid,
                                                         zelvo::util::unix_ms())};
  // Throwing here keeps a test from going on without the record it depends on.
  if (auto s = state.write(); !s.ok()) throw std::runtime_error("owner record: " + s.error());
}

void ProbeHome::make_python_tree() const {
  write_file(quarno_root() / "zelvo_quarno" / "pyvenv.cfg", "home = /usr/bin\ninclude-system-site-packages = false\n");
}

int ProbeHome::in_home(const std::function<void()>& body) const {
  return run_in_child([&] {
    ScopedEnv h("HOME", home_.path().string());
    // A quarno home set for the whole test run must not replace the one below HOME.
    ScopedEnv q("ZELVO_QUARNO_HOME", std::nullopt);
    body();
  });
}

std::string health_line_start(std::uint16_t port, bool healthy, bool service) {
  return "Desktop preflight: health probe on port " + std::to_string(port) + " healthy=" + (healthy ? "true" : "false") +
         " service=" + (service ? "true" : "false") + " in ";
}

}  // namespace zt
