#pragma once
// A managed backend install laid out the way the installer leaves it, with
// the fake quarno tool as its command-line tool, and readers of what the
// fake tool records ("fake-cli.conf" steers it, "fake-cli.calls" lists its
// calls; see tests/fake_quarno/fake_cli.py).

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zt {

struct ManagedInstall {
  std::filesystem::path root;     // Q
  std::filesystem::path env_dir;  // Q/zelvo_quarno
  std::filesystem::path bin;      // Q/zelvo_quarno/bin/zelvo
};

// Creates Q/zelvo_quarno/bin/zelvo (a copy of the fake tool, mode 0755, with
// its sibling modules), Q/share/quarno_install_id (`root_id`),
// Q/share/quarno.conf and Q/zelvo_quarno/pyvenv.cfg.
ManagedInstall make_managed_install(const std::filesystem::path& quarno_root, const std::string& root_id);

// Copies the fake tool ("zelvo", mode 0755) and the modules it imports into
// `folder`, so that the copy runs on its own.
std::filesystem::path copy_fake_quarno(const std::filesystem::path& folder);

// Replaces Q/fake-cli.conf with these KEY=VALUE lines.
void write_fake_cli_conf(const std::filesystem::path& quarno_root, const std::vector<std::string>& lines);

// Every recorded call, oldest first; empty when there was none.
std::vector<nlohmann::json> fake_cli_calls(const std::filesystem::path& quarno_root);
// The calls whose argv equals `argv`.
std::size_t count_fake_cli_calls(const std::filesystem::path& quarno_root, const std::vector<std::string>& argv);

}  // namespace zt
