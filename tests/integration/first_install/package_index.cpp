#include "package_index.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "test_env.hpp"

namespace zt {

PackageIndex::PackageIndex(const std::filesystem::path& folder, const std::string& version, IndexRoot root)
    : folder_(folder) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  const std::string script = std::string(ZELVO_SOURCE_DIR) + "/tests/fake_quarno/package_index.py";
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    if (root == IndexRoot::NotFound)
      ::execlp("python3", "python3", script.c_str(), "--no-root", folder.c_str(), version.c_str(), nullptr);
    else
      ::execlp("python3", "python3", script.c_str(), folder.c_str(), version.c_str(), nullptr);
    _exit(127);
  }
  ::close(out[1]);
  // The index says where it listens once it does.
  if (FILE* in = ::fdopen(out[0], "r")) {
    char line[64] = {};
    if (std::fgets(line, sizeof line, in)) std::sscanf(line, "PORT %d", &port_);
    std::fclose(in);
  } else {
    ::close(out[0]);
  }
}

PackageIndex::~PackageIndex() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

std::string PackageIndex::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/simple/"; }

std::string PackageIndex::requests() const {
  const auto log = folder_ / "requests.log";
  return std::filesystem::exists(log) ? read_file(log) : std::string();
}

}  // namespace zt
