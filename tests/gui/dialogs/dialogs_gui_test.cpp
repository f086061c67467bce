// Questions asked from a worker thread appear as warning dialogs on the main
// thread, with the title, the message and the two buttons they were given,
// without a parent window (the main window may be hidden in the tray); only
// the accept button is a yes, and the main loop keeps turning while a
// question is open.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "framework/app.hpp"
#include "test_env.hpp"

namespace {

namespace fw = zelvo::framework;

// Plain copies of what a dialog showed, since the dialog itself is gone by the time the
// expectations run.
struct Seen {
  std::string window_title, text, secondary, accept, keep;
  // These three defaults are the opposite of what the test expects of the first question, so a
  // value that was never read from the dialog fails instead of passing by chance.
  GtkMessageType type = GTK_MESSAGE_OTHER;
  bool modal = false;
  bool has_parent = true;
};

// Null while no message dialog is visible, which the polling timer takes as "look again later".
// With several visible, the last one in the list wins.
GtkMessageDialog* open_dialog() {
  GtkMessageDialog* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l; l = l->next)
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
      found = GTK_MESSAGE_DIALOG(l->data);
  // Frees the list cells only: the windows belong to GTK, so the returned pointer is borrowed and
  // holds only until the dialog is destroyed.
  g_list_free(windows);
  return found;
}

std::string button_label(GtkDialog* dialog, int response) {
  GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, response);
  return button ? gtk_button_get_label(GTK_BUTTON(button)) : "<none>";
}

Seen describe(GtkMessageDialog* dialog) {
  Seen s;
  s.window_title = gtk_window_get_title(GTK_WINDOW(dialog));
  gchar* text = nullptr;
  gchar* secondary = nullptr;
  // The two strings come back as new copies that must be freed here; the message type is written
  // straight into the result.
  g_object_get(dialog, "text", &text, "secondary-text", &secondary, "message-type", &s.type, nullptr);
  s.text = text ? text : "";
  s.secondary = secondary ? secondary : "";
  g_free(text);
  g_free(secondary);
  s.accept = button_label(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  s.keep = button_label(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  s.modal = gtk_window_get_modal(GTK_WINDOW(dialog));
  s.has_parent = gtk_window_get_transient_for(GTK_WINDOW(dialog)) != nullptr;
  return s;
}

TEST(DialogsGui, QuestionsFromAWorkerAreAnsweredOnTheMainThread) {
  EXPECT_EQ(zt::run_in_child([] {
    // Ends the child process if a question is never answered and the main loop would turn forever.
    alarm(60);
    fw::AppConfig config;
    config.identifier = "ai.zelvo.test";
    config.assets = [](std::string_view) { return fw::AssetResponse{404, "text/plain", std::nullopt, {}}; };
    zt::TempDir data_home;
    config.data_dir = data_home.path();
    // The shell's main window is there, hidden as at start-up.
    config.windows.push_back(fw::WindowConfig{"main", "Zelvo test", "index.html", 760, 560, true, false, false, false});

    std::vector<bool> answers;
    std::vector<Seen> seen;
    std::atomic<int> ticks_while_open{0};
    std::thread worker;

    fw::AppBuilder builder(std::move(config));
    builder.setup([&](fw::App& app) -> zelvo::Status {
      // The second question is asked only once the first has returned its answer, and the loop is
      // told to end only after both.
      worker = std::thread([&app, &answers] {
        answers.push_back(app.dialogs().ask({"Training in progress", "Updating now stops the run.", "Update anyway",
                                             "Keep training"}));
        answers.push_back(app.dialogs().ask({"Downloads in progress", "Updating now cancels the downloads.",
                                             "Update anyway", "Keep downloading"}));
        app.exit(0);
      });
      // The user: accept the first question, close the second one.
      using State = std::pair<std::vector<Seen>*, std::atomic<int>*>;
      g_timeout_add_full(G_PRIORITY_DEFAULT, 50, [](gpointer data) -> gboolean {
        auto* state = static_cast<State*>(data);
        GtkMessageDialog* dialog = open_dialog();
        if (!dialog) return G_SOURCE_CONTINUE;
        // With polls 50 ms apart, the first two that see the dialog only count, and the third
        // answers it. The count then starts again for the next question.
        if (++*state->second < 3) return G_SOURCE_CONTINUE;  // stays open while the loop turns
        *state->second = 0;
        // Read before answering, because the answer takes the dialog away. The size after this
        // push also tells which question it is: 1 is accepted, 2 is destroyed without any button.
        state->first->push_back(describe(dialog));
        if (state->first->size() == 1)
          gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
        else
          gtk_widget_destroy(GTK_WIDGET(dialog));
        // Removing the source after the second question also runs the destroy callback, which
        // deletes the State.
        return state->first->size() < 2 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      }, new State(&seen, &ticks_while_open), [](gpointer data) { delete static_cast<State*>(data); });
      return zelvo::ok();
    });
    auto built = builder.build();
    ASSERT_TRUE(built.ok()) << built.error();
    auto app = std::move(built).value();
    EXPECT_EQ(app->run([](fw::App&, fw::RunEvent) {}), 0);
    // The worker fills the answers without a lock, so they may be read only after this join.
    worker.join();

    EXPECT_EQ(answers, (std::vector<bool>{true, false}));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].window_title, "Training in progress");
    EXPECT_EQ(seen[0].text, "Training in progress");
    EXPECT_EQ(seen[0].secondary, "Updating now stops the run.");
    EXPECT_EQ(seen[0].accept, "Update anyway");
    EXPECT_EQ(seen[0].keep, "Keep training");
    EXPECT_EQ(seen[0].type, GTK_MESSAGE_WARNING);
    EXPECT_TRUE(seen[0].modal);
    EXPECT_FALSE(seen[0].has_parent);
    EXPECT_EQ(seen[1].window_title, "Downloads in progress");
    EXPECT_FALSE(seen[1].has_parent);
    EXPECT_EQ(seen[1].keep, "Keep downloading");
  }), 0);
}

}  // namespace
