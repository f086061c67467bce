/*
 * Turns the page's calls about native files into work on NativeIntakeState. A path sent in is
 * classified and stored, and the page gets back a token that later calls give in place of the
 * path. Opening, revealing and leasing look the token up for one operation and check the file
 * again through checked_entry before its path goes any further. A failing step ends the command
 * with its error, so the order of the steps decides which error the caller sees. register_commands
 * ties each function to the name it is called by.
 */
#include "native_intents/commands.hpp"

#include <fmt/format.h>

#include "native_backend_lease/lease.hpp"
#include "native_intents/attachment_read.hpp"
#include "native_intents/entry_check.hpp"
#include "native_intents/intake_state.hpp"
#include "native_path_policy/attachment_rules.hpp"
#include "native_path_policy/purpose_rules.hpp"
#include "quarno_home/commands.hpp"
#include "util/panic.hpp"

namespace zelvo::framework {

// The kind of an artifact, read from its JSON name.
template <>
struct JsonArg<native_path_policy::NativeArtifactKind> {
  // get_ref needs a value that really holds a string, so the type is tested first and a number or
  // null becomes an ordinary error that lists the accepted kinds.
  static Result<native_path_policy::NativeArtifactKind> read(const Json& v) {
    if (!v.is_string()) return Error(json_type_mismatch(v, native_path_policy::expected_artifact_kinds()));
    return native_path_policy::parse_native_artifact_kind(v.get_ref<const std::string&>());
  }
};

// A path operation, read from its JSON name.
template <>
struct JsonArg<native_backend_lease::NativePathOperation> {
  // Takes the same two steps as the artifact kind: a value of another type is refused here, and an
  // unknown name is left to the parser to refuse.
  static Result<native_backend_lease::NativePathOperation> read(const Json& v) {
    if (!v.is_string()) return Error(json_type_mismatch(v, "a path operation name"));
    return native_backend_lease::parse_native_path_operation(v.get_ref<const std::string&>());
  }
};

}  // namespace zelvo::framework

