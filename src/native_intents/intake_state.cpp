/*
 * Keeps the tokens, queued intents and drop grants in memory and turns entries into the JSON the
 * page sees. A drop on the main window leaves a grant, a registration stores an entry under a
 * random token, and later calls fetch a copy of that entry by token and operation. The three
 * collections share one lock, and a poisoned lock makes the methods fail or, for drops, do
 * nothing. Expiry has no timer: lookups, draining and new drops remove what has ended before they
 * go on.
 */
#include "native_intents/intake_state.hpp"

#include <nlohmann/json.hpp>

#include "native_backend_lease/lease.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"

namespace zelvo::native_intents {

namespace {

constexpr const char* kPathTokenPrefix = "path_";
constexpr const char* kIntentIdPrefix = "intent_";

// An unknown number becomes null, so its key is present in every reply.
nlohmann::ordered_json optional_number(const std::optional<std::uint64_t>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

void prune_drops(NativeIntakeInner& inner, std::uint64_t now_ms) {
  // A grant whose end equals the current time is already over: one recorded at 5000 ends at
  // 125000, holds at 124999 and is gone at 125000.
  std::erase_if(inner.dropped, [now_ms](const auto& grant) { return grant.second <= now_ms; });
}

}  // namespace

NativePathRef NativePathEntry::to_ref() const {
  // The values follow the declared field order of NativePathRef. The canonical path, the path
  // class and the device and file ids are left out, so they do not reach the page.
  return NativePathRef{token, kind, display_label, allowed_operations, expires_at_ms, size_bytes, modified_ms};
}

nlohmann::ordered_json path_ref_json(const NativePathRef& ref) {
  nlohmann::ordered_json operations = nlohmann::ordered_json::array();
  for (const auto operation : ref.allowed_operations)
    operations.push_back(std::string(native_backend_lease::to_string(operation)));
  // ordered_json keeps keys as they are inserted, so the order of these assignments is the order
  // in the reply.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["token"] = ref.token;
  out["kind"] = std::string(native_backend_lease::to_string(ref.kind));
  out["displayLabel"] = ref.display_label;
  out["allowedOperations"] = std::move(operations);
  out["expiresAtMs"] = ref.expires_at_ms;
  out["sizeBytes"] = optional_number(ref.size_bytes);
  out["modifiedMs"] = optional_number(ref.modified_ms);
  return out;
}

nlohmann::ordered_json intent_json(const NativeIntent& intent) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = intent.id;
  out["kind"] = std::string(native_backend_lease::to_string(intent.kind));
  out["sourceKind"] = std::string(native_backend_lease::to_string(intent.source_kind));
  out["path"] = path_ref_json(intent.path);
  out["displayLabel"] = intent.display_label;
  return out;
}

void prune_expired(NativeIntakeInner& inner, std::uint64_t now_ms) {
  std::erase_if(inner.entries, [now_ms](const auto& item) { return item.second.expires_at_ms <= now_ms; });
  std::erase_if(inner.intents, [now_ms](const NativeIntent& intent) { return intent.path.expires_at_ms <= now_ms; });
}

// Draws the key once and hands it to with_key; the state keeps it as a const member, so leases
// signed in one run share one key.
std::shared_ptr<NativeIntakeState> NativeIntakeState::create() {
  PathLeaseKey key{};
  util::fill_random(key);
  return with_key(key);
}

std::shared_ptr<NativeIntakeState> NativeIntakeState::with_key(const PathLeaseKey& key) {
  return std::make_shared<NativeIntakeState>(Token{}, key);
}

Result<NativePathEntry> NativeIntakeState::insert_entry(const ClassifiedPath& classified, NativePathSourceKind source,
                                                        const NativePathClass& path_class) {
  // The base part comes first and the other values follow the declared field order. Token and end
  // time are made before the lock is taken, which keeps the locked part to a single map insertion.
  NativePathEntry entry{classified, native_backend_lease::random_token(kPathTokenPrefix),
                        util::unix_ms() + kPathTokenLifetimeMs, source, path_class};
  auto inner = inner_.lock();
  if (inner.poisoned()) return err(util::kPoisonedLockText);
  inner->entries.insert_or_assign(entry.token, entry);
  return entry;
}

Result<NativeIntent> NativeIntakeState::register_classified_path(const ClassifiedPath& classified,
                                                                 NativePathSourceKind source,
                                                                 const NativePathClass& path_class) {
  // The lock is taken and released inside insert_entry, so the intent is put together outside it.
  // If storing fails, no intent is made.
  const auto entry = ZTRY(insert_entry(classified, source, path_class));
  return NativeIntent{native_backend_lease::random_token(kIntentIdPrefix), entry.kind, source, entry.to_ref(),
                      entry.display_label};
}

Result<NativePathEntry> NativeIntakeState::entry_for_operation(const std::string& token,
                                                               NativePathOperation operation) {
  auto inner = inner_.lock();
  if (inner.poisoned()) return err(util::kPoisonedLockText);
  // Pruning first means that any entry found below is unexpired, and that an expired token gives
  // the same error as one that never existed.
  prune_expired(*inner, util::unix_ms());
  const auto found = inner->entries.find(token);
  if (found == inner->entries.end()) return err(kTokenUnavailable);
  const auto& allowed = found->second.allowed_operations;
  if (std::find(allowed.begin(), allowed.end(), operation) == allowed.end()) return err(kOperationNotAllowed);
  // Returns a copy, since the map may change as soon as the lock is released.
  return found->second;
}

Result<bool> NativeIntakeState::was_recently_dropped(const fs::path& canonical) {
  auto inner = inner_.lock();
  if (inner.poisoned()) return err(util::kPoisonedLockText);
  prune_drops(*inner, util::unix_ms());
  // Ended grants are removed just above, so being in the map is enough and the end time needs no
  // test.
  return inner->dropped.contains(canonical);
}

Result<std::vector<NativeIntent>> NativeIntakeState::drain_intents() {
  auto inner = inner_.lock();
  if (inner.poisoned()) return err(util::kPoisonedLockText);
  prune_expired(*inner, util::unix_ms());
  // Moving leaves emptied intents behind in the queue, so it must be cleared before the lock is
  // released.
  std::vector<NativeIntent> drained(std::make_move_iterator(inner->intents.begin()),
                                    std::make_move_iterator(inner->intents.end()));
  inner->intents.clear();
  return drained;
}

void NativeIntakeState::record_dropped_paths(const std::vector<fs::path>& paths) {
  auto inner = inner_.lock();
  if (inner.poisoned()) return;
  // One clock reading serves the whole drop, so the files dropped together lose their grants
  // together.
  const std::uint64_t now = util::unix_ms();
  prune_drops(*inner, now);
  for (const auto& path : paths) {
    // The system would read a path only up to a NUL and grant another file.
    if (path.native().find('\0') != std::string::npos) continue;
    std::error_code ec;
    // The overload with an error code does not throw, so one path that cannot be resolved is
    // skipped and the rest of the drop still counts.
    fs::path canonical = fs::canonical(path, ec);
    if (ec) continue;
    // Dropping a file again moves its end forward: dropped at 0 and again at 60000, it is granted
    // until 180000.
    inner->dropped.insert_or_assign(std::move(canonical), now + kDropGrantLifetimeMs);
  }
}

void record_webview_drop(NativeIntakeState& state, std::string_view webview_label,
                         const std::vector<fs::path>& paths) {
  if (webview_label != "main") return;
  state.record_dropped_paths(paths);
}

}  // namespace zelvo::native_intents
