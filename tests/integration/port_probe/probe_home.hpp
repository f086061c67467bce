#pragma once
// A home whose managed install has a root id, the fake backends serving
// that install (their quarno root is the home's, so they report its id),
// ownership records of this shell, and the probing done in a forked child
// whose HOME is that home (the runtime starts only there).

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "fake_backend.hpp"
#include "test_env.hpp"

namespace zt {

class ProbeHome {
 public:
  ProbeHome();

  const std::filesystem::path& home() const { return home_.path(); }
  // <home>/.zelvo-ai/quarno
  std::filesystem::path quarno_root() const;
  const std::string& root_id() const { return root_id_; }

  // A fake of this install; with `owner_token` it reports that owner (kind "tauri").
  FakeBackendOptions fake(const nlohmann::json& control = nlohmann::json::object(),
                          const std::string& owner_token = "") const;

  // Writes this shell's ownership record for a backend with `owner_token`,
  // written by the shell process `app_pid`.
  void write_owner_record(const std::string& owner_token, std::uint32_t app_pid) const;

  // Gives the install tree a virtual environment whose base interpreter is
  // the system's Python, as a real install has.
  void make_python_tree() const;

  // Runs `body` in a forked child whose HOME is this home; its exit status.
  int in_home(const std::function<void()>& body) const;

 private:
  TempDir home_;
  std::string root_id_;
};

// "Desktop preflight: health probe on port {port} healthy={healthy} service={service} in "
std::string health_line_start(std::uint16_t port, bool healthy, bool service);

}  // namespace zt
