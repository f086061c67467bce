#pragma once
// The shell's application as start-up assembles it (state objects, gate,
// setup hook, handlers), serving a fixture page from memory, with a few
// test commands beside the shell's own. Runs in the calling process: call
// it in a forked child (one GTK per process).
//
// Test commands for the page:
//   test_report {name, value}   appends {"name","value"} as a line to the
//                               report file
//   test_window_state           the main window's state: visible, maximized,
//                               resizable, width, height, x, y and the work
//                               area (wx, wy, ww, wh)
//   test_quit                   starts the quit flow, as the tray's "Quit"
//   test_maximize               asks for the main window to be maximized and
//                               replies once it is (or after 30 s: false)

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace zt {

struct ShellHost {
  // The page's module script (it can use `z = window.__ZELVO__`).
  std::string main_js;
  std::filesystem::path report_file;

  // Builds and runs the application; its exit code.
  int run();
};

// Reads the reports written so far: (name, value JSON text) pairs.
std::vector<std::pair<std::string, std::string>> read_reports(const std::filesystem::path& file);

}  // namespace zt
