/*
 * Creates, checks and removes the desktop entry that starts the shell at login, and keeps the
 * recorded preference in step with it. Each step gets an AutostartEntry, which says where the file
 * lives and what it runs, and goes to the disk afresh. Switching on takes two writes:
 * enable_autostart_entry puts down the plain text, then harden_autostart_entry reads it back and
 * rewrites it. The order matters, since hardening needs an existing Exec line. reconcile_autostart
 * runs the same pair for an entry that is already in use.
 */
#include "main/autostart.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "logging/log.hpp"
#include "main/app_shell.hpp"
#include "main/context_state.hpp"
#include "main/preferences.hpp"
#include "util/os_error.hpp"
#include "util/private_file.hpp"
#include "util/text.hpp"
#include "util/user_dirs.hpp"

namespace zelvo::startup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHiddenSuffix = " --hidden";
// What makes a program path need quoting in an Exec value.
constexpr std::string_view kNeedsQuoting = " \t\n\"'\\><~|&;$*?#()`";

// A final newline gives an empty last element, so join_lines restores the text exactly. Empty text
// gives one empty line, never an empty vector.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      return lines;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// The program as the Exec key quotes it, with the string escaping of the
// desktop-entry format on top.
std::string quote_program(std::string_view program) {
  // A % starts a field code in an Exec value, so it is doubled first, even in a path that needs no
  // quotes: /opt/50% becomes /opt/50%%.
  std::string doubled;
  for (char c : program) {
    doubled += c;
    if (c == '%') doubled += '%';
  }
  if (doubled.find_first_of(kNeedsQuoting) == std::string::npos) return doubled;
  // Two layers of escaping are undone when the entry is read, the string value's and then the
  // quoted argument's. So a double quote, $ or backtick gets two backslashes in the file, and a
  // backslash becomes four. /opt/a b only gains the surrounding quotes.
  std::string out = "\"";
  for (char c : doubled) {
    if (c == '"' || c == '$' || c == '`') {
      out += "\\\\";
      out += c;
    } else if (c == '\\') {
      out += "\\\\\\\\";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

Result<std::string> read_entry(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return err(fmt::format("could not read {}", path.string()));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return err(fmt::format("could not read {}", path.string()));
  return text.str();
}

Status write_entry(const fs::path& path, std::string_view text) {
  util::PrivateWriteOptions options;
  options.link_at_target = util::LinkAtTarget::Replace;
  options.mode = 0644;
  return util::write_private_file(path, text, options);
}

AutostartEntry command_entry(framework::CommandContext& ctx) {
  auto state = ctx.app().state().get<AppContextState>();
  // Without a registered context the name is empty, which leaves the entry without a path; the
  // commands then answer with an error.
  const std::string name = state && state->context ? state->context->config.product_name : std::string();
  return shell_autostart_entry(name);
}

}  // namespace

// Only backslashes are doubled. TryExec holds a bare path, not a command line, so quotes or a
// doubled % would count as part of the file name and the program would not be found.
std::string try_exec_value(std::string_view program) {
  std::string out;
  for (char c : program) {
    out += c;
    if (c == '\\') out += '\\';
  }
  return out;
}

std::string deep_link_handler_entry_text(std::string_view product_name, std::string_view program,
                                         const std::vector<std::string>& schemes) {
  std::string mime;
  for (const auto& s : schemes) mime += "x-scheme-handler/" + s + ";";
  return fmt::format(
      "[Desktop Entry]\nType=Application\nName={0}\nExec={1} %u\nTryExec={2}\nTerminal=false\nNoDisplay=true\n"
      "MimeType={3}\n",
      product_name, quote_program(program), try_exec_value(program), mime);
}

std::optional<fs::path> linux_autostart_entry_path(std::string_view package_name) {
  auto home = util::home_dir_opt();
  if (!home || package_name.empty()) return std::nullopt;
  return *home / ".config" / "autostart" / (std::string(package_name) + ".desktop");
}

AutostartEntry shell_autostart_entry(std::string_view package_name) {
  AutostartEntry entry;
  entry.path = linux_autostart_entry_path(package_name);
  entry.package_name = std::string(package_name);
  // Inside a running AppImage /proc/self/exe points into a mount that goes away when the program
  // ends, so the path of the bundle file is used. An empty variable counts as unset.
  if (const char* bundle = std::getenv("APPIMAGE"); bundle && *bundle) {
    entry.executable = bundle;
  } else {
    std::error_code ec;
    entry.executable = fs::read_symlink("/proc/self/exe", ec).string();
  }
  return entry;
}

std::string autostart_entry_text(std::string_view package_name, std::string_view executable) {
  return fmt::format(
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName={0}\nComment={0} startup script\nExec={1}{2}\n"
      "StartupNotify=false\nTerminal=false",
      package_name, executable, kHiddenSuffix);
}

std::optional<std::string> hardened_entry_text(std::string_view text) {
  // An existing TryExec line marks the text as done, which keeps a second pass from quoting the
  // program again.
  std::vector<std::string> lines = split_lines(text);
  for (const auto& line : lines)
    if (line.rfind("TryExec=", 0) == 0) return std::nullopt;
  const std::string* exec = nullptr;
  for (const auto& line : lines)
    if (line.rfind("Exec=", 0) == 0) {
      exec = &line;
      break;
    }
  if (!exec) return std::nullopt;
  const std::string value = exec->substr(5);
  std::string program = value;
  std::string_view suffix;
  // The suffix is an argument and must stay outside the quotes. Exec=/opt/a b/app --hidden gives
  // Exec="/opt/a b/app" --hidden and TryExec=/opt/a b/app; without the split the argument would be
  // quoted as part of the file name.
  if (value.size() > 8 && value.size() >= kHiddenSuffix.size() &&
      value.compare(value.size() - kHiddenSuffix.size(), kHiddenSuffix.size(), kHiddenSuffix) == 0) {
    program = value.substr(0, value.size() - kHiddenSuffix.size());
    suffix = kHiddenSuffix;
  }
  const std::string exec_line = "Exec=" + quote_program(program) + std::string(suffix);
  for (auto& line : lines)
    if (line.rfind("Exec=", 0) == 0) line = exec_line;
  return join_lines(lines) + "\nTryExec=" + try_exec_value(program);
}

// A missing path or an unreadable file counts as not switched off, so false does not mean that the
// entry exists. Either marker is enough, and blanks around the line are ignored.
bool linux_autostart_disabled(const AutostartEntry& entry) {
  if (!entry.path) return false;
  auto text = read_entry(*entry.path);
  if (!text) return false;
  for (const auto& line : split_lines(*text)) {
    const std::string_view trimmed = util::trim_unicode_ws(line);
    if (trimmed == "X-GNOME-Autostart-enabled=false" || trimmed == "Hidden=true") return true;
  }
  return false;
}

Result<bool> autostart_enabled(const AutostartEntry& entry) {
  if (linux_autostart_disabled(entry)) return false;
  if (!entry.path) return err("Could not find the autostart folder: the home folder is unknown");
  std::error_code ec;
  // A missing file is a plain false; ec is set only when the check itself fails, for example in a
  // folder that may not be searched.
  const bool exists = fs::exists(*entry.path, ec);
  if (ec) return err(fmt::format("Could not check the autostart entry {}: {}", entry.path->string(), ec.message()));
  return exists;
}

// Replaces the whole file, so lines added since, such as a switch-off marker, are lost. A caller
// that must respect the user's choice has to check linux_autostart_disabled first, as
// reconcile_autostart does.
Status enable_autostart_entry(const AutostartEntry& entry) {
  if (!entry.path) return err("Could not find the autostart folder: the home folder is unknown");
  if (entry.executable.empty()) return err("Could not find the program to start at login");
  // A line break in the path would split the entry into keys of its own.
  if (entry.executable.find_first_of("\r\n") != std::string::npos)
    return err(fmt::format("Cannot start {} at login: its program path contains a line break", entry.package_name));
  std::error_code ec;
  fs::create_directories(entry.path->parent_path(), ec);
  if (ec)
    return err(fmt::format("Failed to create the autostart folder {}: {}", entry.path->parent_path().string(),
                           util::os_error_text(ec)));
  auto written = write_entry(*entry.path, autostart_entry_text(entry.package_name, entry.executable));
  if (!written)
    return err(fmt::format("Failed to write the autostart entry {}: {}", entry.path->string(), written.error()));
  return ok();
}

Status disable_autostart_entry(const AutostartEntry& entry) {
  if (!entry.path) return err("Could not find the autostart folder: the home folder is unknown");
  std::error_code ec;
  // Removing an entry that is not there sets no error, so switching off twice succeeds.
  fs::remove(*entry.path, ec);
  if (ec)
    return err(fmt::format("Failed to remove the autostart entry {}: {}", entry.path->string(), util::os_error_text(ec)));
  return ok();
}

void harden_autostart_entry(const AutostartEntry& entry) {
  if (!entry.path) return;
  auto text = read_entry(*entry.path);
  if (!text) return;
  auto hardened = hardened_entry_text(*text);
  if (!hardened) return;
  // An entry that cannot be rewritten still starts the shell as written.
  (void)write_entry(*entry.path, *hardened);
}

void store_launch_at_login_preference(framework::AppHandle& app, bool enabled) {
  auto folder = in_app_relaunch_config_dir(app);
  if (!folder) {
    log::warn(kShellTarget, "{}", folder.error());
    return;
  }
  auto saved = save_bool_preference(*folder, kLaunchAtLoginFile, "launch-at-login", enabled);
  if (!saved) log::warn(kShellTarget, "Could not record the launch-at-login preference: {}", saved.error());
}

Result<bool> set_launch_at_login(framework::AppHandle& app, const AutostartEntry& entry, bool enabled) {
  // The preference is recorded only after the file operation succeeded, so a failed switch leaves
  // the earlier record. The answer is read back from the disk rather than taken from the argument.
  if (enabled) {
    ZTRY_STATUS(enable_autostart_entry(entry));
    harden_autostart_entry(entry);
  } else {
    ZTRY_STATUS(disable_autostart_entry(entry));
  }
  store_launch_at_login_preference(app, enabled);
  return autostart_enabled(entry);
}

void reconcile_autostart(framework::AppHandle& app, const AutostartEntry& entry) {
  if (linux_autostart_disabled(entry)) return;
  auto enabled = autostart_enabled(entry);
  if (!enabled || !*enabled) return;
  bool recorded = false;
  if (auto folder = in_app_relaunch_config_dir(app)) {
    const fs::path path = *folder / kLaunchAtLoginFile;
    const PreferenceRead read = read_bool_preference(path);
    switch (read.kind) {
      // Any valid value counts as recorded, false included, and is not overwritten. A missing,
      // unreadable or invalid one leads to true being stored below, because the entry in place
      // shows that autostart is on.
      case PreferenceRead::Kind::Value: recorded = true; break;
      case PreferenceRead::Kind::Missing: break;
      case PreferenceRead::Kind::Unreadable:
        log::warn(kShellTarget, "Could not read launch-at-login preference {}: {}", path.string(), read.error);
        break;
      case PreferenceRead::Kind::Invalid:
        log::warn(kShellTarget, "Ignoring invalid launch-at-login preference {}: {}", path.string(), read.error);
        break;
    }
  }
  if (!recorded) store_launch_at_login_preference(app, true);
  // Writing the entry again lets it follow a program that has moved. Hardening is skipped when the
  // write fails, and that failure is not reported.
  if (enable_autostart_entry(entry)) harden_autostart_entry(entry);
}

void register_autostart_commands(framework::CommandTable& table) {
  table.add("get_launch_at_login", framework::CommandMode::Sync,
            [](framework::CommandContext& ctx) -> framework::CommandResult {
              return framework::Json(ZTRY(autostart_enabled(command_entry(ctx))));
            });
  table.add("set_launch_at_login", framework::CommandMode::Sync,
            [](framework::CommandContext& ctx) -> framework::CommandResult {
              const bool enabled = ZTRY(ctx.arg<bool>("enabled"));
              return framework::Json(ZTRY(set_launch_at_login(ctx.app(), command_entry(ctx), enabled)));
            });
}

}  // namespace zelvo::startup
