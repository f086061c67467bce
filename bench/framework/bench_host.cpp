// The shell's framework with the shell's gate and command table, serving a
// one-module page from the app scheme: start-up as the shell does it, and
// command round trips through the real bridge.
//
//   zelvo-bench-host [startup|roundtrip|null|bytes] [--no-extension]
// The page shows the window through the window command first. In
// "roundtrip" mode it then times commands and prints one JSON line on
// standard output, and the program ends; "null" times only the null
// command, "bytes" only the bytes. With --no-extension the pages run
// without the web-process extension: bytes travel on ipc://.
//
// Bytes are timed both ways at 8 MiB and 64 MiB: the first call of each
// size in the process, then warm calls in a row (per call). The null
// command takes the script channel, the bytes the extension when it is
// loaded.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "framework/app.hpp"
#include "main/command_registry.hpp"
#include "util/huge_pages.hpp"

namespace {
namespace fw = zelvo::framework;
using Json = zelvo::framework::Json;

constexpr std::size_t kBig = 8 * 1024 * 1024;

const char* kIndex = R"HTML(<!doctype html><meta charset="utf-8"><title>bench</title>
<script type="module" src="/main.js"></script>)HTML";

const char* kMain = R"JS(
const z = window.__ZELVO__;
await z.invoke("plugin:window|show");
const timed = async (fn) => { const t = performance.now(); await fn(); return performance.now() - t; };
// The page's clock ticks in whole milliseconds, a few ticks per 8 MiB call:
// warm figures are several calls in a row, per call (ten at 8 MiB, three at
// 64 MiB, which take a hundred ticks and more each).
const inARow = async (n, fn) => {
  const t = performance.now();
  for (let i = 0; i < n; i++) await fn();
  return (performance.now() - t) / n;
};
async function nullCalls() {
  const n = 2000;
  await z.invoke("renderer_ready");
  const start = performance.now();
  for (let i = 0; i < n; i++) await z.invoke("renderer_ready");
  return ((performance.now() - start) * 1000) / n;
}
async function bytes(report) {
  const sizes = { 8: 8 * 1024 * 1024, 64: 64 * 1024 * 1024 };
  for (const mib of [8, 64]) {
    const big = new Uint8Array(sizes[mib]);
    for (let i = 0; i < big.length; i += 4096) big[i] = i & 255;
    const warmCalls = mib === 8 ? 10 : 3;
    report[`in${mib}First`] = await timed(() => z.invoke("bench_raw", big));
    report[`in${mib}Warm`] = await inARow(warmCalls, () => z.invoke("bench_raw", big));
    let got = 0;
    const fetchBytes = async () => { got = (await z.invoke("bench_bytes", { n: sizes[mib] })).length; };
    report[`out${mib}First`] = await timed(fetchBytes);
    report[`out${mib}Warm`] = await inARow(warmCalls, fetchBytes);
    if (got !== sizes[mib]) report.error = `a reply of ${got} bytes`;
  }
  // The figures of earlier runs, for comparison.
  report.rawMs = report.in8Warm;
  report.bytesMs = report.out8Warm;
}
if (location.search.includes("bytes")) {
  const report = {};
  await bytes(report);
  await z.invoke("bench_report", { report });
} else if (location.search.includes("null")) {
  await z.invoke("bench_report", { report: { nullUs: await nullCalls() } });
} else if (location.search.includes("roundtrip")) {
  const report = { nullUs: await nullCalls() };
  await bytes(report);
  await z.invoke("bench_report", { report });
}
)JS";

std::vector<std::uint8_t> bytes_of(const char* text) { return {text, text + std::char_traits<char>::length(text)}; }

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "startup";
  const bool no_extension = argc > 2 && std::string(argv[2]) == "--no-extension";
  fw::AppConfig config;
  if (no_extension) config.web_extension_dir = std::filesystem::path();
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
      {"main", "bench", mode == "startup" ? "index.html" : "index.html?" + mode, 760, 560, true, false, false, false});

  auto table = std::make_shared<fw::CommandTable>(zelvo::startup::build_command_table());
  table->add("bench_raw", fw::CommandMode::Sync, [](fw::CommandContext& ctx) -> fw::CommandResult {
    return Json(ctx.raw_body() ? ctx.raw_body()->size() : 0);
  });
  table->add("bench_bytes", fw::CommandMode::Sync, [](fw::CommandContext& ctx) -> fw::CommandResult {
    const auto n = ZTRY(ctx.optional_arg<std::uint64_t>("n")).value_or(kBig);
    // Filled as the shell's own large replies are (an attachment read):
    // in huge pages where the system allows.
    fw::Bytes out;
    out.reserve(n);
    zelvo::util::advise_huge_pages(out.data(), n);
    out.resize(n);
    for (std::size_t i = 0; i < out.size(); i += 4096) out[i] = static_cast<std::uint8_t>(i);
    return fw::ReplyValue(fw::RawBody{std::move(out)});
  }, fw::ReplyForm::Bytes);
  table->add("bench_report", fw::CommandMode::Sync, [](fw::CommandContext& ctx) -> fw::CommandResult {
    auto report = ZTRY(ctx.arg<Json>("report"));
    auto& app = static_cast<fw::App&>(ctx.app());
    const auto counts = app.road_counts();
    report["road"] = counts.extension_bodies > 0 ? "extension" : counts.ipc_bodies > 0 ? "ipc" : "none";
    std::printf("%s\n", report.dump().c_str());
    std::fflush(stdout);
    ctx.app().exit(0);
    return Json(nullptr);
  });

  config.byte_reply_commands = table->byte_reply_commands();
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
