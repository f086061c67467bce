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
//    raw body). The message channel carries typed arrays as plain objects
//    with one property per byte, and strings only slowly; a request body
//    arrives as bytes.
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
// text, 2 with an error text. On the scheme the response's "Zelvo-Reply"
// header says "json", "bytes" or "error" and the body holds the value. The
// page's `invoke` turns either into a resolved or rejected promise.

#include <fmt/format.h>
#include <gio/gunixfdlist.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>

#include "framework/app_impl.hpp"
#include "framework/origin.hpp"
#include "framework/page_script.hpp"
#include "framework/shared_body.hpp"
#include "logging/log.hpp"
#include "util/crypto.hpp"
#include "util/huge_pages.hpp"
#include "util/startup_clock.hpp"
#include "util/text.hpp"

namespace zelvo::framework {

namespace {
constexpr const char* kIpcScheme = "ipc";
constexpr const char* kBridgeTraceTarget = "zelvo_desktop::framework::bridge";
constexpr const char* kTokenHeader = "Zelvo-Token";
constexpr const char* kReplyHeader = "Zelvo-Reply";
// The body length a page announces on ipc://: the body is read into one
// buffer of that size. WebKit hands the scheme no Content-Length.
constexpr const char* kLengthHeader = "Zelvo-Length";
// The extension's messages; its file name in the extension folder.
constexpr const char* kBytesMessage = "zelvo-bytes";
constexpr const char* kExtensionFile = "libzelvo-web-extension.so";

struct Reply {
  enum class Kind { Json, Bytes, Error };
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

// A raw-body request whose body is still arriving. The body is read without
// holding the main thread: a large one can take a while to come in.
struct PendingBody {
  App::Impl* impl;
  Invocation inv;  // all but the payload
  std::shared_ptr<ReplySlot> slot;
  GObjectPtr<GInputStream> stream;
  Bytes body;  // the announced length and one byte more, allocated once
};

void on_body_read(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingBody> pending(static_cast<PendingBody*>(data));
  g_autoptr(GError) error = nullptr;
  gsize got = 0;
  const bool read = g_input_stream_read_all_finish(G_INPUT_STREAM(source), result, &got, &error);
  pending->stream.reset();
  const std::string& command = pending->inv.command;
  if (!read) {
    const std::string message = error ? error->message : "read failed";
    pending->slot->reject(fmt::format("The body of command {} could not be read: {}", command, message));
    return;
  }
  // The spare byte tells a body longer than announced.
  const std::size_t announced = pending->body.size() - 1;
  if (got != announced) {
    pending->slot->reject(
        fmt::format("The body of command {} is not the {} bytes announced", command, announced));
    return;
  }
  pending->body.resize(announced);
  ++pending->impl->road_counts.ipc_bodies;
  pending->inv.payload = std::move(pending->body);
  dispatch(*pending->impl, std::move(pending->inv), pending->slot);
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
  const char* length_text = request_headers ? soup_message_headers_get_one(request_headers, kLengthHeader) : nullptr;
  auto length = parse_announced_length(length_text ? length_text : "");
  if (!length) return slot->reject(fmt::format("The body of command {} came without its length", command));
  if (auto fits = check_body(impl, command, *length); !fits) return slot->reject(fits.error());
  std::erase_if(inv.headers, [](const auto& h) { return g_ascii_strcasecmp(h.first.c_str(), kLengthHeader) == 0; });
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) {
    if (*length != 0) return slot->reject(fmt::format("The body of command {} is missing", command));
    ++impl.road_counts.ipc_bodies;
    return dispatch(impl, std::move(inv), slot);
  }
  auto* pending = new PendingBody{&impl, std::move(inv), slot, GObjectPtr<GInputStream>(stream), {}};
  pending->body.reserve(static_cast<std::size_t>(*length) + 1);
  util::advise_huge_pages(pending->body.data(), pending->body.capacity());
  pending->body.resize(static_cast<std::size_t>(*length) + 1);
  g_input_stream_read_all_async(pending->stream.get(), pending->body.data(), pending->body.size(), G_PRIORITY_DEFAULT,
                                nullptr, on_body_read, pending);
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
