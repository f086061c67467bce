// The tray as a status-area host sees it: a fake StatusNotifierWatcher on the
// private session bus lets the indicator register, then the test reads the
// item's properties and its exported menu and clicks entries, as a desktop
// would. Each case runs in a forked child (one GTK and one tray per process)
// under a watchdog.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "command_call.hpp"
#include "fake_app.hpp"
#include "framework/command.hpp"
#include "status_notifier.hpp"
#include "test_env.hpp"
#include "tray/indicator_library.hpp"
#include "tray/tray.hpp"
#include "tray/tray_icon.hpp"

using namespace zelvo;
using namespace std::chrono_literals;

namespace {

constexpr unsigned kWatchdogSeconds = 20;

void watchdog_fired(int) {
  static const char message[] = "tray test watchdog: the case took too long\n";
  (void)!write(STDERR_FILENO, message, sizeof message - 1);
  _exit(3);
}

// Runs a case in a child with GTK up, a watcher on the bus and the tray
// built; returns the child's status (0 when every check in it passed).
struct Host {
  zt::FakeApp app;
  zt::StatusNotifier watcher;
  int opens = 0;
  int quits = 0;
  zt::RegisteredItem item;
  std::string menu;
};

int run_with_tray(const std::function<void(Host&)>& body) {
  return zt::run_in_child([&] {
    signal(SIGALRM, watchdog_fired);
    alarm(kWatchdogSeconds);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    auto host = std::make_unique<Host>();
    std::string error;
    ASSERT_TRUE(host->watcher.start(error)) << error;

    Host& h = *host;
    const Status built = tray::build_tray(h.app, {.on_open = [&h] { ++h.opens; }, .on_quit = [&h] { ++h.quits; }});
    ASSERT_TRUE(built.ok()) << built.error();

    ASSERT_TRUE(zt::loop_until([&] { return !h.watcher.items().empty(); }, 10s))
        << "the tray never registered with the status area";
    ASSERT_EQ(h.watcher.items().size(), 1u);
    h.item = h.watcher.items().front();
    auto menu = zt::off_loop<std::optional<std::string>>([&] { return h.watcher.menu_path(h.item); });
    ASSERT_TRUE(menu.has_value());
    h.menu = *menu;
    body(h);
    // The tray lives to the end of the process, like in the shell.
    host.release();
  });
}

std::vector<zt::MenuEntry> layout(Host& h) {
  auto entries =
      zt::off_loop<std::optional<std::vector<zt::MenuEntry>>>([&] { return h.watcher.top_level_menu(h.item, h.menu); });
  EXPECT_TRUE(entries.has_value()) << "the menu could not be read";
  return entries.value_or(std::vector<zt::MenuEntry>{});
}

std::optional<zt::MenuEntry> entry_labelled(Host& h, std::string_view label) {
  for (const auto& e : layout(h))
    if (e.label == label) return e;
  return std::nullopt;
}

// Sends the status the way the page does: through the command table, on the
// main thread.
void report_status(Host& h, const std::string& status) {
  static const framework::CommandTable table = [] {
    framework::CommandTable t;
    tray::register_commands(t);
    return t;
  }();
  const auto reply = zt::call_command(table, h.app, "set_tray_server_status", framework::Json{{"status", status}});
  EXPECT_TRUE(reply.during_dispatch) << status;
  EXPECT_EQ(reply.line(), "null") << status;
}

void registers_with_icon_title_and_items(Host& h) {
  EXPECT_NE(h.app.state().get<tray::TrayServerToggle>(), nullptr);

  const auto entries = layout(h);
  ASSERT_EQ(entries.size(), 3u) << "no separators, nothing else";
  const char* labels[] = {"Open Yarv Bot", "Start/Stop Server", "Quit"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(labels[i]);
    EXPECT_EQ(entries[i].label, labels[i]);
    EXPECT_EQ(entries[i].type, "");
    EXPECT_TRUE(entries[i].enabled);
    EXPECT_TRUE(entries[i].visible);
  }

  auto prop = [&](const char* name) {
    return zt::off_loop<std::optional<std::string>>([&] { return h.watcher.string_property(h.item, name); });
  };
  EXPECT_EQ(prop("Title"), "Yarv Bot");
  EXPECT_EQ(prop("Status"), "Active");
  const auto dir = prop("IconThemePath");
  const auto name = prop("IconName");
  ASSERT_TRUE(dir && name);
  const std::filesystem::path png = std::filesystem::path(*dir) / (*name + ".png");

  // The host reads the icon from that file: it must be the program's
  // 32 x 32 picture, readable only by the user.
  struct stat st {};
  ASSERT_EQ(stat(png.c_str(), &st), 0) << png;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), &error);
  ASSERT_NE(pixbuf, nullptr) << (error ? error->message : "");
  ASSERT_EQ(gdk_pixbuf_get_width(pixbuf), 32);
  ASSERT_EQ(gdk_pixbuf_get_height(pixbuf), 32);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
  const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  int differing = 0;
  for (int y = 0; y < 32; ++y)
    differing += std::memcmp(pixels + y * stride, tray::kTrayIconRgba.data() + y * 32 * 4, 32 * 4) != 0;
  EXPECT_EQ(differing, 0) << "rows that differ from the program's icon";
  // A real picture: transparent rounded corners, an opaque middle.
  EXPECT_EQ(pixels[3], 0);
  EXPECT_EQ(pixels[16 * stride + 16 * 4 + 3], 255);
  g_object_unref(pixbuf);
}

