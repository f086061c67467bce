#pragma once
// The elevated Debian install helper's package intake and installation.

#include <cstdint>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace zelvo::debian_update {

inline constexpr std::uint64_t kMaxPackageBytes = 536'870'912;  // 512 MiB

// Reads the whole package from `fd` (at most the limit plus one byte).
Result<std::vector<std::uint8_t>> read_package(int fd);

// Verifies the package against the signature with the configured
// update-signing key, checks it against the installed package and installs it.
Status install_verified_package(std::vector<std::uint8_t> package, const std::string& signature,
                                const std::string& version);

}  // namespace zelvo::debian_update
