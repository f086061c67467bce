/*
 * Sends one command into a command table and turns its possibly late answer into a plain
 * CommandReply. call_command builds an invocation whose responder fulfils a promise, passes it to
 * the gate or the dispatcher, and then waits on the matching future. A reply given during the
 * dispatch and one given later take the same path.
 */
#include "command_call.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>

namespace zt {

namespace fw = zelvo::framework;

zelvo::Result<zelvo::framework::Json> CommandReply::result() const {
  if (!ok) return zelvo::err(error);
  return value;
}

std::string CommandReply::line() const {
  // The error is tested first, and bytes before the value, because a byte reply leaves the value
  // null and would otherwise print as "null".
  if (!ok) return "error: " + error;
  if (bytes) return "<bytes>";
  return value.dump();
}

namespace {

// Fulfils the promise with either outcome. A promise can be set only once, so a second reply
// through the same responder would throw std::future_error.
class PromiseResponder final : public fw::Responder {
 public:
  explicit PromiseResponder(std::shared_ptr<std::promise<CommandReply>> promise) : promise_(std::move(promise)) {}
  void resolve(fw::ReplyValue value) override {
    CommandReply reply;
    reply.ok = true;
    if (value.is_bytes())
      reply.bytes = std::move(value.bytes());
    else if (value.is_json_text())
      reply.value = fw::Json::parse(value.json_text());
    else
      reply.value = value.json();
    promise_->set_value(std::move(reply));
  }
  void reject(std::string message) override {
    CommandReply reply;
    reply.error = std::move(message);
    promise_->set_value(std::move(reply));
  }

 private:
  // Shared because a command that outlasts the limit may still reply after call_command has
  // returned.
  std::shared_ptr<std::promise<CommandReply>> promise_;
};

}  // namespace

CommandReply call_command(const fw::CommandTable& table, fw::AppHandle& app, CommandRequest request,
                          CommandEntry entry, std::chrono::seconds limit) {
  auto promise = std::make_shared<std::promise<CommandReply>>();
  auto future = promise->get_future();
  fw::Invocation invocation;
  // Copied, not moved, since the name is needed again below for the error texts.
  invocation.command = request.command;
  invocation.payload = std::move(request.payload);
  invocation.headers = std::move(request.headers);
  invocation.webview_label = std::move(request.webview_label);
  invocation.window_label = std::move(request.window_label);
  invocation.responder = std::make_unique<PromiseResponder>(promise);
  const bool handled = entry == CommandEntry::Gate ? fw::main_webview_guard(table, app, std::move(invocation))
                                                   : fw::command_dispatcher(table, app, std::move(invocation));
  if (!handled) {
    CommandReply unknown;
    unknown.error = fw::command_not_found(request.command);
    unknown.during_dispatch = true;
    return unknown;
  }
  // A zero wait only polls. A command on another thread also counts as "during" if it replied
  // before this point.
  const bool during_dispatch = future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  if (!during_dispatch && future.wait_for(limit) != std::future_status::ready) {
    // ADD_FAILURE does not end the test, so the caller still needs a reply to work with; `replied`
    // tells it apart from a real rejection.
    ADD_FAILURE() << request.command << " did not reply within " << limit.count() << " s";
    CommandReply none;
    none.error = "no reply";
    none.replied = false;
    return none;
  }
  CommandReply reply = future.get();
  reply.during_dispatch = during_dispatch;
  return reply;
}

CommandReply call_command(const fw::CommandTable& table, fw::AppHandle& app, std::string command, fw::Json payload,
                          CommandEntry entry) {
  CommandRequest request;
  request.command = std::move(command);
  request.payload = std::move(payload);
  return call_command(table, app, std::move(request), entry);
}

}  // namespace zt
