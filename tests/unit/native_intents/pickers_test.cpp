// The pickers through the dispatcher, with the chooser answered from a
// script: what each asks the chooser, and what each answer becomes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../app/app_fixture.hpp"
#include "native_intents/commands.hpp"
#include "native_intents/intake_state.hpp"
#include "native_intents/picked_paths.hpp"
#include "native_path_policy/document_folder.hpp"
#include "native_path_policy/purpose_rules.hpp"
#include "quarno_home/commands.hpp"
#include "util/crypto.hpp"

using namespace zelvo;
using namespace zelvo::native_intents;
namespace fs = std::filesystem;
namespace fw = zelvo::framework;
using Outcome = fw::ChooserAnswer::Outcome;

namespace {

// The order is relied on: entry i is compared with recorded request i and with expected[i], and
// the file picker must stay last because the filter checks use index 3.
constexpr const char* kPickers[] = {"pick_native_document_folder", "pick_native_model_folder",
                                    "pick_hugging_face_cache_dir", "pick_native_model"};

// The registry is held here and also managed by the app, so a test can look up a token that a
// command has just put into it.
struct PickerWorld : zt::AppFixture {
  PickerWorld() {
    PathLeaseKey key;
    key.fill(0x33);
    state = NativeIntakeState::with_key(key);
    app.state().manage<NativeIntakeState>(state);
    register_commands(table);
  }
  // The webview label stands for the caller. The default is the window the pickers accept; any
  // other label lets a test act as a foreign caller.
  zt::CommandReply pick(const std::string& command, const std::string& webview = "main") {
    zt::CommandRequest request;
    request.command = command;
    request.webview_label = webview;
    return zt::call_command(table, app, std::move(request));
  }

  std::shared_ptr<NativeIntakeState> state;
  fw::CommandTable table;
};

}  // namespace

// A request is recorded even when the user cancels, so cancelling is enough to see what each
// picker asks for.
TEST(Pickers, AskTheChooserForWhatTheyNeedAndNothingMore) {
  PickerWorld w;
  // The answers are queued before any command runs, one for each picker, and each call below uses
  // up one.
  for (std::size_t i = 0; i < std::size(kPickers); ++i) w.app.chooser().cancel_next();
  for (const char* command : kPickers) {
    const auto reply = w.pick(command);
    EXPECT_EQ(reply.line(), "null") << command << ": a cancelled chooser is no failure";
  }
  const auto requests = w.app.chooser().requests();
  // This has to stop the test on a mismatch, since the loops below index the requests without
  // checking.
  ASSERT_EQ(requests.size(), 4u);
  const struct {
    fw::ChooserAction action;
    const char* title;
  } expected[] = {
      {fw::ChooserAction::PickFolder, "Choose a local folder"},
      {fw::ChooserAction::PickFolder, "Choose a model folder"},
      {fw::ChooserAction::PickFolder, "Choose model download location"},
      {fw::ChooserAction::OpenFile, "Choose a GGUF model"},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(kPickers[i]);
    EXPECT_EQ(requests[i].action, expected[i].action);
    EXPECT_EQ(requests[i].title, expected[i].title);
    // The pickers leave both optional fields unset, so they express no wish about where the
    // chooser opens or what name it offers.
    EXPECT_FALSE(requests[i].start_folder);
    EXPECT_FALSE(requests[i].suggested_name);
  }
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(requests[i].filters.empty());
  // The single filter is asserted before its label and extensions are read. The extension is given
  // without a dot.
  ASSERT_EQ(requests[3].filters.size(), 1u);
  EXPECT_EQ(requests[3].filters[0].label, "GGUF models");
  EXPECT_EQ(requests[3].filters[0].extensions, std::vector<std::string>{"gguf"});
}

TEST(Pickers, ClosedNotLocalAndOtherCallers) {
  PickerWorld w;
  for (const char* command : kPickers) {
    SCOPED_TRACE(command);
    // The model picker asks for a file and the others for folders, so its refusal of a location
    // that is not local has its own wording.
    const bool model = std::string(command) == "pick_native_model";
    // Closed differs from cancelled: a cancelled chooser gives the reply null, while a closed one
    // gives an error the page can show.
    w.app.chooser().answer_next({Outcome::Closed, {}});
    EXPECT_EQ(w.pick(command).error, "Dialog closed");
    w.app.chooser().answer_next({Outcome::NotLocal, {}});
    EXPECT_EQ(w.pick(command).error, model ? "Only local filesystem model paths are supported."
                                           : "Only local filesystem folders are supported.");
    // Another caller is refused before any chooser appears.
    const auto before = w.app.chooser().requests().size();
    EXPECT_EQ(w.pick(command, "zelvo-browser-tab1").error, quarno_home::kOnlyMainWindow);
    EXPECT_EQ(w.app.chooser().requests().size(), before);
  }
}

