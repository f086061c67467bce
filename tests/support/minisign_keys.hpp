#pragma once
// A throwaway update-signing key pair, made with the minisign program for
// one test run (no secret key is ever kept in the repository), and
// signatures made with it, both as the update feed carries them: standard
// Base64 of the minisign key and signature texts.

#include <filesystem>
#include <string>
#include <string_view>

#include "test_env.hpp"

namespace zt {

class MinisignKeys {
 public:
  enum class Form { Prehashed, Legacy };

  MinisignKeys();

  // Base64 of the public-key text.
  std::string public_key() const;
  // Base64 of the signature text over `bytes`.
  std::string sign(std::string_view bytes, Form form = Form::Prehashed,
                   const std::string& trusted_comment = "timestamp:1760000000\tfile:zelvo.deb") const;

 private:
  TempDir dir_;
};

// Base64 of any text (to build damaged signatures and keys).
std::string base64_of(std::string_view text);

}  // namespace zt
