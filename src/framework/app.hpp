#pragma once
// The shell's webview application: GTK windows holding WebKit web views, the
// application's pages served from its own URI scheme, the command bridge
// from page script to native handlers, events to the page, shared state, and
// the main-thread loop.
//
// This header carries no GTK or WebKit type, so start-up code and tests can
// use the application without the toolkit's headers; GUI modules that need
// the native objects include framework/native.hpp.
//
// Threads: the GTK main thread owns every window and web view. Window and
// web-view operations called on another thread are posted to the main thread
// and report success at once; `post_to_main` and `call_on_main` are the way
// for other work.
//
// The page side (see page_script.cpp): the top frame of every application
// page gets `window.__ZELVO__` with
//   invoke(command, args = {}, options = {}) -> Promise
//     args: an object (sent as JSON) or a Uint8Array/ArrayBuffer/Blob/File (a
//     raw body; a Blob or File is read into bytes first, and one inside an
//     object is refused). With the shell's web-process extension loaded,
//     every call travels as a message to the view and bodies and byte
//     replies in shared memory files; without it, arguments go on the script
//     message channel and raw bodies as the body of a request to
//     ipc://localhost (so the pages' policy must allow "ipc:" in its
//     connect-src);
//     options.headers: request headers (name -> text) for raw-body commands;
//     resolves with the command's JSON value (a Uint8Array for byte replies),
//     rejects with the error text.
//   listen(event, handler) -> unlisten function; handler({event, payload}).
// Commands named "plugin:<group>|<command>" are the framework's own (window
// operations) and are judged by their grant table instead of the invoke
// handler.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app_handle.hpp"
#include "framework/command.hpp"
#include "framework/exec_self.hpp"
#include "framework/shared_body.hpp"
#include "util/result.hpp"

