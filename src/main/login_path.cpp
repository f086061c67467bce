/*
 * Asks the login shell for its PATH, at most twice, and puts the answer into this process's
 * environment, where later children inherit it.
 */
#include "main/login_path.hpp"

#include <cstdlib>
#include <string>

#include "util/text.hpp"

namespace zelvo::startup {

void import_login_shell_path(const shell_path::LoginShellSettings& settings) {
  using Kind = shell_path::LoginShellOutcome::Kind;
  const char* env_shell = std::getenv("SHELL");
  const std::string shell = env_shell && util::is_valid_utf8(env_shell) ? env_shell : "/bin/sh";
  const std::string first =
      shell_path::is_non_posix_shell(shell) ? shell_path::simple_command() : shell_path::posix_wrapper_command();

  auto outcome = shell_path::read_login_shell_path(shell, first, settings);
  if (outcome.kind == Kind::Failed) {
    const std::string plain = shell_path::simple_command();
    // A non-POSIX shell has already run this command, so no other is left to try.
    if (plain == first) return;
    outcome = shell_path::read_login_shell_path(shell, plain, settings);
  }
  if (outcome.kind == Kind::PathValue) ::setenv("PATH", outcome.path.c_str(), 1);
}

}  // namespace zelvo::startup
