#pragma once
// Running a program with administrator rights, the user being asked by the
// desktop's authentication agent. The program and its arguments travel as
// an argument list, never through a shell, so nothing in them can change
// what runs.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "spawn/child.hpp"
#include "util/result.hpp"

namespace zelvo::install {

struct ElevatedRunOutput {
  spawn::ExitStatus status = spawn::ExitStatus::from_wait_status(0);
  std::string stdout_bytes;
  std::string stderr_bytes;
};

class ElevatedRunner {
 public:
  virtual ~ElevatedRunner() = default;
  // Runs `program` with `args` as administrator and waits for it. An error
  // means it could not be started; otherwise its status and both captured
  // streams come back (a refused or dismissed prompt is a failure status).
  virtual Result<ElevatedRunOutput> run(const std::filesystem::path& program, const std::vector<std::string>& args) = 0;
};

// pkexec at its fixed system path (no PATH search for the program that
// grants administrator rights).
inline constexpr const char* kPkexecPath = "/usr/bin/pkexec";

class PkexecRunner final : public ElevatedRunner {
 public:
  explicit PkexecRunner(std::filesystem::path pkexec = kPkexecPath) : pkexec_(std::move(pkexec)) {}
  Result<ElevatedRunOutput> run(const std::filesystem::path& program, const std::vector<std::string>& args) override;

 private:
  std::filesystem::path pkexec_;
};

// Reads both pipes to their end without letting either fill up, then waits
// for the child. Shared by the elevated runner and its tests.
Result<ElevatedRunOutput> collect_output(spawn::Child& child);

}  // namespace zelvo::install
