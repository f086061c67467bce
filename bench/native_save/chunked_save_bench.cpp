// A 1 GiB export saved in chunks through the command dispatcher, as the page
// does it (begin, 128 appends of 8 MiB raw bodies, finish), side by side with
// `cp` of the same bytes followed by `sync` in the same run. This is what a
// user waits for after saving a large archive built in the page.
//
// Target: at most 1.5 times the time of cp + sync.
//
// Usage: chunked_save_bench [folder]   (default: a new folder under /tmp)

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include "framework/command.hpp"
#include "native_file_dialogs/commands.hpp"
#include "native_file_dialogs/registries.hpp"
#include "util/user_dirs.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace zelvo;

namespace {

constexpr std::size_t kChunk = native_file_dialogs::kMaxChunkBytes;
constexpr std::size_t kChunks = 128;  // 1 GiB
constexpr int kRounds = 3;

// Answers every save dialog with one path.
class FixedChooser : public framework::ChooserService {
 public:
  framework::ChooserAnswer choose(const framework::ChooserRequest&) override {
    return {framework::ChooserAnswer::Outcome::Chosen, {destination}};
  }
  fs::path destination;
};

class BenchApp : public framework::AppHandle {
 public:
  ~BenchApp() override { run_teardown(); }
  framework::StateRegistry& state() override { return state_; }
  void emit_serialized(std::string_view, std::string) override {}
  fs::path resource_dir() const override { return {}; }
  void post_to_main(std::function<void()> fn) override { fn(); }
  bool call_on_main(std::function<void()> fn, std::chrono::milliseconds) override {
    fn();
    return true;
  }
  void exit(int) override {}
  framework::ChooserService& chooser() override { return chooser_; }
  FixedChooser chooser_;

 private:
  framework::StateRegistry state_;
};

// Waits for the one reply, as the page's promise does.
struct Waiter : framework::Responder {
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::string> error;
    std::optional<framework::Json> value;
    bool done = false;
  };
  explicit Waiter(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
  void resolve(framework::ReplyValue v) override {
    std::lock_guard lock(shared->m);
    if (!v.is_bytes()) shared->value = v.json();
    shared->done = true;
    shared->cv.notify_all();
  }
  void reject(std::string message) override {
    std::lock_guard lock(shared->m);
    shared->error = std::move(message);
    shared->done = true;
    shared->cv.notify_all();
  }
  std::shared_ptr<Shared> shared;
};

framework::Json call(const framework::CommandTable& table, BenchApp& app, std::string command,
                     std::variant<framework::Json, framework::Bytes> payload,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto shared = std::make_shared<Waiter::Shared>();
  framework::Invocation inv;
  inv.command = command;
  inv.payload = std::move(payload);
  inv.headers = std::move(headers);
  inv.webview_label = "main";
  inv.window_label = "main";
  inv.responder = std::make_unique<Waiter>(shared);
  framework::command_dispatcher(table, app, std::move(inv));
  std::unique_lock lock(shared->m);
  shared->cv.wait(lock, [&] { return shared->done; });
  if (shared->error) {
    fmt::print(stderr, "{} failed: {}\n", command, *shared->error);
    std::exit(1);
  }
  return shared->value.value_or(framework::Json());
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct SaveTimes {
  double total = 0;
  double finish = 0;  // the flush to the disk and the rename
};

SaveTimes chunked_save(const framework::CommandTable& table, BenchApp& app, const framework::Bytes& chunk,
                       const fs::path& dest) {
  app.chooser_.destination = dest;
  const auto start = Clock::now();
  const auto token = call(table, app, "begin_native_file_save", framework::Json{{"fileName", "export.zip"}});
  for (std::size_t i = 0; i < kChunks; ++i) {
    // The bridge hands each request its own body.
    framework::Bytes body = chunk;
    call(table, app, "append_native_file_save_chunk", std::move(body),
         {{"x-zelvo-save-token", token.get<std::string>()}});
  }
  const auto finish_start = Clock::now();
  call(table, app, "finish_native_file_save", framework::Json{{"token", token}});
  return SaveTimes{seconds_since(start), seconds_since(finish_start)};
}

double cp_and_sync(const fs::path& source, const fs::path& dest) {
  const auto start = Clock::now();
  const std::string command = fmt::format("cp '{}' '{}' && sync", source.string(), dest.string());
  if (std::system(command.c_str()) != 0) std::exit(1);
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / fmt::format("zelvo-save-bench-{}", ::getpid());
  fs::create_directories(folder);

  framework::CommandTable table;
  native_file_dialogs::register_commands(table);
  BenchApp app;
  app.state().manage(std::make_shared<native_file_dialogs::NativeSaveRegistry>());
  app.state().manage(std::make_shared<native_file_dialogs::ChatImportRegistry>());
  native_file_dialogs::NativeFileSettings settings;
  settings.app_identifier = fmt::format("ai.zelvo.bench{}", ::getpid());
  app.state().manage(std::make_shared<native_file_dialogs::NativeFileSettings>(settings));

  framework::Bytes chunk(kChunk);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 24);
  const fs::path source = folder / "source.bin";
  {
    std::ofstream out(source, std::ios::binary);
    for (std::size_t i = 0; i < kChunks; ++i) out.write(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  }
  std::system("sync");

  double best_save = 1e9, best_cp = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    const double cp = cp_and_sync(source, folder / "copy.bin");
    const auto times = chunked_save(table, app, chunk, folder / "saved.bin");
    const double save = times.total;
    if (fs::file_size(folder / "saved.bin") != kChunk * kChunks) return 1;
    fmt::print("round {}: chunked save {:.3f} s (of which finish {:.3f} s), cp + sync {:.3f} s\n", round + 1, save,
               times.finish, cp);
    std::fflush(stdout);
    best_save = std::min(best_save, save);
    best_cp = std::min(best_cp, cp);
    fs::remove(folder / "saved.bin");
    fs::remove(folder / "copy.bin");
  }
  fmt::print("1 GiB chunked save (best of {}): {:.3f} s ({:.0f} MiB/s)\n", kRounds, best_save, 1024.0 / best_save);
  fmt::print("cp + sync of the same bytes (best of {}): {:.3f} s\n", kRounds, best_cp);
  fmt::print("ratio save / (cp + sync): {:.2f} (target <= 1.5)\n", best_save / best_cp);
  std::error_code ec;
  fs::remove_all(folder, ec);
  // The bench's own remembered-folder entry.
  if (auto config = util::app_config_dir(settings.app_identifier)) fs::remove_all(*config, ec);
  return 0;
}
