/*
 * Recognises two special command lines and does the work of each, reporting the outcome as a
 * process exit status. No state is kept between the functions; the helper's checks travel back as
 * a Status, which becomes 0, or a message and 1.
 */
#include "main/one_shot.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

#include "desktop_updater/debian_update.hpp"
#include "util/result.hpp"
#include "util/text.hpp"

namespace zelvo::startup {

OneShotMode one_shot_mode(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "--zelvo-webkit-probe") return OneShotMode::WebkitProbe;
  // Matched on the first argument alone, so a helper call with missing or surplus arguments still
  // gets a specific error from check_and_install.
  if (!args.empty() && args[0] == "--install-debian-update") return OneShotMode::DebianHelper;
  return OneShotMode::None;
}

int run_webkit_probe(std::span<const char* const> tray_libraries,
                     const std::function<std::array<unsigned, 3>()>& webkit_version, std::FILE* out) {
  // The first library that loads settles the answer; webkit_version is called only then, and an
  // empty list gives 3.
  for (const char* name : tray_libraries) {
    if (void* handle = dlopen(name, RTLD_LAZY | RTLD_LOCAL)) {
      dlclose(handle);
      const auto v = webkit_version();
      fmt::print(out, "webkit={}.{}.{}\n", v[0], v[1], v[2]);
      std::fflush(out);
      return 0;
    }
  }
  return 3;
}

namespace {
Status check_and_install(const std::vector<std::string>& args, uid_t euid, int fd,
                         const debian_update::InstallerSettings& installer) {
  // All argument checks come before fd is read. args[0] is the mode flag, so a valid call has
  // exactly three entries; the limits count bytes.
  if (euid != 0) return err("Debian updates require system administrator authentication.");
  if (args.size() < 2 || !util::is_valid_utf8(args[1])) return err("The update version is missing.");
  if (args.size() < 3 || !util::is_valid_utf8(args[2])) return err("The update signature is missing.");
  if (args.size() > 3 || args[1].size() > 128 || args[2].size() > 4096) return err("Invalid Debian installer arguments.");
  auto package = ZTRY(debian_update::read_package(fd));
  // The signature goes before the version here, the reverse of their command-line order.
  return debian_update::install_verified_package(std::move(package), args[2], args[1], installer);
}
}  // namespace

int run_debian_helper(const std::vector<std::string>& args, uid_t euid, int fd, std::FILE* err_out,
                      const debian_update::InstallerSettings& installer) {
  const Status status = check_and_install(args, euid, fd, installer);
  if (status) return 0;
  fmt::print(err_out, "{}\n", status.error());
  std::fflush(err_out);
  return 1;
}

}  // namespace zelvo::startup
