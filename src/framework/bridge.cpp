// The command bridge: page script posts a message on the application web
// view's own content manager, and the handler answers through the reply
// object WebKit hands over with it.
//
// Who may call: the message must carry this launch's token, which only the
// script injected into the top frame of application pages holds; it must
// arrive on an application web view's content manager (isolated views have
// no handler at all); and that view must show a page of the application's
// origin. Which application view may run which command is then up to the
// invoke handler (the shell's gate) or, for framework commands, their grants.
//
// Replies: every request gets exactly one. The page receives a pair
// [kind, value]: 0 with JSON text, 1 with bytes as Base64 text, 2 with an
// error text; its `invoke` turns that into a resolved or rejected promise.
// Raw bodies come as Base64 text too: the message channel carries typed
// arrays as plain objects with one property per byte.

#include <fmt/format.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "framework/app_impl.hpp"
#include "framework/origin.hpp"
#include "framework/page_script.hpp"
#include "logging/log.hpp"
#include "util/crypto.hpp"

namespace zelvo::framework {

namespace {
constexpr const char* kTarget = "zelvo_desktop::framework::bridge";
constexpr int kReplyJson = 0;
constexpr int kReplyBytes = 1;
constexpr int kReplyError = 2;

// One request's reply object. WebKit's reply is not thread-safe, so it is
// only touched on the main thread; the first answer wins and later ones are
// dropped.
class ReplySlot : public std::enable_shared_from_this<ReplySlot> {
 public:
  ReplySlot(App::Impl& impl, WebKitScriptMessageReply* reply, std::string command)
      : impl_(impl), reply_(webkit_script_message_reply_ref(reply)), command_(std::move(command)) {}

  ~ReplySlot() {
    WebKitScriptMessageReply* reply = reply_;
    const bool answered = done_.load();
    std::string command = std::move(command_);
    auto finish = [reply, answered, command, &impl = impl_] {
      if (!answered) send(impl, reply, kReplyError, fmt::format("The command {} ended without a reply", command));
      webkit_script_message_reply_unref(reply);
    };
    if (impl_.on_main())
      finish();
    else
      impl_.app.post_to_main(finish);
  }

  bool answered() const { return done_.load(); }

  void resolve(ReplyValue value) {
    if (done_.exchange(true)) return;
    if (value.is_bytes()) {
      std::string text = util::base64_encode(value.bytes());
      on_main([self = shared_from_this(), text = std::move(text)] { send(self->impl_, self->reply_, kReplyBytes, text); });
    } else {
      std::string text = value.json().dump(-1, ' ', false, Json::error_handler_t::replace);
      on_main([self = shared_from_this(), text = std::move(text)] { send(self->impl_, self->reply_, kReplyJson, text); });
    }
  }

  void reject(std::string message) {
    if (done_.exchange(true)) return;
    on_main([self = shared_from_this(), message = std::move(message)] {
      send(self->impl_, self->reply_, kReplyError, message);
    });
  }

 private:
  void on_main(std::function<void()> fn) {
    if (impl_.on_main())
      fn();
    else
      impl_.app.post_to_main(std::move(fn));
  }

  static void send(App::Impl& impl, WebKitScriptMessageReply* reply, int kind, const std::string& text) {
    JSCValue* value =
        jsc_value_new_array(impl.reply_context, G_TYPE_INT, kind, G_TYPE_STRING, text.c_str(), G_TYPE_NONE);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }

