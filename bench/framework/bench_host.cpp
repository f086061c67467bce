// The shell's framework with the shell's gate and command table, serving a
// one-module page from the app scheme: start-up as the shell does it, and
// command round trips through the real bridge.
//
//   zelvo-bench-host [startup|roundtrip]
// The page shows the window through the window command first. In
// "roundtrip" mode it then times commands and prints one JSON line on
// standard output, and the program ends.

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "framework/app.hpp"
#include "main/command_registry.hpp"

namespace {
namespace fw = zelvo::framework;
using Json = zelvo::framework::Json;

constexpr std::size_t kBig = 8 * 1024 * 1024;

const char* kIndex = R"HTML(<!doctype html><meta charset="utf-8"><title>bench</title>
<script type="module" src="/main.js"></script>)HTML";

const char* kMain = R"JS(
const z = window.__ZELVO__;
await z.invoke("plugin:window|show");
if (location.search.includes("roundtrip")) {
  const n = 2000;
  await z.invoke("renderer_ready");
  let start = performance.now();
  for (let i = 0; i < n; i++) await z.invoke("renderer_ready");
  const nullUs = ((performance.now() - start) * 1000) / n;
  const big = new Uint8Array(8 * 1024 * 1024);
  for (let i = 0; i < big.length; i++) big[i] = i & 255;
  const rounds = 5;
  start = performance.now();
  for (let i = 0; i < rounds; i++) await z.invoke("bench_raw", big);
  const rawMs = (performance.now() - start) / rounds;
  start = performance.now();
  let back = 0;
  for (let i = 0; i < rounds; i++) back += (await z.invoke("bench_bytes")).length;
  const bytesMs = (performance.now() - start) / rounds;
  await z.invoke("bench_report", { report: { nullUs, rawMs, bytesMs, bytesBack: back / rounds } });
}
)JS";

std::vector<std::uint8_t> bytes_of(const char* text) { return {text, text + std::char_traits<char>::length(text)}; }

}  // namespace

int main(int argc, char** argv) {
  const bool roundtrip = argc > 1 && std::string(argv[1]) == "roundtrip";
  fw::AppConfig config;
  config.identifier = "ai.zelvo.bench";
  config.assets = [](std::string_view request) {
    fw::AssetResponse r;
    const std::string path(request.substr(0, request.find_first_of("?#")));
    if (path == "/main.js") {
      r.content_type = "text/javascript";
      r.body = bytes_of(kMain);
    } else {
      r.content_type = "text/html";
      r.content_security_policy = "default-src 'self'; script-src 'self'; connect-src 'self' ipc:";
      r.body = bytes_of(kIndex);
    }
    return r;
  };
  config.windows.push_back(
      {"main", "bench", roundtrip ? "index.html?roundtrip" : "index.html", 760, 560, true, false, false, false});

  auto table = std::make_shared<fw::CommandTable>(zelvo::startup::build_command_table());
  table->add("bench_raw", fw::CommandMode::Sync, [](fw::CommandContext& ctx) -> fw::CommandResult {
    return Json(ctx.raw_body() ? ctx.raw_body()->size() : 0);
  });
  table->add("bench_bytes", fw::CommandMode::Sync, [](fw::CommandContext&) -> fw::CommandResult {
    fw::Bytes out(kBig);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i);
    return fw::ReplyValue(fw::RawBody{std::move(out)});
  });
  table->add("bench_report", fw::CommandMode::Sync, [](fw::CommandContext& ctx) -> fw::CommandResult {
    auto report = ZTRY(ctx.arg<Json>("report"));
    std::printf("%s\n", report.dump().c_str());
    std::fflush(stdout);
    ctx.app().exit(0);
    return Json(nullptr);
  });

  fw::AppBuilder builder(std::move(config));
  builder.invoke_handler([table](fw::App& app, fw::Invocation&& inv) {
    return fw::main_webview_guard(*table, app, std::move(inv));
  });
  for (const auto& key : fw::window_plugin_commands()) builder.grant({key, {"main"}});
  auto app = builder.build();
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  const int code = app.value()->run(nullptr);
  std::fflush(nullptr);
  std::_Exit(code);
}
