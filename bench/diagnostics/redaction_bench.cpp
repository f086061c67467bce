// Redaction throughput on a 5 MiB log, side by side with a `sed -E` pass of
// five comparable expressions over the same file in the same run. The
// support report redacts several MiB of log tails before it cuts the text to
// its clipboard budget, so this is the cost a user waits for.
//
// Targets: at least 35 MB/s, and at most 8 times the time of the sed pass.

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
#include <string>

#include "diagnostics/redaction.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The report counts decimal megabytes, so these 5,242,880 bytes are printed as 5.24 MB.
constexpr std::size_t kLogBytes = 5 * 1024 * 1024;
// Both the redaction and the sed pass run this many times, and the fastest round of each is kept.
constexpr int kRounds = 3;

std::string make_log() {
  const char* lines[] = {
      "[1700000000123][stdout] INFO: loading model /home/al/.zelvo-ai/quarno/models/llama-3-8b.Q4_K_M.gguf (layers=32)",
      "[1700000000124][stderr] Downloading shard 3/8:  45%|#####     | 1.2G/2.6G [00:12<00:14, 98.1MB/s]",
      "[1700000000125][stdout] GET https://hub.example.com/api/models?search=llama&limit=20 -> 200 in 131 ms",
      "[1700000000126][stdout] \x1b[32mINFO\x1b[0m:     127.0.0.1:51234 - \"GET /api/health HTTP/1.1\" 200 OK",
      "[1700000000127][stdout] request headers: {\"Authorization\": \"Bearer abcdef1234567890XYZ\", \"Accept\": \"*/*\"}",
      "[1700000000128][meta] env HF_TOKEN=hf_abcdefghijklmnopqrstuvwxyz012345 user bob@example.com",
      "[1700000000129][stdout] compiling llama.cpp kernels for device cuda:0 with 81920 MiB free",
      "[1700000000130][stdout] step 1200/5000 loss=1.2345 lr=2.0e-05 grad_norm=0.87 tokens/s=4210",
      "[1700000000131][stderr] Traceback (most recent call last): File \"/home/al/.zelvo-ai/quarno/env/lib/x.py\"",
      "[1700000000132][stdout] saved checkpoint to /data/runs/exp-42/checkpoint-1200 (3 files, 1.4 GiB)",
  };
  // Runs parallel to the lines above by index, so a new line needs its weight here too. One full
  // pass writes 3+4+1+2+1+1+3+4+1+2 = 22 lines.
  const int weights[] = {3, 4, 1, 2, 1, 1, 3, 4, 1, 2};
  std::string log;
  // The size is checked between entries but not between the repeats of one entry, so the text can
  // overshoot before it is cut. Four copies of the progress line come to about 400 bytes, which
  // the spare 512 hold without a reallocation.
  log.reserve(kLogBytes + 512);
  while (log.size() < kLogBytes) {
    for (std::size_t i = 0; i < std::size(lines) && log.size() < kLogBytes; ++i)
      for (int w = 0; w < weights[i]; ++w) {
        log += lines[i];
        log += '\n';
      }
  }
  // Cuts to the exact size, which may leave the last line broken off and without its newline.
  log.resize(kLogBytes);
  return log;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time, so that other work on a shared machine does not count.
double thread_cpu_seconds() {
  // Counts the calling thread alone, so work handed to another thread would not show in this
  // figure.
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Adds user and system time of children that have ended and been waited for. std::system waits for
// its shell, so the difference across one call covers that shell and the sed it ran.
double children_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

}  // namespace

int main() {
  const std::string log = make_log();
  const fs::path dir = fs::temp_directory_path() / fmt::format("zelvo-redaction-bench-{}", ::getpid());
  fs::create_directories(dir);
  const fs::path input = dir / "fixture.log";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before sed reads it.
  std::ofstream(input, std::ios::binary) << log;

  zelvo::diagnostics::RedactionFolders folders;
  // These folders match the paths written into the log lines, so changing one side means changing
  // the other.
  folders.home = "/home/al";
  folders.quarno_dir = "/home/al/.zelvo-ai/quarno";

  // Warm-up builds the patterns once, as the first report of a session does.
  std::uint64_t counter = 0;
  (void)zelvo::diagnostics::redact_text_with("warm-up", counter, folders);

  double redact_best = 1e9;
  double redact_cpu_best = 1e9;
  std::size_t out_size = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Starts again each round, so the count printed at the end belongs to the last round and not
    // to all three together.
    counter = 0;
    const auto start = Clock::now();
    const double cpu_start = thread_cpu_seconds();
    const std::string out = zelvo::diagnostics::redact_text_with(log, counter, folders);
    // CPU and wall minima are kept separately and may come from different rounds.
    redact_cpu_best = std::min(redact_cpu_best, thread_cpu_seconds() - cpu_start);
    redact_best = std::min(redact_best, seconds_since(start));
    out_size = out.size();
  }

  // Each expression sits in single quotes for the shell, which keeps $HOME literal and is why a
  // quote inside a pattern is written as \x27. The locale is fixed for sed alone.
  const std::string sed = std::string("LC_ALL=C.UTF-8 sed -E") +
                          R"( -e 's/\x1b\[[0-9;?]*[ -\/]*[@-~]//g')" +
                          R"( -e 's/([?&][^=[:space:]&`]+)=[^&#[:space:]`]+/\1=<redacted>/g')" +
                          R"( -e 's/([Bb][Ee][Aa][Rr][Ee][Rr][ \t]+)[^[:space:]"\x27\\,}<]+/\1<redacted>/g')" +
                          R"( -e 's#(/Users|/home)/[A-Za-z0-9._-]+#$HOME#g')" +
                          R"( -e 's/[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}/<redacted email>/g')" + " '" +
                          input.string() + "' > '" + (dir / "sed.out").string() + "'";
  double sed_best = 1e9;
  double sed_cpu_best = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    const double cpu_start = children_cpu_seconds();
    if (std::system(sed.c_str()) != 0) {
      std::fprintf(stderr, "the sed baseline failed\n");
      return 1;
    }
    sed_cpu_best = std::min(sed_cpu_best, children_cpu_seconds() - cpu_start);
    sed_best = std::min(sed_best, seconds_since(start));
  }
  fs::remove_all(dir);

  const double mb = static_cast<double>(log.size()) / 1e6;
  // Compares CPU time on both sides: 0.12 s against 0.03 s would give 4.
  const double ratio = redact_cpu_best / sed_cpu_best;
  fmt::print("redaction of a {:.2f} MB log: {:.3f} s wall, {:.3f} s CPU ({:.1f} MB/s of CPU time), {} replacements, "
             "{} bytes out\n",
             mb, redact_best, redact_cpu_best, mb / redact_cpu_best, counter, out_size);
  fmt::print("sed -E baseline (5 expressions): {:.3f} s wall, {:.3f} s CPU ({:.1f} MB/s of CPU time)\n", sed_best,
             sed_cpu_best, mb / sed_cpu_best);
  // Both targets must hold for "met"; at 5.24 MB the throughput one allows about 0.15 s of CPU
  // time. A miss changes only this text, not the exit status.
  fmt::print("ratio redaction/sed (CPU): {:.2f} (target <= 8); throughput target >= 35 MB/s: {}\n", ratio,
             mb / redact_cpu_best >= 35 && ratio <= 8 ? "met" : "NOT met");
  return 0;
}
