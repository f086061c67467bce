// The shell's web-process extension. In the top frame of an application page
// it gives the page one function,
//   __ZELVO_BYTES__(command, token, headers, payload, bytes, done)
// that the bridge script captures before any page script runs. It sends one
// command to the shell as a message to the page's view: `payload` is the
// JSON text of the arguments, or null when `bytes` (a Uint8Array) is the
// body. The body travels in a shared memory file of the page's, sealed
// against shrinking, that is reused from call to call; the message carries
// only its descriptor and the size. A byte reply comes back in the call's
// file when it has one (see PageFiles), else in a sealed file of the
// shell's. `done(kind, value)` receives the reply:
// 0 with JSON text, 1 with a Uint8Array, 2 with an error text.
//
// The shell checks every call as it checks the other roads (the token, the
// view, the page it shows); nothing here decides who may call.

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "util/huge_pages.hpp"

namespace {

constexpr const char* kMessageName = "zelvo-bytes";
constexpr const char* kSenderName = "__ZELVO_BYTES__";
constexpr const char* kPageData = "zelvo-bytes-files";
// Files beyond this many idle ones are closed when their call ends: a burst
// of concurrent calls does not keep its memory.
constexpr std::size_t kIdleFilesKept = 1;

std::string app_prefix;  // "<app origin>/"

// One shared memory file. It is written and read with pwrite and pread,
// never mapped: copying through the kernel fills it without a page fault
// per 4 KiB, which on virtual machines costs more than the copy itself. It
// grows with the largest body or reply and is never shrunk.
struct BodyFile {
  int fd = -1;
  bool busy = false;

  ~BodyFile() {
    if (fd >= 0) close(fd);
  }

