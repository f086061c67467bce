// The command bridge. Page script reaches the shell only from application
// web views, on one of two roads:
//  - with the shell's web-process extension loaded: a call with a raw body,
//    or to a command that answers with bytes, is a user message from the
//    page's process to its view, answered with a reply message. A raw body
//    comes in a shared memory file of the page's, a byte reply goes back in
//    a sealed file of the shell's: bytes cross at memory speed, not as text.
//    Every other call takes the script message channel below, which is the
//    shorter way for a small reply.
//  - without it: a message on the view's own script message channel,
//    answered through the reply object WebKit hands over with it (commands
//    with JSON arguments), and a POST to ipc://localhost/<command> on the
//    application's web context, answered with the response (commands with a
//    raw body, and commands that answer with bytes, whose JSON arguments are
//    then the request's body). The message channel carries typed arrays as
//    plain objects with one property per byte, and strings only slowly; a
//    request body arrives as bytes, a response's body leaves as bytes.
//    WebKit copies a request body into fresh memory several times on its
//    way here (into the request, into a shared memory file per message, out
//    of it, into the stream this side reads), and memory that is new costs
//    a page fault per 4 KiB, which a busy machine makes dear; a body larger
//    than one piece (kIpcPieceBytes) therefore comes as pieces, a few under
//    way at once, each read straight into its place in the body.
//
// Who may call: the call must carry this launch's token, which only the
// script injected into the top frame of application pages holds; it must
// come from an application web view (isolated views have neither the
// channel's handler nor the scheme); and that view must show a page of the
// application's origin. Which application view may run which command is
// then up to the invoke handler (the shell's gate) or, for framework
// commands, their grants.
//
// Replies: every request gets exactly one. On the extension's road the reply
// message holds (kind, size, text): 0 with JSON text, 1 with the size of the
// bytes in the file it carries, 2 with an error text. On the message channel the page
// receives a pair [kind, value]: 0 with JSON text, 1 with bytes as Base64
// text (only from a command not declared to answer with bytes), 2 with an
// error text. On the scheme the response's "Zelvo-Reply" header says
// "json", "bytes" or "error" and the body holds the value, or "piece" for a
// piece of a body that is not whole yet. The page's `invoke` turns either
// into a resolved or rejected promise.

#include <fmt/format.h>
#include <gio/gunixfdlist.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <span>
#include <nlohmann/json.hpp>

#include "framework/app_impl.hpp"
#include "framework/origin.hpp"
#include "framework/page_script.hpp"
#include "framework/shared_body.hpp"
#include "logging/log.hpp"
#include "util/crypto.hpp"
#include "util/startup_clock.hpp"
#include "util/text.hpp"

namespace zelvo::framework {

namespace {
constexpr const char* kIpcScheme = "ipc";
constexpr const char* kBridgeTraceTarget = "zelvo_desktop::framework::bridge";
constexpr const char* kTokenHeader = "Zelvo-Token";
constexpr const char* kReplyHeader = "Zelvo-Reply";
// The body length a page announces on ipc://: the body is read into one
// buffer of that size. WebKit hands the scheme no Content-Length. For a
// body in pieces, the whole body's length.
constexpr const char* kLengthHeader = "Zelvo-Length";
// "json" when the body holds the call's JSON arguments instead of a raw
// body: a call to a command that answers with bytes takes ipc:// for its
// reply.
constexpr const char* kPayloadHeader = "Zelvo-Payload";
// A piece of a body: the page's name for the body, and the piece's place
// (0 for the first kIpcPieceBytes bytes, and so on).
constexpr const char* kBodyHeader = "Zelvo-Body";
constexpr const char* kPieceHeader = "Zelvo-Piece";

enum class IpcPayload { RawBody, JsonArguments };
// The extension's messages; its file name in the extension folder.
constexpr const char* kBytesMessage = "zelvo-bytes";
constexpr const char* kExtensionFile = "libzelvo-web-extension.so";

struct Reply {
  // Piece: on ipc://, a piece of a body that is not whole yet was taken.
  enum class Kind { Json, Bytes, Error, Piece };
  Kind kind;
  std::string text;  // JSON text or error text
  Bytes bytes;
};

// Where one request's reply goes. Used and destroyed on the main thread only:
// WebKit's request and reply objects are not thread-safe.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual void send(Reply reply) = 0;
};

// The reply value is made in the script context the message came in: WebKit
// serializes it for the page there, and a value of another context (another
// script engine heap) is freed by the wrong heap once it is large enough to
// live outside the small-object pages, which ends the process. The context
// is held until the reply went out, however late an asynchronous command
// answers.
class MessageSink final : public ReplySink {
 public:
  MessageSink(JSCValue* message, WebKitScriptMessageReply* reply)
      : context_(hold_ref(jsc_value_get_context(message))), reply_(webkit_script_message_reply_ref(reply)) {}

