// The real executable under a private X server: the main window as the X
// server sees it, the embedded page showing it, and the process staying up.

// Xlib defines None as a macro: GoogleTest's headers come first.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
// clang-format on
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gui_log_guard.hpp"
#include "test_env.hpp"

namespace {
const std::string kExe = ZELVO_BINARY_DIR "/zelvo-desktop";
constexpr auto kStartLimit = std::chrono::seconds(90);

struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

std::optional<std::string> window_name(Display* d, Window w) {
  char* name = nullptr;
  if (!XFetchName(d, w, &name) || !name) return std::nullopt;
  std::string out = name;
  XFree(name);
  return out;
}

// The decorations field of the Motif hints GTK sets for an undecorated window.
std::optional<long> motif_decorations(Display* d, Window w) {
  Atom hints = XInternAtom(d, "_MOTIF_WM_HINTS", True);
  if (hints == None) return std::nullopt;
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, hints, 0, 5, False, AnyPropertyType, &type, &format, &count, &after, &data) != Success ||
      !data || count < 3) {
    if (data) XFree(data);
    return std::nullopt;
  }
  const long* fields = reinterpret_cast<const long*>(data);
  const long flags = fields[0], decorations = fields[2];
  XFree(data);
  constexpr long kDecorationsFlag = 1L << 1;
  if (!(flags & kDecorationsFlag)) return std::nullopt;
  return decorations;
}

// The icons of _NET_WM_ICON: each is width, height, then width x height
// ARGB pixels. Reports their sizes and whether any pixel is not transparent.
struct WindowIcons {
  std::vector<std::pair<long, long>> sizes;
  bool well_formed = false;
  bool any_visible_pixel = false;
};

WindowIcons window_icons(Display* d, Window w) {
  WindowIcons out;
  Atom icon = XInternAtom(d, "_NET_WM_ICON", True);
  if (icon == None) return out;
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, icon, 0, 16L << 20, False, XA_CARDINAL, &type, &format, &count, &after, &data) !=
          Success ||
      !data)
    return out;
  const long* cells = reinterpret_cast<const long*>(data);
  unsigned long at = 0;
  out.well_formed = after == 0 && format == 32;
  while (out.well_formed && at + 2 <= count) {
    const long width = cells[at], height = cells[at + 1];
    at += 2;
    if (width <= 0 || height <= 0 || count - at < static_cast<unsigned long>(width * height)) {
      out.well_formed = false;
      break;
    }
    out.sizes.emplace_back(width, height);
    for (long i = 0; i < width * height; ++i)
      if ((static_cast<unsigned long>(cells[at + i]) >> 24) & 0xff) out.any_visible_pixel = true;
    at += width * height;
  }
  if (at != count) out.well_formed = false;
  XFree(data);
  return out;
}

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

TEST(DesktopWindow, StartsHiddenAt760x560UndecoratedAndFixedThenThePageShowsIt) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr) << "no X server";
  XSetErrorHandler(ignore_x_errors);
  const Window root = DefaultRootWindow(display);
  XSelectInput(display, root, SubstructureNotifyMask);
  XSync(display, False);

  // What the shell logs; its own warnings and criticals fail the test.
  zt::gui_log::ChildStderr log_output;
  Child child;
  child.pid = fork();
  if (child.pid == 0) {
    log_output.redirect();
    execl(kExe.c_str(), kExe.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(child.pid, 0);

  // The toplevels the executable creates, and whether each was mapped when
  // first looked at (right after the X server announced it).
  std::map<Window, bool> mapped_when_created;
  std::optional<Window> main;
  bool main_mapped = false;
  std::optional<bool> main_first_seen_mapped;
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline && !(main && main_mapped)) {
    while (XPending(display)) {
      XEvent e;
      XNextEvent(display, &e);
      if (e.type == CreateNotify && !e.xcreatewindow.override_redirect) {
        XWindowAttributes attrs;
        mapped_when_created[e.xcreatewindow.window] =
            XGetWindowAttributes(display, e.xcreatewindow.window, &attrs) && attrs.map_state != IsUnmapped;
      } else if (e.type == MapNotify && main && e.xmap.window == *main) {
        main_mapped = true;
      }
    }
    if (!main) {
      for (const auto& [w, was_mapped] : mapped_when_created) {
        if (window_name(display, w) == std::optional<std::string>("Yarv Bot")) {
          main = w;
          main_first_seen_mapped = was_mapped;
          XWindowAttributes attrs;
          main_mapped = XGetWindowAttributes(display, w, &attrs) && attrs.map_state != IsUnmapped;
          break;
        }
      }
    }
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, WNOHANG), 0) << "the shell ended during start-up, status " << status;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(main) << "no window titled \"Yarv Bot\" appeared";
  EXPECT_EQ(main_first_seen_mapped, false) << "the shell created its window shown";

  XWindowAttributes attrs;
  ASSERT_TRUE(XGetWindowAttributes(display, *main, &attrs));
  EXPECT_EQ(attrs.width, 760);
  EXPECT_EQ(attrs.height, 560);
  EXPECT_EQ(motif_decorations(display, *main), 0L) << "the window has native decorations";
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(display, *main, &hints, &supplied));
  EXPECT_TRUE((hints.flags & PMinSize) && (hints.flags & PMaxSize)) << "the window can be resized";
  EXPECT_EQ(hints.min_width, 760);
  EXPECT_EQ(hints.max_width, 760);
  EXPECT_EQ(hints.min_height, 560);
  EXPECT_EQ(hints.max_height, 560);
  // The window carries the built-in icon: halved copies from 16 pixels up,
  // as many as the X server's property size takes (at least up to 128).
  const WindowIcons icons = window_icons(display, *main);
  EXPECT_TRUE(icons.well_formed);
  ASSERT_FALSE(icons.sizes.empty()) << "the window has no icon";
  for (std::size_t i = 0; i < icons.sizes.size(); ++i)
    EXPECT_EQ(icons.sizes[i], std::make_pair(16L << i, 16L << i)) << "icon " << i;
  EXPECT_GE(icons.sizes.back().first, 128);
  EXPECT_TRUE(icons.any_visible_pixel) << "the icon is wholly transparent";

  // The embedded interface loads its module scripts from the app scheme and
  // shows the window through the shell's window commands.
  EXPECT_TRUE(main_mapped) << "the page did not show the window";

  // It keeps running.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  int status = 0;
  EXPECT_EQ(waitpid(child.pid, &status, WNOHANG), 0) << "the shell ended, status " << status;
  log_output.check(child.pid, "zelvo-desktop");
  XCloseDisplay(display);
}

