#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "fake_app.hpp"
#include "framework/command.hpp"
#include "framework/runtime.hpp"

using namespace zelvo;
using namespace zelvo::framework;

namespace {
struct Recorder : Responder {
  std::shared_ptr<std::promise<std::pair<bool, std::string>>> done = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  std::shared_ptr<std::atomic<int>> replies = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::thread::id> thread = std::make_shared<std::thread::id>();
  void resolve(ReplyValue v) override {
    ++*replies;
    *thread = std::this_thread::get_id();
    done->set_value({true, v.is_bytes() ? "<bytes>" : v.json().dump()});
  }
  void reject(std::string m) override {
    ++*replies;
    *thread = std::this_thread::get_id();
    done->set_value({false, m});
  }
};

struct Call {
  std::future<std::pair<bool, std::string>> result;
  std::shared_ptr<std::atomic<int>> replies;
  std::shared_ptr<std::thread::id> thread;
  bool handled;
};

Call call(const CommandTable& table, zt::FakeApp& app, std::string name, Invocation inv = {},
          std::string webview = "main", std::string window = "main") {
  auto r = std::make_unique<Recorder>();
  Call c{r->done->get_future(), r->replies, r->thread, false};
  inv.command = std::move(name);
  inv.webview_label = std::move(webview);
  inv.window_label = std::move(window);
  inv.responder = std::move(r);
  c.handled = main_webview_guard(table, app, std::move(inv));
  return c;
}

CommandTable sample_table() {
  CommandTable t;
  t.add("renderer_ready", CommandMode::Sync, [](CommandContext&) -> CommandResult { return nullptr; });
  t.add("set_close_to_tray", CommandMode::Sync, [](CommandContext& ctx) -> CommandResult {
    auto enabled = ZTRY(ctx.arg<bool>("enabled"));
    return enabled;
  });
  t.add("browser_view_close", CommandMode::Sync, [](CommandContext& ctx) -> CommandResult {
    auto tab = ZTRY(ctx.arg<std::string>("tabId"));
    auto forget = ZTRY(ctx.optional_arg<bool>("forgetLocal"));
    return nlohmann::json{{"tab", tab}, {"forget", forget ? nlohmann::json(*forget) : nlohmann::json(nullptr)}};
  });
  t.add("check_health", CommandMode::Async, [](CommandContext& ctx) -> CommandResult {
    auto port = ZTRY(ctx.arg<std::uint16_t>("port"));
    return port == 8888;
  });
  t.add("fails", CommandMode::Async, [](CommandContext&) -> CommandResult { return err("Backend is not ready"); });
  return t;
}
}  // namespace

