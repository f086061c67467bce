// Real WebKit downloads from a granted loopback tab, in one application run:
// the prompt the web interface hears, an allowed file landing in the
// download folder with its record, a refused one leaving nothing behind, a
// download cut short and one refused by the request limit each ending with
// exactly one report, and an empty staging folder at the end. The test also
// watches WebKit's own download signals, so that what the engine did (the
// destination's form, failed and then finished, a short body finished as
// if complete) shows in the log.

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "browser_downloads/download_signals.hpp"
#include "browser_downloads/interception.hpp"
#include "browser_downloads/state.hpp"
#include "browser_linux/host.hpp"
#include "browser_proxy/engine.hpp"
#include "browser_linux/view_host.hpp"
#include "browser_webview/views.hpp"
#include "command_call.hpp"
#include "framework/native.hpp"
#include "../framework/harness.hpp"
#include "test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace fw = zelvo::framework;
namespace bl = zelvo::browser_linux;
namespace bw = zelvo::browser_webview;
namespace bd = zelvo::browser_downloads;
using Json = fw::Json;

// The browser events the main page heard, keys in the order they came.
struct Heard {
  // Guards events, which the report callback appends to while the driver thread searches it. The
  // three methods below lock it themselves, and it is not recursive, so a matcher passed to them
  // must not call back into this object.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Json> events;

  // Returns a copy of the first event that matches, or nullopt after 60 seconds. The search starts
  // from the oldest event on each wake-up, so an event that came before the call counts too and a
  // caller cannot miss it by asking late. For the same reason a matcher must be narrow enough not
  // to hit an older event. The matchers in this file test "kind" first and read further keys just
  // for that kind.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& match) {
    std::unique_lock lock(mutex);
    std::optional<Json> found;
    cv.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const auto& e : events)
        if (match(e)) {
          // Copied out while the lock is held, because the vector may reallocate as soon as the
          // callback can append again.
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }
  // Counts what has arrived up to now and does not wait. A count of zero or one therefore means
  // something only once later events are ruled out, which the tests arrange with a fence event
  // before they count.
  std::size_t count(const std::function<bool(const Json&)>& match) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), match));
  }
  std::string dump() {
    std::lock_guard lock(mutex);
    return Json(events).dump();
  }
};

// Keeps the order in which the object iterates, so comparing the result with a vector checks the
// order of the keys as well as their names.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// The type is tested first, so null or a number answers false without being converted to a string.
// regex_match needs the whole string to fit: 32 digits of 0-9 and a-f pass, while 31 digits, or 32
// with a capital A, do not.
bool is_id(const Json& value) {
  return value.is_string() && std::regex_match(value.get<std::string>(), std::regex("[0-9a-f]{32}"));
}

// What WebKit itself did with one download, from its own signals, which the
// test connects after the shell's handler.
struct Seen {
  std::string uri;
  // Signal names in the order they fired. A failure is stored as "failed: " or "failed
  // (cancelled): " followed by WebKit's message, so the tests compare its prefix and not the whole
  // text.
  std::vector<std::string> signals;
  // What "created-destination" passed. It stays empty for a download that ended before that
  // signal, which the log loop uses to skip the path checks.
  std::string created;
  std::string destination;
  // Bytes received and bytes the response announced, at the end.
  guint64 received = 0;
  // Stays 0 when the download finished without a response to ask.
  guint64 announced = 0;
};

// Records WebKit's download signals for the driver thread to poll. attach hooks a context,
// on_started adds a Seen per download and connects three handlers to it, and seen and finished
// hand out copies under the lock. The handlers keep raw pointers to this object, so it must
// outlive the contexts; the tests declare it before the harness for that.
class EngineWatch {
 public:
  void attach(WebKitWebContext* context) {
    g_signal_connect(context, "download-started", G_CALLBACK(on_started), this);
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    std::vector<Seen> copy;
    for (const auto& s : seen_) copy.push_back(*s);
    return copy;
  }
  // Matches on the last signal being "finished", so a download that has failed but not yet
  // finished still answers nullopt. The first download with the address wins, which is enough here
  // because each test requests a download address once. The loop runs over the copy from seen, so
  // the lock is not held while comparing.
  std::optional<Seen> finished(const std::string& uri) {
    for (auto& s : seen())
      if (s.uri == uri && !s.signals.empty() && s.signals.back() == "finished") return s;
    return std::nullopt;
  }