// The main window of the running shell: its X window, once it exists.
std::optional<Window> find_main(Display* d) {
  Window root_return, parent;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &count)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned i = 0; i < count && !found; ++i)
    if (window_name(d, children[i]) == std::optional<std::string>("Yarv Bot")) found = children[i];
  if (children) XFree(children);
  return found;
}

bool is_mapped(Display* d, Window w) {
  XWindowAttributes attrs;
  return XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable;
}

std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

TEST(DesktopWindow, ASecondLaunchHandsItsLinkToTheRunningShellWhichShowsItsWindow) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr) << "no X server";
  XSetErrorHandler(ignore_x_errors);
  const char* data_home = getenv("XDG_DATA_HOME");
  ASSERT_NE(data_home, nullptr);
  const std::string data = std::string(data_home) + "/ai.zelvo.desktop";
  // A cache of an older version, which this start clears.
  ASSERT_EQ(system(("mkdir -p '" + data + "/CacheStorage/old' && touch '" + data + "/CacheStorage/old/entry' && " +
                    "printf 2026.1.1 > '" + data + "/.webview-cache-cleared'").c_str()),
            0);

  zt::gui_log::ChildStderr log_output;
  Child first;
  first.pid = fork();
  if (first.pid == 0) {
    log_output.redirect();
    execl(kExe.c_str(), kExe.c_str(), "--hidden", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::optional<Window> main;
  ASSERT_TRUE(zt::eventually([&] { return (main = find_main(display)).has_value(); }, 90000)) << "no main window";
  // Hidden launch: the window stays unmapped until the second launch.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_FALSE(is_mapped(display, *main));

  const auto started = std::chrono::steady_clock::now();
  const int status = system((kExe + " zelvo://run").c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Wrong would be a hand-over that never ends; a slow start of the second
  // program under the sanitizers on a busy machine is not.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(90)) << "the hand-over hung";
  EXPECT_TRUE(zt::eventually([&] { return is_mapped(display, *main); }, 30000)) << "the window did not show";
  int first_status = 0;
  EXPECT_EQ(waitpid(first.pid, &first_status, WNOHANG), 0) << "the running shell ended";

  // The start registered the scheme and cleared the old cache once.
  EXPECT_NE(command_output("gio mime x-scheme-handler/zelvo").find("zelvo-handler.desktop"), std::string::npos);
  // Its handler entry is skipped once the program is gone.
  const std::string handler = command_output("cat '" + std::string(data_home) + "/applications/zelvo-handler.desktop'");
  EXPECT_NE(handler.find("\nTryExec=" + std::filesystem::canonical(kExe).string() + "\n"), std::string::npos) << handler;
  EXPECT_FALSE(std::filesystem::exists(data + "/CacheStorage/old/entry"));
  EXPECT_EQ(command_output("cat '" + data + "/.webview-cache-cleared'"), "2026.10.11-yarv.2");
  log_output.check(first.pid, "zelvo-desktop");
  XCloseDisplay(display);
}

}  // namespace