TEST(Dispatcher, ArgumentErrorTexts) {
  zt::FakeApp app;
  const auto table = sample_table();
  struct Case {
    const char* command;
    nlohmann::json payload;
    bool ok;
    std::string reply;
  };
  const Case cases[] = {
      {"set_close_to_tray", nlohmann::json::object(), false,
       "invalid args `enabled` for command `set_close_to_tray`: command set_close_to_tray missing required key enabled"},
      {"set_close_to_tray", nlohmann::json::array(), false,
       "invalid args `enabled` for command `set_close_to_tray`: command set_close_to_tray missing required key enabled"},
      {"set_close_to_tray", {{"enabled", "yes"}}, false,
       "invalid args `enabled` for command `set_close_to_tray`: invalid type: string \"yes\", expected a boolean"},
      {"set_close_to_tray", {{"enabled", true}, {"extra", 1}}, true, "true"},
      {"browser_view_close", {{"tabId", "t1"}}, true, R"({"forget":null,"tab":"t1"})"},
      {"browser_view_close", {{"tabId", "t1"}, {"forgetLocal", "x"}}, false,
       "invalid args `forgetLocal` for command `browser_view_close`: invalid type: string \"x\", expected a boolean"},
      {"check_health", {{"port", 70000}}, false,
       "invalid args `port` for command `check_health`: invalid value: integer `70000`, expected u16"},
      {"check_health", {{"port", 8888}}, true, "true"},
      {"fails", nlohmann::json::object(), false, "Backend is not ready"},
  };
  for (const auto& c : cases) {
    Invocation inv;
    inv.payload = Json(c.payload);
    auto r = call(table, app, c.command, std::move(inv));
    ASSERT_TRUE(r.handled);
    ASSERT_EQ(r.result.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.command;
    const auto [ok, text] = r.result.get();
    EXPECT_EQ(ok, c.ok) << c.command << " " << c.payload.dump();
    EXPECT_EQ(text, c.reply) << c.command << " " << c.payload.dump();
    EXPECT_EQ(*r.replies, 1) << "exactly one reply";
  }
}

TEST(Dispatcher, BytesPayloadForAJsonCommand) {
  zt::FakeApp app;
  const auto table = sample_table();
  Invocation inv;
  inv.payload = Bytes{1, 2, 3};
  auto r = call(table, app, "set_close_to_tray", std::move(inv));
  EXPECT_EQ(r.result.get().second,
            "invalid args `enabled` for command `set_close_to_tray`: command set_close_to_tray expected a value for key "
            "enabled but the IPC call used a bytes payload");
}

TEST(Dispatcher, UnknownNamesAreNotHandledAndMatchingIsExact) {
  zt::FakeApp app;
  const auto table = sample_table();
  for (const char* name : {"Renderer_ready", "renderer_ready ", "renderer", "renderer_readyy", ""}) {
    auto r = call(table, app, name);
    EXPECT_FALSE(r.handled) << name;
    EXPECT_EQ(*r.replies, 0) << "the framework replies for unknown names";
  }
  EXPECT_EQ(command_not_found("nope"), "Command nope not found");
  EXPECT_TRUE(call(table, app, "renderer_ready").handled);
}

TEST(Dispatcher, GateRefusesEveryOtherWebviewWhateverTheName) {
  zt::FakeApp app;
  const auto table = sample_table();
  const std::pair<const char*, const char*> callers[] = {
      {"zelvo-browser-1", "main"}, {"main", "other"}, {"Main", "main"}, {"", ""}};
  for (const auto& [webview, window] : callers) {
    for (const char* name : {"renderer_ready", "nope"}) {
      auto r = call(table, app, name, {}, webview, window);
      EXPECT_TRUE(r.handled);
      auto [ok, text] = r.result.get();
      EXPECT_FALSE(ok);
      EXPECT_EQ(text, "Zelvo commands are only available to the main webview");
    }
  }
}

TEST(Dispatcher, SyncRepliesOnTheCallingThreadAsyncFromATask) {
  zt::FakeApp app;
  const auto table = sample_table();
  auto sync = call(table, app, "renderer_ready");
  EXPECT_EQ(*sync.replies, 1) << "replied before the dispatcher returned";
  EXPECT_EQ(*sync.thread, std::this_thread::get_id());
  Invocation inv;
  inv.payload = Json{{"port", 8888}};
  auto async = call(table, app, "check_health", std::move(inv));
  ASSERT_EQ(async.result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_NE(*async.thread, std::this_thread::get_id());
}

TEST(Dispatcher, ACommandThatThrowsStillRepliesOnce) {
  zt::FakeApp app;
  CommandTable t;
  t.add("throws_here", CommandMode::Sync, [](CommandContext&) -> CommandResult { throw std::runtime_error("bug"); });
  auto r = call(t, app, "throws_here");
  EXPECT_EQ(*r.replies, 1);
  EXPECT_FALSE(r.result.get().first);
}

// A raw body goes back for reuse once its command has run, whole, and before
// the reply: the page's next body may come as soon as the reply is out.
TEST(Dispatcher, ARawBodyIsGivenBackAfterItsCommandRanAndBeforeTheReply) {
  zt::FakeApp app;
  CommandTable t;
  std::vector<std::string> order;
  t.add("takes_body", CommandMode::Sync, [&](CommandContext& ctx) -> CommandResult {
    order.push_back("command saw " + std::to_string(ctx.raw_body() ? ctx.raw_body()->size() : 0));
    return nullptr;
  });
  struct Ordered : Recorder {
    std::vector<std::string>* order = nullptr;
    void resolve(ReplyValue v) override {
      order->push_back("reply");
      Recorder::resolve(std::move(v));
    }
  };
  auto responder = std::make_unique<Ordered>();
  responder->order = &order;
  Invocation inv;
  inv.command = "takes_body";
  inv.webview_label = inv.window_label = "main";
  inv.payload = Bytes(5, 7);
  inv.responder = std::move(responder);
  inv.recycle_body = [&](Bytes&& body) { order.push_back("given back " + std::to_string(body.size())); };
  ASSERT_TRUE(main_webview_guard(t, app, std::move(inv)));
  EXPECT_EQ(order, (std::vector<std::string>{"command saw 5", "given back 5", "reply"}));
}

TEST(Runtime, TasksRunConcurrentlyEvenWhenSomeBlock) {
  auto& rt = Runtime::instance();
  std::promise<void> release;
  auto released = release.get_future().share();
  std::vector<std::future<int>> blocked;
  for (int i = 0; i < 16; ++i) blocked.push_back(rt.spawn_with_result([released, i] {
    released.wait();
    return i;
  }));
  // A new task is not held up by sixteen blocked ones.
  auto quick = rt.spawn_with_result([] { return 42; });
  ASSERT_EQ(quick.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(quick.get(), 42);
  release.set_value();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(blocked[i].get(), i);
}
