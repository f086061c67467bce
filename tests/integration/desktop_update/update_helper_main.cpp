// The executable's elevated Debian installer mode as a test program: the
// same argument checks and installer, with the update key, the stand-in
// tools and the temporary root taken from its environment, which only
// tests set:
//   ZELVO_TEST_UPDATE_KEY   Base64 of the minisign public-key text
//   ZELVO_TEST_TOOLS        folder holding the dpkg-query and apt-get stand-ins
//   ZELVO_TEST_TEMP_ROOT    where the private folder is made
// dpkg-deb and dpkg are the system's own.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "main/one_shot.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  zelvo::debian_update::InstallerSettings settings;
  if (const char* key = std::getenv("ZELVO_TEST_UPDATE_KEY")) settings.pubkey = key;
  if (const char* tools = std::getenv("ZELVO_TEST_TOOLS")) {
    settings.dpkg_query = std::filesystem::path(tools) / "dpkg-query";
    settings.apt_get = std::filesystem::path(tools) / "apt-get";
  }
  if (const char* root = std::getenv("ZELVO_TEST_TEMP_ROOT")) settings.temp_root = root;
  return zelvo::startup::run_debian_helper(args, geteuid(), STDIN_FILENO, stderr, settings);
}
