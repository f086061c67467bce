// The save and import commands through the dispatcher, with a scripted
// chooser and real files: one-shot and chunked saves, chat imports and the
// training configuration pick.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "command_call.hpp"
#include "fake_app.hpp"
#include "native_file_dialogs/commands.hpp"
#include "native_file_dialogs/registries.hpp"
#include "test_env.hpp"
#include "util/crypto.hpp"

using namespace zelvo;
using namespace zelvo::native_file_dialogs;
using framework::Bytes;
using framework::ChooserAnswer;
using framework::Json;

namespace {

constexpr const char* kOnlyMain = "Native path commands are only available to the main window.";

// The configuration folders of these tests live under one temporary
// XDG_CONFIG_HOME, set before any thread starts; each world has its own
// application identifier below it.
const fs::path& config_home() {
  // The static runs this once, on the first call; later calls return the same folder.
  static const fs::path home = [] {
    // mkdtemp writes the final name into this array, so it cannot be a constant. setenv copies the
    // text, so the array may go away afterwards.
    char pattern[] = "/tmp/zelvo-save-config-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (!made) std::abort();
    ::setenv("XDG_CONFIG_HOME", made, 1);
    // An exit handler cannot capture anything, so it reads the folder back from the environment.
    // The error code keeps a failed removal from throwing, which would terminate the process at
    // exit.
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "", ec);
    });
    return fs::path(made);
  }();
  return home;
}
// Calls config_home() while the globals are initialised, so the variable is set before a test can
// start a thread.
[[maybe_unused]] const bool kConfigHomeReady = !config_home().empty();

// The process id separates test programs running side by side, the counter the worlds within one.
// Without both, a folder remembered by one test could turn up in another.
std::string unique_identifier() {
  static std::atomic<int> next{0};
  return "ai.zelvo.test" + std::to_string(::getpid()) + "." + std::to_string(next++);
}

// The names are sorted because directory iteration has no fixed order.
std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Counts the files that hold an unfinished save. They lie next to the destination and are known by
// their prefix.
std::size_t staging_files(const fs::path& folder) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with(".zelvo-export-")) ++n;
  return n;
}

// Header values are no place for arbitrary bytes, so the file name travels as base64.
std::string name_header(std::string_view name) { return util::base64_encode(util::as_bytes(name)); }

// One app with the commands, both registries, a configuration folder of its own and a folder to
// save into. The registries are also members, so a test can hold a save directly, as an append in
// progress would.
struct SaveWorld {
  SaveWorld() {
    register_commands(table);
    app.state().manage(saves);
    app.state().manage(imports);
    NativeFileSettings settings;
    settings.app_identifier = unique_identifier();
    // Only the path is worked out here. The folder is not created, so finding last-save-dir.txt in
    // it later means that a save wrote it.
    config = config_home() / settings.app_identifier;
    app.state().manage(std::make_shared<NativeFileSettings>(settings));
  }

  // The payload is either JSON or raw bytes, as a page may send either; some commands take both.
  zt::CommandReply call(std::string command, std::variant<Json, Bytes> payload,
                        std::vector<std::pair<std::string, std::string>> headers = {}, std::string webview = "main") {
    zt::CommandRequest request;
    request.command = std::move(command);
    request.payload = std::move(payload);
    request.headers = std::move(headers);
    request.webview_label = std::move(webview);
    return zt::call_command(table, app, std::move(request));
  }
  // The body is the file content and the suggested name goes in a header. The test must queue the
  // chooser's answer first.
  zt::CommandReply save_once(Bytes body, std::string_view name) {
    return call("save_native_file", std::move(body), {{"x-zelvo-default-name", name_header(name)}});
  }
  // Queues the chooser's answer itself. The name is only what the dialog suggests; the file goes
  // to the chosen path. The value of a good reply is the token for the calls that follow.
  zt::CommandReply begin(const fs::path& chosen, std::string name = "export.json") {
    app.chooser().choose_next({chosen});
    return call("begin_native_file_save", Json{{"fileName", name}});
  }
  zt::CommandReply append(const std::string& token, Bytes chunk) {
    return call("append_native_file_save_chunk", std::move(chunk), {{"x-zelvo-save-token", token}});
  }
  zt::CommandReply finish(const std::string& token) { return call("finish_native_file_save", Json{{"token", token}}); }

