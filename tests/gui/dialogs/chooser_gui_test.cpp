// Choosers asked for from a worker thread appear on the main thread as the
// toolkit's own file chooser (the portal is off under the test's X server),
// with the title, filters, start folder and proposed name they were given;
// each answers once, and a chooser still open at exit answers Closed.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.hpp"
#include "test_env.hpp"

namespace {

namespace fw = zelvo::framework;
namespace fs = std::filesystem;
using Outcome = fw::ChooserAnswer::Outcome;

// The chooser on screen with this title; a chooser that was answered may
// stay a moment longer while it checks the answer.
GtkFileChooserDialog* open_chooser(const std::string& title) {
  GtkFileChooserDialog* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l; l = l->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)) &&
        title == gtk_window_get_title(GTK_WINDOW(l->data)))
      found = GTK_FILE_CHOOSER_DIALOG(l->data);
  g_list_free(windows);
  return found;
}

struct Seen {
  std::string title;
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  bool multiple = false;
  bool overwrite_confirmation = false;
  std::vector<std::string> filters;
  bool upper_case_matches = false;  // the first filter lets "MODEL.GGUF" through
  std::string folder;
  std::string name;
};

Seen describe(GtkFileChooserDialog* dialog) {
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  Seen s;
  s.title = gtk_window_get_title(GTK_WINDOW(dialog));
  s.action = gtk_file_chooser_get_action(chooser);
  s.multiple = gtk_file_chooser_get_select_multiple(chooser);
  s.overwrite_confirmation = gtk_file_chooser_get_do_overwrite_confirmation(chooser);
  GSList* filters = gtk_file_chooser_list_filters(chooser);
  for (GSList* l = filters; l; l = l->next) s.filters.emplace_back(gtk_file_filter_get_name(GTK_FILE_FILTER(l->data)));
  if (filters) {
    GtkFileFilterInfo info{};
    info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
    info.display_name = "MODEL.GGUF";
    s.upper_case_matches = gtk_file_filter_filter(GTK_FILE_FILTER(filters->data), &info);
  }
  g_slist_free(filters);
  g_autofree gchar* folder = gtk_file_chooser_get_current_folder(chooser);
  s.folder = folder ? folder : "";
  if (s.action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    g_autofree gchar* name = gtk_file_chooser_get_current_name(chooser);
    s.name = name ? name : "";
  }
  return s;
}

// What the user does with the chooser of the given title; it returns true
// once it is done with it.
struct Step {
  std::string title;
  std::function<bool(fw::App&, GtkFileChooserDialog*)> act;
};

}  // namespace

