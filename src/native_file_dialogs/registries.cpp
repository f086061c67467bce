/*
 * Keeps open saves and open imports in two lists, oldest first, and finds them by token. Entries
 * are shared pointers, so a caller that has looked one up can go on using it after the list lock
 * is released, even if the entry is evicted meanwhile. Adding builds the entry and its token
 * before taking the lock, and what is evicted is destroyed after releasing it, which keeps file
 * work out of the locked part.
 */
#include "native_file_dialogs/registries.hpp"

#include <fmt/format.h>

#include <array>

#include "util/crypto.hpp"
#include "util/panic.hpp"

namespace zelvo::native_file_dialogs {

namespace {

inline constexpr const char* kSaveRegistryPoisoned = "native save registry poisoned";
inline constexpr const char* kImportRegistryPoisoned = "chat import registry poisoned";

// The registries' locks only guard list work that cannot fail: finding one
// poisoned is a fault of the shell itself.
template <class Guard>
void require_sound(const Guard& guard, const char* text) {
  if (guard.poisoned()) fatal(text);
}

}  // namespace

std::string draw_token() {
  std::string token;
  token.reserve(64);
  for (int i = 0; i < 4; ++i) {
    std::array<std::uint8_t, 8> raw{};
    util::fill_random(raw);
    std::uint64_t value = 0;
    for (auto b : raw) value = (value << 8) | b;
    // The zero padding keeps the length fixed: a value of 300 becomes "000000000000012c", so four
    // values make 64 digits.
    token += fmt::format("{:016x}", value);
  }
  return token;
}

std::string NativeSaveRegistry::open(fs::path destination, StagedFile staging) {
  auto save = std::make_shared<util::PoisonMutex<NativeSave>>(NativeSave{std::move(destination), std::move(staging)});
  std::string token = draw_token();
  std::vector<SharedSave> evicted;
  {
    auto guard = entries_.lock();
    require_sound(guard, kSaveRegistryPoisoned);
    guard->emplace_back(token, std::move(save));
    // New entries go to the back, so the front is the oldest. A ninth entry makes 9 > 8 and
    // removes one.
    while (guard->size() > kMaxOpenEntries) {
      evicted.push_back(std::move(guard->front().second));
      guard->erase(guard->begin());
    }
  }
  // The evicted saves' staging files go here, outside the registry lock.
  evicted.clear();
  return token;
}

std::optional<SharedSave> NativeSaveRegistry::find(std::string_view token) {
  auto guard = entries_.lock();
  require_sound(guard, kSaveRegistryPoisoned);
  for (const auto& [key, save] : *guard)
    if (key == token) return save;
  return std::nullopt;
}

// Finding and erasing happen under one lock, so of two concurrent calls with the same token only
// one gets the save. Others that looked it up earlier may still hold a reference.
std::optional<SharedSave> NativeSaveRegistry::take(std::string_view token) {
  auto guard = entries_.lock();
  require_sound(guard, kSaveRegistryPoisoned);
  for (auto it = guard->begin(); it != guard->end(); ++it) {
    if (it->first != token) continue;
    // Moved out first, because the erase destroys the element.
    SharedSave save = std::move(it->second);
    guard->erase(it);
    return save;
  }
  return std::nullopt;
}

std::size_t NativeSaveRegistry::size() {
  auto guard = entries_.lock();
  return guard->size();
}

std::string ChatImportRegistry::register_file(fs::path path, util::UniqueFd file) {
  std::string token = draw_token();
  auto shared = std::make_shared<util::PoisonMutex<util::UniqueFd>>(std::move(file));
  // Declared outside the locked block, so evicted descriptors close after the lock is released.
  std::vector<Entry> evicted;
  {
    auto guard = entries_.lock();
    require_sound(guard, kImportRegistryPoisoned);
    guard->push_back(Entry{token, std::move(path), std::move(shared)});
    while (guard->size() > kMaxOpenEntries) {
      evicted.push_back(std::move(guard->front()));
      guard->erase(guard->begin());
    }
  }
  return token;
}

std::optional<ChatImportRegistry::Found> ChatImportRegistry::find(std::string_view token) {
  auto guard = entries_.lock();
  require_sound(guard, kImportRegistryPoisoned);
  for (const auto& entry : *guard)
    if (entry.token == token) return Found{entry.path, entry.file};
  return std::nullopt;
}

std::size_t ChatImportRegistry::size() {
  auto guard = entries_.lock();
  return guard->size();
}

}  // namespace zelvo::native_file_dialogs
