/*
 * Takes a Debian package from a file descriptor to a confirmed installation through dpkg and
 * apt-get. Bytes from read_package go to install_verified_package, which checks the signature in
 * memory, stores the package in a private folder, compares its control fields with dpkg's
 * installed record and then starts apt-get. The order matters: the signature check precedes the
 * first write, and the installed version must parse before it is quoted into a shell guard. The
 * folder object ties the stored file's life to the function's scope. A separate probe decides
 * whether this run can use the installer.
 */
#include "desktop_updater/debian_update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <string_view>

#include "context/app_context.hpp"
#include "desktop_updater/signature.hpp"
#include "util/crypto.hpp"
#include "util/os_error.hpp"
#include "util/paths.hpp"
#include "util/fd_io.hpp"
#include "util/private_file.hpp"
#include "util/text.hpp"

namespace zelvo::debian_update {

namespace {

constexpr std::string_view kFolderPrefix = "zelvo-update-";
constexpr const char* kPackageFile = "zelvo.deb";
constexpr std::string_view kInstalledOk = "install ok installed";
constexpr const char* kStatusFormat = "--showformat=${Status}\n${Version}\n${Architecture}";
// Enough for any real collision; a folder where every try collides is broken.
constexpr int kFolderNameTries = 64;

// Turns six random bytes into six of the 62 characters: byte 64 becomes index 64 % 62 = 2, so "C".
// Letters and digits alone cannot add a path separator to the folder name.
std::string random_name_part() {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  for (const std::uint8_t b : util::random_bytes(6)) out.push_back(alphabet[b % alphabet.size()]);
  return out;
}

// The installer's private folder; removed with everything in it when the
// installer ends, whichever way.
class PrivateFolder {
 public:
  // mkdir fails when the name exists, so a folder returned from here is newly made. A collision
  // (EEXIST) draws another name, up to 64 tries in total; another error, such as a missing root,
  // ends the loop at once.
  static Result<PrivateFolder> create(const fs::path& root) {
    for (int attempt = 0;; ++attempt) {
      fs::path path = root / fmt::format("{}{}", kFolderPrefix, random_name_part());
      if (::mkdir(path.c_str(), 0700) == 0) return PrivateFolder(std::move(path));
      if (errno != EEXIST || attempt + 1 >= kFolderNameTries)
        return err(fmt::format("{} at path \"{}\"", util::last_os_error(), path.string()));
    }
  }
  // Emptying the source's path hands over the duty to delete. Otherwise the moved-from object
  // would remove the folder its new owner still uses.
  PrivateFolder(PrivateFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  PrivateFolder& operator=(PrivateFolder&&) = delete;
  // An empty path marks a moved-from object, which owns nothing. The error code keeps remove_all
  // from throwing filesystem_error out of a destructor, which would end the program.
  ~PrivateFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit PrivateFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// Writes the package once, exclusively, never through a link, and drops the
// bytes from memory as soon as they are on disk.
Status write_package_file(const fs::path& file, std::vector<std::uint8_t>& package) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return err(util::last_os_error());
  auto written = util::write_all(fd, {reinterpret_cast<const char*>(package.data()), package.size()});
  // Swapping with an empty temporary gives the storage back, which clear() would keep as capacity.
  // It precedes the result check, so a failed write releases the bytes too; the caller's vector is
  // empty from here on.
  std::vector<std::uint8_t>().swap(package);
  if (!written) {
    ::close(fd);
    return written;
  }
  // The umask can take bits away from the mode given to open, so the mode is set again on the
  // descriptor.
  if (::fchmod(fd, 0600) != 0) {
    // The text is taken before close, which may change errno.
    const std::string error = util::last_os_error();
    ::close(fd);
    return err(error);
  }
  // close can report a write error that surfaced late, so its result counts as well.
  if (::close(fd) != 0) return err(util::last_os_error());
  return ok();
}

// Both streams are piped before the spawn, because require_success later takes the value from one
// and the failure text from the other.
Result<install::ElevatedRunOutput> run_collecting(spawn::ChildCommand command) {
  command.stdout_to(spawn::Stdio::Pipe).stderr_to(spawn::Stdio::Pipe);
  auto child = ZTRY(spawn::spawn(command));
  return install::collect_output(child);
}

// Keeps empty lines, so that positions in a record stay fixed, but a final newline adds none:
// "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

Status verify(std::span<const std::uint8_t> package, const std::string& signature, const InstallerSettings& settings) {
  if (settings.pubkey) return desktop_updater::verify_signature_with_key(package, signature, *settings.pubkey);
  return desktop_updater::verify_bundle_signature(package, signature);
}

// Whether Debian's own order calls installing `package_version` over
// `installed_version` a downgrade (a release replacing its own release
// candidate is one: "1.0.0" sorts below "1.0.0-rc.1" there).
Result<bool> debian_calls_it_a_downgrade(const InstallerSettings& settings, const std::string& package_version,
                                         const std::string& installed_version) {
  auto command = system_command(settings.dpkg);
  command.args({"--compare-versions", package_version, "lt", installed_version});
  auto child = ZTRY(spawn::spawn(command));
  auto status = child.wait();
  if (!status) return err(kCompareFailed);
  // dpkg answers through its exit code: 0 when the relation holds, 1 when it does not. Other codes
  // must not pass for "no downgrade", so they become an error.
  if (status->code() == 0) return true;
  if (status->code() == 1) return false;
  return err(kCompareFailed);
}

}  // namespace

Result<std::vector<std::uint8_t>> read_package(int fd) { return read_package(fd, kMaxPackageBytes); }

Result<std::vector<std::uint8_t>> read_package(int fd, std::uint64_t limit) {
  std::vector<std::uint8_t> bytes;
  std::uint8_t buf[1 << 16];
  // Reading may go one byte past the limit, which tells a full package from an oversized one. With
  // a limit of 10 and 10 bytes held, one more byte is requested: end of file accepts the 10, an
  // eleventh byte refuses them.
  while (bytes.size() <= limit) {
    const std::size_t want = std::min<std::size_t>(sizeof buf, limit + 1 - bytes.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(fmt::format("Could not read the Debian update: {}", util::last_os_error()));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
  }
  if (bytes.empty() || bytes.size() > limit) return err("The Debian update is empty or exceeds the 512 MiB limit.");
  return bytes;
}

spawn::ChildCommand system_command(const fs::path& program) {
  spawn::ChildCommand command(program);
  command.clear_env()
      .set_env("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")
      .set_env("LANG", "C")
      .set_env("DEBIAN_FRONTEND", "noninteractive")
      .current_dir("/")
      .stdin_to(spawn::Stdio::Null);
  return command;
}

// Standard error is decoded leniently because it just feeds a message, while standard output must
// be valid UTF-8, as callers compare its text. Trimming matters there: "1.2.0\n" would not equal
// "1.2.0".
Result<std::string> require_success(const install::ElevatedRunOutput& output, std::string_view label) {
  if (!output.status.success()) {
    const std::string errors = util::lossy_utf8(output.stderr_bytes);
    return err(fmt::format("{} failed ({}): {}", label, output.status.text(), util::trim_unicode_ws(errors)));
  }
  if (auto bad = util::utf8_error_text(output.stdout_bytes)) return err(fmt::format("Invalid {} output: {}", label, *bad));
  return std::string(util::trim_unicode_ws(output.stdout_bytes));
}

Result<std::string> package_field(const fs::path& package_file, std::string_view field, const InstallerSettings& settings) {
  auto command = system_command(settings.dpkg_deb);
  command.args({"--field", package_file.string(), std::string(field)});
  const auto output = ZTRY(run_collecting(std::move(command)));
  return require_success(output, "Debian package inspection");
}

// A healthy record reads "install ok installed", "1.2.0", "amd64". dpkg-query exits with an error
// for a package it does not know, so that case arrives as a failure and not as an empty list.
Result<std::vector<std::string>> installed_package(const InstallerSettings& settings) {
  auto command = system_command(settings.dpkg_query);
  command.args({"--show", kStatusFormat, kPackageName});
  const auto output = ZTRY(run_collecting(std::move(command)));
  const std::string text = ZTRY(require_success(output, "Installed package inspection"));
  return split_lines(text);
}

// Builds a shell command; for 1.2.0 it starts with test "$(/usr/bin/dpkg-query --show
// --showformat='${Version}' zel-vo)" = '1.2.0'. Doubled braces are fmt's escape for single ones.
// The version goes between single quotes as it is, so it must not contain one.
std::string installed_version_guard(const fs::path& dpkg_query, std::string_view installed_version) {
  return fmt::format(
      "test \"$({} --show --showformat='${{Version}}' {})\" = '{}' || {{ echo 'Installed Yarv Bot changed during the "
      "update. Retry the update.' >&2; exit 1; }}",
      dpkg_query.string(), kPackageName, installed_version);
}

Status install_verified_package(std::vector<std::uint8_t> package, const std::string& signature,
                                const std::string& version) {
  return install_verified_package(std::move(package), signature, version, InstallerSettings{});
}

Status install_verified_package(std::vector<std::uint8_t> package, const std::string& signature,
                                const std::string& version, const InstallerSettings& settings) {
  ZTRY_STATUS(verify(package, signature, settings));

  // Must stay in scope to the end: apt-get reads the file inside it, and the architecture is read
  // from that file again after the install.
  const PrivateFolder folder = ZTRY(PrivateFolder::create(settings.temp_root));
  const fs::path deb = folder.path() / kPackageFile;
  ZTRY_STATUS(write_package_file(deb, package));

  const auto installed = ZTRY(installed_package(settings));
  const std::string package_version = ZTRY(package_field(deb, "Version", settings));
  const std::string package_name = ZTRY(package_field(deb, "Package", settings));
  const std::string architecture = ZTRY(package_field(deb, "Architecture", settings));
  // The size test stands before installed[2], so a record with fewer lines is refused and not read
  // past its end.
  if (package_name != kPackageName || package_version != version || installed.size() != 3 ||
      architecture != installed[2])
    return err(kIdentityMismatch);
  if (installed[0] != kInstalledOk) return err(kRepairFirst);

  // Semantic versioning decides what counts as newer; the parse also keeps
  // the installed version safe to quote inside the guard below.
  const auto offered = ZTRY(context::parse_semantic_version(package_version));
  const auto current = ZTRY(context::parse_semantic_version(installed[1]));
  // Equal precedence is refused too: 1.2.0 over 1.2.0 stops here, while 1.2.0 over 1.2.0-rc.1 goes
  // on.
  if (context::compare_precedence(offered, current) <= 0) return err(kMustBeNewer);

  const bool downgrade = ZTRY(debian_calls_it_a_downgrade(settings, package_version, installed[1]));
  auto apt = system_command(settings.apt_get);
  if (downgrade) apt.arg("--allow-downgrades");
  // The trailing "::" appends the guard to apt's list of pre-invoke commands instead of replacing
  // the list; a nonzero exit from it stops the install before dpkg runs. A lock timeout of 0 fails
  // at once when another package manager is busy, and --no-remove refuses a plan that would remove
  // packages.
  apt.args({"-o", "DPkg::Pre-Invoke::=" + installed_version_guard(settings.dpkg_query, installed[1]), "--assume-yes",
            "--no-remove", "-o", "DPkg::Lock::Timeout=0", "install", deb.string()});
  apt.stdout_to(spawn::Stdio::Pipe).stderr_to(spawn::Stdio::Pipe);
  auto apt_child = spawn::spawn(apt);
  if (!apt_child) return err(fmt::format("Could not start the Debian package manager: {}", apt_child.error()));
  const auto apt_output = ZTRY(install::collect_output(*apt_child));
  ZTRY_STATUS(require_success(apt_output, "Debian package installation"));

  // A zero exit code is not taken as proof: the record is read anew and must match in status,
  // version and architecture.
  const auto now_installed = ZTRY(installed_package(settings));
  const std::string installed_architecture = ZTRY(package_field(deb, "Architecture", settings));
  const std::vector<std::string> expected = {std::string(kInstalledOk), version, installed_architecture};
  if (now_installed != expected) return err(kNotFinished);
  return ok();
}

bool is_supported_install() { return is_supported_install(SupportProbe{}); }

bool is_supported_install(const SupportProbe& probe) {
  if (probe.packaging != desktop_updater::PackagingKind::Deb) return false;
  fs::path running;
  if (probe.running_executable) {
    running = *probe.running_executable;
  } else {
    std::error_code ec;
    // The kernel adds " (deleted)" to this link's text once the running file has been unlinked,
    // for example by an update.
    running = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return false;
  }
  if (!util::path_equal(running, probe.installed_executable)) return false;
  struct stat st{};
  if (::stat(probe.installed_executable.c_str(), &st) != 0) return false;
  // stat follows links, so owner and mode are those of the file itself. Mode 0755 passes, 0775
  // fails on the group's write bit.
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  for (const fs::path* tool : {&probe.pkexec, &probe.apt_get})
    if (::stat(tool->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return true;
}

}  // namespace zelvo::debian_update