TEST(ChooserGui, RequestsFromAWorkerAreShownAndAnsweredOnce) {
  zt::TempDir folder;
  zt::write_file(folder / "a.gguf", "a");
  zt::write_file(folder / "b.gguf", "b");
  const fs::path dir = folder.path();

  const int status = zt::run_in_child([&] {
    alarm(90);
    ::setenv("GTK_USE_PORTAL", "0", 1);
    fw::AppConfig config;
    config.identifier = "ai.zelvo.test";
    config.assets = [](std::string_view) { return fw::AssetResponse{404, "text/plain", std::nullopt, {}}; };
    zt::TempDir data_home;
    config.data_dir = data_home.path();

    std::vector<fw::ChooserAnswer> answers;
    std::vector<Seen> seen;
    std::thread worker;

    fw::ChooserRequest open_files;
    open_files.action = fw::ChooserAction::OpenFiles;
    open_files.title = "Choose models";
    open_files.filters = {{"GGUF models", {"gguf"}}, {"Text", {"txt", "md"}}};
    open_files.start_folder = dir;
    fw::ChooserRequest pick_folder;
    pick_folder.action = fw::ChooserAction::PickFolder;
    pick_folder.title = "Choose a model folder";
    fw::ChooserRequest save;
    save.action = fw::ChooserAction::SaveFile;
    save.title = "Save Yarv Bot export";
    save.suggested_name = "export.json";
    save.start_folder = dir;
    fw::ChooserRequest left_open;
    left_open.title = "Still open at exit";

    std::vector<Step> steps = {
        // Select both files and accept, once the chooser has read its folder.
        // Select a file once the chooser has read its folder, then every
        // file its filter shows (both models).
        {"Choose models", [&, asked = 0u](fw::App&, GtkFileChooserDialog* d) mutable {
          GtkFileChooser* c = GTK_FILE_CHOOSER(d);
          GSList* chosen = gtk_file_chooser_get_filenames(c);
          const guint count = g_slist_length(chosen);
          g_slist_free_full(chosen, g_free);
          if (asked == 0) {
            gtk_file_chooser_select_filename(c, (dir / "a.gguf").c_str());
            ++asked;
          } else if (asked == 1 && count == 1) {
            gtk_file_chooser_select_all(c);
            ++asked;
          }
          if (count < 2) return false;
          gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
          return true;
        }},
        {"Choose a model folder", [&](fw::App&, GtkFileChooserDialog* d) {
          gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
          return true;
        }},
        // Accepted once the chooser has read its start folder and knows
        // the whole file name; before that it would ignore the answer.
        {"Save Yarv Bot export", [&](fw::App&, GtkFileChooserDialog* d) {
          g_autofree gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
          if (!name) return false;
          gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
          return true;
        }},
        // The application ends while this one is open.
        {"Still open at exit", [&](fw::App& app, GtkFileChooserDialog*) {
          app.exit(0);
          return true;
        }},
    };
    std::size_t step = 0;

    fw::AppBuilder builder(std::move(config));
    builder.setup([&](fw::App& app) -> zelvo::Status {
      worker = std::thread([&] {
        for (const auto* request : {&open_files, &pick_folder, &save, &left_open})
          answers.push_back(app.chooser().choose(*request));
      });
      using Tick = std::function<gboolean()>;
      auto* tick = new Tick([&]() -> gboolean {
        if (step >= steps.size()) return G_SOURCE_REMOVE;
        GtkFileChooserDialog* dialog = open_chooser(steps[step].title);
        if (!dialog) return G_SOURCE_CONTINUE;
        // Described as it was answered: the start folder is read a moment
        // after the chooser appears.
        const Seen now = describe(dialog);
        if (steps[step].act(app, dialog)) {
          seen.push_back(now);
          ++step;
        }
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
    worker.join();

    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answers[0].outcome, Outcome::Chosen);
    EXPECT_EQ(answers[0].paths, (std::vector<fs::path>{dir / "a.gguf", dir / "b.gguf"}));
    EXPECT_EQ(answers[1].outcome, Outcome::Cancelled);
    EXPECT_TRUE(answers[1].paths.empty());
    EXPECT_EQ(answers[2].outcome, Outcome::Chosen);
    EXPECT_EQ(answers[2].paths, (std::vector<fs::path>{dir / "export.json"}));
    EXPECT_EQ(answers[3].outcome, Outcome::Closed) << "a chooser open at exit still answers";

    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].title, "Choose models");
    EXPECT_EQ(seen[0].action, GTK_FILE_CHOOSER_ACTION_OPEN);
    EXPECT_TRUE(seen[0].multiple);
    EXPECT_EQ(seen[0].filters, (std::vector<std::string>{"GGUF models", "Text"}));
    EXPECT_TRUE(seen[0].upper_case_matches) << "extensions match in any letter case";
    EXPECT_EQ(seen[0].folder, dir.string());
    EXPECT_EQ(seen[1].title, "Choose a model folder");
    EXPECT_EQ(seen[1].action, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    EXPECT_FALSE(seen[1].multiple);
    EXPECT_TRUE(seen[1].filters.empty());
    EXPECT_EQ(seen[2].action, GTK_FILE_CHOOSER_ACTION_SAVE);
    EXPECT_EQ(seen[2].name, "export.json");
    EXPECT_EQ(seen[2].folder, dir.string());
    EXPECT_TRUE(seen[2].overwrite_confirmation);
    EXPECT_EQ(seen[3].title, "Still open at exit");
  });
  EXPECT_EQ(status, 0);
}
