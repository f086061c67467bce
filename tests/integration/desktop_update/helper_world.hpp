#pragma once
// A world for the elevated Debian installer: signed test packages built
// with dpkg-deb, stand-ins for dpkg-query and apt-get that record how they
// were run (arguments, environment, working folder) and play the installed
// package's state, and the installer's test program to run against them.
//
// The stand-ins run in the installer's cleared environment, so every path
// they use is written into them when they are made.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "minisign_keys.hpp"
#include "spawn/child.hpp"
#include "test_env.hpp"

namespace zt {

struct HelperRun {
  zelvo::spawn::ExitStatus status = zelvo::spawn::ExitStatus::from_wait_status(0);
  std::string stderr_text;
};

class HelperWorld {
 public:
  HelperWorld();

  // A package "zel-vo" (or `name`) of `version` for `architecture`, as bytes
  // (built once per world).
  std::string package(const std::string& version, const std::string& architecture = "amd64",
                      const std::string& name = "zel-vo") const;

  // What dpkg-query reports as installed; none: the package is not installed.
  void installed(const std::optional<std::string>& status_version_arch) const;
  // How the apt-get stand-in behaves: "install" (records the package as
  // installed after running the guard), "fail", "changed" (another install
  // changes the installed version before the guard runs), "nothing".
  void apt_behaviour(const std::string& behaviour) const;

  // Runs the installer's test program with `args` after the mode flag,
  // `input` on its standard input, and the world's key, tools and folder.
  HelperRun run(const std::vector<std::string>& args, const std::string& input,
                const std::vector<std::string>& wrapper = {}) const;
  // The same for a version and the signature of `package` made with `keys`.
  HelperRun install(const std::string& version, const std::string& package, const MinisignKeys* keys = nullptr) const;

  // A shell command line that runs the installer's test program with the
  // world's key, tools and folder (arguments to be appended), for a pkexec
  // stand-in.
  std::string installer_command() const;

  // How each stand-in was run, in order: "dpkg-query" or "apt-get" runs.
  std::vector<std::string> tool_runs() const;
  // The apt-get stand-in's last arguments, environment and working folder.
  std::vector<std::string> apt_arguments() const;
  std::vector<std::string> apt_environment() const;
  std::string apt_working_dir() const;
  // The modes the apt-get stand-in saw on the private folder and the package.
  std::string apt_saw_modes() const;
  // Entries in the temporary root.
  std::vector<std::string> temp_root_entries() const;

  const MinisignKeys& keys() const { return keys_; }
  const std::filesystem::path& temp_root() const { return temp_root_; }

 private:
  std::string build_package(const std::string& version, const std::string& architecture, const std::string& name) const;

  TempDir tmp_;
  std::filesystem::path tools_;
  std::filesystem::path state_;
  std::filesystem::path temp_root_;
  MinisignKeys keys_;
  mutable std::map<std::string, std::string> packages_;
};

// The installer's test program.
std::filesystem::path update_helper_program();

}  // namespace zt
