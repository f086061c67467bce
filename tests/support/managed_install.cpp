/*
 * Builds a quarno root on disk that looks installed, and exchanges files with the fake tool inside
 * it. Tests lay out the tree, write the tool's configuration, let it run and then read back its
 * calls, which are stored as one JSON value per line.
 */
#include "managed_install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "test_env.hpp"

namespace zt {

namespace fs = std::filesystem;

namespace {
fs::path fake_quarno_dir() { return fs::path(ZELVO_SOURCE_DIR) / "tests" / "fake_quarno"; }
}  // namespace

fs::path copy_fake_quarno(const fs::path& folder) {
  fs::create_directories(folder);
  const fs::path tool = folder / "zelvo";
  // Held as text so that the first line can be swapped: "#!/usr/bin/env python3" becomes
  // "#!/usr/bin/python3", its newline kept. Without that interpreter, or without a "#!" line, the
  // script is copied as it stands.
  std::string script = read_file(fake_quarno_dir() / "zelvo");
  // The system interpreter starts in milliseconds; a version-manager shim
  // found first on PATH can take seconds per call.
  if (::access("/usr/bin/python3", X_OK) == 0 && script.rfind("#!", 0) == 0)
    script.replace(0, script.find('\n'), "#!/usr/bin/python3");
  write_file(tool, script);
  if (::chmod(tool.c_str(), 0755) != 0) throw std::runtime_error("chmod " + tool.string());
  for (const auto& entry : fs::directory_iterator(fake_quarno_dir())) {
    const std::string name = entry.path().filename().string();
    // Only modules named fake_*.py are taken; overwriting lets the same folder be filled again.
    if (name.rfind("fake_", 0) == 0 && entry.path().extension() == ".py")
      fs::copy_file(entry.path(), folder / name, fs::copy_options::overwrite_existing);
  }
  return tool;
}

ManagedInstall make_managed_install(const fs::path& quarno_root, const std::string& root_id) {
  ManagedInstall install;
  install.root = quarno_root;
  install.env_dir = quarno_root / "zelvo_quarno";
  install.bin = copy_fake_quarno(install.env_dir / "bin");
  write_file(quarno_root / "share" / "quarno_install_id", root_id);
  write_file(quarno_root / "share" / "quarno.conf", "# written by the installer\n");
  write_file(install.env_dir / "pyvenv.cfg", "home = /usr/bin\ninclude-system-site-packages = false\nversion = 3.11.2\n");
  return install;
}

void write_fake_cli_conf(const fs::path& quarno_root, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  write_file(quarno_root / "fake-cli.conf", text);
}

// A missing file reads as no calls, while a line that is not valid JSON throws.
std::vector<nlohmann::json> fake_cli_calls(const fs::path& quarno_root) {
  std::vector<nlohmann::json> calls;
  std::ifstream in(quarno_root / "fake-cli.calls");
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) calls.push_back(nlohmann::json::parse(line));
  return calls;
}

// Arguments must match in number and order: a call with "a", "b" does not count for "a".
std::size_t count_fake_cli_calls(const fs::path& quarno_root, const std::vector<std::string>& argv) {
  std::size_t n = 0;
  for (const auto& call : fake_cli_calls(quarno_root))
    if (call.at("argv").get<std::vector<std::string>>() == argv) ++n;
  return n;
}

}  // namespace zt