 private:
  // The user data of one signal handler. Both pointers are borrowed; deleting a Link leaves the
  // watch and the record alone.
  struct Link {
    EngineWatch* watch;
    Seen* seen;
  };
  // Takes the lock itself, so a handler that has also locked to store its values must release the
  // lock before calling this. That is why those handlers keep their own lock in an inner block.
  void note(Seen* s, std::string what) {
    std::lock_guard lock(mutex_);
    s->signals.push_back(std::move(what));
  }
  static void on_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* watch = static_cast<EngineWatch*>(data);
    Seen* s = nullptr;
    {
      std::lock_guard lock(watch->mutex_);
      // Each record has its own allocation, so its address stays the same when the vector grows.
      // The links hold that address for the life of the download.
      watch->seen_.push_back(std::make_unique<Seen>());
      s = watch->seen_.back().get();
      WebKitURIRequest* request = webkit_download_get_request(download);
      s->uri = request ? webkit_uri_request_get_uri(request) : "";
    }
    // Three closures need a Link, and each closure deletes the one it was given when it is
    // destroyed. The first two therefore get copies and the last takes this original; sharing one
    // Link would delete it three times.
    auto* link = new Link{watch, s};
    auto free_link = [](gpointer p, GClosure*) { delete static_cast<Link*>(p); };
    g_signal_connect_data(download, "created-destination", G_CALLBACK(+[](WebKitDownload*, const char* dest, gpointer p) {
                            auto* l = static_cast<Link*>(p);
                            {
                              std::lock_guard lock(l->watch->mutex_);
                              l->seen->created = dest ? dest : "";
                            }
                            l->watch->note(l->seen, "created-destination");
                          }),
                          new Link(*link), free_link, G_CONNECT_AFTER);
    g_signal_connect_data(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError* error, gpointer p) {
                            auto* l = static_cast<Link*>(p);
                            // A cancel reaches this signal as an error like a broken transfer
                            // does, so the domain and the code have to be compared together: the
                            // same code number in another domain means something else.
                            const bool cancelled = error && error->domain == WEBKIT_DOWNLOAD_ERROR &&
                                                   error->code == WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER;
                            l->watch->note(l->seen, std::string(cancelled ? "failed (cancelled): " : "failed: ") +
                                                        (error ? error->message : ""));
                          }),
                          new Link(*link), free_link, G_CONNECT_AFTER);
    // The values are stored first and "finished" is noted last. The driver polls for that last
    // entry, so once it sees it, the destination and both byte counts are already in place.
    g_signal_connect_data(download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer p) {
                            auto* l = static_cast<Link*>(p);
                            const char* dest = webkit_download_get_destination(d);
                            WebKitURIResponse* response = webkit_download_get_response(d);
                            {
                              std::lock_guard lock(l->watch->mutex_);
                              l->seen->destination = dest ? dest : "";
                              l->seen->received = webkit_download_get_received_data_length(d);
                              l->seen->announced = response ? webkit_uri_response_get_content_length(response) : 0;
                            }
                            l->watch->note(l->seen, "finished");
                          }),
                          link, free_link, G_CONNECT_AFTER);
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<Seen>> seen_;
};

// The attachment disposition marks the response as something to save and not to show, which turns
// a plain navigation into a download. The name goes between the quotes as it is, so it must not
// contain a quote or a backslash.
zt::FixtureFile attachment(std::string content_type, std::string name, std::string body) {
  zt::FixtureFile file{std::move(content_type), std::move(body)};
  file.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + name + "\"");
  return file;
}

// Reads in binary so that the bytes compare exactly. A file that cannot be opened gives an empty
// string and no exception, so a missing delivery shows up as a failed comparison.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A folder that does not exist gives an empty list, because the error code overload turns the
// failure into an end iterator. An empty result therefore means "nothing there", whether or not
// the folder was ever made. The order is the file system's, so compare the result with at most one
// name.
std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
  return names;
}

// Records the browser events the main page hears, and when it is ready for
// them (an event sent before that is lost, so a driver starts no tab
// before it).
void hear_browser_events(zt::Harness& h, Heard& heard, std::atomic<bool>& page_ready) {
  // Both references are kept in the harness for the whole run, so the event list and the flag must
  // live until the run has returned.
  h.on_report = [&heard, &page_ready](fw::App&, const zt::Report& r) {
    if (r.name == "ready") page_ready = true;
    // Other reports, "ready" among them, stay out of the list, so that count and dump deal in
    // browser events alone.
    if (r.name != "browser") return;
    std::lock_guard lock(heard.mutex);
    heard.events.push_back(r.value);
    heard.cv.notify_all();
  };
}

// The browser views and downloads of the application, as the shell sets
// them up: the download handler first, on every browser context, then the
// test's watch of WebKit's own download signals.
void set_up_downloads(fw::App& app, const std::shared_ptr<bw::BrowserViews>& views,
                      const std::shared_ptr<bd::BrowserDownloads>& downloads, EngineWatch& engine) {
  app.state().manage(views);
  app.state().manage(downloads);
  app.state().manage<bw::ViewHost>(bl::make_view_host(app, views));
  bd::install_download_handler(app);
  // The watch is captured by reference and attached to browser contexts as they are announced, so
  // it must stay alive as long as the application does.
  bl::on_browser_context(app, [&engine](WebKitWebContext* context) { engine.attach(context); });
}

