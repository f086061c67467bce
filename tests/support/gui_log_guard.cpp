/*
 * Turns GLib warnings and criticals into test failures by two paths that share one list of
 * permitted texts. Messages of the test process reach a log writer as structured fields and are
 * judged as they happen. Those of a started program are collected as text in a temporary file and
 * parsed back into domain and message afterwards, so the child has to redirect itself before exec
 * and the parent checks once the program has written its output.
 */
#include "gui_log_guard.hpp"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <vector>

namespace zt::gui_log {

namespace {

struct Listed {
  std::string_view domain;
  std::string_view message;
};

// Texts the libraries print under Xvfb whatever the shell does; each is
// listed by its exact text, so that anything else of the same library still
// fails the test.
const std::vector<Listed> kThirdParty = {
};

// A negative length marks nul-terminated text; otherwise the length alone bounds the bytes. The
// view borrows the field's memory, so it is good only while the writer runs.
std::string_view field_text(const GLogField& field) {
  if (!field.value) return {};
  const auto* text = static_cast<const char*>(field.value);
  return field.length < 0 ? std::string_view(text) : std::string_view(text, static_cast<std::size_t>(field.length));
}

GLogWriterOutput failing_writer(GLogLevelFlags level, const GLogField* fields, gsize n_fields, gpointer user_data) {
  // The level can carry flag bits such as recursion or fatal besides its kind, so they are masked
  // off before comparing.
  const int kind = level & G_LOG_LEVEL_MASK;
  if (kind == G_LOG_LEVEL_WARNING || kind == G_LOG_LEVEL_CRITICAL) {
    std::string_view domain;
    std::string_view message;
    for (gsize i = 0; i < n_fields; ++i) {
      if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) domain = field_text(fields[i]);
      if (std::strcmp(fields[i].key, "MESSAGE") == 0) message = field_text(fields[i]);
    }
    if (!allowed(domain, message))
      ADD_FAILURE() << (kind == G_LOG_LEVEL_CRITICAL ? "critical" : "warning") << " of "
                    << (domain.empty() ? "the program" : domain) << ": " << message;
  }
  return g_log_writer_default(level, fields, n_fields, user_data);
}

// Before main, so before anything logs: GLib takes one writer per process.
const bool kInstalled = [] {
  g_log_set_writer_func(failing_writer, nullptr, nullptr);
  return true;
}();

}  // namespace

bool allowed(std::string_view domain, std::string_view message) {
  for (const auto& listed : kThirdParty)
    if (listed.domain == domain && listed.message == message) return true;
  return false;
}

// The pattern's groups are pid, domain, level and message: "(app:42): Gtk-WARNING **: no theme"
// gives 42, "Gtk", WARNING and "no theme". Lines of another pid or in another form are passed
// over, so a message spanning several lines is judged by its first line alone.
std::string unexpected_lines(std::string_view text, pid_t pid) {
  // "(program:pid): Domain-CRITICAL **: 12:00:00.000: message", with "** "
  // in front when there is no domain.
  static const std::regex line_form(R"(^(?:\*\* )?\([^()]*:(\d+)\): (?:(\S+)-)?(WARNING|CRITICAL) \*\*: (?:\d\d:\d\d:\d\d\.\d\d\d: )?(.*)$)");
  std::string out;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, line_form)) continue;
    if (std::stol(m[1].str()) != static_cast<long>(pid)) continue;
    if (allowed(m[2].str(), m[4].str())) continue;
    out += line + "\n";
  }
  return out;
}

ChildStderr::ChildStderr() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zelvo-child-stderr-XXXXXX").string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) std::abort();
  ::close(fd);
  path_ = pattern;
}

ChildStderr::~ChildStderr() {
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

void ChildStderr::redirect() const {
  // Append mode keeps processes that share the file from overwriting one another. The copy made by
  // dup2 lacks close-on-exec, so standard error survives exec while this descriptor does not.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

void ChildStderr::check(pid_t pid, std::string_view program) const {
  std::ifstream in(path_, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string written = text.str();
  if (!written.empty()) std::cerr << "---- standard error of " << program << " ----\n" << written << "----\n";
  const std::string unexpected = unexpected_lines(written, pid);
  EXPECT_TRUE(unexpected.empty()) << program << " logged warnings or criticals:\n" << unexpected;
}

}  // namespace zt::gui_log
