#pragma once
// The install's root id: 64 lowercase hex characters in
// <quarno root>/share/quarno_install_id. The backend of the install reports
// it in its liveness answer and every ownership record carries it, so a
// record is useless for any other install. Created once, under an exclusive
// lock, and published by hard link so an existing id is never overwritten.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace zelvo::desktop_backend_owner {

namespace fs = std::filesystem;

// <quarno root of `home`>/share/quarno_install_id
fs::path managed_quarno_root_id_path(const fs::path& home);

// The id of the current home's install, or none on any failure. No lock,
// no retry, no creation.
std::optional<std::string> read_expected_quarno_root_id();

// The id; none for a missing or blank file; an error text for a file that
// cannot be read (after retrying permission failures) or holds anything else.
Result<std::optional<std::string>> read_quarno_root_id_file(const fs::path& path);

// Publishes a new id at `path`: the id, none when another writer's id is
// already in place, or an error text.
Result<std::optional<std::string>> create_quarno_root_id_file(const fs::path& path);

// Reads the id and, when `create` is allowed and there is none, creates it
// under the lock ".quarno_install_id.lock". With `create` the result is an id
// or an error, never none; without it nothing is created.
Result<std::optional<std::string>> ensure_quarno_root_id_at(const fs::path& path, bool create);

// Permission-denied reads are retried: 5 reads in all, 20 ms apart.
struct RootIdReadSettings {
  int attempts = 5;
  std::chrono::milliseconds pause{20};
};
Result<std::optional<std::string>> read_quarno_root_id_file(const fs::path& path, const RootIdReadSettings& settings);

}  // namespace zelvo::desktop_backend_owner
