#pragma once
// An elevated runner for tests: records every argument list it is asked to
// run and answers with canned results, one per call in order (the last one
// repeats). Header-only; link zelvo_install where it is used.

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "install/elevated_runner.hpp"

namespace zt {

class FakeElevatedRunner : public zelvo::install::ElevatedRunner {
 public:
  using Outcome = zelvo::Result<zelvo::install::ElevatedRunOutput>;

  // A run that ended with exit code `code` and the given streams.
  static Outcome exited(int code, std::string out = {}, std::string err = {}) {
    zelvo::install::ElevatedRunOutput o;
    o.status = zelvo::spawn::ExitStatus::from_wait_status((code & 0xff) << 8);
    o.stdout_bytes = std::move(out);
    o.stderr_bytes = std::move(err);
    return o;
  }
  // A run that could not be started.
  static Outcome not_started(std::string error) { return zelvo::err(std::move(error)); }

  void push(Outcome outcome) {
    std::lock_guard lock(mutex_);
    outcomes_.push_back(std::move(outcome));
  }

  Outcome run(const std::filesystem::path& program, const std::vector<std::string>& args) override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    calls_.push_back(std::move(argv));
    if (outcomes_.empty()) return exited(0);
    Outcome next = outcomes_.front();
    if (outcomes_.size() > 1) outcomes_.pop_front();
    return next;
  }

  // Records the call and the input's size ("<n bytes>" after the
  // arguments); answers like `run`, a start failure as such.
  zelvo::install::ElevatedInputRun run_with_input(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args,
                                                  std::span<const std::uint8_t> input) override {
    std::vector<std::string> with_input = args;
    with_input.push_back("<" + std::to_string(input.size()) + " bytes>");
    auto outcome = run(program, with_input);
    if (!outcome) return zelvo::install::ElevatedRunFailure{zelvo::install::ElevatedRunFailure::Stage::Start, outcome.error()};
    return std::move(outcome).value();
  }

  std::vector<std::vector<std::string>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Outcome> outcomes_;
  std::vector<std::vector<std::string>> calls_;
};

}  // namespace zt