  void send(Reply reply) override {
    int kind = 0;
    std::string text;
    switch (reply.kind) {
      case Reply::Kind::Json: kind = 0; text = std::move(reply.text); break;
      case Reply::Kind::Bytes: kind = 1; text = util::base64_encode(reply.bytes); break;
      case Reply::Kind::Error: kind = 2; text = std::move(reply.text); break;
      case Reply::Kind::Piece: return;  // only ipc:// takes pieces
    }
    g_autoptr(JSCValue) value =
        jsc_value_new_array(context_.get(), G_TYPE_INT, kind, G_TYPE_STRING, text.c_str(), G_TYPE_NONE);
    webkit_script_message_reply_return_value(reply_.get(), value);
  }

 private:
  struct ReplyUnref {
    void operator()(WebKitScriptMessageReply* reply) const { webkit_script_message_reply_unref(reply); }
  };
  GObjectPtr<JSCContext> context_;
  std::unique_ptr<WebKitScriptMessageReply, ReplyUnref> reply_;
};

void free_bytes(gpointer data) { delete static_cast<Bytes*>(data); }

void finish_ipc(WebKitURISchemeRequest* request, guint status, const char* reply_kind, const char* content_type,
                Bytes body) {
  auto* owned = new Bytes(std::move(body));
  g_autoptr(GBytes) bytes = g_bytes_new_with_free_func(owned->data(), owned->size(), free_bytes, owned);
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
  g_autoptr(WebKitURISchemeResponse) response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, status, soup_status_get_phrase(status));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The page's origin differs from this scheme's; it may read the answer,
  // which only a caller holding the token gets.
  soup_message_headers_replace(headers, "Access-Control-Allow-Origin", "*");
  if (reply_kind) {
    soup_message_headers_replace(headers, "Content-Type", content_type);
    soup_message_headers_replace(headers, kReplyHeader, reply_kind);
    soup_message_headers_replace(headers, "Access-Control-Expose-Headers", kReplyHeader);
    webkit_uri_scheme_response_set_content_type(response, content_type);
  } else {
    soup_message_headers_replace(headers, "Access-Control-Allow-Methods", "POST");
    soup_message_headers_replace(headers, "Access-Control-Allow-Headers", "*");
    soup_message_headers_replace(headers, "Access-Control-Max-Age", "86400");
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
}

class SchemeSink final : public ReplySink {
 public:
  explicit SchemeSink(WebKitURISchemeRequest* request) : request_(hold_ref(request)) {}

  void send(Reply reply) override {
    switch (reply.kind) {
      case Reply::Kind::Json:
        finish_ipc(request_.get(), 200, "json", "application/json", Bytes(reply.text.begin(), reply.text.end()));
        break;
      case Reply::Kind::Bytes:
        finish_ipc(request_.get(), 200, "bytes", "application/octet-stream", std::move(reply.bytes));
        break;
      case Reply::Kind::Error:
        finish_ipc(request_.get(), 200, "error", "text/plain; charset=utf-8",
                   Bytes(reply.text.begin(), reply.text.end()));
        break;
      case Reply::Kind::Piece: finish_ipc(request_.get(), 200, "piece", "text/plain", {}); break;
    }
  }

 private:
  GObjectPtr<WebKitURISchemeRequest> request_;
};

class UserMessageSink final : public ReplySink {
 public:
  UserMessageSink(App::Impl& impl, WebKitUserMessage* message) : impl_(impl), message_(hold_ref(message)) {}

  void send(Reply reply) override {
    switch (reply.kind) {
      case Reply::Kind::Json: return answer(0, 0, reply.text, nullptr);
      case Reply::Kind::Error: return answer(2, 0, reply.text, nullptr);
      case Reply::Kind::Piece: return;  // only ipc:// takes pieces
      case Reply::Kind::Bytes: break;
    }
    // Into the call's own file when it takes it: the page finds the reply
    // there, in memory it has used before.
    GUnixFDList* call_files = webkit_user_message_get_fd_list(message_.get());
    util::UniqueFd call_file(call_files && g_unix_fd_list_get_length(call_files) == 1
                                 ? g_unix_fd_list_get(call_files, 0, nullptr)
                                 : -1);
    if (call_file) {
      auto written = write_reply_to_call_file(call_file.get(), reply.bytes);
      if (written) {
        ++impl_.road_counts.extension_byte_replies;
        ++impl_.road_counts.replies_in_call_file;
        return answer(1, reply.bytes.size(), {}, nullptr);
      }
      log::debug(kBridgeTraceTarget, "byte reply in a file of the shell's: {}", written.error());
    }
    auto file = sealed_body_file(reply.bytes);
    if (!file) return answer(2, 0, fmt::format("The reply could not be handed over: {}", file.error()), nullptr);
    g_autoptr(GUnixFDList) list = g_unix_fd_list_new();
    if (g_unix_fd_list_append(list, file->get(), nullptr) < 0)
      return answer(2, 0, "The reply could not be handed over", nullptr);
    ++impl_.road_counts.extension_byte_replies;
    answer(1, reply.bytes.size(), {}, list);
  }

