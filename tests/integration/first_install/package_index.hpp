#pragma once
// A Python package index on 127.0.0.1 serving the fake backend as a wheel
// (tests/fake_quarno/package_index.py), for the tests of the real install
// script.

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "backend_version/version.hpp"

namespace zt {

// The version the shell asks the index for: a local build, which only a
// private index can hold.
inline const std::string kFakeBackendVersion(zelvo::backend_version::kBuildBackendVersion);
// Its public release, what a public index holds.
inline const std::string kPublicBackendVersion = kFakeBackendVersion.substr(0, kFakeBackendVersion.find('+'));

// Whether the index's root page answers, or only its project pages do.
enum class IndexRoot { Answers, NotFound };

class PackageIndex {
 public:
  // Writes the wheels (the backend's at `version`) and the index into
  // `folder` and serves it, until destroyed.
  explicit PackageIndex(const std::filesystem::path& folder, const std::string& version = kFakeBackendVersion,
                        IndexRoot root = IndexRoot::Answers);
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