// The table covers replies that fit on one line. The document and model successes carry random
// tokens, so they are checked field by field after it.
TEST(Pickers, ChosenLocations) {
  PickerWorld w;
  fs::create_directories(w.tmp / "home" / "Papers");
  fs::create_directories(w.tmp / "home" / ".config" / "notes");
  fs::create_directories(w.tmp / "models");
  // The link makes the picked path differ from the resolved one. The first case picks models-link
  // and expects models in the reply.
  fs::create_directory_symlink(w.tmp / "models", w.tmp / "models-link");
  zt::write_file(w.tmp / "models" / "m.gguf", "GGUF");
  zt::write_file(w.tmp / "models" / "notes.txt", "x");
  // The document rules read the home folder as it is when the user picks.
  zt::ScopedEnv home("HOME", (w.tmp / "home").string());
  // Clearing the two XDG variables keeps settings of the machine running the tests away from the
  // code under test.
  zt::ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  zt::ScopedEnv data("XDG_DATA_HOME", std::nullopt);

  // A success here is the canonical path as a JSON string, built through the same JSON type so
  // that quoting and escaping agree. A refusal is the rule's text after "error: ".
  const struct {
    const char* command;
    fs::path chosen;
    std::string expected;  // a reply line, or "" for the checks below
  } cases[] = {
      {"pick_native_model_folder", w.tmp / "models-link", fw::Json((w.tmp / "models").string()).dump()},
      {"pick_hugging_face_cache_dir", w.tmp / "models", fw::Json((w.tmp / "models").string()).dump()},
      {"pick_hugging_face_cache_dir", w.tmp / "models" / "notes.txt", "error: The selected location is not a folder."},
      {"pick_native_model_folder", w.tmp / "gone",
       "error: Could not use the selected folder: No such file or directory (os error 2)"},
      {"pick_native_document_folder", w.tmp / "home", std::string("error: ") + native_path_policy::kDocumentFolderHome},
      {"pick_native_document_folder", w.tmp / "home" / ".config" / "notes",
       std::string("error: ") + native_path_policy::kDocumentFolderSensitive},
      {"pick_native_document_folder", w.tmp / "models" / "notes.txt",
       std::string("error: ") + native_path_policy::kDocumentFolderNotFolder},
      {"pick_native_model", w.tmp / "models" / "notes.txt",
       std::string("error: ") + native_path_policy::kModelTypeRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + std::string(" ") + c.chosen.string());
    // The choice must be queued before the command runs, because the command takes its answer from
    // the script during the call.
    w.app.chooser().choose_next({c.chosen});
    EXPECT_EQ(w.pick(c.command).line(), c.expected);
  }

  // A folder inside the home folder is accepted although home itself was refused above. The reply
  // is an object with a label and a token, not a bare path string.
  w.app.chooser().choose_next({w.tmp / "home" / "Papers"});
  const auto folder = w.pick("pick_native_document_folder");
  ASSERT_TRUE(folder.ok) << folder.error;
  EXPECT_EQ(folder.value["displayName"], "Papers");
  EXPECT_TRUE(folder.value["token"].is_string());

  // The same file is picked twice to show that a token belongs to one pick and not to the file:
  // the two replies must carry different tokens.
  w.app.chooser().choose_next({w.tmp / "models" / "m.gguf"});
  w.app.chooser().choose_next({w.tmp / "models" / "m.gguf"});
  const auto first = w.pick("pick_native_model");
  const auto second = w.pick("pick_native_model");
  ASSERT_TRUE(first.ok && second.ok) << first.error << second.error;
  EXPECT_EQ(first.value["sourceKind"], "dialog");
  EXPECT_NE(first.value["path"]["token"], second.value["path"]["token"]);
  // The picked model is registered for loading, and its intent is the reply
  // alone: nothing waits to be drained.
  EXPECT_TRUE(w.state->entry_for_operation(first.value["path"]["token"], NativePathOperation::LoadModel).ok());
  EXPECT_TRUE(w.state->drain_intents().value().empty());
}
