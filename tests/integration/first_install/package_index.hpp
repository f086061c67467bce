#pragma once
// A Python package index on 127.0.0.1 serving the fake backend as a wheel
// (tests/fake_quarno/package_index.py), for the tests of the real install
// script.

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "backend_version/version.hpp"

namespace zt {

// The version the shell asks the index for, and of the wheel it serves.
inline const std::string kFakeBackendVersion(zelvo::backend_version::kBuildBackendVersion);

class PackageIndex {
 public:
  // Writes the wheels and the index into `folder` and serves it, until
  // destroyed.
  explicit PackageIndex(const std::filesystem::path& folder);
  ~PackageIndex();
  PackageIndex(const PackageIndex&) = delete;
  PackageIndex& operator=(const PackageIndex&) = delete;

  bool serving() const { return port_ > 0; }
  // The simple index, "http://127.0.0.1:<port>/simple/".
  std::string url() const;
  // One "GET <path> <status>" line per request so far.
  std::string requests() const;

 private:
  std::filesystem::path folder_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace zt
