// A 1 GiB export saved in chunks through the command dispatcher, as the page
// does it (begin, 128 appends of 8 MiB raw bodies, finish), side by side with
// `cp` of the same bytes followed by `sync`, and with the floor of any save
// of them, a bare `write` of each chunk into a new file and one `fsync`, in
// the same rounds, each round in a new order. This is what a user waits for
// after saving a large archive built in the page.
//
// Each body is taken as the bridge takes it on the extension's road: copied
// out of the page's shared memory file into a buffer of the shell's, once
// with the bridge's pool of body buffers and once with a fresh buffer per
// chunk (as before the pool), in the same rounds. The page's own write into
// its file happens in the page's process before each call and is the same
// either way; it is not counted.
//
// Target: at most 1.3 times the time of cp + sync. Each ratio is given as
// the median of each round's own ratio (both sides measured under the same
// load) beside the best of each side, which may come from different rounds.
//
// Usage: chunked_save_bench [folder]   (default: a new folder under /tmp)

#include <fcntl.h>
#include <sys/mman.h>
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
#include <thread>
#include <vector>
#include <algorithm>
#include <random>

#include "framework/command.hpp"
#include "framework/shared_body.hpp"
#include "native_file_dialogs/commands.hpp"
#include "native_file_dialogs/registries.hpp"
#include "util/user_dirs.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace zelvo;

namespace {

constexpr std::size_t kChunk = native_file_dialogs::kMaxChunkBytes;
constexpr std::size_t kChunks = 128;  // 1 GiB
constexpr int kRounds = 4;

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
                     std::vector<std::pair<std::string, std::string>> headers = {},
                     framework::BodyPool* pool = nullptr) {
  auto shared = std::make_shared<Waiter::Shared>();
  framework::Invocation inv;
  inv.command = command;
  inv.payload = std::move(payload);
  inv.headers = std::move(headers);
  inv.webview_label = "main";
  inv.window_label = "main";
  inv.responder = std::make_unique<Waiter>(shared);
  if (pool) inv.recycle_body = [pool](framework::Bytes&& used) { pool->give_back(std::move(used)); };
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
  double bodies = 0;  // taking the bodies out of the page's file
};

// The page's body file as the web-process extension keeps it: a memory
// file sealed against shrinking, holding one chunk.
int page_body_file(const framework::Bytes& chunk) {
  const int fd = memfd_create("bench-body", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0 || pwrite(fd, chunk.data(), chunk.size(), 0) != static_cast<ssize_t>(chunk.size()) ||
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK) != 0) {
    fmt::print(stderr, "no page body file\n");
    std::exit(1);
  }
  return fd;
}

SaveTimes chunked_save(const framework::CommandTable& table, BenchApp& app, int page_file, const fs::path& dest,
                       framework::BodyPool* pool) {
  app.chooser_.destination = dest;
  const auto start = Clock::now();
  const auto token = call(table, app, "begin_native_file_save", framework::Json{{"fileName", "export.zip"}});
  double bodies = 0;
  for (std::size_t i = 0; i < kChunks; ++i) {
    const auto body_start = Clock::now();
    auto body = framework::copy_shared_body(page_file, kChunk, pool);
    bodies += seconds_since(body_start);
    if (!body) {
      fmt::print(stderr, "body refused: {}\n", body.error());
      std::exit(1);
    }
    call(table, app, "append_native_file_save_chunk", std::move(body).value(),
         {{"x-zelvo-save-token", token.get<std::string>()}}, pool);
  }
  const auto finish_start = Clock::now();
  call(table, app, "finish_native_file_save", framework::Json{{"token", token}});
  return SaveTimes{seconds_since(start), seconds_since(finish_start), bodies};
}

