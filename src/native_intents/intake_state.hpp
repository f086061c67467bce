#pragma once
// The intake registry of native file intake, shared by the intake commands
// for the life of the process.
//
// A classified local path is stored behind a random path token that lives
// 15 minutes; the web interface refers to the file only by that token, and
// every use of a token checks first that the file on disk is still the one
// that was classified (validate_entry_path). The registry also remembers for
// 2 minutes which paths the user dropped on the main window: a dataset or
// attachment path the page sends is accepted only for a file the user really
// dropped. Tokens and drop grants carry their end times and are pruned
// whenever the registry is used; nothing here is written to disk.
//
// The registry carries the path-lease key of this run: 32 random bytes drawn
// from the operating system when the state is created at start-up and never
// changed afterwards. The backend receives the key at launch and checks with
// it the path leases the shell signs, so a lease is worthless to any other
// run of the shell.
//
// One lock guards the tokens, the intents and the drop grants together. It
// is held only for map work and clock reads (and the canonicalization of
// dropped paths); classification, signing and opening run outside it.

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "native_backend_lease/path_types.hpp"
#include "native_path_policy/purpose_rules.hpp"
#include "util/poison.hpp"
#include "util/result.hpp"

namespace zelvo::native_intents {

namespace fs = std::filesystem;
using native_backend_lease::ClassifiedPath;
using native_backend_lease::NativePathKind;
using native_backend_lease::NativePathOperation;
using native_backend_lease::NativePathSourceKind;
using native_path_policy::NativeArtifactKind;

inline constexpr std::size_t kPathLeaseKeyBytes = 32;
using PathLeaseKey = std::array<std::uint8_t, kPathLeaseKeyBytes>;

inline constexpr std::uint64_t kPathTokenLifetimeMs = 900000;
inline constexpr std::uint64_t kDropGrantLifetimeMs = 120000;
inline constexpr const char* kTokenUnavailable = "Native path token is unavailable or expired.";
inline constexpr const char* kOperationNotAllowed = "Native path token does not allow this operation.";

// Which rule checks an entry again before each use; never shown to the page.
struct NativePathClass {
  enum class Rule { Artifact, Model, Dataset, Attachment };
  Rule rule = Rule::Attachment;
  NativeArtifactKind artifact_kind = NativeArtifactKind::Export;  // for Rule::Artifact

  static NativePathClass artifact(NativeArtifactKind kind) { return {Rule::Artifact, kind}; }
  static NativePathClass model() { return {Rule::Model}; }
  static NativePathClass dataset() { return {Rule::Dataset}; }
  static NativePathClass attachment() { return {Rule::Attachment}; }
  bool operator==(const NativePathClass&) const = default;
};

// The page's view of an entry: {"token", "kind", "displayLabel",
// "allowedOperations", "expiresAtMs", "sizeBytes", "modifiedMs"} in this
// order; "sizeBytes" and "modifiedMs" are null when unknown.
struct NativePathRef {
  std::string token;
  NativePathKind kind = NativePathKind::Artifact;
  std::string display_label;
  std::vector<NativePathOperation> allowed_operations;
  std::uint64_t expires_at_ms = 0;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::uint64_t> modified_ms;
};

// The reply of a registration: {"id", "kind", "sourceKind", "path",
// "displayLabel"} in this order, "path" being the entry's NativePathRef.
struct NativeIntent {
  std::string id;  // "intent_" + 48 hex digits, drawn afresh
  NativePathKind kind = NativePathKind::Artifact;
  NativePathSourceKind source_kind = NativePathSourceKind::Drop;
  NativePathRef path;
  std::string display_label;
};

// A classified path behind its token.
struct NativePathEntry : ClassifiedPath {
  std::string token;  // "path_" + 48 hex digits
  std::uint64_t expires_at_ms = 0;
  NativePathSourceKind source_kind = NativePathSourceKind::Drop;
  NativePathClass path_class;

  NativePathRef to_ref() const;
};

// The page's JSON forms, keys in their order.
nlohmann::ordered_json path_ref_json(const NativePathRef& ref);
nlohmann::ordered_json intent_json(const NativeIntent& intent);

struct NativeIntakeInner {
  // Nothing adds to it today; it is pruned and drained.
  std::deque<NativeIntent> intents;
  std::unordered_map<std::string, NativePathEntry> entries;
  // Canonical dropped path -> end of its grant (ms since the epoch).
  std::map<fs::path, std::uint64_t> dropped;
};

// Drops expired entries and intents (an end at or before `now_ms` has passed).
void prune_expired(NativeIntakeInner& inner, std::uint64_t now_ms);

class NativeIntakeState {
 public:
  // A state with a fresh key from the system's secure random source.
  static std::shared_ptr<NativeIntakeState> create();
  // A state with the given key (tests).
  static std::shared_ptr<NativeIntakeState> with_key(const PathLeaseKey& key);

  std::span<const std::uint8_t, kPathLeaseKeyBytes> path_lease_key() const { return key_; }

  // Stores the classification under a new token that lives 900,000 ms.
  Result<NativePathEntry> insert_entry(const ClassifiedPath& classified, NativePathSourceKind source,
                                       const NativePathClass& path_class);
  // insert_entry, answered as an intent with a fresh id (not queued).
  Result<NativeIntent> register_classified_path(const ClassifiedPath& classified, NativePathSourceKind source,
                                                const NativePathClass& path_class);
  // A copy of the unexpired entry under `token` that allows `operation`.
  // The entry stays registered: a token serves until it expires.
  Result<NativePathEntry> entry_for_operation(const std::string& token, NativePathOperation operation);
  // Whether `canonical` was dropped on the main window less than 120,000 ms
  // ago (compared component by component, exactly).
  Result<bool> was_recently_dropped(const fs::path& canonical);
  // Prunes, then takes every queued intent, oldest first.
  Result<std::vector<NativeIntent>> drain_intents();

  // Grants each dropped path, by its canonical form, for 120,000 ms from
  // now, renewing an earlier grant. A path that cannot be resolved, or that
  // holds a NUL, is skipped; after a poisoned lock the drop is ignored.
  // Nothing is classified or reported.
  void record_dropped_paths(const std::vector<fs::path>& paths);

  // Poisons the intake lock as a task that failed inside it would.
  void poison_lock_for_tests() { inner_.poison_for_tests(); }

  struct Token {};
  NativeIntakeState(Token, const PathLeaseKey& key) : key_(key) {}

 private:
  const PathLeaseKey key_;
  util::PoisonMutex<NativeIntakeInner> inner_;
};

// The drop recorder of the main window: called with every file drop on a
// web view, it grants the dropped paths only when the web view is the one
// labelled "main" (browser views grant nothing).
void record_webview_drop(NativeIntakeState& state, std::string_view webview_label,
                         const std::vector<fs::path>& paths);

}  // namespace zelvo::native_intents