 private:
  void answer(guint32 kind, guint64 size, const std::string& text, GUnixFDList* list) {
    GVariant* params = g_variant_new("(uts)", kind, size, text.c_str());
    WebKitUserMessage* out = list ? webkit_user_message_new_with_fd_list(kBytesMessage, params, list)
                                  : webkit_user_message_new(kBytesMessage, params);
    webkit_user_message_send_reply(message_.get(), out);
  }

  App::Impl& impl_;
  GObjectPtr<WebKitUserMessage> message_;
};

// One request's reply: the first answer wins and later ones are dropped; a
// request nobody answered is answered with an error when its last owner
// lets go.
class ReplySlot : public std::enable_shared_from_this<ReplySlot> {
 public:
  ReplySlot(App::Impl& impl, std::unique_ptr<ReplySink> sink, std::string command)
      : impl_(impl), sink_(std::move(sink)), command_(std::move(command)) {}

  ~ReplySlot() {
    auto finish = [sink = std::shared_ptr<ReplySink>(std::move(sink_)), answered = done_.load(),
                   command = std::move(command_)] {
      if (!answered)
        sink->send({Reply::Kind::Error, fmt::format("The command {} ended without a reply", command), {}});
    };
    if (impl_.on_main())
      finish();
    else
      impl_.app.post_to_main(std::move(finish));
  }

  void resolve(ReplyValue value) {
    if (done_.exchange(true)) return;
    if (value.is_bytes())
      deliver({Reply::Kind::Bytes, {}, std::move(value.bytes())});
    else if (value.is_json_text())
      deliver({Reply::Kind::Json, std::move(value.json_text()), {}});
    else
      deliver({Reply::Kind::Json, value.json().dump(-1, ' ', false, Json::error_handler_t::replace), {}});
  }

  void reject(std::string message) {
    if (done_.exchange(true)) return;
    deliver({Reply::Kind::Error, std::move(message), {}});
  }

  // The request carried a piece of a body that is not whole yet: its answer
  // says only that the piece was taken.
  void piece_taken() {
    if (done_.exchange(true)) return;
    deliver({Reply::Kind::Piece, {}, {}});
  }

 private:
  void deliver(Reply reply) {
    auto send = [self = shared_from_this(), reply = std::move(reply)]() mutable {
      log::debug(kBridgeTraceTarget, "reply to {} at {:.1f} ms", self->command_, util::ms_since_start());
      self->sink_->send(std::move(reply));
    };
    if (impl_.on_main())
      send();
    else
      impl_.app.post_to_main(std::move(send));
  }

