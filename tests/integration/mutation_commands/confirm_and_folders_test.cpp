// confirm_backend_update's questions, and the folder-opening commands.

#include <gtest/gtest.h>

#include "app_state/app_state.hpp"
#include "lifecycle/folder_commands.hpp"
#include "lifecycle/install_update.hpp"
#include "mutation_rig.hpp"

namespace {

namespace cmd = zelvo::lifecycle;
using zelvo::app_state::RendererActivity;
using zelvo::app_state::TrainingActiveFlag;
using zelvo::framework::Json;
using zelvo::framework::MessageDialog;

// Holds the four texts of a dialog that the tests compare. The defaulted equality lets whole lists
// be compared, which checks the wording, the number and the order of the questions in one step.
struct Asked {
  std::string title, message, accept, keep;
  bool operator==(const Asked&) const = default;
};

Asked as_asked(const MessageDialog& d) { return {d.title, d.message, d.accept_label, d.keep_label}; }

const Asked kTraining{"Training in progress",
                      "Training is starting or still running. Updating now stops the run and loses progress since "
                      "the last checkpoint.",
                      "Update anyway", "Keep training"};
const Asked kDownloads{"Downloads in progress",
                       "Downloads are still running. Updating now stops the backend and cancels the downloads in "
                       "progress.",
                       "Update anyway", "Keep downloading"};

// Training is asked about before downloads, and a "no" ends the questions. In the row "both, yes
// then no", the first answer lets the check go on to downloads, the second makes the reply false,
// and both questions are on record.
TEST(ConfirmBackendUpdate, AsksAboutTrainingThenDownloadsAndStopsAtTheFirstNo) {
  // `answers` are given to the dialogs in order and `asked` lists the questions expected in that
  // order. The first activity flag is the one for downloads; the row that sets only the other two
  // expects no question.
  struct Row {
    const char* name;
    bool training;
    zelvo::app_state::RendererActivityFlags activity;
    std::vector<bool> answers;
    bool reply;
    std::vector<Asked> asked;
    bool poison_training = false;
  };
  const std::vector<Row> rows = {
      {"nothing running", false, {}, {}, true, {}},
      {"only the other activities", false, {false, true, true}, {}, true, {}},
      {"training, update anyway", true, {}, {true}, true, {kTraining}},
      {"training, keep training", true, {}, {false}, false, {kTraining}},
      {"downloads, keep downloading", false, {true, false, false}, {false}, false, {kDownloads}},
      {"both, yes then no", true, {true, false, false}, {true, false}, false, {kTraining, kDownloads}},
      {"both, yes twice", true, {true, false, false}, {true, true}, true, {kTraining, kDownloads}},
      {"training flag poisoned", true, {}, {}, true, {}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    zt::MutationWorld world;
    zt::expect_passed(world.run([&] {
      zt::MutationRig rig(world);
      auto training = std::make_shared<TrainingActiveFlag>();
      auto activity = std::make_shared<RendererActivity>();
      *training->lock() = row.training;
      *activity->lock() = row.activity;
      // The poisoning comes after the flag was set to true. The row still expects no question and
      // a true reply, so a poisoned training flag counts as no training running.
      if (row.poison_training) training->poison_for_tests();
      rig.app.state().manage(training);
      rig.app.state().manage(activity);
      // The answers must be queued before the call, because the dialogs are answered while the
      // command runs.
      for (bool answer : row.answers) rig.app.dialogs().answer_next(answer);

      const auto reply = rig.call("confirm_backend_update");
      // Declining is a normal reply of false and not an error, so the call has to succeed in every
      // row.
      ASSERT_TRUE(reply.ok()) << reply.error();
      EXPECT_EQ(*reply, Json(row.reply));
      std::vector<Asked> asked;
      for (const auto& d : rig.app.dialogs().asked()) asked.push_back(as_asked(d));
      EXPECT_EQ(asked, row.asked);
    }));
  }
}

// Training is off at the start, so the first question is about downloads. While it is open,
// training begins. The user accepts losing the downloads, but the command looks at training once
// more, asks, gets "no" and replies false. With a single look at training the update would have
// stopped the new run unasked.
TEST(ConfirmBackendUpdate, ATrainingRunThatBeganDuringTheDownloadsQuestionIsAskedAbout) {
  zt::MutationWorld world;
  zt::expect_passed(world.run([&] {
    zt::MutationRig rig(world);
    auto training = std::make_shared<TrainingActiveFlag>();
    auto activity = std::make_shared<RendererActivity>();
    activity->lock()->downloads = true;
    rig.app.state().manage(training);
    rig.app.state().manage(activity);
    // The hook runs while a dialog is open, before its answer reaches the command. The title test
    // ties the change to the downloads question, and the captured shared pointer is the same flag
    // the command reads.
    rig.app.dialogs().while_open([training](const MessageDialog& d) {
      if (d.title == "Downloads in progress") *training->lock() = true;
    });
    rig.app.dialogs().answer_next(true);
    rig.app.dialogs().answer_next(false);
    const auto reply = rig.call("confirm_backend_update");
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(*reply, Json(false));
    std::vector<Asked> asked;
    for (const auto& d : rig.app.dialogs().asked()) asked.push_back(as_asked(d));
    EXPECT_EQ(asked, (std::vector<Asked>{kDownloads, kTraining}));
  }));
}

// The two activity states are not registered with the app here. The command must treat that as
// nothing running and reply true instead of failing.
TEST(ConfirmBackendUpdate, WithoutRegisteredActivityNothingIsAsked) {
  zt::MutationWorld world;
  zt::expect_passed(world.run([&] {
    zt::MutationRig rig(world);
    const auto reply = rig.call("confirm_backend_update");
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(*reply, Json(true));
    EXPECT_TRUE(rig.app.dialogs().asked().empty());
  }));
}

// Covers the refusals first, then an opener that fails once, then two successful calls. The order
// matters: the log folder has to be missing for the refusals and is created only near the end.
TEST(FolderCommands, OpenOnlyExistingDirectoriesFromTheMainWindow) {
  zt::MutationWorld world;
  const auto folder = world.root() / "models";
  const auto file = world.root() / "model.gguf";
  std::filesystem::create_directories(folder);
  zt::write_file(file, "weights");
  zt::expect_passed(world.run([&] {
    zt::MutationRig rig(world);
    const std::string logs = (world.quarno() / "logs").string();

    struct Row {
      const char* command;
      Json payload;
      std::string label;
      std::optional<std::string> reply;  // none: null
    };
    // A regular file is refused just like a missing path. The last row asks for a missing log
    // folder from another window and expects the window message, which shows that the window is
    // checked before the folder.
    const std::vector<Row> rows = {
        {"open_models_dir", Json{{"path", file.string()}}, "main", "Directory does not exist: " + file.string()},
        {"open_models_dir", Json{{"path", (world.root() / "gone").string()}}, "main",
         "Directory does not exist: " + (world.root() / "gone").string()},
        {"open_logs_dir", Json::object(), "main", "Directory does not exist: " + logs},
        {"open_models_dir", Json{{"path", folder.string()}}, "other",
         "Native path commands are only available to the main window."},
        {"open_logs_dir", Json::object(), "other", "Native path commands are only available to the main window."},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.command) + " " + row.payload.dump() + " from " + row.label);
      const auto reply = rig.call(row.command, row.payload, row.label);
      ASSERT_FALSE(reply.ok());
      // Each row above is a refusal with a text, so the optional can be dereferenced. A row
      // without one would need a different check here.
      EXPECT_EQ(reply.error(), *row.reply);
    }
    EXPECT_TRUE(rig.app.opener().opened().empty()) << "something was handed to the opener";
    EXPECT_FALSE(std::filesystem::exists(logs)) << "the log folder was created";

    // The opener fails once, then starts.
    rig.app.opener().fail_next("No such file or directory (os error 2)");
    auto reply = rig.call("open_models_dir", Json{{"path", folder.string()}});
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "Failed to open directory: No such file or directory (os error 2)");
    // The prepared failure is used up by the first call, so the same request now succeeds and
    // replies null.
    reply = rig.call("open_models_dir", Json{{"path", folder.string()}});
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_TRUE(reply->is_null());

    std::filesystem::create_directories(logs);
    reply = rig.call("open_logs_dir");
    ASSERT_TRUE(reply.ok()) << reply.error();
    // The opener also records the attempt that failed, which is why the models folder appears
    // twice. The refused rows added nothing.
    EXPECT_EQ(rig.app.opener().opened(), (std::vector<std::filesystem::path>{folder, folder, logs}));
  }));
}

}  // namespace