namespace zelvo::framework {

// One answer of the application's asset source.
struct AssetResponse {
  int status = 200;
  std::string content_type;
  // Sent as the "Content-Security-Policy" header when present.
  std::optional<std::string> content_security_policy;
  std::vector<std::uint8_t> body;
};

// Answers a request for an application page or file. `request_path` is the
// request's path with its query and fragment as the page asked for it
// ("/index.html?x#y"). Called on asset worker threads, several at once.
using AssetResolver = std::function<AssetResponse(std::string_view request_path)>;

struct WindowConfig {
  std::string label;
  std::string title;
  // The application page the window's web view (labelled like the window)
  // opens, relative to the application origin.
  std::string url = "index.html";
  int width = 800;
  int height = 600;
  bool center = true;
  bool visible = true;
  bool decorations = true;
  bool resizable = true;
};

// Application web views share the application's web context, are served the
// application's pages and get the command bridge. Isolated web views get a
// web context and content manager of their own: no bridge, no application
// scheme, no shared storage.
enum class WebviewKind { Application, Isolated };

// Where an isolated view keeps its browsing data and how its traffic
// leaves. Without one, an isolated view gets an ephemeral context of its own
// and the default network settings.
struct PageProfile {
  // Shared: the one persistent profile of every such view, in the
  // application's data folder under "browser-profile" (one web context for
  // it: two contexts on one folder break each other's storage). Private:
  // a context of the view's own in private mode, given `folder` as its data
  // folder but keeping its data in memory.
  enum class Kind { Shared, Private };
  Kind kind = Kind::Shared;
  std::filesystem::path folder;  // Private only
  // Every request of the view goes to this HTTP proxy ("http://127.0.0.1:PORT"),
  // with no host exempted.
  std::string proxy_url;
};

struct WebviewConfig {
  std::string window_label;
  std::string label;
  WebviewKind kind = WebviewKind::Isolated;
  // An application page (for Application) or any address (for Isolated).
  std::string url;
  // False: the view is made hidden and stays so until shown.
  bool visible = true;
  // Isolated views only.
  std::optional<PageProfile> profile;
};

enum class RunEvent { ExitRequested, Exit };

struct WindowEvent {
  enum class Kind { Resized, Moved, Focused, CloseRequested };
  Kind kind;
  std::string label;
  bool focused = false;  // Focused: the new focus state
  // CloseRequested: a handler sets it to keep the window open.
  bool prevent_close = false;
};

// A drag of files over an application web view, as the desktop reports it.
// Only drags that carry local files are reported; a drop of files is taken
// by the shell and never reaches the page as a drop of its own.
struct WebviewEvent {
  enum class Kind {
    DragEnter,  // files entered the view: `paths` and the position
    DragOver,   // the pointer moved over the view: the position
    DragDrop,   // the files were dropped: `paths` and the position
    DragLeave,  // the drag left the view without a drop
  };
  Kind kind = Kind::DragEnter;
  std::string webview_label;
  // The dragged files' local paths, in the order the source gave them.
  std::vector<std::filesystem::path> paths;
  // The pointer in physical pixels from the view's top-left corner.
  int x = 0;
  int y = 0;
};

struct WindowInfo {
  bool visible = false;
  bool decorated = false;
  bool resizable = false;
  bool focused = false;
  bool maximized = false;
  bool minimized = false;
  bool fullscreen = false;
  int width = 0;   // inner size, logical pixels
  int height = 0;
  int scale_factor = 1;
  // Logical pixels on the screen: the content's top-left corner, and the
  // window with the frame the window system draws around it (the content
  // itself when there is none or it cannot tell).
  int x = 0;
  int y = 0;
  int outer_x = 0;
  int outer_y = 0;
  int outer_width = 0;
  int outer_height = 0;
  std::string title;
};

// A monitor in logical pixels, with the part that panels leave free.
struct MonitorInfo {
  std::string name;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int work_x = 0;
  int work_y = 0;
  int work_width = 0;
  int work_height = 0;
  int scale_factor = 1;
};

struct MonitorLayout {
  std::optional<MonitorInfo> current;  // the one holding most of the window
  std::optional<MonitorInfo> primary;  // the desktop's primary, else the first
  std::vector<MonitorInfo> all;
};

// Limits of a window's inner size in logical pixels; none is no limit.
struct SizeConstraints {
  std::optional<int> min_width;
  std::optional<int> min_height;
  std::optional<int> max_width;
  std::optional<int> max_height;
};

// An edge or corner a resize drag starts from.
enum class WindowEdge { North, NorthEast, East, SouthEast, South, SouthWest, West, NorthWest };

// Raw RGBA pixels, 4 bytes each, rows top to bottom.
struct WindowIconPixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Held, not copied: the pixels live as long as whoever built them.
  std::shared_ptr<const std::vector<std::uint8_t>> rgba;
};

struct AppConfig {
  // Names the web view data folder (the user's data folder joined with it).
  std::string identifier;
  AssetResolver assets;
  // Created, in order, when the loop starts and before the setup hook runs.
  std::vector<WindowConfig> windows;
  std::filesystem::path resource_dir;
  ResourceLayout resource_layout = ResourceLayout::BesideExecutable;
  // The program's arguments, program path first; `restart` starts it again.
  std::vector<std::string> argv;
  // What `restart` hands to the new program image besides the arguments.
  ExecCarry restart_carry;
  // Where the application's web views keep their data; default: the user's
  // data folder joined with the identifier.
  std::optional<std::filesystem::path> data_dir;
  // Runs on the main thread after the loop ended and right before a restart
  // replaces the program image: what the new process must not find still
  // held (a well-known bus name) is let go here.
  std::function<void()> before_restart;
  // Refused bridge calls are logged at most once per this interval.
  std::chrono::milliseconds refusal_log_interval = std::chrono::seconds(60);
  // Where the application's web context loads the shell's web-process
  // extension from; unset: the folder the build names. An empty path, or a
  // folder without the extension: pages use the script channel and ipc://.
  std::optional<std::filesystem::path> web_extension_dir;
  // The commands that answer with bytes (CommandTable::byte_reply_commands):
  // with the extension loaded, the page calls them through it even without
  // a body, so that their bytes cross in shared memory rather than as text.
  std::vector<std::string> byte_reply_commands;
  // The largest raw body a page may send on either road, checked against
  // the size it announces before anything is allocated.
  std::uint64_t max_body_bytes = kDefaultMaxBodyBytes;
  // Given to every window, none of which sets an icon of its own; empty:
  // the desktop's default.
  WindowIconPixels default_window_icon;
};