  App::Impl& impl_;
  std::unique_ptr<ReplySink> sink_;
  std::string command_;
  std::atomic<bool> done_{false};
};

class BridgeResponder final : public Responder {
 public:
  explicit BridgeResponder(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
  void resolve(ReplyValue value) override { slot_->resolve(std::move(value)); }
  void reject(std::string message) override { slot_->reject(std::move(message)); }

 private:
  std::shared_ptr<ReplySlot> slot_;
};

// A property of the message object; null when absent.
struct Prop {
  GObjectPtr<JSCValue> v;
  Prop(JSCValue* object, const char* name) : v(jsc_value_object_get_property(object, name)) {}
  bool is_string() const { return v && jsc_value_is_string(v.get()); }
  std::string text() const {
    g_autofree char* s = jsc_value_to_string(v.get());
    return s ? s : "";
  }
};

// The checks every call passes before any command sees it.
// The extension's road asks the view whether the page committed in its top
// frame is one of the application's; the older roads ask for the view's
// address.
enum class PageCheck { ViewUri, CommittedPage };

bool caller_allowed(const App::Impl& impl, const WebviewEntry* entry, std::optional<std::string_view> token,
                    PageCheck page = PageCheck::ViewUri) {
  if (!entry || entry->kind != WebviewKind::Application || !token) return false;
  if (!util::constant_time_equal(impl.token, *token)) return false;
  if (page == PageCheck::CommittedPage) return entry->app_page_committed;
  const char* uri = webkit_web_view_get_uri(entry->view);
  return uri && is_app_origin_url(uri);
}

// Request headers given by the page as a JSON object of texts.
void add_headers(Invocation& inv, const std::string& text) {
  if (text.empty()) return;
  Json h = Json::parse(text, nullptr, false);
  if (h.is_object())
    for (auto& [name, value] : h.items())
      if (value.is_string()) inv.headers.emplace_back(name, value.get<std::string>());
}

Status check_body(const App::Impl& impl, const std::string& command, std::uint64_t size) {
  return check_body_size(command, size, impl.config.max_body_bytes,
                         impl.body_limit ? impl.body_limit(command) : std::nullopt);
}

void refuse(App::Impl& impl, const WebviewEntry* entry, ReplySlot& slot) {
  impl.note_refusal(entry ? std::string_view(entry->label) : std::string_view());
  slot.reject(std::string(kOnlyMainWebview));
}

gboolean flush_refusals(gpointer data) {
  auto& impl = *static_cast<App::Impl*>(data);
  impl.refusal_flush_timer = 0;
  impl.refusal_log.flush();
  return G_SOURCE_REMOVE;
}

void dispatch(App::Impl& impl, Invocation inv, const std::shared_ptr<ReplySlot>& slot) {
  const std::string command = inv.command;
  log::debug(kBridgeTraceTarget, "command {} from {} at {:.1f} ms", command, inv.webview_label, util::ms_since_start());
  inv.responder = std::make_unique<BridgeResponder>(slot);
  if (command.rfind("plugin:", 0) == 0) {
    auto grant = impl.plugin_grants.find(command);
    const bool allowed = grant != impl.plugin_grants.end() &&
                         std::find(grant->second.begin(), grant->second.end(), inv.webview_label) != grant->second.end();
    if (!allowed) {
      slot->reject(fmt::format("Command {} not allowed by ACL", command));
      return;
    }
    // Granted, but this shell has no body for it: the page learns it plainly.
    if (!command_dispatcher(impl.plugin_commands, impl.app, std::move(inv))) slot->reject(command_not_found(command));
    return;
  }
  // An unknown name leaves the invocation with us; the reply is ours to send.
  if (!impl.invoke || !impl.invoke(impl.app, std::move(inv))) slot->reject(command_not_found(command));
}

void handle_message(WebviewEntry& entry, JSCValue* message, WebKitScriptMessageReply* reply) {
  App::Impl& impl = *entry.impl;
  const bool is_object = jsc_value_is_object(message);
  std::string command;
  std::optional<std::string> token;
  if (is_object) {
    Prop c(message, "c");
    if (c.is_string()) command = c.text();
    Prop t(message, "t");
    if (t.is_string()) token = t.text();
  }
  auto slot = std::make_shared<ReplySlot>(impl, std::make_unique<MessageSink>(message, reply), command);
  if (!caller_allowed(impl, &entry, token)) return refuse(impl, &entry, *slot);

  Invocation inv;
  inv.command = command;
  inv.webview_label = entry.label;
  inv.window_label = entry.window_label;
  {
    Prop payload(message, "p");
    Json parsed = payload.is_string() ? Json::parse(payload.text(), nullptr, false) : Json::object();
    if (parsed.is_discarded()) {
      slot->reject(fmt::format("The arguments of command {} are not valid JSON", command));
      return;
    }
    inv.payload = std::move(parsed);
  }
  {
    Prop headers(message, "h");
    if (headers.is_string()) add_headers(inv, headers.text());
  }
  ++impl.road_counts.channel_calls;
  dispatch(impl, std::move(inv), slot);
}

// A call through the web-process extension: (command, token, headers,
// payload, has_body, size), with the body's file when has_body.
gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  auto& entry = *static_cast<WebviewEntry*>(data);
  App::Impl& impl = *entry.impl;
  if (g_strcmp0(webkit_user_message_get_name(message), kBytesMessage) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  const char* command = "";
  const char* token = nullptr;
  const char* headers = "";
  const char* payload = "";
  gboolean has_body = FALSE;
  guint64 size = 0;
  const bool readable = params && g_variant_is_of_type(params, G_VARIANT_TYPE("(ssssbt)"));
  if (readable) g_variant_get(params, "(&s&s&s&sbt)", &command, &token, &headers, &payload, &has_body, &size);
  auto slot = std::make_shared<ReplySlot>(impl, std::make_unique<UserMessageSink>(impl, message), command);
  // An empty token is no token: the page sends "" when it has none.
  const std::optional<std::string_view> given =
      token && *token ? std::optional<std::string_view>(token) : std::nullopt;
  if (!readable || !caller_allowed(impl, &entry, given, PageCheck::CommittedPage)) {
    refuse(impl, &entry, *slot);
    return TRUE;
  }
  ++impl.road_counts.extension_calls;
  Invocation inv;
  inv.command = command;
  inv.webview_label = entry.label;
  inv.window_label = entry.window_label;
  add_headers(inv, headers);
  if (has_body) {
    // Nothing is allocated or copied before the size passed its caps.
    if (auto fits = check_body(impl, inv.command, size); !fits) {
      slot->reject(fits.error());
      return TRUE;
    }
    GUnixFDList* list = webkit_user_message_get_fd_list(message);
    util::UniqueFd fd(list && g_unix_fd_list_get_length(list) == 1 ? g_unix_fd_list_get(list, 0, nullptr) : -1);
    if (!fd) {
      slot->reject(fmt::format("The body of command {} came without its file", inv.command));
      return TRUE;
    }
    auto body = copy_shared_body(fd.get(), size, impl.body_pool.get());
    if (!body) {
      slot->reject(fmt::format("The body of command {} was refused: {}", inv.command, body.error()));
      return TRUE;
    }
    ++impl.road_counts.extension_bodies;
    inv.payload = std::move(body).value();
    inv.recycle_body = [pool = impl.body_pool](Bytes&& used) { pool->give_back(std::move(used)); };
  } else {
    Json parsed = *payload ? Json::parse(payload, nullptr, false) : Json::object();
    if (parsed.is_discarded()) {
      slot->reject(fmt::format("The arguments of command {} are not valid JSON", inv.command));
      return TRUE;
    }
    inv.payload = std::move(parsed);
  }
  dispatch(impl, std::move(inv), slot);
  return TRUE;
}

// A call on ipc:// whose body is still arriving. The body is read without
// holding the main thread: a large one can take a while to come in. It is
// read in one read straight into where it stays (a kept buffer, or its
// place in a body arriving in pieces), then one more byte is asked for,
// which must not come: a body longer than announced is refused.
struct PendingBody {
  App::Impl* impl;
  Invocation inv;  // all but the payload
  std::shared_ptr<ReplySlot> slot;
  GObjectPtr<GInputStream> stream;
  IpcPayload form = IpcPayload::RawBody;
  Bytes body;                            // a whole body or JSON arguments
  std::shared_ptr<BodyInPieces> pieced;  // or one piece of this body
  std::span<std::uint8_t> target;        // where the bytes go
  std::uint8_t spare = 0;
};

// Takes a body out of those arriving, once it is whole or has failed.
void forget_pieced_body(App::Impl& impl, const std::shared_ptr<BodyInPieces>& pieced) {
  auto it = impl.bodies_in_pieces.find(pieced->key);
  if (it != impl.bodies_in_pieces.end() && it->second == pieced) impl.bodies_in_pieces.erase(it);
}

// Drops a body whose piece failed. The reads of its pieces still under way
// learn why when they end, and keep its bytes until then; in its place stays
// a record without bytes, which answers the pieces still to come with the
// same reason until the sweep takes it.
void drop_pieced_body(App::Impl& impl, const std::shared_ptr<BodyInPieces>& pieced, std::string why) {
  if (pieced->failure.empty()) pieced->failure = std::move(why);
  auto it = impl.bodies_in_pieces.find(pieced->key);
  if (it == impl.bodies_in_pieces.end() || it->second != pieced) return;
  auto dropped = std::make_shared<BodyInPieces>(pieced->key, PiecedBody(pieced->body.command(), 0));
  dropped->failure = pieced->failure;
  it->second = std::move(dropped);
}

// The bytes are all in: the call goes on to its command, or, for a piece
// that leaves the body incomplete, the piece is acknowledged.
void body_arrived(std::unique_ptr<PendingBody> pending) {
  App::Impl& impl = *pending->impl;
  const std::string& command = pending->inv.command;
  if (pending->form == IpcPayload::JsonArguments) {
    Json parsed = Json::parse(pending->body.begin(), pending->body.end(), nullptr, false);
    if (parsed.is_discarded())
      return pending->slot->reject(fmt::format("The arguments of command {} are not valid JSON", command));
    pending->inv.payload = std::move(parsed);
    ++impl.road_counts.ipc_calls;
    return dispatch(impl, std::move(pending->inv), pending->slot);
  }
  if (auto& pieced = pending->pieced) {
    ++impl.road_counts.ipc_pieces;
    if (!pieced->failure.empty())
      return pending->slot->reject(fmt::format("The body of command {} was dropped: {}", command, pieced->failure));
    if (!pieced->body.piece_read()) return pending->slot->piece_taken();
    forget_pieced_body(impl, pieced);
    pending->inv.payload = pieced->body.take();
  } else {
    pending->inv.payload = std::move(pending->body);
    pending->inv.recycle_body = [pool = impl.body_pool](Bytes&& used) { pool->give_back(std::move(used)); };
  }
  ++impl.road_counts.ipc_bodies;
  ++impl.road_counts.ipc_calls;
  dispatch(impl, std::move(pending->inv), pending->slot);
}

void body_failed(std::unique_ptr<PendingBody> pending, const std::string& why) {
  if (pending->pieced) drop_pieced_body(*pending->impl, pending->pieced, why);
  pending->slot->reject(fmt::format("The body of command {} {}", pending->inv.command, why));
}

void on_spare_read(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingBody> pending(static_cast<PendingBody*>(data));
  g_autoptr(GError) error = nullptr;
  const gssize more = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
  pending->stream.reset();
  if (more < 0) return body_failed(std::move(pending), fmt::format("could not be read: {}", error->message));
  if (more > 0)
    return body_failed(std::move(pending), fmt::format("is not the {} bytes announced", pending->target.size()));
  body_arrived(std::move(pending));
}

void on_body_read(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingBody> pending(static_cast<PendingBody*>(data));
  g_autoptr(GError) error = nullptr;
  gsize got = 0;
  if (!g_input_stream_read_all_finish(G_INPUT_STREAM(source), result, &got, &error))
    return body_failed(std::move(pending),
                       fmt::format("could not be read: {}", error ? error->message : "read failed"));
  if (got != pending->target.size())
    return body_failed(std::move(pending), fmt::format("is not the {} bytes announced", pending->target.size()));
  PendingBody* reading = pending.release();
  g_input_stream_read_async(reading->stream.get(), &reading->spare, 1, G_PRIORITY_DEFAULT, nullptr, on_spare_read,
                            reading);
}

void read_body(std::unique_ptr<PendingBody> pending) {
  PendingBody* reading = pending.release();
  g_input_stream_read_all_async(reading->stream.get(), reading->target.data(), reading->target.size(),
                                G_PRIORITY_DEFAULT, nullptr, on_body_read, reading);
}

gboolean sweep_pieced_bodies(gpointer data) {
  auto& impl = *static_cast<App::Impl*>(data);
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(impl.bodies_in_pieces, [&](auto& entry) {
    if (now - entry.second->last_piece < kPiecedBodyIdle) return false;
    if (entry.second->failure.empty()) entry.second->failure = "no piece came for a while";
    return true;
  });
  if (!impl.bodies_in_pieces.empty()) return G_SOURCE_CONTINUE;
  impl.pieced_sweep_timer = 0;
  return G_SOURCE_REMOVE;
}

// The body a piece belongs to, opened by its first piece to arrive. Every
// piece names the same command and announces the whole body's length.
Result<std::shared_ptr<BodyInPieces>> body_of_piece(App::Impl& impl, const std::string& key,
                                                    const std::string& command, std::uint64_t length) {
  auto it = impl.bodies_in_pieces.find(key);
  if (it != impl.bodies_in_pieces.end()) {
    auto& pieced = it->second;
    pieced->last_piece = std::chrono::steady_clock::now();
    if (!pieced->failure.empty())
      return Error(fmt::format("The body of command {} was dropped: {}", command, pieced->failure));
    if (pieced->body.command() != command || pieced->body.size() != length) {
      const std::string other = pieced->body.command();
      drop_pieced_body(impl, pieced, fmt::format("was joined by a piece of another call ({})", command));
      return Error(fmt::format("The body of command {} was given to a body of command {} that is arriving", command,
                               other));
    }
    return pieced;
  }
  const auto arriving = std::count_if(impl.bodies_in_pieces.begin(), impl.bodies_in_pieces.end(),
                                      [](const auto& entry) { return entry.second->failure.empty(); });
  if (static_cast<std::size_t>(arriving) >= kMaxPiecedBodies)
    return Error(fmt::format("The body of command {} must wait: {} bodies are arriving already", command,
                             kMaxPiecedBodies));
  auto pieced = std::make_shared<BodyInPieces>(key, PiecedBody(command, length));
  impl.bodies_in_pieces.emplace(key, pieced);
  if (impl.pieced_sweep_timer == 0)
    impl.pieced_sweep_timer = g_timeout_add_seconds(
        static_cast<guint>(std::chrono::duration_cast<std::chrono::seconds>(kPiecedBodyIdle).count()),
        sweep_pieced_bodies, &impl);
  return pieced;
}

// Takes a header out of the call's headers: the shell's own never reach a
// command.
std::optional<std::string> take_header(Invocation& inv, const char* name) {
  std::optional<std::string> value;
  std::erase_if(inv.headers, [&](const auto& h) {
    if (g_ascii_strcasecmp(h.first.c_str(), name) != 0) return false;
    if (!value) value = h.second;
    return true;
  });
  return value;
}

void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& impl = *static_cast<App::Impl*>(data);
  const std::string method = webkit_uri_scheme_request_get_http_method(request);
  if (method == "OPTIONS") {
    finish_ipc(request, 204, nullptr, nullptr, {});
    return;
  }
  g_autofree char* unescaped = g_uri_unescape_string(webkit_uri_scheme_request_get_path(request), nullptr);
  std::string command = unescaped ? unescaped : "";
  if (!command.empty() && command.front() == '/') command.erase(0, 1);
  auto slot = std::make_shared<ReplySlot>(impl, std::make_unique<SchemeSink>(request), command);

  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  WebviewEntry* entry = nullptr;
  for (auto& [label, e] : impl.webviews)
    if (e->view == view) entry = e.get();
  SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* token = request_headers ? soup_message_headers_get_one(request_headers, kTokenHeader) : nullptr;
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const bool this_host = uri.rfind(std::string(kIpcScheme) + "://localhost/", 0) == 0;
  if (!this_host || method != "POST" ||
      !caller_allowed(impl, entry, token ? std::optional<std::string_view>(token) : std::nullopt))
    return refuse(impl, entry, *slot);

