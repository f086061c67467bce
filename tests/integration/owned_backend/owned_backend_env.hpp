#pragma once
// A home with an install root id, an ownership record for a backend of that
// install, and the fake backend started with that record's owner token.
// The fake has a quarno root of its own (same root id) so that the secret
// it accepts and the secret the shell reads can differ.

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "desktop_backend_owner/metadata.hpp"
#include "fake_backend.hpp"
#include "test_env.hpp"

namespace zt {

class OwnedBackendEnv {
 public:
  OwnedBackendEnv();

  const std::filesystem::path& home() const { return home_.path(); }
  const std::string& token() const { return token_; }
  const std::string& root_id() const { return root_id_; }
  std::filesystem::path record_path() const;

  // The record this shell would hold for the fake (written or not).
  zelvo::desktop_backend_owner::BackendOwnerState owner(std::uint64_t generation = 3,
                                                        std::uint32_t backend_pid = 4243) const;

  // The secret the shell reads, and the one the fake accepts (none: no file).
  void set_shell_secret(const std::optional<std::string>& secret) const;
  void set_fake_secret(const std::optional<std::string>& secret) const;
  void set_both_secrets(const std::string& secret) const {
    set_shell_secret(secret);
    set_fake_secret(secret);
  }

  // Options for a fake that reports this record's owner.
  FakeBackendOptions fake_options(const nlohmann::json& control = nlohmann::json::object()) const;

  // Runs `body` in a forked child whose HOME is this home; gives its status.
  int in_home(const std::function<void()>& body) const;

 private:
  TempDir home_;
  std::filesystem::path fake_root_;
  std::string token_;
  std::string root_id_;
};

}  // namespace zt
