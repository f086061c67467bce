#include "command_call.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>

namespace zt {

namespace {

using zelvo::framework::Json;

class ReplyPromise : public zelvo::framework::Responder {
 public:
  explicit ReplyPromise(std::shared_ptr<std::promise<zelvo::Result<Json>>> promise) : promise_(std::move(promise)) {}
  void resolve(zelvo::framework::ReplyValue value) override {
    promise_->set_value(value.is_bytes() ? Json("<bytes>") : value.json());
  }
  void reject(std::string message) override { promise_->set_value(zelvo::err(std::move(message))); }

 private:
  std::shared_ptr<std::promise<zelvo::Result<Json>>> promise_;
};

}  // namespace

zelvo::Result<Json> call_command(const zelvo::framework::CommandTable& table, zelvo::framework::AppHandle& app,
                                 const std::string& command, Json payload, const std::string& webview,
                                 std::chrono::seconds limit) {
  auto promise = std::make_shared<std::promise<zelvo::Result<Json>>>();
  auto future = promise->get_future();
  zelvo::framework::Invocation inv;
  inv.command = command;
  inv.payload = std::move(payload);
  inv.webview_label = webview;
  inv.window_label = "main";
  inv.responder = std::make_unique<ReplyPromise>(promise);
  if (!zelvo::framework::command_dispatcher(table, app, std::move(inv))) return zelvo::err("no such command: " + command);
  if (future.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << command << " did not reply within " << limit.count() << " s";
    std::_Exit(3);
  }
  return future.get();
}

}  // namespace zt
