// The application's modal questions and its desktop opener.
//
// A question comes from a worker thread, is shown on the main thread, and
// its answer travels back through a promise. The main thread only posts and
// reacts to the dialog's signals: it never waits for the worker, so a busy
// pool can never freeze the windows, and a worker can never deadlock the
// loop it is waiting on.

#include <gtk/gtk.h>

#include <future>
#include <memory>
#include <mutex>

#include "framework/app_impl.hpp"
#include "spawn/open_detached.hpp"
#include "util/panic.hpp"

namespace zelvo::framework {

namespace {

// The one answer of one question. Whatever happens to the dialog (the user
// answers, it is destroyed, or the posted work is dropped unrun) the waiting
// worker gets exactly one answer; anything but the accept button is keep.
class Answer {
 public:
  Answer() = default;
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  ~Answer() { give(false); }

  std::future<bool> future() { return promise_.get_future(); }
  void give(bool accept) {
    std::lock_guard lock(mutex_);
    if (given_) return;
    given_ = true;
    promise_.set_value(accept);
  }

 private:
  std::mutex mutex_;
  bool given_ = false;
  std::promise<bool> promise_;
};

using AnswerHandle = std::shared_ptr<Answer>;

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  static_cast<AnswerHandle*>(data)->get()->give(response == GTK_RESPONSE_OK);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_destroy(GtkWidget*, gpointer data) { static_cast<AnswerHandle*>(data)->get()->give(false); }

void free_answer(gpointer data, GClosure*) { delete static_cast<AnswerHandle*>(data); }

class GtkDialogService final : public DialogService {
 public:
  explicit GtkDialogService(App::Impl& impl) : impl_(impl) {}

  bool ask(const MessageDialog& dialog) override {
    if (impl_.on_main())
      fatal("a modal question was asked on the main thread, which would then wait on itself");
    auto answer = std::make_shared<Answer>();
    auto future = answer->future();
    impl_.app.post_to_main([this, answer, dialog]() mutable { show(dialog, std::move(answer)); });
    return future.get();
  }

 private:
  // Main thread.
  void show(const MessageDialog& dialog, AnswerHandle answer) {
    if (impl_.exiting) return;  // the dropped handle answers keep
    // No parent window: the questions come while the main window may be
    // hidden in the tray, and they stand on their own.
    GtkWidget* widget = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s",
                                               dialog.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(widget), "%s", dialog.message.c_str());
    gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
    gtk_dialog_add_button(GTK_DIALOG(widget), dialog.keep_label.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(widget), dialog.accept_label.c_str(), GTK_RESPONSE_OK);
    // Enter must not confirm what the user may lose.
    gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_CANCEL);
    g_signal_connect_data(widget, "response", G_CALLBACK(on_response), new AnswerHandle(answer), free_answer,
                          GConnectFlags(0));
    g_signal_connect_data(widget, "destroy", G_CALLBACK(on_destroy), new AnswerHandle(std::move(answer)), free_answer,
                          GConnectFlags(0));
    gtk_widget_show_all(widget);
    gtk_window_present(GTK_WINDOW(widget));
  }

  App::Impl& impl_;
};

class DesktopOpener final : public Opener {
 public:
  // The caller words and reports the failure itself.
  Status open_path(const std::filesystem::path& path) override { return spawn::open_detached(path); }
};

}  // namespace

std::unique_ptr<DialogService> make_dialog_service(App::Impl& impl) { return std::make_unique<GtkDialogService>(impl); }
std::unique_ptr<Opener> make_desktop_opener() { return std::make_unique<DesktopOpener>(); }

}  // namespace zelvo::framework