  bool open() {
    fd = memfd_create("zelvo-body", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    return fd >= 0 && fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK) == 0;
  }
};

bool write_at_start(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool read_at_start(int fd, std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = pread(fd, data + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The body files of one page: one in the common case, more only while
// calls overlap. A call with a body takes one, and so does a call to a
// command that has answered with bytes before: the shell writes a byte
// reply into the call's file, memory already touched after the first large
// reply, instead of a fresh file of its own. Other calls carry no file, so
// that the many small JSON calls pay nothing for it.
struct PageFiles {
  std::vector<std::unique_ptr<BodyFile>> files;
  std::set<std::string> byte_reply_commands;

  BodyFile* take() {
    BodyFile* file = nullptr;
    for (auto& f : files)
      if (!f->busy) file = f.get();
    if (!file) {
      auto fresh = std::make_unique<BodyFile>();
      if (!fresh->open()) return nullptr;
      file = fresh.get();
      files.push_back(std::move(fresh));
    }
    file->busy = true;
    return file;
  }

  void give_back(BodyFile* file) {
    file->busy = false;
    std::size_t idle = 0;
    for (auto it = files.begin(); it != files.end();) {
      if (!(*it)->busy && ++idle > kIdleFilesKept)
        it = files.erase(it);
      else
        ++it;
    }
  }
};

PageFiles& files_of(WebKitWebPage* page) {
  auto* files = static_cast<PageFiles*>(g_object_get_data(G_OBJECT(page), kPageData));
  if (!files) {
    files = new PageFiles();
    g_object_set_data_full(G_OBJECT(page), kPageData, files, [](gpointer p) { delete static_cast<PageFiles*>(p); });
  }
  return *files;
}

struct PendingCall {
  WebKitWebPage* page;  // held
  BodyFile* file;       // or null
  JSCValue* done;       // held
  std::string command;
};

void answer(JSCValue* done, int kind, JSCValue* value) {
  g_autoptr(JSCValue) result = jsc_value_function_call(done, G_TYPE_INT, kind, JSC_TYPE_VALUE, value, G_TYPE_NONE);
  JSCContext* context = jsc_value_get_context(done);
  if (jsc_context_get_exception(context)) jsc_context_clear_exception(context);
}

void answer_text(JSCValue* done, int kind, const char* text) {
  g_autoptr(JSCValue) value = jsc_value_new_string(jsc_value_get_context(done), text);
  answer(done, kind, value);
}

// A new Uint8Array of `size` bytes, its memory not touched yet, or null.
JSCValue* new_byte_array(JSCContext* context, guint64 size, std::uint8_t** data) {
  JSCValue* array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size);
  *data = array ? static_cast<std::uint8_t*>(jsc_value_typed_array_get_data(array, nullptr)) : nullptr;
  // The new array is mostly memory this process has not touched yet.
  if (*data) zelvo::util::advise_huge_pages(*data, size);
  return array;
}

// A byte reply the shell wrote into the call's own file, read into a new
// Uint8Array. The file stays the page's: the next call reuses it, so the
// reply is read out before the file is given back.
void answer_from_file(JSCValue* done, BodyFile* file, guint64 size) {
  struct stat st {};
  if (fstat(file->fd, &st) != 0 || st.st_size < 0 || static_cast<guint64>(st.st_size) < size)
    return answer_text(done, 2, "The shell's byte reply is shorter than announced");
  JSCContext* context = jsc_value_get_context(done);
  std::uint8_t* data = nullptr;
  g_autoptr(JSCValue) array = new_byte_array(context, size, &data);
  if (!data && size) return answer_text(done, 2, "No memory for the shell's byte reply");
  if (!read_at_start(file->fd, data, size)) return answer_text(done, 2, "The shell's byte reply could not be read");
  answer(done, 1, array);
}

// A byte reply in a sealed file of the shell's (when the call's own file
// could not take it), read once into a new Uint8Array. (Memory from outside
// cannot back a page's array: the script engine keeps its arrays in a
// region of its own and ends the process if asked to.)
void answer_bytes(JSCValue* done, WebKitUserMessage* reply, guint64 size) {
  GUnixFDList* list = webkit_user_message_get_fd_list(reply);
  g_autoptr(GError) error = nullptr;
  const int fd = list && g_unix_fd_list_get_length(list) == 1 ? g_unix_fd_list_get(list, 0, &error) : -1;
  if (fd < 0) return answer_text(done, 2, "The shell's byte reply came without its file");
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<guint64>(st.st_size) < size) {
    close(fd);
    return answer_text(done, 2, "The shell's byte reply is shorter than announced");
  }
  JSCContext* context = jsc_value_get_context(done);
  std::uint8_t* data = nullptr;
  g_autoptr(JSCValue) array = new_byte_array(context, size, &data);
  if (!data && size) {
    close(fd);
    return answer_text(done, 2, "No memory for the shell's byte reply");
  }
  const bool read = read_at_start(fd, data, size);
  close(fd);
  if (!read) return answer_text(done, 2, "The shell's byte reply could not be read");
  answer(done, 1, array);
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
  auto* page = WEBKIT_WEB_PAGE(source);
  g_autoptr(GError) error = nullptr;
  g_autoptr(WebKitUserMessage) reply = webkit_web_page_send_message_to_view_finish(page, result, &error);
  // The shell copied the body before it ran the command; a reply in the
  // file is copied out below, before the file is given back.
  if (!reply) {
    const std::string text = std::string("The shell did not answer: ") + (error ? error->message : "no reply");
    answer_text(call->done, 2, text.c_str());
  } else {
    GVariant* params = webkit_user_message_get_parameters(reply);
    guint32 kind = 2;
    guint64 size = 0;
    const char* text = "The shell's reply could not be read";
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(uts)"))) g_variant_get(params, "(ut&s)", &kind, &size, &text);
    if (kind == 1) files_of(page).byte_reply_commands.insert(call->command);
    GUnixFDList* list = webkit_user_message_get_fd_list(reply);
    const bool own_file = !list || g_unix_fd_list_get_length(list) == 0;
    if (kind == 1 && own_file && call->file)
      answer_from_file(call->done, call->file, size);
    else if (kind == 1)
      answer_bytes(call->done, reply, size);
    else
      answer_text(call->done, kind == 0 ? 0 : 2, text);
  }
  if (call->file) files_of(page).give_back(call->file);
  g_object_unref(call->done);
  g_object_unref(page);
}

std::string text_of(JSCValue* value) {
  if (!jsc_value_is_string(value)) return {};
  g_autofree char* s = jsc_value_to_string(value);
  return s ? s : "";
}

void send_to_shell(JSCValue* command, JSCValue* token, JSCValue* headers, JSCValue* payload, JSCValue* bytes,
                   JSCValue* done, gpointer data) {
  auto* page = static_cast<WebKitWebPage*>(data);
  JSCContext* context = jsc_value_get_context(done);
  if (!jsc_value_is_function(done)) return jsc_context_throw(context, "The reply function is missing");
  const bool raw = jsc_value_is_typed_array(bytes);
  if (raw && jsc_value_typed_array_get_type(bytes) != JSC_TYPED_ARRAY_UINT8)
    return jsc_context_throw(context, "A body must be a Uint8Array");
  if (!raw && !jsc_value_is_string(payload)) return jsc_context_throw(context, "The arguments must be JSON text");

  const std::string command_text = text_of(command);
  auto call = std::make_unique<PendingCall>(PendingCall{page, nullptr, done, command_text});
  gsize size = 0;
  // The pointer already accounts for a view's offset into its buffer.
  const auto* source =
      raw ? static_cast<const std::uint8_t*>(jsc_value_typed_array_get_data(bytes, &size)) : nullptr;
  g_autoptr(GUnixFDList) list = nullptr;
  if (raw || files_of(page).byte_reply_commands.count(command_text)) {
    call->file = files_of(page).take();
    if (!call->file) return jsc_context_throw(context, "No shared memory for the body");
    if (!write_at_start(call->file->fd, source, size)) {
      files_of(page).give_back(call->file);
      return jsc_context_throw(context, "No shared memory for the body");
    }
    list = g_unix_fd_list_new();
    if (g_unix_fd_list_append(list, call->file->fd, nullptr) < 0) {
      files_of(page).give_back(call->file);
      return jsc_context_throw(context, "The body file could not be passed on");
    }
  }
  const std::string token_text = text_of(token);
  const std::string headers_text = text_of(headers);
  const std::string payload_text = raw ? std::string() : text_of(payload);
  GVariant* params = g_variant_new("(ssssbt)", command_text.c_str(), token_text.c_str(), headers_text.c_str(),
                                   payload_text.c_str(), raw, static_cast<guint64>(size));
  WebKitUserMessage* message = list ? webkit_user_message_new_with_fd_list(kMessageName, params, list)
                                    : webkit_user_message_new(kMessageName, params);
  g_object_ref(page);
  g_object_ref(done);
  webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, call.release());
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  const char* uri = webkit_frame_get_uri(frame);
  if (!uri || std::strncmp(uri, app_prefix.c_str(), app_prefix.size()) != 0) return;
  g_autoptr(JSCContext) context = webkit_frame_get_js_context_for_script_world(frame, world);
  g_autoptr(JSCValue) sender =
      jsc_value_new_function(context, kSenderName, G_CALLBACK(send_to_shell), page, nullptr, G_TYPE_NONE, 6,
                             JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE,
                             JSC_TYPE_VALUE);
  g_autoptr(JSCValue) global = jsc_context_get_global_object(context);
  // Neither writable nor configurable: the page cannot swap it.
  jsc_value_object_define_property_data(global, kSenderName, static_cast<JSCValuePropertyFlags>(0), sender);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension*,
                                                                              const GVariant* user_data) {
  const char* origin = nullptr;
  auto* data = const_cast<GVariant*>(user_data);
  if (!data || !g_variant_is_of_type(data, G_VARIANT_TYPE("(s)"))) return;
  g_variant_get(data, "(&s)", &origin);
  app_prefix = std::string(origin) + "/";
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
