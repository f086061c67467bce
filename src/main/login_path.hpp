#pragma once
#include "shell_path/shell_path.hpp"

namespace zelvo::startup {

// Replaces this process's PATH with the one the user's login shell builds.
// SHELL (when set and valid UTF-8, else "/bin/sh") runs the plain listing
// command when it is a non-POSIX shell and the POSIX wrapper otherwise; a
// wrapper run that fails for any reason but its time-out is retried once
// with the plain command. Every failure leaves PATH as it was, silently:
// this runs before logging exists, on the start-up thread, before any other
// thread that could read the environment.
void import_login_shell_path(const shell_path::LoginShellSettings& settings = {});

}  // namespace zelvo::startup