  zt::FakeApp app;
  framework::CommandTable table;
  std::shared_ptr<NativeSaveRegistry> saves = std::make_shared<NativeSaveRegistry>();
  std::shared_ptr<ChatImportRegistry> imports = std::make_shared<ChatImportRegistry>();
  fs::path config;
  zt::TempDir dir;
};

TEST(OneShotSave, SavesTheBodyAndRemembersTheFolder) {
  SaveWorld w;
  w.app.chooser().choose_next({w.dir / "out.json"});
  // The suggestion loses its folder part and becomes report.json, while the reply names the file
  // that was really chosen.
  auto reply = w.save_once(Bytes{'{', '}'}, "chats/report.json");
  EXPECT_EQ(reply.line(), "\"out.json\"");
  EXPECT_EQ(zt::read_file(w.dir / "out.json"), "{}");
  EXPECT_EQ(zt::read_file(w.config / "last-save-dir.txt"), w.dir.path().string());

  // The next dialog opens where the last save went.
  w.app.chooser().choose_next({w.dir / "\xFF.bin"});
  // The chosen name is not valid UTF-8 and cannot go into a JSON reply, so the reply falls back to
  // "export". The file on disk keeps its real name.
  EXPECT_EQ(w.save_once(Bytes{1, 2, 3}, "x.bin").line(), "\"export\"");
  EXPECT_EQ(zt::read_file(w.dir / "\xFF.bin"), std::string("\x01\x02\x03"));

  const auto requests = w.app.chooser().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].action, framework::ChooserAction::SaveFile);
  EXPECT_EQ(requests[0].title, "Save Yarv Bot export");
  EXPECT_EQ(requests[0].suggested_name, std::optional<std::string>("report.json"));
  ASSERT_EQ(requests[0].filters.size(), 1u);
  EXPECT_EQ(requests[0].filters[0].label, "JSON");
  // Nothing was remembered before the first save, so its dialog gets no start folder; the second
  // gets the folder of the first.
  EXPECT_EQ(requests[0].start_folder, std::nullopt);
  EXPECT_EQ(requests[1].start_folder, std::optional<fs::path>(w.dir.path()));
  EXPECT_EQ(staging_files(w.dir.path()), 0u);
}

TEST(OneShotSave, RefusalsAndDialogOutcomes) {
  struct Case {
    const char* what;
    std::optional<ChooserAnswer> answer;  // none: no dialog may open
    std::variant<Json, Bytes> body;
    bool with_header;
    std::string webview;
    std::string want;
  };
  using O = ChooserAnswer::Outcome;
  // The fourth case has two faults and is answered for the header, so the header is checked before
  // the body. In the fifth, 300 does not fit in a byte, so the array is not taken as binary
  // content.
  const std::vector<Case> cases = {
      {"cancelled", ChooserAnswer{O::Cancelled, {}}, Bytes{1}, true, "main", "null"},
      {"closed", ChooserAnswer{O::Closed, {}}, Bytes{1}, true, "main", "error: Save dialog closed unexpectedly."},
      {"not local", ChooserAnswer{O::NotLocal, {}}, Bytes{1}, true, "main",
       "error: Only local filesystem paths are supported."},
      {"no header, bad body", std::nullopt, Json::object(), false, "main", "error: Native export filename is missing."},
      {"bad body", std::nullopt, Json::array({300}), true, "main", "error: Native export content must be binary."},
      {"other view", std::nullopt, Bytes{1}, true, "zelvo-browser-1", std::string("error: ") + kOnlyMain},
  };
  for (const auto& c : cases) {
    // A fresh world for each case, so that no queued answer, request or file carries over.
    SaveWorld w;
    if (c.answer) w.app.chooser().answer_next(*c.answer);
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.with_header) headers.emplace_back("x-zelvo-default-name", name_header("a.txt"));
    EXPECT_EQ(w.call("save_native_file", c.body, headers, c.webview).line(), c.want) << c.what;
    // The last three cases must be refused before a dialog opens; the first three open exactly
    // one.
    EXPECT_EQ(w.app.chooser().requests().size(), c.answer ? 1u : 0u) << c.what;
    EXPECT_TRUE(entries_of(w.dir.path()).empty()) << c.what;
    // Only a completed save may change the remembered folder.
    EXPECT_FALSE(fs::exists(w.config / "last-save-dir.txt")) << c.what;
  }
}