namespace zelvo::native_intents {

namespace {

namespace policy = native_path_policy;
using framework::CommandContext;
using framework::CommandResult;
using framework::ReplyValue;

using Classifier = Result<ClassifiedPath> (*)(const fs::path&);

// Registers a path the page sends; datasets and attachments only when the
// user dropped that very file on the window a moment ago.
CommandResult register_sent_path(CommandContext& ctx, Classifier classify, const NativePathClass& path_class,
                                 const char* not_dropped) {
  auto state = ctx.state<NativeIntakeState>();
  const auto path = ZTRY(ctx.arg<std::string>("path"));
  // The window is checked before classification, so a call from another web view ends before the
  // path is looked at.
  ZTRY_STATUS(require_main_window(ctx));
  const auto classified = ZTRY(classify(fs::path(path)));
  // A null not_dropped turns the drop check off. Otherwise the lookup uses the classifier's
  // canonical path, not the text the page sent, because grants are keyed by canonical path. The
  // grant is not used up, so the same file can be registered again until the grant ends.
  if (not_dropped && !ZTRY(state->was_recently_dropped(classified.canonical_path))) return err(not_dropped);
  const auto intent = ZTRY(state->register_classified_path(classified, NativePathSourceKind::Drop, path_class));
  return ReplyValue(intent_json(intent));
}

// The token's entry for an operation, checked again against the file.
Result<NativePathEntry> checked_entry(NativeIntakeState& state, const std::string& token,
                                      NativePathOperation operation) {
  // The lookup returns a copy and lets go of the registry's lock, so the disk work of the next
  // step holds up no other command. An unknown or expired token, or one that does not allow the
  // operation, fails before the file is examined.
  auto entry = ZTRY(state.entry_for_operation(token, operation));
  ZTRY_STATUS(validate_entry_path(entry, operation));
  return entry;
}

}  // namespace

// Besides the gate, every intake command answers only the main window: the
// paths it learns about are the user's.
Status require_main_window(const CommandContext& ctx) {
  if (ctx.webview_label() != "main") return err(quarno_home::kOnlyMainWindow);
  return ok();
}

// The classifier and the path class must name the same rule: the class is stored with the entry
// and picks the classifier that validate_entry_path runs on later uses.
CommandResult register_native_dataset_path(CommandContext& ctx) {
  return register_sent_path(ctx, policy::classify_native_dataset_path, NativePathClass::dataset(), kDatasetNotDropped);
}

// Differs from the dataset command in its rule and its refusal text; the drop check applies here
// too.
CommandResult register_native_attachment_path(CommandContext& ctx) {
  return register_sent_path(ctx, policy::classify_native_attachment_path, NativePathClass::attachment(),
                            kAttachmentNotDropped);
}

// The null message means no drop is asked for, so the model classifier alone decides whether the
// path is accepted. The entry is still recorded with the source Drop.
CommandResult register_native_model_path(CommandContext& ctx) {
  return register_sent_path(ctx, policy::classify_native_model_path, NativePathClass::model(), nullptr);
}

// Draining empties the queue, so an intent is handed out once and a second call right after gets
// an empty list.
CommandResult drain_native_intents(CommandContext& ctx) {
  auto state = ctx.state<NativeIntakeState>();
  ZTRY_STATUS(require_main_window(ctx));
  const auto intents = ZTRY(state->drain_intents());
  // Starting from an array makes the reply [] rather than null when nothing is queued.
  framework::Json reply = framework::Json::array();
  for (const auto& intent : intents) reply.push_back(intent_json(intent));
  return ReplyValue(std::move(reply));
}

CommandResult open_path_token(CommandContext& ctx) {
  const auto token = ZTRY(ctx.arg<std::string>("token"));
  ZTRY_STATUS(require_main_window(ctx));
  auto state = ctx.state<NativeIntakeState>();
  const auto entry = ZTRY(checked_entry(*state, token, NativePathOperation::Open));
  // The path comes from the stored entry; the page supplied nothing but the token. The token stays
  // registered and can be opened again until it expires.
  const auto opened = ctx.app().opener().open_path(entry.canonical_path);
  if (!opened) return err(fmt::format(fmt::runtime(kOpenFailed), opened.error()));
  return ReplyValue();
}

CommandResult reveal_path_token(CommandContext& ctx) {
  const auto token = ZTRY(ctx.arg<std::string>("token"));
  ZTRY_STATUS(require_main_window(ctx));
  auto state = ctx.state<NativeIntakeState>();
  // Reveal is looked up as an operation of its own, so a token that allows Open but not Reveal is
  // refused here.
  const auto entry = ZTRY(checked_entry(*state, token, NativePathOperation::Reveal));
  ZTRY_STATUS(reveal_in_file_manager(ctx.app().opener(), entry.canonical_path));
  return ReplyValue();
}

// Registers without a drop check and answers with the bare path reference instead of an intent, so
// no intent id is drawn. The kind is kept in the path class because the artifact classifier needs
// it again at each later check.
CommandResult register_artifact_path(CommandContext& ctx) {
  const auto kind = ZTRY(ctx.arg<policy::NativeArtifactKind>("kind"));
  const auto path = ZTRY(ctx.arg<std::string>("path"));
  ZTRY_STATUS(require_main_window(ctx));
  const auto classified = ZTRY(policy::classify_artifact_path(kind, fs::path(path)));
  auto state = ctx.state<NativeIntakeState>();
  const auto entry =
      ZTRY(state->insert_entry(classified, NativePathSourceKind::Artifact, NativePathClass::artifact(kind)));
  return ReplyValue(path_ref_json(entry.to_ref()));
}

// Exchanges a token for a signed lease that the backend can verify. Despite the name the token is
// not used up: the entry stays in the registry, and another lease can be signed from it until it
// expires.
CommandResult consume_native_path_token(CommandContext& ctx) {
  const auto token = ZTRY(ctx.arg<std::string>("token"));
  const auto operation = ZTRY(ctx.arg<NativePathOperation>("operation"));
  ZTRY_STATUS(require_main_window(ctx));
  // The shell opens and reveals by itself; the backend never needs a lease for it.
  if (operation == NativePathOperation::Reveal || operation == NativePathOperation::Open) return err(kLeaseNotForShell);
  auto state = ctx.state<NativeIntakeState>();
  // With Reveal and Open refused above, validate_entry_path takes its strict branch here, so size,
  // modification time, device and file id must still match before anything is signed.
  const auto entry = ZTRY(checked_entry(*state, token, operation));

  // The request is filled from the stored entry. The check just above found the file's path, kind,
  // size, time and ids equal to these values, so the lease describes the file as it was
  // registered.
  native_backend_lease::NativePathLeaseRequest request;
  request.operation = operation;
  request.canonical_path = portable_path_string(entry.canonical_path);
  request.is_dir = entry.is_dir;
  request.kind = entry.kind;
  request.source_kind = entry.source_kind;
  request.token = entry.token;
  request.display_label = entry.display_label;
  request.size_bytes = entry.size_bytes;
  request.modified_ms = entry.modified_ms;
  request.device_id = entry.device_id;
  request.file_id = entry.file_id;
  // Signing uses the key of this run, which stays the same for the life of the state. The lease
  // carries its own end time, and the reply passes on that one, not the token's.
  const auto lease = ZTRY(native_backend_lease::sign_path_lease(state->path_lease_key(), std::move(request)));

  framework::Json reply = framework::Json::object();
  reply["nativePathLease"] = lease.native_path_lease;
  reply["displayLabel"] = lease.display_label;
  reply["expiresAtMs"] = lease.expires_at_ms;
  return ReplyValue(std::move(reply));
}

CommandResult read_native_attachment_file(CommandContext& ctx) {
  const auto token = ZTRY(ctx.arg<std::string>("token"));
  ZTRY_STATUS(require_main_window(ctx));
  auto state = ctx.state<NativeIntakeState>();
  const auto entry = ZTRY(state->entry_for_operation(token, NativePathOperation::Attach));
  // The read runs on this task's own thread; a fault inside it is the
  // reader's, reported to the page as such.
  std::optional<Result<NativeAttachmentFile>> file;
  // The result is built inside the try block but needed after it, which is why it sits in an
  // optional. Past the catch it is always filled, so it can be dereferenced without a test.
  try {
    file.emplace(read_attachment_payload(entry));
  } catch (...) {
    // The report has to be made inside the handler, while the exception is still the current one.
    // The page gets a fixed text and not the exception's own.
    panic_log::report_current_exception("attachment reader");
    return err(kAttachmentReaderStopped);
  }
  // An error the reader returns is passed on unchanged, unlike a thrown one, which was replaced
  // above.
  if (!file->ok()) return std::move(*file).take_error();
  return ReplyValue(attachment_file_json(std::move(*file).value()));
}

// The string is the name a command is called by, so it must change together with its callers. The
// asynchronous entries are those that read a whole attachment or wait for the user to answer a
// chooser.
void register_commands(framework::CommandTable& table) {
  using framework::CommandMode;
  table.add("register_native_dataset_path", CommandMode::Sync, register_native_dataset_path);
  table.add("register_native_attachment_path", CommandMode::Sync, register_native_attachment_path);
  table.add("register_native_model_path", CommandMode::Sync, register_native_model_path);
  table.add("drain_native_intents", CommandMode::Sync, drain_native_intents);
  table.add("open_path_token", CommandMode::Sync, open_path_token);
  table.add("reveal_path_token", CommandMode::Sync, reveal_path_token);
  table.add("register_artifact_path", CommandMode::Sync, register_artifact_path);
  table.add("consume_native_path_token", CommandMode::Sync, consume_native_path_token);
  table.add("read_native_attachment_file", CommandMode::Async, read_native_attachment_file);
  table.add("pick_native_document_folder", CommandMode::Async, pick_native_document_folder);
  table.add("pick_native_model_folder", CommandMode::Async, pick_native_model_folder);
  table.add("pick_hugging_face_cache_dir", CommandMode::Async, pick_hugging_face_cache_dir);
  table.add("pick_native_model", CommandMode::Async, pick_native_model);
}

}  // namespace zelvo::native_intents