// A command's own cap on its raw body and its refusal; none: only the
// application's cap.
using BodyLimit = std::function<std::optional<CommandBodyLimit>(std::string_view command)>;

// How many calls each road carried (main thread): benchmarks and tests must
// know which road moved the bytes.
struct RoadCounts {
  std::uint64_t extension_calls = 0;         // calls through the web-process extension
  std::uint64_t extension_bodies = 0;        // of which raw bodies
  std::uint64_t extension_byte_replies = 0;  // byte replies in a shared file
  std::uint64_t replies_in_call_file = 0;    // of which written into the call's own file
  std::uint64_t channel_calls = 0;           // calls on the script message channel
  std::uint64_t ipc_calls = 0;               // calls on ipc:// (a body in pieces counts once)
  std::uint64_t ipc_bodies = 0;              // of which raw bodies
  std::uint64_t ipc_pieces = 0;              // pieces of the bodies that came in pieces
};

class App;
using InvokeHandler = std::function<bool(App&, Invocation&&)>;
using SetupHook = std::function<Status(App&)>;
using WindowEventHandler = std::function<void(App&, WindowEvent&)>;
using WebviewEventHandler = std::function<void(App&, const WebviewEvent&)>;
using RunEventHandler = std::function<void(App&, RunEvent)>;

// A framework command ("plugin:window|show") and the web views that may call it.
struct PluginGrant {
  std::string key;
  std::vector<std::string> webview_labels;
};

class App final : public AppHandle {
 public:
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // --- AppHandle ---
  StateRegistry& state() override { return state_; }
  // Delivered to the main web view on the main thread, only while it shows
  // an application page.
  void emit_serialized(std::string_view event, std::string payload_json) override;
  std::filesystem::path resource_dir() const override;
  ResourceLayout resource_layout() const override;
  void post_to_main(std::function<void()> fn) override;
  bool call_on_main(std::function<void()> fn, std::chrono::milliseconds timeout) override;
  // Runs the exit-requested and the exit handlers on the main thread, then
  // ends the loop; `run` returns `code`.
  void exit(int code) override;
  // Warning dialogs of their own (no parent window), shown on the main thread.
  DialogService& dialogs() override;
  // The desktop's opener programs, started detached.
  Opener& opener() override;
  // Native choosers (through the desktop portal where there is one), shown
  // on the main thread without a parent window.
  ChooserService& chooser() override;
  // Like exit, then starts the program again in this process with its
  // original arguments.
  void restart();

  bool on_main_thread() const;
  // The per-launch secret the application pages' bridge script carries.
  const std::string& bridge_token() const;
  // Main thread only.
  RoadCounts road_counts() const;
  // Whether the application's web context was given the web-process
  // extension to load.
  bool web_extension_enabled() const;

  // Enters the main loop: creates the configured windows, runs the setup hook
  // (its failure is fatal), then serves events until `exit`. Returns the
  // exit code. Call once, on the thread that built the application.
  int run(RunEventHandler on_run_event);