TEST(ChunkedSave, ChunksInOrderWithTheLimitAndOneFinish) {
  SaveWorld w;
  const auto dest = w.dir / "big.bin";
  zt::write_file(dest, "old");
  // Narrow permissions on the old file, to see below that replacing it keeps them.
  ASSERT_EQ(::chmod(dest.c_str(), 0600), 0);
  const auto begun = w.begin(dest);
  ASSERT_TRUE(begun.ok) << begun.error;
  const std::string token = begun.value.get<std::string>();
  // The token is 64 lowercase hex digits.
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(staging_files(w.dir.path()), 1u);

  EXPECT_EQ(w.append(token, Bytes(kMaxChunkBytes, 'a')).line(), "null");
  // A chunk of exactly the limit was just accepted; one byte more is refused. The refusal neither
  // ends the save nor writes part of the chunk, as the final size shows.
  EXPECT_EQ(w.append(token, Bytes(kMaxChunkBytes + 1, 'x')).line(), "error: Native export chunk is too large.");
  // A JSON array of byte values is accepted as well, here 98 and 99 for "bc". The header name is
  // matched without regard to case.
  EXPECT_EQ(w.call("append_native_file_save_chunk", Json::array({98, 99}), {{"X-Zelvo-Save-Token", token}}).line(),
            "null");
  std::string upper = token;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Tokens are compared exactly, so the uppercase form is unknown. A token made of digits alone
  // would not change, and then there is nothing to test.
  if (upper != token) {
    EXPECT_EQ(w.append(upper, Bytes{1}).line(), "error: That native export is no longer available.");
  }
  // The old file is untouched until the finish.
  EXPECT_EQ(zt::read_file(dest), "old");

  // The finish puts the collected chunks in place of the old file and uses up the token, so a
  // second finish or a late append finds nothing.
  EXPECT_EQ(w.finish(token).line(), "\"big.bin\"");
  EXPECT_EQ(w.finish(token).line(), "error: That native export is no longer available.");
  EXPECT_EQ(w.append(token, Bytes{1}).line(), "error: That native export is no longer available.");
  const std::string saved = zt::read_file(dest);
  // The full chunk plus the two bytes from the JSON array; the refused chunk left nothing behind.
  EXPECT_EQ(saved.size(), kMaxChunkBytes + 2);
  EXPECT_EQ(saved.substr(kMaxChunkBytes), "bc");
  struct stat st{};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  // The new file has the mode of the one it replaced.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(staging_files(w.dir.path()), 0u);
  EXPECT_EQ(zt::read_file(w.config / "last-save-dir.txt"), w.dir.path().string());
}

// The shell's early size check answers a chunk over the limit with what the
// command says of it, and lets one at the limit through; the other raw-body
// commands have no cap of their own.
TEST(ChunkedSave, TheEarlySizeCheckAnswersAsTheCommand) {
  SaveWorld w;
  const std::string token = w.begin(w.dir / "early.bin").value.get<std::string>();
  const auto limit = command_body_limit("append_native_file_save_chunk");
  ASSERT_TRUE(limit.has_value());
  // Both sizes go through the early check and through the command itself. At the limit both
  // accept, one byte above both refuse, and the two messages must agree so that the page sees the
  // same error from either.
  for (const std::size_t size : {kMaxChunkBytes, kMaxChunkBytes + 1}) {
    const auto early = framework::check_body_size("append_native_file_save_chunk", size,
                                                  framework::kDefaultMaxBodyBytes, limit);
    const auto body = w.append(token, Bytes(size, 'a'));
    if (size <= kMaxChunkBytes) {
      EXPECT_TRUE(early.ok()) << size;
      EXPECT_EQ(body.line(), "null");
    } else {
      ASSERT_FALSE(early.ok()) << size;
      EXPECT_EQ("error: " + early.error(), body.line()) << "the early refusal differs from the command's";
      EXPECT_EQ(early.error(), "Native export chunk is too large.");
    }
  }
  for (const char* other : {"save_native_file", "browser_download_save", "browser_file_local_copy",
                            "read_native_chat_import_chunk", "begin_native_file_save"})
    EXPECT_FALSE(command_body_limit(other).has_value()) << other;
}

