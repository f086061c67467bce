// A picker through the real file chooser (the toolkit's own, with the
// portal off): the command waits on its task while the chooser is on the
// main thread, which keeps running; the chosen model comes back as an
// intent, and a cancelled chooser as null.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "command_call.hpp"
#include "framework/app.hpp"
#include "native_intents/commands.hpp"
#include "native_intents/intake_state.hpp"
#include "test_env.hpp"

namespace {

namespace fw = zelvo::framework;
namespace fs = std::filesystem;

// Looks through this process's own toplevels, so a match needs a chooser dialog that is visible
// and has exactly this title. The pointer is borrowed from GTK and nothing here keeps the dialog
// alive, so look it up afresh on each tick; null means it is not on screen at that moment.
GtkFileChooser* shown_chooser(const char* title) {
  GtkFileChooser* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l; l = l->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)) &&
        std::string(title) == gtk_window_get_title(GTK_WINDOW(l->data)))
      found = GTK_FILE_CHOOSER(l->data);
  // Frees the list cells only; the windows in them belong to GTK.
  g_list_free(windows);
  return found;
}

}  // namespace

TEST(PickerGui, ModelPickedInTheRealChooserBecomesAnIntent) {
  zt::TempDir folder;
  zt::write_file(folder / "m.gguf", "GGUF");
  const fs::path model = folder / "m.gguf";

  const int status = zt::run_in_child([&] {
    // SIGALRM keeps its default action here, so a chooser that never closes ends the child after
    // 90 seconds instead of hanging the run.
    alarm(90);
    ::setenv("GTK_USE_PORTAL", "0", 1);
    fw::AppConfig config;
    config.identifier = "ai.zelvo.test";
    config.assets = [](std::string_view) { return fw::AssetResponse{404, "text/plain", std::nullopt, {}}; };
    zt::TempDir data_home;
    config.data_dir = data_home.path();

    fw::CommandTable table;
    zelvo::native_intents::register_commands(table);
    auto state = zelvo::native_intents::NativeIntakeState::create();
    zt::CommandReply picked;
    zt::CommandReply cancelled;
    std::thread worker;
    int ticks_while_open = 0;
    bool selected = false;

    fw::AppBuilder builder(std::move(config));
    builder.manage(state);
    builder.setup([&](fw::App& app) -> zelvo::Status {
      // The second command starts only once the first has returned, so the two choosers come up
      // one after the other, and the exit is posted after both replies are stored.
      worker = std::thread([&] {
        picked = zt::call_command(table, app, "pick_native_model");
        cancelled = zt::call_command(table, app, "pick_hugging_face_cache_dir");
        app.post_to_main([&app] { app.exit(0); });
      });
      using Tick = std::function<gboolean()>;
      // On the heap because the timeout outlives this setup hook; the source owns it and deletes
      // it through its destroy notify. What it captures by reference are locals of the child body,
      // which outlive the run.
      auto* tick = new Tick([&]() -> gboolean {
        if (GtkFileChooser* chooser = shown_chooser("Choose a GGUF model")) {
          ++ticks_while_open;
          if (!selected) {
            // A false result leaves the flag unset, so the next tick tries the selection again.
            selected = gtk_file_chooser_select_filename(chooser, model.c_str());
          } else {
            // Accepted once the chooser has read the folder and holds the file.
            g_autofree gchar* name = gtk_file_chooser_get_filename(chooser);
            if (name && model == name) gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
          }
        } else if (GtkFileChooser* folder_chooser = shown_chooser("Choose model download location")) {
          gtk_dialog_response(GTK_DIALOG(folder_chooser), GTK_RESPONSE_CANCEL);
        }
        // One timer serves both choosers, so it must not stop after the first.
        return G_SOURCE_CONTINUE;
      });
      g_timeout_add_full(G_PRIORITY_DEFAULT, 100, [](gpointer data) { return (*static_cast<Tick*>(data))(); }, tick,
                         [](gpointer data) { delete static_cast<Tick*>(data); });
      return zelvo::ok();
    });
    auto built = builder.build();
    ASSERT_TRUE(built.ok()) << built.error();
    auto app = std::move(built).value();
    EXPECT_EQ(app->run([](fw::App&, fw::RunEvent) {}), 0);
    // Both replies are written on the worker, so they may be read only after this join.
    worker.join();

    ASSERT_TRUE(picked.ok) << picked.error;
    EXPECT_EQ(picked.value["sourceKind"], "dialog");
    EXPECT_EQ(picked.value["kind"], "model");
    EXPECT_EQ(picked.value["displayLabel"], "m.gguf");
    const std::string token = picked.value["path"]["token"];
    EXPECT_TRUE(state->entry_for_operation(token, zelvo::native_intents::NativePathOperation::LoadModel).ok());
    // Selecting takes one tick and accepting a later one, so a completed pick counts at least 2.
    EXPECT_GT(ticks_while_open, 1) << "the main loop kept running while the chooser was open";
    EXPECT_EQ(cancelled.line(), "null");
  });
  EXPECT_EQ(status, 0);
}