  Invocation inv;
  inv.command = command;
  inv.webview_label = entry->label;
  inv.window_label = entry->window_label;
  inv.payload = Bytes();
  if (request_headers) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, request_headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value))
      if (g_ascii_strcasecmp(name, kTokenHeader) != 0) inv.headers.emplace_back(name, value);
  }
  const auto length_text = take_header(inv, kLengthHeader);
  const auto form_text = take_header(inv, kPayloadHeader);
  const auto body_id = take_header(inv, kBodyHeader);
  const auto piece_text = take_header(inv, kPieceHeader);
  auto length = parse_announced_length(length_text.value_or(""));
  if (!length) return slot->reject(fmt::format("The body of command {} came without its length", command));
  const IpcPayload form = form_text == std::optional<std::string>("json") ? IpcPayload::JsonArguments
                                                                          : IpcPayload::RawBody;
  // Arguments are no raw body: only the road's own cap applies to them.
  if (form == IpcPayload::JsonArguments) {
    if (*length > impl.config.max_body_bytes)
      return slot->reject(fmt::format("The arguments of command {} are {} bytes; the shell takes at most {}", command,
                                      *length, impl.config.max_body_bytes));
  } else if (auto fits = check_body(impl, command, *length); !fits) {
    return slot->reject(fits.error());
  }

  auto pending = std::make_unique<PendingBody>();
  pending->impl = &impl;
  pending->slot = slot;
  pending->form = form;
  if (body_id && form == IpcPayload::RawBody) {
    auto index = parse_announced_length(piece_text.value_or(""));
    if (!index) return slot->reject(fmt::format("A piece of the body of command {} came without its place", command));
    auto pieced = body_of_piece(impl, entry->label + '\n' + *body_id, command, *length);
    if (!pieced) return slot->reject(pieced.error());
    auto target = (*pieced)->body.claim(*index);
    if (!target) {
      drop_pieced_body(impl, *pieced, target.error());
      return slot->reject(target.error());
    }
    pending->pieced = std::move(pieced).value();
    pending->target = *target;
  } else {
    // A body of the sizes large transfers come in lands in a kept buffer:
    // no page faults and no zero fill before the copy.
    pending->body = form == IpcPayload::RawBody ? impl.body_pool->take(static_cast<std::size_t>(*length))
                                                : Bytes(static_cast<std::size_t>(*length));
    pending->target = pending->body;
  }
  pending->inv = std::move(inv);
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) {
    if (!pending->target.empty())
      return body_failed(std::move(pending), "is missing");
    return body_arrived(std::move(pending));
  }
  pending->stream = GObjectPtr<GInputStream>(stream);
  read_body(std::move(pending));
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  handle_message(*static_cast<WebviewEntry*>(data), message, reply);
  return TRUE;
}

