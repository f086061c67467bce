#pragma once
// Whole-file reads that keep the system error number, for callers that
// treat "absent" or "permission denied" apart. Internal to this module.

#include <filesystem>
#include <string>

namespace zelvo::desktop_backend_owner::detail {

struct ReadOutcome {
  bool ok = false;
  std::string bytes;
  int errnum = 0;  // when !ok
};

ReadOutcome read_whole_file(const std::filesystem::path& path);

}  // namespace zelvo::desktop_backend_owner::detail