TEST(ChunkedSave, NinthSaveEvictsTheFirstAndItsStagingFile) {
  SaveWorld w;
  std::vector<std::string> tokens;
  // The registry holds eight saves, so the ninth begin drops f0, and its staging file goes with
  // it.
  for (int i = 0; i < 9; ++i) tokens.push_back(w.begin(w.dir / ("f" + std::to_string(i))).value.get<std::string>());
  EXPECT_EQ(staging_files(w.dir.path()), 8u);
  EXPECT_EQ(w.append(tokens[0], Bytes{1}).line(), "error: That native export is no longer available.");
  EXPECT_EQ(w.append(tokens[1], Bytes{1}).line(), "null");
  // A cancel deletes the staging file, which takes the count from eight to seven.
  EXPECT_EQ(w.call("cancel_native_file_save", Json{{"token", tokens[1]}}).line(), "null");
  // Cancelling an unknown token is no error, so a cancel that comes too late does no harm.
  EXPECT_EQ(w.call("cancel_native_file_save", Json{{"token", "never-issued"}}).line(), "null");
  EXPECT_EQ(staging_files(w.dir.path()), 7u);
  EXPECT_EQ(w.finish(tokens[8]).line(), "\"f8\"");
  // Seven staging files are gone down to six, and their names begin with a dot, which sorts before
  // "f"; the saved file is therefore the last entry.
  EXPECT_EQ(entries_of(w.dir.path()).back(), "f8");
}

TEST(ChunkedSave, FinishWhileAnAppendHoldsTheSaveLosesIt) {
  SaveWorld w;
  const std::string token = w.begin(w.dir / "held.bin").value.get<std::string>();
  // What an append holds between looking the token up and its end.
  auto in_flight = w.saves->find(token);
  ASSERT_TRUE(in_flight.has_value());
  // The finish takes the save out of the registry and then sees that somebody else still holds it.
  // It gives up without putting the save back, so the export is lost and the page has to begin
  // again.
  EXPECT_EQ(w.finish(token).line(), "error: Native export is still being written.");
  EXPECT_EQ(staging_files(w.dir.path()), 1u);
  // Dropping the last holder destroys the save, and that removes its staging file. The destination
  // was never written.
  in_flight.reset();
  EXPECT_EQ(staging_files(w.dir.path()), 0u);
  EXPECT_FALSE(fs::exists(w.dir / "held.bin"));
  EXPECT_EQ(w.finish(token).line(), "error: That native export is no longer available.");
  EXPECT_FALSE(fs::exists(w.config / "last-save-dir.txt"));
}

TEST(ChunkedSave, BeginAndAppendRefusals) {
  SaveWorld w;
  w.app.chooser().cancel_next();
  // "/" has no file name to suggest, so the default name is used. The dialog is cancelled, and no
  // staging file appears.
  EXPECT_EQ(w.call("begin_native_file_save", Json{{"fileName", "/"}}).line(), "null");
  EXPECT_EQ(w.app.chooser().requests().at(0).suggested_name, std::optional<std::string>("zelvo-export.json"));
  EXPECT_TRUE(entries_of(w.dir.path()).empty());
  EXPECT_EQ(w.call("append_native_file_save_chunk", Bytes{1}).line(), "error: Native export token is missing.");
  // The byte 0x7F is a control character, so the header value is refused as a token before any
  // lookup, with another message than for an unknown token.
  EXPECT_EQ(w.append(std::string("abc\x7f"), Bytes{1}).line(), "error: Invalid native export token.");
  const std::string token = w.begin(w.dir / "x.json").value.get<std::string>();
  EXPECT_EQ(w.call("append_native_file_save_chunk", Json("text"), {{"x-zelvo-save-token", token}}).line(),
            "error: Native export content must be binary.");
  EXPECT_EQ(w.call("finish_native_file_save", Json{{"token", token}}, {}, "other").line(),
            std::string("error: ") + kOnlyMain);
  // None of the refusals above used up the save. The main window can still finish it, and with no
  // chunk stored the file is empty.
  EXPECT_EQ(w.finish(token).line(), "\"x.json\"");
  EXPECT_EQ(zt::read_file(w.dir / "x.json"), "");
}