void on_script_finished(GObject* source, GAsyncResult* result, gpointer) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(JSCValue) value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
}
}  // namespace

void App::Impl::note_refusal(std::string_view webview) {
  refusal_log.refused(webview);
  const auto due = refusal_log.flush_due();
  if (!due || refusal_flush_timer != 0) return;
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - RefusalLog::Clock::now());
  refusal_flush_timer = g_timeout_add(static_cast<guint>(std::max<std::int64_t>(wait.count(), 0)), flush_refusals, this);
}

void App::Impl::register_ipc_scheme() {
  webkit_web_context_register_uri_scheme(app_context, kIpcScheme, on_ipc_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(app_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kIpcScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kIpcScheme);
}

void App::Impl::offer_web_extension() {
  // Built into every view of this context only: isolated views have
  // contexts of their own and never load it.
  const std::filesystem::path dir = config.web_extension_dir.value_or(ZELVO_WEB_EXTENSION_DIR);
  std::error_code ec;
  if (dir.empty() || !std::filesystem::is_regular_file(dir / kExtensionFile, ec)) {
    log::info("zelvo_desktop::framework::bridge", "No web-process extension in {}; bytes travel on ipc://",
              dir.empty() ? std::string("(none)") : dir.string());
    return;
  }
  webkit_web_context_set_web_extensions_directory(app_context, dir.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(app_context,
                                                                 g_variant_new("(s)", app_origin().c_str()));
  web_extension = true;
}

void App::Impl::attach_bridge(WebviewEntry& entry) {
  g_signal_connect(entry.view, "user-message-received", G_CALLBACK(on_user_message), &entry);
  WebKitUserContentManager* manager = entry.content_manager.get();
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kBridgeChannel, nullptr);
  const std::string signal = std::string("script-message-with-reply-received::") + kBridgeChannel;
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_script_message), &entry);

  const std::string source = bridge_page_script(token, config.byte_reply_commands);
  const std::string pattern = app_origin() + "/*";
  const char* allow[] = {pattern.c_str(), nullptr};
  g_autoptr(WebKitUserScript) script = webkit_user_script_new(
      source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(manager, script);
}