// The floor: the chunk written 128 times into a new file, then one fsync.
double write_and_fsync(const framework::Bytes& chunk, const fs::path& dest) {
  const auto start = Clock::now();
  const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::exit(1);
  for (std::size_t i = 0; i < kChunks; ++i) {
    std::size_t done = 0;
    while (done < chunk.size()) {
      const ssize_t n = ::write(fd, chunk.data() + done, chunk.size() - done);
      if (n <= 0) std::exit(1);
      done += static_cast<std::size_t>(n);
    }
  }
  if (::fsync(fd) != 0) std::exit(1);
  ::close(fd);
  return seconds_since(start);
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
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const int page_file = page_body_file(chunk);
  framework::BodyPool pool;

  auto load = [] {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
  };
  fmt::print("load average before: {}\n", load());
  struct Round {
    double cp = 0, floor = 0;
    SaveTimes pooled, fresh;
  };
  std::vector<Round> rounds;
  std::mt19937 shuffle(std::random_device{}());
  // Interleaved, so that a busy moment of the machine hits all alike, in a
  // new order each round.
  for (int round = 0; round < kRounds; ++round) {
    // A removed gigabyte keeps the disk busy for a while after sync (on a
    // file system that discards freed blocks): each run starts after a
    // pause.
    auto settle = [&](const fs::path& written) {
      fs::remove(written);
      std::system("sync");
      std::this_thread::sleep_for(std::chrono::seconds(3));
    };
    Round r;
    enum Run { kCp, kFloor, kPooled, kFresh };
    std::vector<Run> order = {kCp, kFloor, kPooled, kFresh};
    std::shuffle(order.begin(), order.end(), shuffle);
    std::string ran;
    for (Run run : order) {
      switch (run) {
        case kCp:
          r.cp = cp_and_sync(source, folder / "copy.bin");
          settle(folder / "copy.bin");
          ran += " cp";
          break;
        case kFloor:
          r.floor = write_and_fsync(chunk, folder / "written.bin");
          settle(folder / "written.bin");
          ran += " write";
          break;
        case kPooled:
        case kFresh: {
          const auto times = chunked_save(table, app, page_file, folder / "saved.bin", run == kPooled ? &pool : nullptr);
          if (fs::file_size(folder / "saved.bin") != kChunk * kChunks) return 1;
          settle(folder / "saved.bin");
          (run == kPooled ? r.pooled : r.fresh) = times;
          ran += run == kPooled ? " kept" : " fresh";
          break;
        }
      }
    }
    fmt::print("round {} (load {}; order:{}): cp + sync {:.3f} s; write + fsync {:.3f} s; chunked save with kept "
               "buffers {:.3f} s (bodies {:.3f} s, finish {:.3f} s), with a fresh buffer per chunk {:.3f} s (bodies "
               "{:.3f} s, finish {:.3f} s)\n",
               round + 1, load(), ran, r.cp, r.floor, r.pooled.total, r.pooled.bodies, r.pooled.finish, r.fresh.total,
               r.fresh.bodies, r.fresh.finish);
    std::fflush(stdout);
    rounds.push_back(r);
  }
  close(page_file);
  fmt::print("load average after: {}\n", load());

  auto each = [&](auto&& of) {
    std::vector<double> out;
    for (const auto& r : rounds) out.push_back(of(r));
    return out;
  };
  auto best = [](std::vector<double> v) { return *std::min_element(v.begin(), v.end()); };
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  // One round's ratio of two of its runs, as the median over the rounds,
  // with the ratio of the bests beside it.
  auto ratio = [&](const char* what, auto&& a, auto&& b) {
    std::vector<double> per_round;
    for (const auto& r : rounds) per_round.push_back(a(r) / b(r));
    std::sort(per_round.begin(), per_round.end());
    fmt::print("  {:<52} {:.2f}x paired per-round median ({:.2f} .. {:.2f}); {:.2f}x best of {} over best\n", what,
               median(per_round), per_round.front(), per_round.back(), best(each(a)) / best(each(b)), kRounds);
  };
  const auto cp = [](const Round& r) { return r.cp; };
  const auto floor = [](const Round& r) { return r.floor; };
  const auto pooled = [](const Round& r) { return r.pooled.total; };
  const auto fresh = [](const Round& r) { return r.fresh.total; };
  // The save less the copies out of the page's file: what the writes, the
  // flush and the rename take by themselves.
  const auto writes = [](const Round& r) { return r.pooled.total - r.pooled.bodies; };
  fmt::print("best of {} rounds: cp + sync {:.3f} s, write + fsync {:.3f} s, chunked save with kept buffers {:.3f} s "
             "({:.0f} MiB/s), with a fresh buffer per chunk {:.3f} s\n",
             kRounds, best(each(cp)), best(each(floor)), best(each(pooled)), 1024.0 / best(each(pooled)),
             best(each(fresh)));
  fmt::print("ratios:\n");
  ratio("chunked save, kept buffers / cp + sync", pooled, cp);
  ratio("chunked save, fresh buffers / cp + sync", fresh, cp);
  ratio("write + fsync / cp + sync", floor, cp);
  ratio("chunked save, kept buffers / write + fsync", pooled, floor);
  ratio("the save's writes, flush and rename / write + fsync", writes, floor);
  const double target = median(each([](const Round& r) { return r.pooled.total / r.cp; }));
  fmt::print("target: the chunked save within 1.3x cp + sync: {:.2f}x per-round median, {}\n", target,
             target <= 1.3 ? "met" : "MISSED");
  fmt::print("taking an 8 MiB body out of the page's file (least of {}): {:.2f} ms with kept buffers, {:.2f} ms fresh\n",
             kRounds, best(each([](const Round& r) { return r.pooled.bodies; })) * 1000 / kChunks,
             best(each([](const Round& r) { return r.fresh.bodies; })) * 1000 / kChunks);
  std::error_code ec;
  fs::remove_all(folder, ec);
  // The bench's own remembered-folder entry.
  if (auto config = util::app_config_dir(settings.app_identifier)) fs::remove_all(*config, ec);
  return 0;
}
