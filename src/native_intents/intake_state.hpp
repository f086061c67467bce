#pragma once
// The shared state of native file intake. It carries the path-lease key of
// this run: 32 random bytes drawn from the operating system when the state is
// created at start-up and never changed afterwards. The backend receives the
// key at launch and checks with it the path leases the shell signs, so a
// lease is worthless to any other run of the shell.
//
// The registry of path tokens, pending intents and recently dropped paths
// joins this type; until then it holds only the key.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace zelvo::native_intents {

inline constexpr std::size_t kPathLeaseKeyBytes = 32;
using PathLeaseKey = std::array<std::uint8_t, kPathLeaseKeyBytes>;

class NativeIntakeState {
 public:
  // A state with a fresh key from the system's secure random source.
  static std::shared_ptr<NativeIntakeState> create();
  // A state with the given key (tests).
  static std::shared_ptr<NativeIntakeState> with_key(const PathLeaseKey& key);

  std::span<const std::uint8_t, kPathLeaseKeyBytes> path_lease_key() const { return key_; }

  struct Token {};
  NativeIntakeState(Token, const PathLeaseKey& key) : key_(key) {}

 private:
  const PathLeaseKey key_;
};

}  // namespace zelvo::native_intents