void App::Impl::deliver_event(const std::string& event, const std::string& payload_json) {
  auto* entry = webview("main");
  if (!entry || entry->kind != WebviewKind::Application) return;
  // Only the application's own page hears the shell: the view's address
  // can still name the app while another page is committed.
  if (!entry->app_page_committed) return;
  // Both travel as string arguments of the function, never as script text.
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string(event.c_str()));
  g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
  const std::string_view body = event_dispatch_body();
  webkit_web_view_call_async_javascript_function(entry->view, body.data(), static_cast<gssize>(body.size()),
                                                 g_variant_builder_end(&args), nullptr, nullptr, nullptr,
                                                 on_script_finished, nullptr);
}

namespace {
struct EvalCall {
  std::function<void(Result<std::string>)> done;
  bool as_function;
  std::optional<std::size_t> answer_limit;
};

// Whether an answer fits its limit, read without converting it: the page
// decides how large it is, and the conversion would copy it once more.
// Only a text is measured (its length, in the engine's own reader); an
// object or array cannot be sized without walking it and is refused.
bool answer_fits(JSCValue* value, std::size_t limit) {
  if (jsc_value_is_undefined(value) || jsc_value_is_null(value) || jsc_value_is_boolean(value) ||
      jsc_value_is_number(value))
    return true;
  if (!jsc_value_is_string(value)) return false;
  JSCContext* context = jsc_value_get_context(value);
  g_autoptr(JSCValue) length_of = jsc_context_evaluate(context, "(text) => text.length", -1);
  if (!length_of || !jsc_value_is_function(length_of)) return false;
  g_autoptr(JSCValue) length = jsc_value_function_call(length_of, JSC_TYPE_VALUE, value, G_TYPE_NONE);
  return length && jsc_value_is_number(length) && jsc_value_to_double(length) <= static_cast<double>(limit);
}

void on_eval_finished(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EvalCall> call(static_cast<EvalCall*>(data));
  g_autoptr(GError) error = nullptr;
  g_autoptr(JSCValue) value =
      call->as_function
          ? webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error)
          : webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    call->done(Error(error ? error->message : "script failed"));
    return;
  }
  if (call->answer_limit && !answer_fits(value, *call->answer_limit)) {
    call->done(Error(std::string(kPageAnswerTooLarge), ErrorKind::TooLarge));
    return;
  }
  g_autofree char* json = jsc_value_to_json(value, 0);
  call->done(std::string(json ? json : "null"));
}
}  // namespace