void each_item_does_its_action(Host& h) {
  const auto entries = layout(h);
  ASSERT_EQ(entries.size(), 3u);
  auto click = [&](int id) { EXPECT_TRUE(zt::off_loop<bool>([&] { return h.watcher.click(h.item, h.menu, id); })); };

  click(entries[0].id);
  ASSERT_TRUE(zt::loop_until([&] { return h.opens == 1; }, 20s)) << "\"Open Yarv Bot\" did not open";

  // The label says "Stop Server"; the page decides what to do.
  report_status(h, "running");
  ASSERT_TRUE(zt::loop_until([&] { return entry_labelled(h, "Stop Server").has_value(); }, 20s));
  click(entries[1].id);
  ASSERT_TRUE(zt::loop_until([&] { return h.app.count("tray-toggle-server") == 1; }, 20s))
      << "the page was not told to toggle the server";

  click(entries[2].id);
  ASSERT_TRUE(zt::loop_until([&] { return h.quits == 1; }, 20s)) << "\"Quit\" did not ask to quit";

  // Let anything still queued arrive before counting.
  zt::loop_until([] { return false; }, 200ms);
  EXPECT_EQ(h.opens, 1);
  EXPECT_EQ(h.quits, 1);
  const auto events = h.app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "tray-toggle-server");
  EXPECT_TRUE(events[0].payload.is_null()) << events[0].payload.dump();
}

void toggle_follows_the_status(Host& h) {
  // Each row changes what the host sees, so a missed update shows.
  struct Row {
    const char* status;
    const char* label;
    bool enabled;
  } rows[] = {
      {"starting", "Starting\u2026", false}, {"running", "Stop Server", true},    {"Running", "Start Server", false},
      {"stopped", "Start Server", true},     {"running ", "Start Server", false}, {"error", "Start Server", true},
      {"starting", "Starting\u2026", false}, {"unknown", "Start Server", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("status \"") + row.status + "\"");
    report_status(h, row.status);
    std::vector<zt::MenuEntry> seen;
    const bool shown = zt::loop_until(
        [&] {
          seen = layout(h);
          return seen.size() == 3 && seen[1].label == row.label && seen[1].enabled == row.enabled;
        },
        20s);
    ASSERT_TRUE(shown) << "host sees \"" << (seen.size() == 3 ? seen[1].label : "?") << "\" "
                       << (seen.size() == 3 && seen[1].enabled ? "enabled" : "disabled");
    // The other items never change.
    EXPECT_EQ(seen[0].label, "Open Yarv Bot");
    EXPECT_TRUE(seen[0].enabled);
    EXPECT_EQ(seen[2].label, "Quit");
    EXPECT_TRUE(seen[2].enabled);
  }
}

