// The import commands: a chat history export kept open under a token and
// read in chunks, and a training configuration read whole.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

#include "native_file_dialogs/commands.hpp"
#include "native_file_dialogs/registries.hpp"
#include "native_file_dialogs/save_layer.hpp"
#include "native_path_policy/path_names.hpp"
#include "quarno_home/commands.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace zelvo::native_file_dialogs {

namespace {

using framework::CommandContext;
using framework::CommandResult;
using framework::Json;
using framework::ReplyValue;

// Used twice: as the dialog's filter and again on the path that comes back, so the import does not
// depend on the dialog having filtered.
inline constexpr std::array<const char*, 6> kChatImportExtensions = {"json", "jsonl", "ndjson", "csv", "md", "markdown"};
// Exactly 1 MiB (1024 * 1024). The error text shows the limit shifted right by 20 bits, which
// gives 1 here; a limit that is not a whole number of MiB would be shown rounded down.
inline constexpr std::uint64_t kMaxTrainingConfigBytes = 1'048'576;

// Both pick commands run this first, so a call from another window is refused before a dialog
// opens.
Status import_main_window_only(const CommandContext& ctx) {
  if (ctx.webview_label() != "main") return err(quarno_home::kOnlyMainWindow);
  return ok();
}

// `text` is a pattern filled at run time, the path first and the cause second, so the compiler
// does not check it: a pattern that asks for a third value throws when it is used.
std::string import_error(const char* text, const fs::path& path, const Error& cause) {
  return fmt::format(fmt::runtime(text), path_text(path), cause.message);
}

// An open-file dialog for one file.
Result<DialogChoice> ask_import_file(CommandContext& ctx, const char* title, framework::FileFilter filter) {
  framework::ChooserRequest request;
  request.action = framework::ChooserAction::OpenFile;
  request.title = title;
  request.filters.push_back(std::move(filter));
  return ask_chooser(ctx.app(), request, kImportDialogClosed);
}

// Opens the chosen file read-only. A FIFO swapped in for the file must not
// block the open: it is opened without waiting and refused by its kind.
Result<util::UniqueFd> open_regular_file(const fs::path& path, const std::string& not_a_file) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return err(import_error(kOpenFailed, path, util::last_system_error()));
  // Ownership passes here, so the refusals below close the descriptor on their way out.
  util::UniqueFd file(fd);
  // The kind is read from the open descriptor, not from the path: it describes the very file that
  // will be read, even when the path was swapped after the caller's own check.
  struct stat st{};
  if (::fstat(fd, &st) != 0) return err(import_error(kInspectFailed, path, util::last_system_error()));
  if (!S_ISREG(st.st_mode)) return err(not_a_file);
  // The flag was needed for the open alone. Failing to clear it is ignored, since the file is
  // known to be regular by now and its reads do not depend on it.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

// The chosen path's metadata, links followed.
Result<struct stat> inspect_path(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return err(import_error(kInspectFailed, path, util::last_system_error()));
  return st;
}

// Replies with a name, a size and a token; the content follows later through
// read_native_chat_import_chunk, which takes that token. Cancelling gives an empty reply, not an
// error.
CommandResult pick_native_chat_import(CommandContext& ctx) {
  ZTRY_STATUS(import_main_window_only(ctx));
  framework::FileFilter filter{"Chat exports", {}};
  for (const char* ext : kChatImportExtensions) filter.extensions.emplace_back(ext);
  const auto choice = ZTRY(ask_import_file(ctx, "Import chats", std::move(filter)));
  if (choice.kind == DialogChoice::Kind::Cancelled) return ReplyValue();
  const fs::path& path = choice.path;

  const auto ext = native_path_policy::path_extension(path);
  // Checked before the file system is asked, so a wrong extension is reported as such even when
  // the path no longer exists.
  if (!ext || std::none_of(kChatImportExtensions.begin(), kChatImportExtensions.end(),
                           [&](const char* known) { return *ext == known; }))
    return err(kChatImportExtension);
  const std::string not_a_file = fmt::format(fmt::runtime(kChatImportNotFile), path_text(path));
  const auto st = ZTRY(inspect_path(path));
  // A directory, FIFO or device is refused here without being opened; open_regular_file repeats
  // the test on what it really opened.
  if (!S_ISREG(st.st_mode)) return err(not_a_file);
  const auto final_name = native_path_policy::final_name(path);
  // JSON text has to be UTF-8, so a name in other bytes gives way to a made-up one that keeps the
  // extension, such as "chat-import.csv".
  const std::string name =
      final_name && util::is_valid_utf8(*final_name) ? *final_name : fmt::format("chat-import.{}", *ext);

  auto file = ZTRY(open_regular_file(path, not_a_file));
  // The size comes from the open file, not from the earlier stat, so it belongs to the bytes the
  // token will read. It is a snapshot: the file may still grow or shrink.
  struct stat opened{};
  if (::fstat(file.get(), &opened) != 0) return err(import_error(kInspectFailed, path, util::last_system_error()));
  const auto size = static_cast<std::uint64_t>(opened.st_size);
  // The descriptor moves into the registry only after the last check that can refuse the file. A
  // ninth open import pushes out the oldest, whose token then stops working.
  const auto token = ctx.state<ChatImportRegistry>()->register_file(path, std::move(file));

  Json reply = Json::object();
  reply["name"] = name;
  reply["size"] = size;
  reply["token"] = token;
  return ReplyValue(std::move(reply));
}

// Reads up to `n` bytes at `offset` under the file's lock: the position and
// the read of one chunk are one step for concurrent readers.
Result<framework::Bytes> read_import_chunk(const ChatImportRegistry::Found& found, std::uint64_t offset, std::size_t n) {
  auto guard = found.file->lock();
  if (guard.poisoned()) return err(fmt::format(fmt::runtime(kImportHandlePoisoned), path_text(found.path)));
  // pread takes a signed offset, and a larger value would turn negative in the cast below, so it
  // is answered as an invalid argument first.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return err(import_error(kReadFailed, found.path, util::system_error(EINVAL)));
  framework::Bytes out(n);
  std::size_t done = 0;
  // One pread may give less than asked, so the loop goes on until the chunk is full or the file
  // ends. Asking 100 bytes at offset 950 of a 1000-byte file gives 50, then 0 at offset 1000, and
  // the chunk is cut to 50.
  while (done < n) {
    const ssize_t got = ::pread(guard->get(), out.data() + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return err(import_error(kReadFailed, found.path, util::last_system_error()));
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  // An offset at or past the end leaves `done` at 0, so the caller gets an empty chunk rather than
  // an error.
  out.resize(done);
  return out;
}

// A chunk may be shorter than `length`, through the cap or the end of the file, so a reader must
// advance by the bytes it received. `found` shares ownership of the file: an eviction during the
// read does not close it.
CommandResult read_native_chat_import_chunk(CommandContext& ctx) {
  const auto token = ZTRY(ctx.arg<std::string>("token"));
  const auto offset = ZTRY(ctx.arg<std::uint64_t>("offset"));
  const auto length = ZTRY(ctx.arg<std::uint64_t>("length"));
  auto found = ctx.state<ChatImportRegistry>()->find(token);
  if (!found) return err(kImportGone);
  // The minimum is taken in 64 bits, before the narrowing, so a huge length cannot wrap to a small
  // one.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, kMaxChunkBytes));
  std::optional<Result<framework::Bytes>> read;
  try {
    // An exception here, such as a failed allocation of the chunk buffer, becomes an error reply
    // instead of leaving the command.
    read.emplace(read_import_chunk(*found, offset, n));
  } catch (const std::exception& e) {
    return err(fmt::format(fmt::runtime(kImportTaskFailed), e.what()));
  }
  if (!read->ok()) return std::move(*read).take_error();
  return ReplyValue(framework::RawBody{std::move(*read).value()});
}

// The text import checks, in this order: extension, kind, size, then the
// bounded read and a strict UTF-8 decode (a byte-order mark stays).
struct TextImportKind {
  const char* label;
  const char* extension_description;
  // Stands in for a file name that is not UTF-8, joined with the real extension:
  // "training-config.yaml".
  const char* fallback_base;
  std::vector<std::string> extensions;
  // Inclusive: a file of exactly this many bytes is accepted.
  std::uint64_t max_bytes;
};

Result<std::pair<std::string, std::string>> read_selected_text_import(const fs::path& path,
                                                                      const TextImportKind& kind) {
  const auto ext = native_path_policy::path_extension(path);
  if (!ext || std::find(kind.extensions.begin(), kind.extensions.end(), *ext) == kind.extensions.end())
    return err(fmt::format("{} must be a {} file.", kind.label, kind.extension_description));
  const std::string not_a_file = fmt::format("{} is not a file: {}", kind.label, path_text(path));
  const std::string too_large = fmt::format("{} is too large (maximum {} MiB).", kind.label, kind.max_bytes >> 20);
  const auto st = ZTRY(inspect_path(path));
  if (!S_ISREG(st.st_mode)) return err(not_a_file);
  // Refuses a large file before reading it; the loop below still counts, because the file can grow
  // after this stat.
  if (static_cast<std::uint64_t>(st.st_size) > kind.max_bytes) return err(too_large);

  auto file = ZTRY(open_regular_file(path, not_a_file));
  std::string content;
  content.reserve(static_cast<std::size_t>(st.st_size));
  std::array<char, 64 * 1024> buffer{};
  // One byte past the limit is enough to tell a file that grew.
  while (content.size() <= kind.max_bytes) {
    // The loop condition keeps the remainder at 1 or more, so the subtraction cannot wrap and a
    // result of 0 can only mean the end of the file. With 1,048,576 bytes read under a 1 MiB
    // limit, `want` is 1; if that byte arrives, the loop stops and the size check refuses the
    // file.
    const std::size_t want = std::min<std::size_t>(buffer.size(), kind.max_bytes + 1 - content.size());
    const ssize_t got = ::read(file.get(), buffer.data(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return err(import_error(kReadFailed, path, util::last_system_error()));
    }
    if (got == 0) break;
    content.append(buffer.data(), static_cast<std::size_t>(got));
  }
  file.reset();
  if (content.size() > kind.max_bytes) return err(too_large);
  if (!util::is_valid_utf8(content)) return err(fmt::format("{} is not valid UTF-8: {}", kind.label, path_text(path)));
  const auto final_name = native_path_policy::final_name(path);
  std::string name =
      final_name && util::is_valid_utf8(*final_name) ? *final_name : fmt::format("{}.{}", kind.fallback_base, *ext);
  return std::make_pair(std::move(name), std::move(content));
}

// Unlike the chat import, nothing stays open afterwards: name and content go back in one reply,
// which the size limit keeps small.
CommandResult pick_native_training_config(CommandContext& ctx) {
  ZTRY_STATUS(import_main_window_only(ctx));
  const auto choice = ZTRY(ask_import_file(ctx, "Load training config", framework::FileFilter{"YAML", {"yaml", "yml"}}));
  if (choice.kind == DialogChoice::Kind::Cancelled) return ReplyValue();
  static const TextImportKind kTrainingConfig{"Training config", ".yaml or .yml", "training-config", {"yaml", "yml"},
                                              kMaxTrainingConfigBytes};
  auto [name, content] = ZTRY(read_selected_text_import(choice.path, kTrainingConfig));
  Json reply = Json::object();
  reply["name"] = std::move(name);
  reply["content"] = std::move(content);
  return ReplyValue(std::move(reply));
}

}  // namespace

void register_import_commands(framework::CommandTable& table) {
  using framework::CommandMode;
  table.add("pick_native_chat_import", CommandMode::Async, pick_native_chat_import);
  // Replies with raw bytes, so it is registered with the matching reply form; the pick commands
  // reply with JSON or nothing.
  table.add("read_native_chat_import_chunk", CommandMode::Async, read_native_chat_import_chunk,
            framework::ReplyForm::Bytes);
  table.add("pick_native_training_config", CommandMode::Async, pick_native_training_config);
}

}  // namespace zelvo::native_file_dialogs