// The user's folders of this run, with the download folder named the way
// the desktop names it.
struct UserFolders {
  // The order of the members matters. The root folder comes first, then its subfolders and the
  // settings file, and then the variables that point at them, so the variables do not name folders
  // that are not there yet. Destruction runs the other way round.
  zt::TempDir root;
  // A member only so that its initialiser runs between the root and the variables; the value
  // itself is not read.
  bool made = [this] {
    for (const char* sub : {"home", "config", "cache", "data"}) fs::create_directories(root / sub);
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the variables below are set. $HOME is written literally, and whoever reads
    // the file resolves it against the HOME of this run.
    std::ofstream(root / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
    return true;
  }();
  zt::ScopedEnv home{"HOME", (root / "home").string()};
  zt::ScopedEnv config{"XDG_CONFIG_HOME", (root / "config").string()};
  zt::ScopedEnv cache{"XDG_CACHE_HOME", (root / "cache").string()};
  zt::ScopedEnv data{"XDG_DATA_HOME", (root / "data").string()};
  // This folder is not among those created above, so it may be missing until something is
  // delivered. entries_of copes with that.
  fs::path downloads() const { return root / "home" / "Downloads"; }
};

// The main thread runs the application while a driver thread plays the user: it sends commands,
// waits for the events they cause and checks the disk. The cases follow one another in a single
// run and share the request limit, so adding or moving a download shifts which one is refused.
TEST(BrowserDownloadGui, ARealDownloadIsPromptedDeliveredRecordedAndEveryEndReportedOnce) {
  zt::in_child([] {
    UserFolders folders;
    const fs::path downloads_folder = folders.downloads();

    std::string report_bytes = "%PDF-1.4\n";
    // Sixteen rounds of the byte values 0 to 255, so the body holds zero bytes and line ends that
    // a text-based copy would damage. With the 9 bytes before and the 7 after, the file is 4112
    // bytes, the size the report must give.
    for (int i = 0; i < 4096; ++i) report_bytes.push_back(static_cast<char>(i % 256));
    report_bytes += "\n%%EOF\n";
    zt::FixtureFile cut = attachment("application/octet-stream", "cut.bin", "only the first bytes");
    // Announces far more than the 20-byte body, so the transfer comes up short when the connection
    // closes, and the bytes received stay below the length announced.
    cut.headers.emplace_back("Content-Length", "100000");
    zt::LoopbackServer site(
        {
            {"/page.html", zt::html("<!doctype html><title>files</title><p>files")},
            {"/get/report", attachment("application/pdf", "report.pdf", report_bytes)},
            {"/get/notes", attachment("text/plain", "notes.txt", "not wanted")},
            {"/get/cut", cut},
            {"/get/a1", attachment("application/octet-stream", "a1.bin", "first")},
            {"/get/a2", attachment("application/octet-stream", "a2.bin", "second")},
            {"/get/a3", attachment("application/octet-stream", "a3.bin", "third")},
        },
        zt::PortRange::Fixed);

    // This and the watch are declared before the harness, so they are destroyed after it and its
    // callbacks do not outlive what they refer to.
    Heard heard;
    EngineWatch engine;
    zt::Harness h(zt::browser_events_page());
    auto views = std::make_shared<bw::BrowserViews>();
    auto downloads = std::make_shared<bd::BrowserDownloads>("ai.zelvo.test");
    std::atomic<bool> page_ready{false};
    std::thread driver;
    hear_browser_events(h, heard, page_ready);
    h.on_setup = [&](fw::App& app) {
      set_up_downloads(app, views, downloads, engine);
      // The driver starts inside the setup hook, since that is where the application becomes
      // available, and it goes on after the hook has returned. The capture of app binds to the
      // application itself, and the rest refers to locals of the test body, which joins the thread
      // before they go.
      driver = std::thread([&, &app = app] {
        // The steps sit in a lambda of their own because a failed ASSERT returns from the function
        // around it. It then leaves just this lambda, and the exit call after it still runs;
        // without it a failure would leave the application running.
        [&] {
          const fw::CommandTable& table = h.commands();
          // Runs a command through the table and gives its reply as one line of text: "null" for
          // success without a value, JSON such as "[true]" for a value, or "error: " and the
          // message.
          auto call = [&](const std::string& command, Json payload) {
            return zt::call_command(table, app, command, std::move(payload)).line();
          };
          // An EXPECT is used because ASSERT cannot return from a lambda that yields a value. On
          // failure the path is empty and the checks on the staging folder below fail in turn.
          const fs::path staging = [&] {
            auto cache_dir = bd::app_cache_dir(*downloads);
            EXPECT_TRUE(cache_dir.ok());
            return cache_dir.ok() ? cache_dir.value() / bd::kStagingFolder : fs::path();
          }();
          // True once no download waits in the pending table. The lock is held just for this one
          // look, so use it inside a poll.
          auto settled = [&] { return downloads->pending.lock()->empty(); };
          ASSERT_TRUE(zt::eventually([&] { return page_ready.load(); }, 60000)) << "the main page never reported ready";

          // The driver is not the GTK thread, so work on windows is handed over to that thread and
          // its result awaited.
          EXPECT_TRUE(bl::run_on_gtk(app, [&app] { return app.show_window("main"); }).ok());
          ASSERT_TRUE(bl::install(app).ok());
          const std::string page = site.url("/page.html");
          ASSERT_EQ(call("browser_view_grant", {{"tabId", "dl"}, {"url", page}}), "null");
          const Json bounds = {{"x", 0}, {"y", 0}, {"width", 400}, {"height", 300}, {"viewportWidth", 0}};
          ASSERT_EQ(call("browser_view_show", {{"tabId", "dl"}, {"url", page}, {"bounds", bounds}}), "null");
          // Waits until the page has finished loading, so the first download starts from a tab
          // that already shows a page of this origin.
          ASSERT_TRUE(heard.wait_for([&](const Json& e) {
            return e["kind"] == "load" && e["url"] == page && e["loading"] == false;
          })) << heard.dump();

          // Finds a prompt by address, which works because each address is navigated to once. A
          // second visit would match the first visit's prompt at once.
          auto prompt_for = [&](const std::string& url) {
            return heard.wait_for([&](const Json& e) { return e["kind"] == "downloadPrompt" && e["url"] == url; });
          };
          // Ties a final report to its prompt. It cannot find a download that was refused before a
          // prompt, since that report carries a null promptId; such a one has to be looked up by
          // its address.
          auto end_of = [&](const std::string& prompt) {
            return heard.wait_for([&](const Json& e) { return e["kind"] == "download" && e["promptId"] == prompt; });
          };

          // Allowed: the prompt, then the file in the download folder under
          // the name the server gave, with its record.
          const std::string report_url = site.url("/get/report");
          ASSERT_EQ(call("browser_view_navigate", {{"tabId", "dl"}, {"url", report_url}}), "null");
          auto prompt = prompt_for(report_url);
          ASSERT_TRUE(prompt) << heard.dump();
          EXPECT_EQ(keys_of(*prompt),
                    (std::vector<std::string>{"kind", "tabId", "url", "site", "name", "id", "saveAs"}));
          EXPECT_EQ((*prompt)["tabId"], "dl");
          EXPECT_EQ((*prompt)["name"], "report.pdf");
          EXPECT_EQ((*prompt)["saveAs"], false);
          EXPECT_TRUE((*prompt)["site"].is_string());
          // Stops here on a bad id, because the id is used from here on as a string, as a command
          // argument and as the name of a staging folder.
          ASSERT_TRUE(is_id((*prompt)["id"])) << prompt->dump();
          const std::string report_prompt = (*prompt)["id"];
          EXPECT_EQ(call("browser_download_decide", {{"id", report_prompt}, {"allow", true}, {"ask", false}}), "null");
          auto delivered = end_of(report_prompt);
          ASSERT_TRUE(delivered) << heard.dump();
          EXPECT_EQ(keys_of(*delivered), (std::vector<std::string>{"kind", "tabId", "url", "name", "path", "size", "done",
                                                                   "success", "downloadId", "marked", "promptId"}));
          // Compared as text, so the order of the keys and the difference between null and a
          // missing key count too. The downloadId cannot be known beforehand and is copied from
          // the event itself, which makes its comparison trivial; its form is checked separately
          // below.
          EXPECT_EQ(delivered->dump(), Json({{"kind", "download"},
                                             {"tabId", "dl"},
                                             {"url", report_url},
                                             {"name", "report.pdf"},
                                             {"path", nullptr},
                                             {"size", report_bytes.size()},
                                             {"done", true},
                                             {"success", true},
                                             {"downloadId", (*delivered)["downloadId"]},
                                             {"marked", nullptr},
                                             {"promptId", report_prompt}})
                                           .dump());
          ASSERT_TRUE(is_id((*delivered)["downloadId"])) << delivered->dump();
          // Two different ids: the prompt's id names the decision and the staging folder, the
          // download's id names the lasting record that browser_download_exists looks up.
          EXPECT_NE((*delivered)["downloadId"], report_prompt);
          EXPECT_EQ(read_file(downloads_folder / "report.pdf"), report_bytes);
          EXPECT_EQ(call("browser_download_exists", {{"ids", Json::array({(*delivered)["downloadId"]})}}), "[true]");
          // Polled, because the clean-up of the staging folder may come after the report that the
          // page has already received.
          EXPECT_TRUE(zt::eventually([&] { return !fs::exists(staging / report_prompt); }, 10000));
          // A decision uses the prompt up, so a second answer to the same id is turned away.
          EXPECT_EQ(call("browser_download_decide", {{"id", report_prompt}, {"allow", true}, {"ask", false}}),
                    "error: Unknown download.");

          // Refused: no file, no report, and its staging folder goes.
          const std::string notes_url = site.url("/get/notes");
          ASSERT_EQ(call("browser_view_navigate", {{"tabId", "dl"}, {"url", notes_url}}), "null");
          prompt = prompt_for(notes_url);
          ASSERT_TRUE(prompt) << heard.dump();
          const std::string notes_prompt = (*prompt)["id"];
          EXPECT_EQ(call("browser_download_decide", {{"id", notes_prompt}, {"allow", false}, {"ask", true}}), "null");
          // A refusal sends no event to wait for, so its completion is read from the state: the
          // pending table is empty and the prompt's folder has gone.
          EXPECT_TRUE(zt::eventually([&] { return settled() && !fs::exists(staging / notes_prompt); }, 10000));
          EXPECT_FALSE(fs::exists(downloads_folder / "notes.txt"));

          // Cut short (the server closes after 20 of 100,000 announced
          // bytes): allowed, it ends with one failed report that names its
          // prompt, and nothing is delivered.
          const std::string cut_url = site.url("/get/cut");
          ASSERT_EQ(call("browser_view_navigate", {{"tabId", "dl"}, {"url", cut_url}}), "null");
          prompt = prompt_for(cut_url);
          ASSERT_TRUE(prompt) << heard.dump();
          const std::string cut_prompt = (*prompt)["id"];
          // Waits until WebKit is done with the short transfer before answering the prompt. This
          // fixes the order being tested: the download has already ended when the user allows it,
          // and the failure still has to be reported after that decision.
          EXPECT_TRUE(zt::eventually([&] { return engine.finished(cut_url).has_value(); }, 60000));
          EXPECT_EQ(call("browser_download_decide", {{"id", cut_prompt}, {"allow", true}, {"ask", false}}), "null");
          auto failed = end_of(cut_prompt);
          ASSERT_TRUE(failed) << heard.dump();
          EXPECT_EQ((*failed)["success"], false);
          EXPECT_EQ((*failed)["downloadId"], nullptr);
          EXPECT_EQ((*failed)["name"], "cut.bin");
          EXPECT_FALSE(fs::exists(downloads_folder / "cut.bin"));

          // Refused by the limit of 5 requests a minute: a1 and a2 are the
          // fourth and fifth, a3 is cancelled in WebKit at once and reported
          // failed without a prompt, once.
          std::vector<std::string> held;
          // The report, the notes and the cut file were requests one to three. The prompts of
          // these two stay unanswered until the third attachment has been refused, so their
          // answers are kept for later.
          for (const char* path : {"/get/a1", "/get/a2"}) {
            ASSERT_EQ(call("browser_view_navigate", {{"tabId", "dl"}, {"url", site.url(path)}}), "null");
            prompt = prompt_for(site.url(path));
            ASSERT_TRUE(prompt) << heard.dump();
            held.push_back((*prompt)["id"]);
          }
          const std::string a3_url = site.url("/get/a3");
          ASSERT_EQ(call("browser_view_navigate", {{"tabId", "dl"}, {"url", a3_url}}), "null");
          // Looked up by address, because no prompt was made and the report has no promptId to
          // match.
          auto refused = heard.wait_for([&](const Json& e) { return e["kind"] == "download" && e["url"] == a3_url; });
          ASSERT_TRUE(refused) << heard.dump();
          EXPECT_EQ(refused->dump(), Json({{"kind", "download"},
                                           {"tabId", "dl"},
                                           {"url", a3_url},
                                           {"name", "a3.bin"},
                                           {"path", nullptr},
                                           {"size", nullptr},
                                           {"done", true},
                                           {"success", false},
                                           {"downloadId", nullptr},
                                           {"marked", nullptr},
                                           {"promptId", nullptr}})
                                         .dump());
          // The page may hear of the refusal before WebKit has sent its own last signal, and the
          // signals of this download are examined further down.
          EXPECT_TRUE(zt::eventually([&] { return engine.finished(a3_url).has_value(); }, 60000));
          for (const auto& id : held)
            EXPECT_EQ(call("browser_download_decide", {{"id", id}, {"allow", false}, {"ask", false}}), "null");
          EXPECT_TRUE(zt::eventually([&] { return settled() && entries_of(staging).empty(); }, 10000))
              << testing::PrintToString(entries_of(staging));

          // Every end reached the page by now: a fence event sent after all of
          // them comes back last.
          app.emit("zelvo-browser", Json{{"kind", "fence"}});
          ASSERT_TRUE(heard.wait_for([](const Json& e) { return e["kind"] == "fence"; }));
          for (const auto& url : {report_url, notes_url, cut_url, a3_url, site.url("/get/a1"), site.url("/get/a2")}) {
            // One report each for the delivered file, the cut one and the one over the limit. The
            // three that the user refused (notes, a1 and a2) must have none.
            const bool reported = url == report_url || url == cut_url || url == a3_url;
            EXPECT_EQ(heard.count([&](const Json& e) { return e["kind"] == "download" && e["url"] == url; }),
                      reported ? 1u : 0u)
                << url << " " << heard.dump();
          }
          EXPECT_EQ(heard.count([](const Json& e) { return e["kind"] == "downloadCancelled"; }), 0u);
          EXPECT_EQ(entries_of(downloads_folder), std::vector<std::string>{"report.pdf"});

          // What the engine did, for the log. The destination it wrote to
          // is the staged file, given and named as a path; only its
          // "created-destination" signal gives it as a file URI.
          for (const auto& s : engine.seen()) {
            std::string line;
            for (const auto& signal : s.signals) line += " " + signal;
            std::cout << "webkit download " << s.uri << ":" << line << "; created " << s.created << "; destination "
                      << s.destination << "; " << s.received << " of " << s.announced << " bytes\n";
            // Without a created destination there is no staged path to compare, as with the
            // download refused by the limit.
            if (s.created.empty()) continue;
            EXPECT_EQ(fs::path(s.destination).parent_path().parent_path(), staging) << s.destination;
            // Gives a newly allocated path, freed at the end of the scope, or null when the text
            // is not a file URI. In that case the raw text is compared, so the mismatch shows in
            // the message.
            g_autofree char* created = g_filename_from_uri(s.created.c_str(), nullptr, nullptr);
            EXPECT_EQ(created ? std::string(created) : s.created, s.destination);
          }
          // The cut-off download ended as a success in WebKit's eyes; the
          // refused one was cancelled, then failed and finished.
          auto cut_seen = engine.finished(cut_url);
          ASSERT_TRUE(cut_seen);
          EXPECT_LT(cut_seen->received, cut_seen->announced);
          auto refused_seen = engine.finished(a3_url);
          ASSERT_TRUE(refused_seen);
          // Two signals, the failure and the finish, mean that no destination was ever created.
          // The prefix test accepts both forms in which a failure is noted.
          ASSERT_EQ(refused_seen->signals.size(), 2u) << testing::PrintToString(refused_seen->signals);
          EXPECT_EQ(refused_seen->signals[0].rfind("failed", 0), 0u);
        }();
        // Reached after a failed step as well as after success, and it ends the run that the main
        // thread is blocked in.
        app.exit(0);
      });
    };
    EXPECT_EQ(h.run(std::chrono::seconds(90)), 0);
    // The driver uses locals of this body, so it has to end before they do, and destroying a
    // thread that was not joined would terminate the process. It is not joinable when the setup
    // hook never ran.
    if (driver.joinable()) driver.join();
  });
}

// A loopback origin that serves a page and streams attachments without
// end, as a hostile server does, and notes for each path whether the
// browser closed the connection.
class EndlessOrigin {
 public:
  // Takes over the bound socket and closes it in the destructor. The accept thread starts last,
  // when the descriptor and the port are set and the socket is listening.
  EndlessOrigin() {
    const zt::BoundLoopback bound = zt::bind_loopback(zt::PortRange::Fixed);
    fd_ = bound.fd;
    port_ = bound.port;
    EXPECT_EQ(::listen(fd_, 16), 0);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~EndlessOrigin() {
    // The order of the shutdown matters. The flag lets the streams leave their loops, and shutting
    // the listening socket down wakes the blocked accept. The accept thread is joined before the
    // streams, because it is the one that adds to their list; after that the list can be walked
    // without the lock.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accept_thread_.join();
    for (auto& t : streams_) t.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Whether the browser closed the connection that streamed `path`.
  bool closed(const std::string& path) {
    std::lock_guard lock(mutex_);
    return closed_.count(path) > 0;
  }
  // The paths asked for, in the order the requests came.
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  void accept_loop() {
    for (;;) {
      // The close-on-exec flag keeps the socket out of programs that this process starts. A copy
      // held there would keep the connection open after it is closed here. A failed accept ends
      // the loop, which is how the destructor stops it.
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      // Held while the thread is added to the list. The new thread takes the same lock to note its
      // path, so it may wait here for a moment, but not for long.
      std::lock_guard lock(mutex_);
      streams_.emplace_back([this, client] { serve(client); });
    }
  }
  // Runs on a thread of its own for each connection and owns the socket, which it closes on both
  // ways out.
  void serve(int client) {
    std::string request;
    char buf[4096];
    // A request may arrive in pieces, so reading goes on until the blank line that ends the
    // headers. End of input or an error ends it early, and what came so far is used.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    // Takes the text between the first two spaces. For "GET /endless/disk HTTP/1.1" they are at 3
    // and 17, so 13 characters from position 4 are kept. If nothing was received, both searches
    // fail, the arithmetic wraps round and the path is the empty string.
    const auto first = request.find(' ');
    const std::string path = request.substr(first + 1, request.find(' ', first + 1) - first - 1);
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(path);
    }
    if (path == "/page.html") {
      const std::string body = "<!doctype html><title>files</title>";
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)!::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(client);
      return;
    }
    // There is no Content-Length, so the browser cannot tell how much is to come, and the body
    // lasts until one side closes the connection.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                             "Content-Disposition: attachment; filename=\"endless.bin\"\r\nConnection: close\r\n\r\n";
    // A send waits at most a second, so that the end of the test ends it.
    const timeval limit{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    bool open = ::send(client, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
    const std::string chunk(64 * 1024, 'z');
    // About 2.5 MB a second until the browser lets go (or the test ends).
    while (open && !stop_) {
      // A partial send is fine, since the content is mere filler. MSG_NOSIGNAL turns a write to a
      // closed connection into an error; a SIGPIPE would end the process.
      const ssize_t sent = ::send(client, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      // A send that timed out or was interrupted means the browser is slow, not gone, so the loop
      // goes on and looks at the stop flag again. Other errors mean that the connection has ended.
      open = sent > 0 || (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // Tells the two ways out of the loop apart: a stream ended by the stop flag is not noted, so
    // closed does not mistake the end of the test for the browser letting go.
    if (!open) {
      std::lock_guard lock(mutex_);
      closed_.insert(path);
    }
    ::close(client);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_thread_;
  // Guards the three containers below. The destructor reads the thread list without it, but only
  // after the accept thread has ended.
  std::mutex mutex_;
  std::vector<std::thread> streams_;
  // Keyed by path and not by connection, so a path should be used for one download per test.
  std::set<std::string> closed_;
  std::vector<std::string> asked_;
};

// The loads that failed in the views it watches, with the engine's words.
struct LoadFailures {
  // The engine's signal adds lines on the GTK thread while the driver reads them for a failure
  // message.
  std::mutex mutex;
  std::vector<std::string> seen;

  // From the GTK thread; the views go before this does.
  void watch(WebKitWebView* view, const std::string& tab) {
    using Link = std::pair<LoadFailures*, std::string>;
    auto* link = new Link(this, tab);
    // Naming the function pointer type makes the lambda convert to a plain C function, which the
    // callback cast needs.
    gboolean (*on_failed)(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer) =
        [](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) -> gboolean {
      auto* l = static_cast<Link*>(data);
      std::lock_guard lock(l->first->mutex);
      l->first->seen.push_back(l->second + " " + (uri ? uri : "") + ": " + (error ? error->message : "?"));
      // FALSE lets the remaining handlers and WebKit's own error handling go on, so watching does
      // not change what the tab does.
      return FALSE;
    };
    GClosureNotify free_link = [](gpointer data, GClosure*) { delete static_cast<Link*>(data); };
    g_signal_connect_data(view, "load-failed", G_CALLBACK(on_failed), link, free_link, GConnectFlags(0));
  }
  std::string text() {
    std::lock_guard lock(mutex);
    std::string out;
    for (const auto& line : seen) out += "\n    " + line;
    return out.empty() ? " none" : out;
  }
};

// For a failure message: what each tab's view and local proxy show, the
// loads that failed, and what the origin was asked, which tells a page that
// never reached the origin from an engine process that stopped answering.
std::string tabs_state(fw::App& app, const std::vector<std::string>& tabs, EndlessOrigin& origin,
                       bw::BrowserViews& views_state, LoadFailures& failures) {
  // The views may be touched on the GTK thread only, so the text about them is put together there
  // and passed back as a result. If that fails, its error becomes part of the message.
  auto views = bl::run_on_gtk<std::string>(app, [&app, tabs]() -> zelvo::Result<std::string> {
    std::string out;
    for (const auto& tab : tabs) {
      WebKitWebView* view = fw::native_webview(app, "zelvo-browser-" + tab);
      out += "\n  tab " + tab + ": ";
      if (!view) {
        out += "no view";
        continue;
      }
      const char* uri = webkit_web_view_get_uri(view);
      out += std::string("uri ") + (uri ? uri : "(none)") + ", loading " +
             (webkit_web_view_is_loading(view) ? "yes" : "no") + ", progress " +
             std::to_string(webkit_web_view_get_estimated_load_progress(view)) + ", engine process " +
             (webkit_web_view_get_is_web_process_responsive(view) ? "answering" : "not answering");
    }
    return out;
  });
  std::string out = views.ok() ? views.value() : "\n  the GTK thread did not answer: " + views.error();
  {
    // Locked after the GTK call has returned. Holding it during that call could block both sides
    // if the GTK thread wanted the same lock.
    auto guard = views_state.lock();
    for (const auto& tab : tabs) {
      const auto page = guard->local_pages.find(tab);
      out += "\n  local proxy of " + tab + ": ";
      out += page == guard->local_pages.end()
                 ? std::string("none")
                 : "port " + std::to_string(page->second.proxy().address().port) + ", " +
                       std::to_string(page->second.proxy().connections()) + " connections now";
    }
  }
  out += "\n  connections the proxy closed as not this user's: " +
         std::to_string(zelvo::browser_proxy::Engine::shared().refused_peers());
  out += "\n  failed loads:" + failures.text();
  out += "\n  the origin was asked for:";
  for (const auto& path : origin.asked()) out += " " + path;
  return out;
}

// The bytes of the files in `folder`.
std::uintmax_t bytes_in(const fs::path& folder) {
  // Adds up whatever lies directly in the folder. A missing folder counts as 0, and an entry whose
  // size cannot be read, such as one that vanished meanwhile, is left out, so this can be polled
  // while a transfer is writing.
  std::uintmax_t total = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::error_code size_error;
    const auto size = fs::file_size(entry.path(), size_error);
    if (!size_error) total += size;
  }
  return total;
}

// Ends three unending transfers in three ways: by the user's refusal, by closing the tab, and by a
// low disk after the user allowed it. Each is let run until a megabyte is staged, so that what is
// stopped is a live transfer, and then checked from four sides: WebKit's signals, the origin's
// connection, the staging folder and the prompt.
TEST(BrowserDownloadGui, AnEndlessDownloadStopsWhenRefusedWhenItsTabClosesAndWhenTheDiskRunsLow) {
  zt::in_child([] {
    UserFolders folders;
    const fs::path downloads_folder = folders.downloads();

    EndlessOrigin origin;
    Heard heard;
    EngineWatch engine;
    LoadFailures failures;
    zt::Harness h(zt::browser_events_page());
    // The disk of the staging folder reads as nearly full once the test says.
    auto disk_low = std::make_shared<std::atomic<bool>>(false);
    bd::DownloadSettings settings;
    settings.space_check_every = 256 * 1024;
    // Read afresh on each call, so the test can change the answer in the middle of a transfer. The
    // flag is held by shared pointer, so it lives as long as the settings that carry this
    // function.
    settings.disk_space = [disk_low](const fs::path& path) -> std::optional<bd::DiskSpace> {
      // 1 MiB against 100 GiB. The cast comes before the shift because 100 shifted by 30 does not
      // fit in a 32-bit int.
      if (*disk_low) return bd::DiskSpace{1 << 20, std::uint64_t{100} << 30};
      return bd::disk_space_of(path);
    };
    auto views = std::make_shared<bw::BrowserViews>();
    auto downloads = std::make_shared<bd::BrowserDownloads>("ai.zelvo.test", settings);
    std::atomic<bool> page_ready{false};
    std::thread driver;
    hear_browser_events(h, heard, page_ready);
    h.on_setup = [&](fw::App& app) {
      set_up_downloads(app, views, downloads, engine);
      driver = std::thread([&, &app = app] {
        [&] {
          const fw::CommandTable& table = h.commands();
          auto call = [&](const std::string& command, Json payload) {
            return zt::call_command(table, app, command, std::move(payload)).line();
          };
          auto cache_dir = bd::app_cache_dir(*downloads);
          ASSERT_TRUE(cache_dir.ok());
          const fs::path staging = cache_dir.value() / bd::kStagingFolder;
          ASSERT_TRUE(zt::eventually([&] { return page_ready.load(); }, 60000)) << "the main page never reported ready";
          ASSERT_TRUE(bl::run_on_gtk(app, [&app] { return app.show_window("main"); }).ok());
          ASSERT_TRUE(bl::install(app).ok());
          const std::string page = origin.url("/page.html");
          const Json bounds = {{"x", 0}, {"y", 0}, {"width", 400}, {"height", 300}, {"viewportWidth", 0}};
          for (const char* tab : {"dl", "dl2"}) {
            ASSERT_EQ(call("browser_view_grant", {{"tabId", tab}, {"url", page}}), "null");
            ASSERT_EQ(call("browser_view_open_background", {{"tabId", tab}, {"url", page}, {"bounds", bounds}}), "null");
            // The failure watch is connected on the GTK thread, once the view has been made. A tab
            // without a view is passed over here, and the wait for its page below reports it.
            ASSERT_TRUE(bl::run_on_gtk(app, [&app, &failures, tab]() -> zelvo::Status {
                          if (WebKitWebView* view = fw::native_webview(app, std::string("zelvo-browser-") + tab))
                            failures.watch(view, tab);
                          return zelvo::ok();
                        }).ok());
          }
          // Each tab shows its page first, the first one made too.
          for (const char* tab : {"dl", "dl2"}) {
            EXPECT_TRUE(heard.wait_for([&](const Json& e) {
              return e["kind"] == "load" && e["tabId"] == tab && e["url"] == page && e["loading"] == false;
            })) << tab << " never showed its page: " << heard.dump() << tabs_state(app, {"dl", "dl2"}, origin, *views, failures);
          }
          // Starts an endless download in `tab` and answers its prompt id
          // once a megabyte of it is in the staging folder.
          auto start_endless = [&](const std::string& tab, const std::string& path) -> std::string {
            const std::string url = origin.url(path);
            EXPECT_EQ(call("browser_view_navigate", {{"tabId", tab}, {"url", url}}), "null");
            auto prompt = heard.wait_for([&](const Json& e) { return e["kind"] == "downloadPrompt" && e["url"] == url; });
            EXPECT_TRUE(prompt) << heard.dump() << tabs_state(app, {"dl", "dl2"}, origin, *views, failures);
            if (!prompt) return {};
            const std::string id = (*prompt)["id"];
            // WebKit writes beside the file it names, and renames at the end.
            EXPECT_TRUE(zt::eventually([&] { return bytes_in(staging / id) > (1u << 20); }, 60000))
                << "the transfer of " << path << " never got going";
            return id;
          };
          // The transfer ended in WebKit as cancelled, the origin saw its
          // connection closed, and the staging folder is gone.
          auto stopped = [&](const std::string& path, const std::string& id) {
            const std::string url = origin.url(path);
            EXPECT_TRUE(zt::eventually([&] { return engine.finished(url).has_value(); }, 60000)) << path;
            auto seen = engine.finished(url);
            if (seen) {
              // Created, failed, finished: unlike a download refused by the request limit, these
              // had a destination before they were stopped, so the failure is the second signal
              // and not the first.
              ASSERT_EQ(seen->signals.size(), 3u) << testing::PrintToString(seen->signals);
              EXPECT_EQ(seen->signals[1].rfind("failed (cancelled)", 0), 0u) << seen->signals[1];
            }
            EXPECT_TRUE(zt::eventually([&] { return origin.closed(path); }, 60000)) << path << " is still streaming";
            EXPECT_TRUE(zt::eventually([&] { return !fs::exists(staging / id); }, 30000)) << path;
            // Even an answer that allows the download is turned away now, whichever way it ended,
            // so a late click on an old prompt cannot revive it.
            EXPECT_EQ(call("browser_download_decide", {{"id", id}, {"allow", true}, {"ask", false}}),
                      "error: Unknown download.");
          };

          // Refused by the user.
          const std::string refused = start_endless("dl", "/endless/refused");
          ASSERT_FALSE(refused.empty());
          EXPECT_EQ(call("browser_download_decide", {{"id", refused}, {"allow", false}, {"ask", false}}), "null");
          stopped("/endless/refused", refused);

          // Its tab closed before anyone answered.
          const std::string orphaned = start_endless("dl2", "/endless/closed");
          ASSERT_FALSE(orphaned.empty());
          // The prompt is still open here. Closing the tab alone has to stop the transfer and drop
          // the prompt; no decision is sent.
          EXPECT_EQ(call("browser_view_close", {{"tabId", "dl2"}}), "null");
          stopped("/endless/closed", orphaned);

          // Allowed, and the disk runs low before it ends: it fails, and
          // says so with its prompt.
          const std::string allowed = start_endless("dl", "/endless/disk");
          ASSERT_FALSE(allowed.empty());
          // Allowed while the disk still reads as it really is, and only then is the flag set.
          // This makes the low disk end a download that the user has accepted, which is the case
          // that owes the page a report.
          EXPECT_EQ(call("browser_download_decide", {{"id", allowed}, {"allow", true}, {"ask", false}}), "null");
          *disk_low = true;
          auto failed = heard.wait_for([&](const Json& e) { return e["kind"] == "download" && e["promptId"] == allowed; });
          ASSERT_TRUE(failed) << heard.dump();
          EXPECT_EQ((*failed)["success"], false);
          stopped("/endless/disk", allowed);

          // Only the disk's stop was reported; nothing was delivered.
          app.emit("zelvo-browser", Json{{"kind", "fence"}});
          ASSERT_TRUE(heard.wait_for([](const Json& e) { return e["kind"] == "fence"; }));
          // Counts the reports of the whole run: one for the disk case, none for the refused
          // download or the closed tab.
          EXPECT_EQ(heard.count([](const Json& e) { return e["kind"] == "download"; }), 1u) << heard.dump();
          EXPECT_EQ(heard.count([](const Json& e) { return e["kind"] == "downloadCancelled"; }), 0u);
          EXPECT_TRUE(entries_of(downloads_folder).empty()) << testing::PrintToString(entries_of(downloads_folder));
          EXPECT_TRUE(entries_of(staging).empty()) << testing::PrintToString(entries_of(staging));
        }();
        app.exit(0);
      });
    };
    EXPECT_EQ(h.run(std::chrono::seconds(150)), 0);
    if (driver.joinable()) driver.join();
  });
}

}  // namespace