void library_fallback_and_failures() {
  const char* fallback[] = {"libzelvo-no-such-indicator.so.1", "libayatana-appindicator3.so.1"};
  auto lib = tray::load_indicator_library(fallback);
  ASSERT_TRUE(lib.ok()) << lib.error();
  EXPECT_EQ(lib->name, "libayatana-appindicator3.so.1");
  EXPECT_NE(lib->set_menu, nullptr);

  const char* none[] = {"libzelvo-no-such-indicator.so.1", "libzelvo-no-such-indicator.so.2"};
  auto missing = tray::load_indicator_library(none);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("Could not load the tray indicator library ("), std::string::npos);
  EXPECT_NE(missing.error().find("libzelvo-no-such-indicator.so.1"), std::string::npos) << missing.error();
  EXPECT_NE(missing.error().find("libzelvo-no-such-indicator.so.2"), std::string::npos) << missing.error();
}

// The icon is made once the session bus answers, after the setup hook has
// returned; when it cannot be made then, start-up ends all the same.
void icon_that_cannot_be_made(const std::filesystem::path& error_file) {
  signal(SIGALRM, watchdog_fired);
  alarm(kWatchdogSeconds);
  ASSERT_NE(std::freopen(error_file.c_str(), "w", stderr), nullptr);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  auto library = tray::indicator_library();
  ASSERT_TRUE(library.ok()) << library.error();
  static tray::IndicatorLibrary broken = **library;
  broken.name = "libbroken-indicator.so.1";
  broken.create = [](const char*, const char*, int) -> tray::IndicatorObject* { return nullptr; };
  static zt::FakeApp app;
  ASSERT_TRUE(tray::build_tray_with(app, {.on_open = [] {}, .on_quit = [] {}}, broken).ok());
  zt::loop_until([] { return false; }, 10s);
  ADD_FAILURE() << "start-up went on without its tray icon";
}

}  // namespace

TEST(TrayGui, AnIconThatCannotBeMadeEndsStartUpAsAFailedSetupDoes) {
  zt::TempDir tmp;
  const std::filesystem::path error_file = tmp / "stderr";
  EXPECT_EQ(zt::run_in_child([&] { icon_that_cannot_be_made(error_file); }), 101);
  const std::string error = zt::read_file(error_file);
  EXPECT_NE(error.find("Failed to setup app: Could not create the tray icon with libbroken-indicator.so.1"),
            std::string::npos)
      << error;
}

TEST(TrayGui, RegistersWithTheStatusAreaWithItsIconTitleAndThreeEnabledItems) {
  EXPECT_EQ(run_with_tray(registers_with_icon_title_and_items), 0) << "see the tray process's failures above";
}

TEST(TrayGui, ChoosingEachItemDoesItsActionAndToggleEmitsOneNullEventWhateverItsLabel) {
  EXPECT_EQ(run_with_tray(each_item_does_its_action), 0) << "see the tray process's failures above";
}

TEST(TrayGui, ToggleItemFollowsTheReportedServerStatus) {
  EXPECT_EQ(run_with_tray(toggle_follows_the_status), 0) << "see the tray process's failures above";
}

TEST(TrayIndicatorLibrary, FallsBackToTheNextLibraryAndNamesEveryFailure) {
  // In a child, so the library's GTK stays out of the other cases' parent.
  EXPECT_EQ(zt::run_in_child(library_fallback_and_failures), 0);
}
