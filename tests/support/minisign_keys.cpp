/*
 * Runs the minisign program through the shell and hands its key and signature files back as
 * Base64. The key pair lives in the object's own folder, so signatures match the public key of the
 * object that made them.
 */
#include "minisign_keys.hpp"

#include <stdexcept>

#include "util/crypto.hpp"

namespace zt {

MinisignKeys::MinisignKeys() {
  // -W leaves the secret key without a password, so neither command stops to prompt.
  const std::string command = "minisign -G -W -p '" + (dir_ / "key.pub").string() + "' -s '" +
                              (dir_ / "key.sec").string() + "' >/dev/null 2>&1";
  if (sh(command) != 0) throw std::runtime_error("minisign could not make a key pair (is it installed?)");
}

std::string MinisignKeys::public_key() const { return base64_of(read_file(dir_ / "key.pub")); }

std::string MinisignKeys::sign(std::string_view bytes, Form form, const std::string& trusted_comment) const {
  // trusted_comment lands inside single quotes in the command, so it must contain none.
  TempDir work;
  write_file(work / "data", std::string(bytes));
  const std::string command = "minisign -S " + std::string(form == Form::Legacy ? "-l " : "") + "-s '" +
                              (dir_ / "key.sec").string() + "' -m '" + (work / "data").string() + "' -x '" +
                              (work / "data.minisig").string() + "' -t '" + trusted_comment + "' >/dev/null 2>&1";
  if (sh(command) != 0) throw std::runtime_error("minisign could not sign");
  return base64_of(read_file(work / "data.minisig"));
}

std::string base64_of(std::string_view text) { return zelvo::util::base64_encode(zelvo::util::as_bytes(text)); }

}  // namespace zt