void App::evaluate(std::string_view webview_label, std::string script, std::function<void(Result<std::string>)> done,
                   bool as_async_function) {
  auto run = [this, label = std::string(webview_label), script = std::move(script), done = std::move(done),
              as_async_function]() mutable {
    auto* entry = impl_->webview(label);
    if (!entry) {
      done(Error(fmt::format("web view {} not found", label)));
      return;
    }
    auto* call = new EvalCall{std::move(done), as_async_function, std::nullopt};
    if (as_async_function)
      webkit_web_view_call_async_javascript_function(entry->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                                     nullptr, on_eval_finished, call);
    else
      webkit_web_view_evaluate_javascript(entry->view, script.c_str(), -1, nullptr, nullptr, nullptr, on_eval_finished,
                                          call);
  };
  if (on_main_thread())
    run();
  else
    post_to_main(std::move(run));
}

void App::evaluate(std::string_view webview_label, std::string script, const ScriptRun& options,
                   std::function<void(Result<std::string>)> done) {
  auto run = [this, label = std::string(webview_label), script = std::move(script), options,
              done = std::move(done)]() mutable {
    auto* entry = impl_->webview(label);
    if (!entry) {
      done(Error(fmt::format("web view {} not found", label)));
      return;
    }
    auto* call = new EvalCall{std::move(done), false, options.answer_limit};
    webkit_web_view_evaluate_javascript(entry->view, script.c_str(), static_cast<gssize>(script.size()),
                                        options.world.empty() ? nullptr : options.world.c_str(), nullptr, nullptr,
                                        on_eval_finished, call);
  };
  if (on_main_thread())
    run();
  else
    post_to_main(std::move(run));
}

}  // namespace zelvo::framework
