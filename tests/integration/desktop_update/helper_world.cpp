#include "helper_world.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <sstream>
#include <stdexcept>

#include "install/elevated_runner.hpp"
#include "util/crypto.hpp"

namespace zt {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> out;
  if (!fs::exists(file)) return out;
  std::istringstream in(read_file(file));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void write_script(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

}  // namespace

fs::path update_helper_program() { return ZELVO_UPDATE_HELPER; }

HelperWorld::HelperWorld() : tools_(tmp_ / "tools"), state_(tmp_ / "state"), temp_root_(tmp_ / "var-tmp") {
  // As in the shell: a reader that goes away is an error, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  fs::create_directories(tools_);
  fs::create_directories(state_);
  fs::create_directories(temp_root_);
  const std::string s = state_.string();
  write_script(tools_ / "dpkg-query",
               "echo dpkg-query >> " + s + "/runs\n"
               ": > " + s + "/query-args; for a in \"$@\"; do printf '%s\\n' \"$a\" >> " + s + "/query-args; done\n"
               "if [ ! -f " + s + "/installed ]; then\n"
               "  echo 'dpkg-query: no packages found matching zel-vo' >&2; exit 1\n"
               "fi\n"
               "case \"$2\" in\n"
               "  '--showformat=${Version}') sed -n 2p " + s + "/installed | tr -d '\\n';;\n"
               "  *) cat " + s + "/installed;;\n"
               "esac\n"
               );
  write_script(tools_ / "apt-get",
               "echo apt-get >> " + s + "/runs\n"
               ": > " + s + "/apt-args; for a in \"$@\"; do printf '%s\\n' \"$a\" >> " + s + "/apt-args; done\n"
               "tr '\\0' '\\n' < /proc/$$/environ > " + s + "/apt-env\n"
               "readlink /proc/$$/cwd > " + s + "/apt-cwd\n"
               "guard=''; deb=''\n"
               "for a in \"$@\"; do case \"$a\" in DPkg::Pre-Invoke::=*) guard=\"${a#DPkg::Pre-Invoke::=}\";; esac; deb=\"$a\"; done\n"
               "echo \"$(stat -c %a \"$(dirname \"$deb\")\") $(stat -c %a \"$deb\")\" > " + s + "/apt-modes\n"
               "behaviour=$(cat " + s + "/apt-behaviour 2>/dev/null || echo install)\n"
               "case \"$behaviour\" in\n"
               "  fail) echo 'E: Could not get lock /var/lib/dpkg/lock-frontend' >&2; exit 100;;\n"
               "  changed) printf 'install ok installed\\n9.9.9\\namd64' > " + s + "/installed;;\n"
               "esac\n"
               "sh -c \"$guard\" || exit 100\n"
               "if [ \"$behaviour\" = install ]; then\n"
               "  printf 'install ok installed\\n%s\\n%s' \"$(dpkg-deb --field \"$deb\" Version)\" "
               "\"$(dpkg-deb --field \"$deb\" Architecture)\" > " + s + "/installed\n"
               "fi\n"
               "echo 'Setting up zel-vo'\n");
}

std::string HelperWorld::package(const std::string& version, const std::string& architecture,
                                 const std::string& name) const {
  auto& built = packages_[name + " " + version + " " + architecture];
  if (built.empty()) built = build_package(version, architecture, name);
  return built;
}

std::string HelperWorld::build_package(const std::string& version, const std::string& architecture,
                                       const std::string& name) const {
  TempDir work;
  fs::create_directories(work / "root" / "DEBIAN");
  fs::create_directories(work / "root" / "usr" / "bin");
  write_file(work / "root" / "usr" / "bin" / "zelvo-desktop", "#!/bin/sh\n");
  write_file(work / "root" / "DEBIAN" / "control", "Package: " + name + "\nVersion: " + version +
                                                       "\nArchitecture: " + architecture +
                                                       "\nMaintainer: Zelvo Tests <tests@zelvo.invalid>\n"
                                                       "Description: the shell, for tests\n");
  const std::string deb = (work / "out.deb").string();
  if (sh("dpkg-deb --root-owner-group -Zgzip --build '" + (work / "root").string() + "' '" + deb + "' >/dev/null") != 0)
    throw std::runtime_error("dpkg-deb could not build a test package");
  return read_file(deb);
}

void HelperWorld::installed(const std::optional<std::string>& record) const {
  if (record) {
    write_file(state_ / "installed", *record);
  } else {
    fs::remove(state_ / "installed");
  }
}

void HelperWorld::apt_behaviour(const std::string& behaviour) const { write_file(state_ / "apt-behaviour", behaviour); }

HelperRun HelperWorld::run(const std::vector<std::string>& args, const std::string& input,
                           const std::vector<std::string>& wrapper) const {
  fs::remove(state_ / "runs");
  std::vector<std::string> argv = wrapper;
  argv.push_back(update_helper_program().string());
  argv.push_back("--install-debian-update");
  argv.insert(argv.end(), args.begin(), args.end());
  zelvo::spawn::ChildCommand command(argv.front());
  command.args(std::vector<std::string>(argv.begin() + 1, argv.end()));
  command.set_env("ZELVO_TEST_UPDATE_KEY", keys_.public_key())
      .set_env("ZELVO_TEST_TOOLS", tools_.string())
      .set_env("ZELVO_TEST_TEMP_ROOT", temp_root_.string())
      .stdin_to(zelvo::spawn::Stdio::Pipe)
      .stdout_to(zelvo::spawn::Stdio::Null)
      .stderr_to(zelvo::spawn::Stdio::Pipe);
  auto child = zelvo::spawn::spawn(command);
  if (!child) throw std::runtime_error("the installer's test program did not start: " + child.error());
  auto output = zelvo::install::collect_output(*child, zelvo::util::as_bytes(input));
  if (!output) throw std::runtime_error(output.error());
  return HelperRun{output->status, output->stderr_bytes};
}

HelperRun HelperWorld::install(const std::string& version, const std::string& package, const MinisignKeys* keys) const {
  return run({version, (keys ? *keys : keys_).sign(package)}, package);
}

std::string HelperWorld::installer_command() const {
  return "env ZELVO_TEST_UPDATE_KEY='" + keys_.public_key() + "' ZELVO_TEST_TOOLS='" + tools_.string() +
         "' ZELVO_TEST_TEMP_ROOT='" + temp_root_.string() + "' '" + update_helper_program().string() + "'";
}

std::vector<std::string> HelperWorld::tool_runs() const { return lines_of(state_ / "runs"); }
std::vector<std::string> HelperWorld::apt_arguments() const { return lines_of(state_ / "apt-args"); }
std::vector<std::string> HelperWorld::apt_environment() const {
  auto env = lines_of(state_ / "apt-env");
  std::sort(env.begin(), env.end());
  return env;
}
std::string HelperWorld::apt_working_dir() const {
  const auto lines = lines_of(state_ / "apt-cwd");
  return lines.empty() ? "" : lines.front();
}
std::string HelperWorld::apt_saw_modes() const {
  const auto lines = lines_of(state_ / "apt-modes");
  return lines.empty() ? "" : lines.front();
}
std::vector<std::string> HelperWorld::temp_root_entries() const {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(temp_root_)) out.push_back(e.path().filename().string());
  return out;
}

}  // namespace zt
