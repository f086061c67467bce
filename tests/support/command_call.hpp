#pragma once
// Calls a command of a table as the page does, through the dispatcher, and
// waits for its one reply. An asynchronous command runs on the shared
// runtime: call those inside a forked child (run_in_child), never in the
// test process itself.
//
//   auto reply = zt::call_command(table, app, "desktop_update_bundle_status");
//   ASSERT_TRUE(reply) << reply.error();

#include <chrono>
#include <string>

#include "framework/command.hpp"
#include "util/result.hpp"

namespace zt {

zelvo::Result<zelvo::framework::Json> call_command(const zelvo::framework::CommandTable& table,
                                                   zelvo::framework::AppHandle& app, const std::string& command,
                                                   zelvo::framework::Json payload = zelvo::framework::Json::object(),
                                                   const std::string& webview = "main",
                                                   std::chrono::seconds limit = std::chrono::seconds(120));

}  // namespace zt