  App::Impl& impl_;
  WebKitScriptMessageReply* reply_;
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
  JSCValue* v;
  Prop(JSCValue* object, const char* name) : v(jsc_value_object_get_property(object, name)) {}
  ~Prop() {
    if (v) g_object_unref(v);
  }
  Prop(const Prop&) = delete;
  Prop& operator=(const Prop&) = delete;
  bool is_string() const { return v && jsc_value_is_string(v); }
  std::string text() const {
    char* s = jsc_value_to_string(v);
    std::string out = s ? s : "";
    g_free(s);
    return out;
  }
};

bool token_matches(const std::string& expected, JSCValue* message) {
  Prop token(message, "t");
  if (!token.is_string()) return false;
  return util::constant_time_equal(expected, token.text());
}

void handle_message(WebviewEntry& entry, JSCValue* message, WebKitScriptMessageReply* reply) {
  App::Impl& impl = *entry.impl;
  const bool is_object = jsc_value_is_object(message);
  std::string command;
  if (is_object) {
    Prop c(message, "c");
    if (c.is_string()) command = c.text();
  }
  auto slot = std::make_shared<ReplySlot>(impl, reply, command);

  const char* uri = webkit_web_view_get_uri(entry.view);
  if (!is_object || !token_matches(impl.token, message) || !uri || !is_app_origin_url(uri)) {
    log::warn(kTarget, "Refused a command from a frame without the app's bridge ({})", uri ? uri : "no page");
    slot->reject(std::string(kOnlyMainWebview));
    return;
  }

  Invocation inv;
  inv.command = command;
  inv.webview_label = entry.label;
  inv.window_label = entry.window_label;
  {
    Prop body(message, "b");
    if (body.is_string()) {
      auto bytes = util::base64_decode(body.text());
      if (!bytes) {
        slot->reject(fmt::format("The body of command {} is not valid Base64", command));
        return;
      }
      inv.payload = std::move(*bytes);
    } else {
      Prop payload(message, "p");
      Json parsed = payload.is_string() ? Json::parse(payload.text(), nullptr, false) : Json::object();
      if (parsed.is_discarded()) {
        slot->reject(fmt::format("The arguments of command {} are not valid JSON", command));
        return;
      }
      inv.payload = std::move(parsed);
    }
  }
  {
    Prop headers(message, "h");
    if (headers.is_string()) {
      Json h = Json::parse(headers.text(), nullptr, false);
      if (h.is_object())
        for (auto& [name, value] : h.items())
          if (value.is_string()) inv.headers.emplace_back(name, value.get<std::string>());
    }
  }
  inv.responder = std::make_unique<BridgeResponder>(slot);

  if (command.rfind("plugin:", 0) == 0) {
    auto grant = impl.plugin_grants.find(command);
    const bool allowed = grant != impl.plugin_grants.end() &&
                         std::find(grant->second.begin(), grant->second.end(), entry.label) != grant->second.end();
    if (!allowed || !command_dispatcher(impl.plugin_commands, impl.app, std::move(inv)))
      slot->reject(fmt::format("Command {} not allowed by ACL", command));
    return;
  }
  // An unknown name leaves the invocation with us; the reply is ours to send.
  if (!impl.invoke || !impl.invoke(impl.app, std::move(inv))) slot->reject(command_not_found(command));
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  handle_message(*static_cast<WebviewEntry*>(data), message, reply);
  return TRUE;
}

void on_script_finished(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
}
}  // namespace

void App::Impl::attach_bridge(WebviewEntry& entry) {
  webkit_user_content_manager_register_script_message_handler_with_reply(entry.content_manager, kBridgeChannel,
                                                                         nullptr);
  const std::string signal = std::string("script-message-with-reply-received::") + kBridgeChannel;
  g_signal_connect(entry.content_manager, signal.c_str(), G_CALLBACK(on_script_message), &entry);

  const std::string source = bridge_page_script(token);
  const std::string pattern = app_origin() + "/*";
  const char* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(entry.content_manager, script);
  webkit_user_script_unref(script);
}

void App::Impl::deliver_event(const std::string& event, const std::string& payload_json) {
  auto* entry = webview("main");
  if (!entry || entry->kind != WebviewKind::Application) return;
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
};

void on_eval_finished(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EvalCall> call(static_cast<EvalCall*>(data));
  GError* error = nullptr;
  JSCValue* value =
      call->as_function
          ? webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error)
          : webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    std::string message = error ? error->message : "script failed";
    if (error) g_error_free(error);
    call->done(Error(std::move(message)));
    return;
  }
  char* json = jsc_value_to_json(value, 0);
  std::string text = json ? json : "null";
  g_free(json);
  g_object_unref(value);
  call->done(std::move(text));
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
    auto* call = new EvalCall{std::move(done), as_async_function};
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

}  // namespace zelvo::framework
