/*
 * Turns one path into an ordered list of launcher commands and starts them detached, one after
 * another, until one executes. What that launcher then does with the path is not waited for.
 */
#include "spawn/open_detached.hpp"

#include <cstdlib>

#include "spawn/bundle_env.hpp"

namespace zelvo::spawn {

namespace fs = std::filesystem;

namespace {

// WSL sets these in every process it starts from Windows.
bool under_wsl() { return std::getenv("WSL_DISTRO_NAME") || std::getenv("WSL_INTEROP"); }

}  // namespace

std::vector<ChildCommand> opener_commands(const fs::path& path) {
  // A leading "-" would be read as an option by every opener.
  const std::string arg = path.native().starts_with("-") ? "./" + path.native() : path.native();
  std::vector<ChildCommand> out;
  // The path goes after the fixed arguments: "gio" with {"open"} and the path "-a.txt" gives gio
  // open ./-a.txt.
  auto add = [&](const char* program, std::vector<std::string> args) {
    ChildCommand command(program);
    command.args(args);
    command.arg(arg);
    out.push_back(std::move(command));
  };
  if (under_wsl()) add("wslview", {});
  add("xdg-open", {});
  add("gio", {"open"});
  add("gnome-open", {});
  add("kde-open6", {"--"});
  add("kde-open5", {"--"});
  add("kde-open", {"--"});
  return out;
}

Status open_detached(const fs::path& path) {
  // The list holds at least six commands, so this text is overwritten and a total failure reports
  // the error of the last one, kde-open.
  Status last = err("no launcher is available");
  for (auto& command : opener_commands(path)) {
    scrub_appimage_python_env(command);
    command.stdin_to(Stdio::Null).stdout_to(Stdio::Null).stderr_to(Stdio::Null);
    last = spawn_detached(command);
    if (last) return ok();
  }
  return last;
}

}  // namespace zelvo::spawn