  // --- windows and web views (main thread, or posted) ---
  Status create_window(const WindowConfig& config);
  Status create_webview(const WebviewConfig& config);
  // Main thread only.
  bool has_window(std::string_view label) const;
  // In the order the views were created.
  std::vector<std::string> webview_labels() const;
  // Destroys a web view that is not a window's own.
  Status close_webview(std::string_view label);
  Status show_window(std::string_view label);
  Status hide_window(std::string_view label);
  Status focus_window(std::string_view label);
  Status minimize_window(std::string_view label);
  Status unminimize_window(std::string_view label);
  Status unmaximize_window(std::string_view label);
  Status center_window(std::string_view label);
  Status set_window_size(std::string_view label, int width, int height);
  Status set_window_resizable(std::string_view label, bool resizable);
  Status set_window_decorations(std::string_view label, bool decorations);
  // Moves the window's top-left corner to a point in logical pixels.
  Status set_window_position(std::string_view label, int x, int y);
  // None lifts every limit.
  Status set_window_size_constraints(std::string_view label, std::optional<SizeConstraints> constraints);
  Status toggle_maximize_window(std::string_view label);
  // As the window system's close button: the window event handler may keep
  // the window open.
  Status close_window(std::string_view label);
  // A move or resize by the pointer, handed to the window system, started
  // from the mouse button last pressed in one of the window's web views; an
  // error when no button is held. Main thread, or waits for it (bounded).
  Status start_window_drag(std::string_view label);
  Status start_window_resize_drag(std::string_view label, WindowEdge edge);
  // Main thread, or waits for it (bounded).
  Result<MonitorLayout> window_monitors(std::string_view label);
  // Main thread, or waits for it (bounded).
  Result<WindowInfo> window_info(std::string_view label);

  // Evaluates `script` in the web view's top frame (main thread) and hands
  // the JSON text of its value, or the script's error, to `done` on the main
  // thread. An async function body may be given with `as_function`.
  void evaluate(std::string_view webview_label, std::string script,
                std::function<void(Result<std::string>)> done, bool as_async_function = false);

  // Where and how a script of the shell runs in a page it does not own.
  struct ScriptRun {
    // The script world: empty for the page's own; otherwise one of the
    // shell's, which shares only the document with the page, so that the
    // page can neither change what the script calls nor read what it keeps.
    std::string world;
    // The longest answer taken, in characters (UTF-16 code units) of a text
    // answer: a longer text, and any answer other than a text, a number, a
    // boolean or null, is refused with `kPageAnswerTooLarge` (kind TooLarge)
    // before it is converted, since the page decides its size. None: any.
    std::optional<std::size_t> answer_limit;
  };
  void evaluate(std::string_view webview_label, std::string script, const ScriptRun& run,
                std::function<void(Result<std::string>)> done);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  friend class AppBuilder;
  App();
  StateRegistry state_;
  std::unique_ptr<Impl> impl_;
};

// Collects what the application needs before it is built: shared state,
// handlers and framework command grants.
class AppBuilder {
 public:
  explicit AppBuilder(AppConfig config);
  ~AppBuilder();

  template <class T>
  AppBuilder& manage(std::shared_ptr<T> object) {
    app_->state().manage<T>(std::move(object));
    return *this;
  }
  AppBuilder& invoke_handler(InvokeHandler handler);
  AppBuilder& setup(SetupHook hook);
  AppBuilder& on_window_event(WindowEventHandler handler);
  // Drags of files over the application's web views, on the main thread;
  // isolated views report none.
  AppBuilder& on_webview_event(WebviewEventHandler handler);
  // A framework command ("plugin:...") for the web views named in each
  // grant. A granted key without a body answers that the command is not
  // found.
  AppBuilder& grant(PluginGrant grant);
  // Commands' own caps on their raw bodies, checked before a body is copied.
  AppBuilder& body_limit(BodyLimit limit);
  // The body of a framework command that lives outside the framework
  // (notifications, the link opener, the window-state store...). Only
  // granted callers reach it.
  AppBuilder& plugin_command(std::string key, CommandMode mode, CommandFn body);

  // Starts GTK (an error when there is no display), prepares the
  // application's web context, its scheme and its data folder.
  Result<std::unique_ptr<App>> build();

 private:
  std::unique_ptr<App> app_;
};

// The framework's own window commands and their keys.
std::vector<std::string> window_plugin_commands();

}  // namespace zelvo::framework
