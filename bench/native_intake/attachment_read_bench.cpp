// Reading the largest chat attachment end to end, side by side with
// `base64 -w 0` of the same file in the same run. A video attachment may be
// 75,497,280 bytes; the page receives it as Base64 inside a JSON reply, so
// the work is: check the file again, read it, encode it, and write the reply
// text the command hands to the bridge (already JSON text, sent as it is).
// This is what a user waits for after dropping a video into the chat. The
// former reply, a JSON value the bridge wrote out, is measured once beside it.
//
// Target: at most 2 times the time of the base64 run.

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "native_intents/attachment_read.hpp"
#include "native_path_policy/attachment_rules.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace zelvo;

namespace {

constexpr std::uint64_t kVideoBytes = native_intents::kVideoAttachmentMaxBytes;
constexpr int kRounds = 5;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double children_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

void write_video(const fs::path& path) {
  // Incompressible bytes, as a real video is; the file stays in the page
  // cache for both sides after the first round.
  std::mt19937_64 random(42);
  std::vector<std::uint64_t> block(1 << 17);
  std::ofstream out(path, std::ios::binary);
  std::uint64_t left = kVideoBytes;
  while (left > 0) {
    for (auto& word : block) word = random();
    const std::uint64_t n = std::min<std::uint64_t>(left, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / fmt::format("zelvo-attachment-bench-{}", ::getpid());
  fs::create_directories(dir);
  const fs::path video = dir / "drop.mp4";
  write_video(video);

  auto classified = native_path_policy::classify_native_attachment_path(video);
  if (!classified) {
    std::fprintf(stderr, "classification failed: %s\n", classified.error().c_str());
    return 1;
  }
  native_intents::NativePathEntry entry;
  static_cast<native_intents::ClassifiedPath&>(entry) = *classified;
  entry.token = "path_bench";
  entry.path_class = native_intents::NativePathClass::attachment();

  double total_best = 1e9, total_cpu_best = 1e9, payload_best = 1e9, reply_best = 1e9;
  std::size_t reply_bytes = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    const double cpu_start = process_cpu_seconds();
    auto file = native_intents::read_attachment_payload(entry);
    if (!file) {
      std::fprintf(stderr, "read failed: %s\n", file.error().c_str());
      return 1;
    }
    const double payload = seconds_since(start);
    // The reply text, as the command hands it to the bridge.
    const auto reply_start = Clock::now();
    const std::string reply = native_intents::attachment_file_json_text(std::move(file).value());
    reply_best = std::min(reply_best, seconds_since(reply_start));
    payload_best = std::min(payload_best, payload);
    total_cpu_best = std::min(total_cpu_best, process_cpu_seconds() - cpu_start);
    total_best = std::min(total_best, seconds_since(start));
    reply_bytes = reply.size();
  }

  // The former reply: a JSON value written out by the bridge.
  double value_dump = 0;
  {
    auto file = native_intents::read_attachment_payload(entry);
    if (!file) return 1;
    const auto start = Clock::now();
    const std::string reply = native_intents::attachment_file_json(std::move(file).value())
                                  .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    value_dump = seconds_since(start);
    if (reply.size() != reply_bytes) return 1;
  }

  // What writing fresh memory of the reply's size costs on this machine: a
  // floor for any reply that is built in memory.
  double fresh_best = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    std::string fresh(reply_bytes, 'A');
    fresh_best = std::min(fresh_best, seconds_since(start));
    if (fresh[reply_bytes / 2] != 'A') return 1;
  }

  const std::string command = "base64 -w 0 '" + video.string() + "' > /dev/null";
  double base64_best = 1e9, base64_cpu_best = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    const double cpu_start = children_cpu_seconds();
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "the base64 baseline failed\n");
      return 1;
    }
    base64_cpu_best = std::min(base64_cpu_best, children_cpu_seconds() - cpu_start);
    base64_best = std::min(base64_best, seconds_since(start));
  }
  fs::remove_all(dir);

  const double mb = static_cast<double>(kVideoBytes) / 1e6;
  const double ratio = total_best / base64_best;
  fmt::print("attachment read of a {:.2f} MB video, end to end (reply of {} bytes): {:.3f} s wall, {:.3f} s CPU "
             "({:.0f} MB/s)\n",
             mb, reply_bytes, total_best, total_cpu_best, mb / total_best);
  fmt::print("  of which check, read and Base64: {:.3f} s; JSON reply text: {:.3f} s\n", payload_best, reply_best);
  fmt::print("base64 -w 0 of the same file: {:.3f} s wall, {:.3f} s CPU ({:.0f} MB/s)\n", base64_best,
             base64_cpu_best, mb / base64_best);
  fmt::print("former reply (a JSON value written out by the bridge), its writing alone: {:.3f} s\n", value_dump);
  fmt::print("filling {} bytes of fresh memory on this machine: {:.3f} s\n", reply_bytes, fresh_best);
  fmt::print("ratio attachment read/base64 (wall, best of {}): {:.2f} (target <= 2): {}\n", kRounds, ratio,
             ratio <= 2 ? "met" : "NOT met");
  return 0;
}
