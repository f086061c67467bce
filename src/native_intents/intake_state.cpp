#include "native_intents/intake_state.hpp"

#include "util/crypto.hpp"

namespace zelvo::native_intents {

std::shared_ptr<NativeIntakeState> NativeIntakeState::create() {
  PathLeaseKey key{};
  util::fill_random(key);
  return with_key(key);
}

std::shared_ptr<NativeIntakeState> NativeIntakeState::with_key(const PathLeaseKey& key) {
  return std::make_shared<NativeIntakeState>(Token{}, key);
}

}  // namespace zelvo::native_intents
