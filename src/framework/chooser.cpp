// The application's file and folder choosers.
//
// A request comes from a worker thread, the chooser is shown on the main
// thread, and its answer travels back through a promise. The main thread only
// posts and reacts to the chooser's response: it never waits for the worker.
// GtkFileChooserNative goes through the desktop portal where there is one,
// so a sandboxed or non-GTK desktop shows its own chooser.

#include <gtk/gtk.h>

#include <future>
#include <memory>
#include <mutex>
#include <set>

#include "framework/app_impl.hpp"
#include "util/panic.hpp"

namespace zelvo::framework {

namespace {

// The one answer of one request. Whatever happens to the chooser (the user
// answers, the application closes it at exit, or the posted work is dropped
// unrun) the waiting worker gets exactly one answer; without a response it
// is Closed.
class ChooserPromise {
 public:
  ChooserPromise() = default;
  ChooserPromise(const ChooserPromise&) = delete;
  ChooserPromise& operator=(const ChooserPromise&) = delete;
  ~ChooserPromise() { give({}); }

  std::future<ChooserAnswer> future() { return promise_.get_future(); }
  void give(ChooserAnswer answer) {
    std::lock_guard lock(mutex_);
    if (given_) return;
    given_ = true;
    promise_.set_value(std::move(answer));
  }

 private:
  std::mutex mutex_;
  bool given_ = false;
  std::promise<ChooserAnswer> promise_;
};

GtkFileChooserAction gtk_action(ChooserAction action) {
  switch (action) {
    case ChooserAction::OpenFile:
    case ChooserAction::OpenFiles: return GTK_FILE_CHOOSER_ACTION_OPEN;
    case ChooserAction::PickFolder: return GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    case ChooserAction::SaveFile: return GTK_FILE_CHOOSER_ACTION_SAVE;
  }
  return GTK_FILE_CHOOSER_ACTION_OPEN;
}

// "*.[gG][gG][uU][fF]": GTK's patterns match letter case exactly, and a file
// named MODEL.GGUF is as much a model as model.gguf.
std::string any_case_pattern(std::string_view extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    const char lower = g_ascii_tolower(c);
    const char upper = g_ascii_toupper(c);
    if (lower == upper) {
      pattern += c;
    } else {
      pattern += '[';
      pattern += lower;
      pattern += upper;
      pattern += ']';
    }
  }
  return pattern;
}

// The paths of an accepted chooser; NotLocal when any choice has none.
ChooserAnswer accepted_answer(GtkFileChooser* chooser) {
  ChooserAnswer answer;
  answer.outcome = ChooserAnswer::Outcome::Chosen;
  GSList* files = gtk_file_chooser_get_files(chooser);
  for (GSList* l = files; l; l = l->next) {
    g_autofree char* path = g_file_get_path(G_FILE(l->data));
    if (!path) {
      answer.outcome = ChooserAnswer::Outcome::NotLocal;
      answer.paths.clear();
      break;
    }
    answer.paths.emplace_back(path);
  }
  g_slist_free_full(files, g_object_unref);
  if (answer.outcome == ChooserAnswer::Outcome::Chosen && answer.paths.empty())
    answer.outcome = ChooserAnswer::Outcome::Cancelled;
  return answer;
}

class GtkChooserService;

// One chooser on screen, owned by the service until it answers.
struct OpenChooser {
  GtkChooserService* service = nullptr;
  GtkFileChooserNative* native = nullptr;
  std::shared_ptr<ChooserPromise> promise;
};

class GtkChooserService final : public ChooserService {
 public:
  explicit GtkChooserService(App::Impl& impl) : impl_(impl) {}
  ~GtkChooserService() override { close_all(); }

  ChooserAnswer choose(const ChooserRequest& request) override {
    if (impl_.on_main()) fatal("a chooser was opened on the main thread, which would then wait on itself");
    auto promise = std::make_shared<ChooserPromise>();
    auto future = promise->future();
    {
      std::lock_guard lock(mutex_);
      if (closed_) return {};
      waiting_.insert(promise);
    }
    impl_.app.post_to_main([this, promise, request]() mutable { show(request, std::move(promise)); });
    ChooserAnswer answer = future.get();
    std::lock_guard lock(mutex_);
    waiting_.erase(promise);
    return answer;
  }

  // Main thread, at exit: every request answers Closed, the ones on screen
  // and the ones whose posted work the ending loop will never run; later
  // requests answer Closed at once.
  void close_all() {
    std::set<std::shared_ptr<ChooserPromise>> waiting;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      waiting = waiting_;
    }
    for (const auto& promise : waiting) promise->give({});
    auto open = std::move(open_);
    open_.clear();
    for (OpenChooser* entry : open) finish(entry);
  }

 private:
  static void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* entry = static_cast<OpenChooser*>(data);
    entry->promise->give(response == GTK_RESPONSE_ACCEPT ? accepted_answer(GTK_FILE_CHOOSER(dialog))
                                                         : ChooserAnswer{ChooserAnswer::Outcome::Cancelled, {}});
    entry->service->open_.erase(entry);
    finish(entry);
  }

  static void finish(OpenChooser* entry) {
    g_signal_handlers_disconnect_by_data(entry->native, entry);
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(entry->native));
    g_object_unref(entry->native);
    delete entry;
  }

  // Main thread.
  void show(const ChooserRequest& request, std::shared_ptr<ChooserPromise> promise) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;  // answered Closed already
    }
    GtkFileChooserNative* native =
        gtk_file_chooser_native_new(request.title.c_str(), nullptr, gtk_action(request.action), nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_select_multiple(chooser, request.action == ChooserAction::OpenFiles);
    for (const auto& filter : request.filters) {
      GtkFileFilter* gtk_filter = gtk_file_filter_new();
      gtk_file_filter_set_name(gtk_filter, filter.label.c_str());
      for (const auto& extension : filter.extensions)
        gtk_file_filter_add_pattern(gtk_filter, any_case_pattern(extension).c_str());
      gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the floating reference
    }
    if (request.start_folder) gtk_file_chooser_set_current_folder(chooser, request.start_folder->c_str());
    if (request.action == ChooserAction::SaveFile) {
      // Writing over a file the user did not mean to replace loses it.
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (request.suggested_name) gtk_file_chooser_set_current_name(chooser, request.suggested_name->c_str());
    }
    auto* entry = new OpenChooser{this, native, std::move(promise)};
    open_.insert(entry);
    g_signal_connect(native, "response", G_CALLBACK(on_response), entry);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  }

  App::Impl& impl_;
  std::set<OpenChooser*> open_;  // main thread only
  std::mutex mutex_;
  bool closed_ = false;
  // Requests posted to the main thread and not yet answered.
  std::set<std::shared_ptr<ChooserPromise>> waiting_;
};

}  // namespace

std::unique_ptr<ChooserService> make_chooser_service(App::Impl& impl) {
  return std::make_unique<GtkChooserService>(impl);
}

void close_open_choosers(ChooserService& service) { static_cast<GtkChooserService&>(service).close_all(); }

}  // namespace zelvo::framework