TEST(ChatImport, ExtensionsKindsAndNames) {
  SaveWorld w;
  fs::create_directory(w.dir / "history.json");
  zt::write_file(w.dir / "real.txt", "r");
  // The extension is taken from the link's own name, so x.csv passes although it points to a .txt
  // file.
  fs::create_symlink(w.dir / "real.txt", w.dir / "x.csv");
  const std::string ext_error = "error: Chat import must be a .json, .jsonl, .ndjson, .csv, or .md file.";
  // Case does not matter in the extension. ".json" is a name without an extension, so it is
  // refused like "chat". A name that is not UTF-8 is replaced, with the extension in lowercase.
  // The directory and the missing file pass the extension check and fail on the inspection after
  // it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"EXPORT.JSON", "EXPORT.JSON"},
      {"Notes.MarkDown", "Notes.MarkDown"},
      {"\xFF.CSV", "chat-import.csv"},
      {"x.csv", "x.csv"},
      {"chat.txt", ext_error},
      {"chat", ext_error},
      {".json", ext_error},
      {"history.json", "error: Chat import is not a file: " + (w.dir / "history.json").string()},
      {"missing.md", "error: Failed to inspect " + (w.dir / "missing.md").string() +
                         ": No such file or directory (os error 2)"},
  };
  for (const char* file : {"EXPORT.JSON", "Notes.MarkDown", "\xFF.CSV", "chat.txt", "chat", ".json"})
    zt::write_file(w.dir / file, "abc");
  for (const auto& [file, want] : cases) {
    w.app.chooser().choose_next({w.dir / file});
    const auto reply = w.call("pick_native_chat_import", Json::object());
    // Folds the name or the error into one string, so each case needs a single expected text.
    const std::string got = reply.ok ? reply.value["name"].get<std::string>() : "error: " + reply.error;
    EXPECT_EQ(got, want) << file;
  }
  w.app.chooser().cancel_next();
  EXPECT_EQ(w.call("pick_native_chat_import", Json::object()).line(), "null");
  EXPECT_EQ(w.call("pick_native_chat_import", Json::object(), {}, "other").line(), std::string("error: ") + kOnlyMain);
}

TEST(ChatImport, ChunkReadsAndEviction) {
  SaveWorld w;
  const auto file = w.dir / "big.jsonl";
  std::string content(kMaxChunkBytes + 100, 'q');
  // Only the first byte differs from the rest, so a read at offset 0 can be recognised by its
  // content.
  content[0] = 'A';
  zt::write_file(file, content);
  // Picks the same file each time; a new pick gets a new token and its own place in the registry.
  auto pick = [&] {
    w.app.chooser().choose_next({file});
    return w.call("pick_native_chat_import", Json::object());
  };
  const auto first = pick();
  ASSERT_TRUE(first.ok) << first.error;
  // The token cannot be known in advance and is copied from the reply, so this checks the name,
  // the size and that there are no other fields.
  EXPECT_EQ(first.value.dump(), Json({{"name", "big.jsonl"}, {"size", content.size()}, {"token", first.value["token"]}}).dump());
  const std::string token = first.value["token"].get<std::string>();
  auto read = [&](const std::string& t, std::uint64_t offset, std::uint64_t length) {
    return w.call("read_native_chat_import_chunk", Json{{"token", t}, {"offset", offset}, {"length", length}});
  };
  EXPECT_EQ(read(token, 0, 0).bytes->size(), 0u);
  // A request for more than the chunk limit is cut down to the limit and not refused.
  EXPECT_EQ(read(token, 0, 20'000'000).bytes->size(), kMaxChunkBytes);
  // An offset at the very end gives no bytes and no error, so a page can read until it gets an
  // empty chunk.
  EXPECT_EQ(read(token, content.size(), 10).bytes->size(), 0u);
  // 1000 bytes are asked for and only the last 100 are left, so the read comes back short.
  const auto tail = read(token, kMaxChunkBytes, 1000);
  EXPECT_EQ(tail.bytes->size(), 100u);
  // Reading the same offset twice gives the same byte: the position comes from the call and not
  // from where the last read ended.
  EXPECT_EQ(read(token, 0, 1).bytes, std::optional<Bytes>(Bytes{'A'}));
  EXPECT_EQ(read(token, 0, 1).bytes, std::optional<Bytes>(Bytes{'A'}));
  EXPECT_FALSE(w.call("read_native_chat_import_chunk", Json{{"token", token}, {"offset", -1}, {"length", 1}}).ok);

  std::vector<std::string> later;
  // The first pick and these eight make nine, one more than the registry keeps. The oldest goes,
  // and the other eight stay readable.
  for (int i = 0; i < 8; ++i) later.push_back(pick().value["token"].get<std::string>());
  EXPECT_EQ(read(token, 0, 1).line(), "error: That import is no longer available -- pick the file again.");
  for (const auto& t : later) EXPECT_EQ(read(t, 0, 1).bytes, std::optional<Bytes>(Bytes{'A'}));
}

