#pragma once
// The elevated Debian installer: the body of the executable's
// "--install-debian-update" mode, which the install command runs as root
// through pkexec with the package on standard input. It trusts nothing the
// calling process checked: it verifies the bytes it read against the key
// compiled into this executable before it writes anything, checks that the
// package is the installed package's next version for the installed
// architecture, installs it with apt-get under a guard against the
// installed package changing meanwhile, and confirms the result.
//
// Every tool runs by absolute path with an argument list, in a cleared
// environment, from "/". The private folder "zelvo-update-XXXXXX" (0700,
// holding "zelvo.deb", 0600) is removed on every path.
//
// Also here: whether this run is the supported Debian install that the
// installer can update.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_updater/packaging.hpp"
#include "install/elevated_runner.hpp"
#include "spawn/child.hpp"
#include "util/result.hpp"

namespace zelvo::debian_update {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kMaxPackageBytes = 536'870'912;  // 512 MiB
inline constexpr const char* kPackageName = "zel-vo";
inline constexpr const char* kInstalledExecutable = "/usr/bin/zelvo-desktop";
inline constexpr const char* kAptGet = "/usr/bin/apt-get";

inline constexpr const char* kIdentityMismatch =
    "The signed update does not match the installed Yarv Bot package, version, or architecture.";
inline constexpr const char* kRepairFirst =
    "Repair the existing Yarv Bot package with the system package manager before updating.";
inline constexpr const char* kMustBeNewer = "The Debian update must be newer than the installed Yarv Bot package.";
inline constexpr const char* kCompareFailed = "Could not compare Debian package versions.";
inline constexpr const char* kNotFinished = "The package manager did not finish installing the requested Yarv Bot version.";

// The key, the tools and the folder the installer uses. The defaults are the
// product's: the key compiled into this executable, the system's tools.
struct InstallerSettings {
  // Base64 of the minisign public-key text; none: the embedded configuration's.
  std::optional<std::string> pubkey;
  fs::path dpkg_query = "/usr/bin/dpkg-query";
  fs::path dpkg_deb = "/usr/bin/dpkg-deb";
  fs::path dpkg = "/usr/bin/dpkg";
  fs::path apt_get = kAptGet;
  fs::path temp_root = "/var/tmp";
};

// Reads the whole package from `fd` (at most the limit plus one byte).
Result<std::vector<std::uint8_t>> read_package(int fd);
// The same with another limit, for tests of the boundary.
Result<std::vector<std::uint8_t>> read_package(int fd, std::uint64_t limit);

// Verifies, checks and installs the package (see above).
Status install_verified_package(std::vector<std::uint8_t> package, const std::string& signature,
                                const std::string& version);
Status install_verified_package(std::vector<std::uint8_t> package, const std::string& signature,
                                const std::string& version, const InstallerSettings& settings);

// A child command that does not depend on the caller's environment: only
// PATH, LANG=C and DEBIAN_FRONTEND=noninteractive, working folder "/",
// standard input from the null device.
spawn::ChildCommand system_command(const fs::path& program);

// The trimmed standard output of a run that exited with 0; otherwise
// "{label} failed ({status}): {trimmed standard error}", or "Invalid {label}
// output: {why}" for output that is not UTF-8.
Result<std::string> require_success(const install::ElevatedRunOutput& output, std::string_view label);

// The value of one control field of a package file ("Version", ...).
Result<std::string> package_field(const fs::path& package_file, std::string_view field,
                                  const InstallerSettings& settings = {});

// The installed record of the package: status, version, architecture lines.
Result<std::vector<std::string>> installed_package(const InstallerSettings& settings = {});

// The apt-get pre-invoke guard: fails the install when the installed
// version is no longer `installed_version`.
std::string installed_version_guard(const fs::path& dpkg_query, std::string_view installed_version);

// What decides a supported install; the defaults are this run's.
struct SupportProbe {
  desktop_updater::PackagingKind packaging = desktop_updater::packaging_kind();
  // None: the running executable as the system reports it.
  std::optional<fs::path> running_executable;
  fs::path installed_executable = kInstalledExecutable;
  fs::path pkexec = install::kPkexecPath;
  fs::path apt_get = kAptGet;
};

// True only for a Debian-packaged build running as the installed executable,
// which is root's and writable by nobody else, on a system with pkexec and
// apt-get.
bool is_supported_install();
bool is_supported_install(const SupportProbe& probe);

}  // namespace zelvo::debian_update
