/*
 * Each override answers from the public fields, so the real environment, libraries and sockets
 * stay out of a test. Tests fill the fields first; set_env and unset_env change the same map that
 * env reads, so the outcome can be checked in vars.
 */
#pragma once
// A host for the renderer plan: an environment in a map, the probes'
// answers as fields, and the sockets that would connect.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gpu_rendering/linux_webkit.hpp"

namespace zt {

class FakeRendererHost : public zelvo::linux_webkit::RendererHost {
 public:
  std::optional<std::string> env(std::string_view name) const override {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
  void set_env(const std::string& name, const std::string& value) override { vars[name] = value; }
  void unset_env(const std::string& name) override { vars.erase(name); }
  bool gles_library_loads() override { return gles; }
  zelvo::gpu_rendering::WebkitVersion webkit_version() override { return webkit; }
  std::optional<std::string> nvidia_version_file() override { return nvidia; }
  bool socket_connects(const std::string& path, bool abstract) override {
    // Recorded whether or not it connects, so a test can check which sockets were tried and in
    // what order.
    asked.emplace_back(path, abstract);
    // The two sets are separate: a name listed only in path_sockets does not connect when asked
    // for as abstract.
    return (abstract ? abstract_sockets : path_sockets).count(path) > 0;
  }

  std::map<std::string, std::string> vars;
  bool gles = true;
  zelvo::gpu_rendering::WebkitVersion webkit{2, 50, 0};
  std::optional<std::string> nvidia;
  std::set<std::string> path_sockets;
  std::set<std::string> abstract_sockets;
  std::vector<std::pair<std::string, bool>> asked;
};

inline constexpr const char* kNvidia550 =
    "NVRM version: NVIDIA UNIX x86_64 Kernel Module  550.54.14  Thu Feb 22 01:44:30 UTC 2024\n"
    "GCC version:  gcc version 12.2.0 (Debian 12.2.0-14)\n";
inline constexpr const char* kNvidia610 =
    "NVRM version: NVIDIA UNIX Open Kernel Module for x86_64  610.10.02  Release Build\n";

}  // namespace zt