TEST(TrainingConfig, SizeEncodingAndNames) {
  SaveWorld w;
  // 1,048,576 bytes is exactly 1 MiB and is accepted; the next file is one byte longer and
  // refused.
  zt::write_file(w.dir / "exact.yaml", std::string(1'048'576, 'a'));
  zt::write_file(w.dir / "over.yml", std::string(1'048'577, 'a'));
  zt::write_file(w.dir / "bad.yaml", "a: \xFF");
  // The byte order mark is valid UTF-8 and stays in the content as it was read.
  zt::write_file(w.dir / "bom.Yaml", "\xEF\xBB\xBFk: v");
  zt::write_file(w.dir / "\xFE.YML", "k: 1");
  zt::write_file(w.dir / "empty.yaml", "");
  fs::create_directory(w.dir / "conf.yml");
  auto pick = [&](const std::string& name) {
    w.app.chooser().choose_next({w.dir / name});
    return w.call("pick_native_training_config", Json::object());
  };
  const auto exact = pick("exact.yaml");
  ASSERT_TRUE(exact.ok) << exact.error;
  EXPECT_EQ(exact.value["content"].get<std::string>().size(), 1'048'576u);
  EXPECT_EQ(pick("over.yml").line(), "error: Training config is too large (maximum 1 MiB).");
  EXPECT_EQ(pick("bad.yaml").line(), "error: Training config is not valid UTF-8: " + (w.dir / "bad.yaml").string());
  EXPECT_EQ(pick("bom.Yaml").value.dump(), Json({{"name", "bom.Yaml"}, {"content", "\xEF\xBB\xBFk: v"}}).dump());
  // A name that is not UTF-8 is replaced by a default one, which keeps the kind of extension
  // chosen, .yml, in lowercase.
  EXPECT_EQ(pick("\xFE.YML").value["name"], "training-config.yml");
  EXPECT_EQ(pick("empty.yaml").line(), R"({"name":"empty.yaml","content":""})");
  EXPECT_EQ(pick("conf.yml").line(), "error: Training config is not a file: " + (w.dir / "conf.yml").string());
  // None of these files exists, and the error is about the extension, so the name is checked
  // before the disk is touched. Only the last extension counts in config.yaml.txt, and .yaml alone
  // has none.
  for (const char* refused : {"config.yaml.txt", "config.json", ".yaml"})
    EXPECT_EQ(pick(refused).line(), "error: Training config must be a .yaml or .yml file.") << refused;
  w.app.chooser().answer_next(ChooserAnswer{ChooserAnswer::Outcome::Closed, {}});
  EXPECT_EQ(w.call("pick_native_training_config", Json::object()).line(), "error: Import dialog closed unexpectedly.");
  const auto request = w.app.chooser().requests().back();
  EXPECT_EQ(request.title, "Load training config");
  EXPECT_EQ(request.filters.at(0).extensions, (std::vector<std::string>{"yaml", "yml"}));
}

}  // namespace
