// File drags over the main view, made the way a user makes them: a real
// drag under the X server from another program's window that offers files,
// driven by xdotool, through GTK's and WebKit's own drag-and-drop handling.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.hpp"
#include "framework/native.hpp"
#include "harness.hpp"
#include "test_env.hpp"

namespace {

namespace fw = zelvo::framework;
using zt::html;
using zt::js;

struct DragSource {
  std::vector<std::string> uris;
  int x = 0;  // the window's centre on the screen
  int y = 0;
};

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer user) {
  auto* source = static_cast<DragSource*>(user);
  std::vector<gchar*> uris;
  for (auto& uri : source->uris) uris.push_back(uri.data());
  uris.push_back(nullptr);
  gtk_selection_data_set_uris(data, uris.data());
}

gboolean on_source_mapped(GtkWidget*, GdkEvent*, gpointer ready_fd) {
  const char byte = 1;
  (void)!::write(GPOINTER_TO_INT(ready_fd), &byte, 1);
  return FALSE;
}

// Another program: a small window at the screen's top-left corner whose
// whole area drags the files as a URI list, in a process of its own (only
// a drag from outside the shell's process is the user's). The process runs
// until it is killed; reading one byte from `ready` says it is on screen.
struct DragSourceProcess {
  pid_t pid = -1;
  int ready = -1;
  ~DragSourceProcess() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (ready >= 0) ::close(ready);
  }
  bool wait_ready() const {
    pollfd p{ready, POLLIN, 0};
    char byte = 0;
    return ::poll(&p, 1, 30000) == 1 && ::read(ready, &byte, 1) == 1;
  }
};

void start_drag_source(DragSource& source, DragSourceProcess& process) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  source.x = 20 + 80;
  source.y = 20 + 80;
  process.pid = ::fork();
  if (process.pid == 0) {
    ::close(fds[0]);
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "drag source");
    gtk_window_set_default_size(GTK_WINDOW(window), 160, 160);
    gtk_window_move(GTK_WINDOW(window), 20, 20);
    GtkWidget* area = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window), area);
    GtkTargetEntry uri_list{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(area, GDK_BUTTON1_MASK, &uri_list, 1, GDK_ACTION_COPY);
    g_signal_connect(area, "drag-data-get", G_CALLBACK(on_drag_data_get), &source);
    g_signal_connect(window, "map-event", G_CALLBACK(on_source_mapped), GINT_TO_POINTER(fds[1]));
    gtk_widget_show_all(window);
    gtk_main();
    ::_exit(0);
  }
  ::close(fds[1]);
  process.ready = fds[0];
}

std::string kind_name(fw::WebviewEvent::Kind kind) {
  switch (kind) {
    case fw::WebviewEvent::Kind::DragEnter: return "enter";
    case fw::WebviewEvent::Kind::DragOver: return "over";
    case fw::WebviewEvent::Kind::DragDrop: return "drop";
    case fw::WebviewEvent::Kind::DragLeave: return "leave";
  }
  return "?";
}

}  // namespace

