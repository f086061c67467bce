#pragma once
// Running a program with administrator rights, the user being asked by the
// desktop's authentication agent. The program and its arguments travel as
// an argument list, never through a shell, so nothing in them can change
// what runs.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "spawn/child.hpp"
#include "util/result.hpp"

namespace zelvo::install {

struct ElevatedRunOutput {
  spawn::ExitStatus status = spawn::ExitStatus::from_wait_status(0);
  std::string stdout_bytes;
  std::string stderr_bytes;
  // For a run given standard input: why not all of it could be written
  // (the program ended, or closed its input, before reading everything).
  std::optional<std::string> input_error;
};

// A run that gave no status.
struct ElevatedRunFailure {
  enum class Stage {
    Start,  // the program could not be started
    Wait,   // waiting for it failed
  };
  Stage stage = Stage::Start;
  std::string message;
};

using ElevatedInputRun = std::variant<ElevatedRunOutput, ElevatedRunFailure>;

class ElevatedRunner {
 public:
  virtual ~ElevatedRunner() = default;
  // Runs `program` with `args` as administrator and waits for it. An error
  // means it could not be started; otherwise its status and both captured
  // streams come back (a refused or dismissed prompt is a failure status).
  virtual Result<ElevatedRunOutput> run(const std::filesystem::path& program, const std::vector<std::string>& args) = 0;

  // The same with `input` written to the program's standard input, which is
  // then closed; its standard output is discarded, its standard error
  // captured. A program that ends without reading everything does not stop
  // the shell: the rest is dropped and `input_error` says why.
  virtual ElevatedInputRun run_with_input(const std::filesystem::path& program, const std::vector<std::string>& args,
                                          std::span<const std::uint8_t> input) = 0;
};

// pkexec at its fixed system path (no PATH search for the program that
// grants administrator rights).
inline constexpr const char* kPkexecPath = "/usr/bin/pkexec";

class PkexecRunner final : public ElevatedRunner {
 public:
  // `options` go to pkexec itself, before the program.
  explicit PkexecRunner(std::filesystem::path pkexec = kPkexecPath, std::vector<std::string> options = {})
      : pkexec_(std::move(pkexec)), options_(std::move(options)) {}
  Result<ElevatedRunOutput> run(const std::filesystem::path& program, const std::vector<std::string>& args) override;
  ElevatedInputRun run_with_input(const std::filesystem::path& program, const std::vector<std::string>& args,
                                  std::span<const std::uint8_t> input) override;

 private:
  spawn::ChildCommand command(const std::filesystem::path& program, const std::vector<std::string>& args) const;

  std::filesystem::path pkexec_;
  std::vector<std::string> options_;
};

// When `pkexec` does not exist: the text that says so and names the command
// to run by hand instead ("sudo apt-get install -y ..."); none otherwise.
std::optional<std::string> missing_pkexec_text(const std::filesystem::path& pkexec, const std::filesystem::path& program,
                                               const std::vector<std::string>& args);

// Reads both pipes to their end without letting either fill up, then waits
// for the child. Shared by the elevated runner and its tests.
Result<ElevatedRunOutput> collect_output(spawn::Child& child);

// The same while `input` is written to the child's piped standard input
// (then closed); a child that stops reading ends the writing, and
// `input_error` tells why.
Result<ElevatedRunOutput> collect_output(spawn::Child& child, std::span<const std::uint8_t> input);

}  // namespace zelvo::install