TEST(WebviewDrops, AFileDragIsReportedAndItsDropNeverReachesThePage) {
  zt::TempDir files;
  const std::filesystem::path first = files / "notes one.txt";
  const std::filesystem::path second = files / "model.gguf";
  zt::write_file(first, "a");
  zt::write_file(second, "b");

  EXPECT_EQ(zt::run_in_child([&] {
              zt::Harness h({
                  {"/index.html", html(R"(<!doctype html><body style="margin:0;width:100vw;height:100vh">
<script type="module" src="/main.js"></script></body>)")},
                  // A page that would take a drop itself if the shell let one through.
                  {"/main.js", js(R"JS(
import { report } from "./harness.js";
document.addEventListener("dragover", (e) => e.preventDefault());
document.addEventListener("drop", (e) => { e.preventDefault(); report("page-drop", true); });
await report("ready", true);
)JS")},
              });
              DragSource source;
              auto uri_of = [](const std::filesystem::path& p) {
                g_autofree gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
                return std::string(uri);
              };
              // The space travels escaped ("notes%20one.txt"); a web address is no file.
              source.uris = {uri_of(first), uri_of(second), "https://example.com/not-a-file"};
              struct Seen {
                std::string kind;
                std::vector<std::filesystem::path> paths;
                int x, y;
                std::string label;
              };
              std::vector<Seen> seen;
              int view_x = 0, view_y = 0;
              DragSourceProcess source_process;
              start_drag_source(source, source_process);
              ASSERT_TRUE(source_process.wait_ready()) << "the drag source did not show";
              h.on_setup = [&](fw::App& app) { (void)app.show_window("main"); };
              // Entries seen so far, for the thread that drives the pointer.
              auto entries = std::make_shared<std::atomic<int>>(0);
              h.on_webview_event = [&](fw::App& app, const fw::WebviewEvent& e) {
                seen.push_back({kind_name(e.kind), e.paths, e.x, e.y, e.webview_label});
                if (e.kind == fw::WebviewEvent::Kind::DragEnter) ++*entries;
                if (e.kind == fw::WebviewEvent::Kind::DragDrop)
                  // Time for a drop that reached the page to report itself.
                  g_timeout_add(800, [](gpointer a) -> gboolean {
                    static_cast<fw::App*>(a)->exit(0);
                    return G_SOURCE_REMOVE;
                  }, &app);
              };
              h.on_report = [&](fw::App& app, const zt::Report& r) {
                if (r.name != "ready") return;
                GdkWindow* view = gtk_widget_get_window(GTK_WIDGET(fw::native_webview(app, "main")));
                gdk_window_get_origin(view, &view_x, &view_y);
                const int tx = view_x + 300, ty = view_y + 200;
                // First a drag that enters the view and goes back out, then one
                // that drops there. On a busy machine the source may miss a
                // drag's start, and that drag is never seen: the first one is
                // made again until the view has seen it enter.
                std::thread([=, sx = source.x, sy = source.y] {
                  const std::string press = "xdotool mousemove --sync " + std::to_string(sx) + " " +
                                            std::to_string(sy) + " mousedown 1 sleep 0.2 mousemove --sync " +
                                            std::to_string(sx + 25) + " " + std::to_string(sy + 25) + " sleep 0.3 ";
                  const std::string into = "mousemove --sync " + std::to_string(tx) + " " + std::to_string(ty) +
                                           " sleep 0.5 mousemove --sync " + std::to_string(tx + 15) + " " +
                                           std::to_string(ty + 10) + " sleep 0.5 ";
                  const std::string back = "mousemove --sync " + std::to_string(sx) + " " + std::to_string(sy) +
                                           " sleep 0.5 mouseup 1 sleep 0.5";
                  for (int attempt = 0; attempt < 4; ++attempt) {
                    EXPECT_EQ(zt::sh(press + into + back), 0);
                    if (zt::eventually([&] { return entries->load() > 0; }, 5000)) break;
                  }
                  EXPECT_EQ(zt::sh(press + into + "mouseup 1"), 0);
                }).detach();
              };
              EXPECT_EQ(h.run(std::chrono::seconds(60)), 0);

              EXPECT_EQ(h.report("page-drop"), nullptr) << "the page never gets the files dropped on the window";
              std::vector<std::string> kinds;
              for (const auto& s : seen)
                if (kinds.empty() || kinds.back() != s.kind) kinds.push_back(s.kind);
              // Each drag is entered, then left or dropped on. The moves in
              // between are reported as "over" while the pointer moves; on a
              // busy machine the source may send a drag's few moves only
              // after the view has taken its entry, so one drag may have none,
              // but moves over the view are reported at all.
              std::vector<std::string> crossings;
              std::size_t overs = 0;
              for (std::size_t i = 0; i < kinds.size(); ++i) {
                if (kinds[i] != "over") {
                  crossings.push_back(kinds[i]);
                  continue;
                }
                ++overs;
                EXPECT_TRUE(i > 0 && kinds[i - 1] == "enter") << "a move reported outside a drag: " << ::testing::PrintToString(kinds);
              }
              // A drag made again after a late entry adds one more enter and
              // leave before the drop.
              const bool crossed = crossings.size() >= 4 && crossings.size() % 2 == 0 &&
                                   [&] {
                                     for (std::size_t i = 0; i + 2 < crossings.size(); i += 2)
                                       if (crossings[i] != "enter" || crossings[i + 1] != "leave") return false;
                                     return crossings[crossings.size() - 2] == "enter" && crossings.back() == "drop";
                                   }();
              EXPECT_TRUE(crossed) << "expected enter, leave (again only for a drag made again), enter, drop: "
                                   << ::testing::PrintToString(kinds);
              EXPECT_GE(overs, 1u) << "no move over the view was reported: " << ::testing::PrintToString(kinds);
              const std::vector<std::filesystem::path> expected{first, second};
              for (const auto& s : seen) {
                EXPECT_EQ(s.label, "main");
                if (s.kind == "enter" || s.kind == "drop") {
                  EXPECT_EQ(s.paths, expected) << s.kind;
                }
                if (s.kind == "over" || s.kind == "drop") {
                  // Physical pixels from the view's corner, where the pointer was.
                  EXPECT_GE(s.x, 290);
                  EXPECT_LE(s.x, 320);
                  EXPECT_GE(s.y, 190);
                  EXPECT_LE(s.y, 215);
                }
              }
            }),
            0);
}
