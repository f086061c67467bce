// Bytes between the page and the shell under a real X server: through the
// web-process extension and, without it, through the script channel and
// ipc://. Every case says which road carried the bytes.

#include <dirent.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "framework/app.hpp"
#include "harness.hpp"

namespace {
namespace fw = zelvo::framework;
using Json = zelvo::framework::Json;
using zt::html;
using zt::js;
using zt::after;
using zt::in_app_process;

constexpr const char* kBlobInside =
    "A Blob or File can only be sent as the whole body of a command, not inside its arguments";

// What a command with a refusal of its own answers for too large a body.
constexpr const char* kWordedRefusal = "Worded chunk is too large.";

enum class Road { Extension, Fallback };

// Every byte value both ways, an empty body, a view with an offset, a Blob
// and a File, and bodies at and over their command's own limit, with the
// shell's text and with the command's own.
constexpr const char* kRoundTrips = R"JS(
import { z, report, finish, settle } from "./harness.js";
const all = new Uint8Array(256);
for (let i = 0; i < 256; i++) all[i] = i;
const buffer = new ArrayBuffer(300);
const view = new Uint8Array(buffer, 7, 256);
view.set(all);
new Uint8Array(buffer)[6] = 99;
new Uint8Array(buffer)[263] = 99;
const same = (r) => r.ok && r.ok.bytes && r.ok.bytes.length === 256 && r.ok.bytes.every((b, i) => b === i);
const results = {
  all: await settle(z.invoke("echo_bytes", all)),
  empty: await settle(z.invoke("echo_bytes", new Uint8Array(0))),
  view: await settle(z.invoke("echo_bytes", view)),
  arrayBuffer: await settle(z.invoke("echo_bytes", all.slice().buffer)),
  blob: await settle(z.invoke("echo_bytes", new Blob([all]))),
  file: await settle(z.invoke("echo_bytes", new File([all], "drop.bin"))),
  inside: await settle(z.invoke("echo_bytes", { file: new Blob([all]) })),
  reply: await settle(z.invoke("bytes_of", { n: 256 })),
  emptyReply: await settle(z.invoke("bytes_of", { n: 0 })),
  limited: await settle(z.invoke("limited", new Uint8Array(5))),
  underLimit: await settle(z.invoke("limited", new Uint8Array(4))),
  worded: await settle(z.invoke("worded", new Uint8Array(5))),
  wordedAtLimit: await settle(z.invoke("worded", new Uint8Array(4))),
  parallel: await Promise.all([1, 2, 3].map((n) => settle(z.invoke("echo_bytes", all.subarray(0, n * 50))))),
};
await report("bytes", {
  all: same(results.all),
  empty: results.empty,
  view: same(results.view),
  arrayBuffer: same(results.arrayBuffer),
  blob: same(results.blob),
  file: same(results.file),
  inside: results.inside,
  reply: same(results.reply),
  emptyReply: results.emptyReply,
  limited: results.limited,
  underLimit: results.underLimit,
  worded: results.worded,
  wordedAtLimit: results.wordedAtLimit,
  parallel: results.parallel.map((r) => r.ok && r.ok.bytes.length),
});
await finish();
)JS";

class BytesRoads : public ::testing::TestWithParam<Road> {};

TEST_P(BytesRoads, EveryByteValueCrossesIntactBothWays) {
  const Road road = GetParam();
  in_app_process([road] {
              zt::Harness h({{"/index.html", html(R"(<!doctype html><script type="module" src="/main.js"></script>)")},
                             {"/main.js", js(kRoundTrips)}});
              if (road == Road::Fallback) h.web_extension_dir = std::filesystem::path();
              h.body_limit = [](std::string_view command) -> std::optional<fw::CommandBodyLimit> {
                if (command == "limited") return fw::CommandBodyLimit{4, ""};
                if (command == "worded") return fw::CommandBodyLimit{4, kWordedRefusal};
                return std::nullopt;
              };
              std::vector<fw::Bytes> received;
              std::atomic<int> limited_runs{0};
              std::atomic<int> worded_runs{0};
              h.commands().add("echo_bytes", fw::CommandMode::Sync, [&](fw::CommandContext& ctx) -> fw::CommandResult {
                if (!ctx.raw_body()) return zelvo::Error("no body");
                received.push_back(*ctx.raw_body());
                return fw::ReplyValue(fw::RawBody{*ctx.raw_body()});
              });
              h.commands().add("bytes_of", fw::CommandMode::Async, [](fw::CommandContext& ctx) -> fw::CommandResult {
                const auto n = ZTRY(ctx.arg<std::uint32_t>("n"));
                fw::Bytes out(n);
                for (std::uint32_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i);
                return fw::ReplyValue(fw::RawBody{std::move(out)});
              }, fw::ReplyForm::Bytes);
              h.commands().add("limited", fw::CommandMode::Sync, [&](fw::CommandContext& ctx) -> fw::CommandResult {
                ++limited_runs;
                return Json(ctx.raw_body()->size());
              });
              h.commands().add("worded", fw::CommandMode::Sync, [&](fw::CommandContext& ctx) -> fw::CommandResult {
                ++worded_runs;
                return Json(ctx.raw_body()->size());
              });
              fw::RoadCounts counts;
              h.on_report = [&](fw::App& app, const zt::Report&) { counts = app.road_counts(); };
              ASSERT_EQ(h.run(), 0);
              const Json* r = h.report("bytes");
              ASSERT_NE(r, nullptr);
              SCOPED_TRACE(r->dump());
              Json results = *r;
              EXPECT_EQ(results["all"], true);
              EXPECT_EQ(results["empty"], Json({{"ok", {{"bytes", Json::array()}}}}));
              EXPECT_EQ(results["view"], true) << "a view was sent with bytes outside it";
              EXPECT_EQ(results["arrayBuffer"], true);
              EXPECT_EQ(results["blob"], true);
              EXPECT_EQ(results["file"], true);
              EXPECT_EQ(results["inside"], Json({{"err", kBlobInside}}));
              EXPECT_EQ(results["reply"], true);
              EXPECT_EQ(results["emptyReply"], Json({{"ok", {{"bytes", Json::array()}}}}));
              EXPECT_EQ(results["limited"], Json({{"err", "The body of command limited is 5 bytes; it takes at most 4"}}));
              EXPECT_EQ(results["underLimit"], Json({{"ok", 4}}));
              EXPECT_EQ(results["parallel"], Json::array({50, 100, 150}));
              EXPECT_EQ(results["worded"], Json({{"err", kWordedRefusal}})) << "the command's own refusal was not used";
              EXPECT_EQ(results["wordedAtLimit"], Json({{"ok", 4}}));
              EXPECT_EQ(limited_runs.load(), 1) << "a body over its limit reached the command";
              EXPECT_EQ(worded_runs.load(), 1) << "a body over its limit reached the command";
              // What the shell received: the view's bytes only, every value.
              fw::Bytes all(256);
              for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
              ASSERT_GE(received.size(), 6U);
              EXPECT_EQ(received[0], all);
              EXPECT_TRUE(received[1].empty());
              EXPECT_EQ(received[2], all);

              // The road that carried them. The calls before the report:
              // eleven bodies taken (three in parallel; the two over their limits
              // never copied), two byte-reply calls without a body, and the report.
              if (road == Road::Extension) {
                EXPECT_TRUE(h.app().web_extension_enabled());
                EXPECT_EQ(counts.extension_bodies, 11U) << "the extension did not carry the bodies";
                EXPECT_EQ(counts.extension_byte_replies, 11U);
                // The first reply of bytes_of, a command without a body, came in
                // a file of the shell's; its second, in the call's own file.
                EXPECT_EQ(counts.replies_in_call_file, 10U) << "a byte reply did not come back in the call's file";
                EXPECT_EQ(counts.ipc_bodies, 0U);
                EXPECT_EQ(counts.channel_calls, 1U) << "only the report, a call without a body, takes the channel";
              } else {
                EXPECT_FALSE(h.app().web_extension_enabled());
                EXPECT_EQ(counts.extension_calls, 0U);
                EXPECT_EQ(counts.ipc_bodies, 11U);
                // The byte-reply calls take ipc:// for their replies.
                EXPECT_EQ(counts.ipc_calls, 13U);
                EXPECT_EQ(counts.ipc_pieces, 0U) << "a small body came in pieces";
                EXPECT_EQ(counts.channel_calls, 1U);
              }
  });
}

// Large byte replies one after another, of one length and of others, the
// first in a file of the shell's and the rest in the call's own file:
// replies the page holds never change, and each is its own buffer of
// exactly its length.
constexpr const char* kHeldReplies = R"JS(
import { z, report, finish } from "./harness.js";
const n = 512 * 1024;
const get = (length, seed) => z.invoke("pattern", { n: length, seed });
const holds = (a, length, seed) => a instanceof Uint8Array && a.length === length && a.byteOffset === 0 &&
  a.buffer.byteLength === length && a.every((b, i) => b === ((i + seed) & 255));
const first = await get(n, 1);
const second = await get(n, 2);
const third = await get(n, 3);
const longer = await get(n + 1, 4);
const back = await get(n, 5);
const again = await get(n, 6);
const small = await get(1000, 7);
const held = [first, second, third, longer, back, again, small];
await report("held", {
  intact: [holds(first, n, 1), holds(second, n, 2), holds(third, n, 3), holds(longer, n + 1, 4),
           holds(back, n, 5), holds(again, n, 6), holds(small, 1000, 7)],
  buffers: new Set(held.map((a) => a.buffer)).size,
});
await finish();
)JS";

TEST_P(BytesRoads, HeldRepliesNeverChangeWhenLaterRepliesHaveTheirLength) {
  const Road road = GetParam();
  in_app_process([road] {
    zt::Harness h({{"/index.html", html(R"(<!doctype html><script type="module" src="/main.js"></script>)")},
                   {"/main.js", js(kHeldReplies)}});
    if (road == Road::Fallback) h.web_extension_dir = std::filesystem::path();
    // Every byte value, shifted by the seed so that no two replies agree.
    h.commands().add("pattern", fw::CommandMode::Async, [](fw::CommandContext& ctx) -> fw::CommandResult {
      const auto n = ZTRY(ctx.arg<std::uint32_t>("n"));
      const auto seed = ZTRY(ctx.arg<std::uint32_t>("seed"));
      fw::Bytes out(n);
      for (std::uint32_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i + seed);
      return fw::ReplyValue(fw::RawBody{std::move(out)});
    }, fw::ReplyForm::Bytes);
    fw::RoadCounts counts;
    h.on_report = [&](fw::App& app, const zt::Report&) { counts = app.road_counts(); };
    ASSERT_EQ(h.run(), 0);
    const Json* r = h.report("held");
    ASSERT_NE(r, nullptr);
    SCOPED_TRACE(r->dump());
    EXPECT_EQ((*r)["intact"], Json::array({true, true, true, true, true, true, true}));
    EXPECT_EQ((*r)["buffers"], 7) << "two replies share one buffer";
    if (road == Road::Extension) {
      EXPECT_EQ(counts.extension_byte_replies, 7U) << "the extension did not carry the replies";
    } else {
      EXPECT_EQ(counts.extension_byte_replies, 0U);
    }
  });
}

// Which road each call takes: without a body and to a command that answers
// with JSON, the script channel; with a body, or to a command that answers
// with bytes, the extension when it is loaded, and ipc:// without it.
constexpr const char* kRoadPerCall = R"JS(
import { z, report, finish, settle } from "./harness.js";
const outcomes = [
  await settle(z.invoke("probe")),
  await settle(z.invoke("probe", { list: [1, 2] })),
  await settle(z.invoke("probe", {}, { headers: { "x-zelvo-ask": "1" } })),
  await settle(z.invoke("probe_bytes", { n: 3 })),
  await settle(z.invoke("probe_bytes", { n: 0, fail: true })),
  await settle(z.invoke("probe", new Uint8Array([1, 2, 3]))),
  await settle(z.invoke("probe", new Blob([new Uint8Array([4])]))),
];
await report("roads", outcomes);
await finish();
)JS";

TEST_P(BytesRoads, EachCallTakesTheRoadItsBodyAndReplyNeed) {
  const Road road = GetParam();
  in_app_process([road] {
    zt::Harness h({{"/index.html", html(R"(<!doctype html><script type="module" src="/main.js"></script>)")},
                   {"/main.js", js(kRoadPerCall)}});
    if (road == Road::Fallback) h.web_extension_dir = std::filesystem::path();
    // Each probe notes which road's counter moved since the one before.
    fw::RoadCounts last;
    std::vector<std::string> roads;
    auto note_road = [&](fw::CommandContext& ctx) {
      const fw::RoadCounts now = static_cast<fw::App&>(ctx.app()).road_counts();
      std::string moved;
      if (now.extension_calls > last.extension_calls) moved += "extension";
      if (now.channel_calls > last.channel_calls) moved += "channel";
      if (now.ipc_calls > last.ipc_calls) moved += "ipc";
      roads.push_back(moved);
      last = now;
    };
    h.commands().add("probe", fw::CommandMode::Sync, [&](fw::CommandContext& ctx) -> fw::CommandResult {
      note_road(ctx);
      return Json(ctx.raw_body() ? "body" : "json");
    });
    h.commands().add("probe_bytes", fw::CommandMode::Sync, [&](fw::CommandContext& ctx) -> fw::CommandResult {
      note_road(ctx);
      if (ZTRY(ctx.optional_arg<bool>("fail")).value_or(false)) return zelvo::Error("no bytes today");
      const auto n = ZTRY(ctx.arg<std::uint32_t>("n"));
      fw::Bytes out(n);
      for (std::uint32_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i + 1);
      return fw::ReplyValue(fw::RawBody{std::move(out)});
    }, fw::ReplyForm::Bytes);
    ASSERT_EQ(h.run(), 0);
    const Json* r = h.report("roads");
    ASSERT_NE(r, nullptr);
    SCOPED_TRACE(r->dump());
    const Json bytes = Json({{"ok", {{"bytes", Json::array({1, 2, 3})}}}});
    EXPECT_EQ(*r, Json::array({Json({{"ok", "json"}}), Json({{"ok", "json"}}), Json({{"ok", "json"}}), bytes,
                               Json({{"err", "no bytes today"}}), Json({{"ok", "body"}}), Json({{"ok", "body"}})}));
    const std::vector<std::string> expected =
        road == Road::Extension
            ? std::vector<std::string>{"channel", "channel", "channel", "extension", "extension", "extension",
                                       "extension"}
            : std::vector<std::string>{"channel", "channel", "channel", "ipc", "ipc", "ipc", "ipc"};
    EXPECT_EQ(roads, expected);
  });
}

INSTANTIATE_TEST_SUITE_P(Roads, BytesRoads, ::testing::Values(Road::Extension, Road::Fallback),
                         [](const auto& road) { return road.param == Road::Extension ? "Extension" : "Fallback"; });

// Byte replies of several MiB without the extension, as the responses of
// ipc://: each arrives whole and in order.
constexpr const char* kLargeChannelReplies = R"JS(
import { z, report, finish } from "./harness.js";
const results = [];
for (const [i, mib] of [1, 2, 8, 64].entries()) {
  const seed = i + 1;
  try {
    const a = await z.invoke("pattern", { n: mib * 1024 * 1024, seed });
    let firstWrong = -1;
    for (let j = 0; j < a.length; j++)
      if (a[j] !== ((j * 7 + seed) & 255)) { firstWrong = j; break; }
    results.push({ length: a.length, firstWrong });
  } catch (e) {
    results.push({ err: String(e) });
  }
}
await report("large", results);
await finish();
)JS";

TEST(BytesGui, LargeByteRepliesWithoutTheExtensionArriveWhole) {
  in_app_process([] {
    zt::Harness h({{"/index.html", html(R"(<!doctype html><script type="module" src="/main.js"></script>)")},
                   {"/main.js", js(kLargeChannelReplies)}});
    h.web_extension_dir = std::filesystem::path();
    h.commands().add("pattern", fw::CommandMode::Async, [](fw::CommandContext& ctx) -> fw::CommandResult {
      const auto n = ZTRY(ctx.arg<std::uint32_t>("n"));
      const auto seed = ZTRY(ctx.arg<std::uint32_t>("seed"));
      fw::Bytes out(n);
      for (std::uint32_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + seed);
      return fw::ReplyValue(fw::RawBody{std::move(out)});
    }, fw::ReplyForm::Bytes);
    fw::RoadCounts counts;
    h.on_report = [&](fw::App& app, const zt::Report&) { counts = app.road_counts(); };
    // WebKit reads a response 8 KiB at a time: room for a loaded machine.
    ASSERT_EQ(h.run(std::chrono::seconds(180)), 0);
    const Json* r = h.report("large");
    ASSERT_NE(r, nullptr);
    SCOPED_TRACE(r->dump());
    Json expected = Json::array();
    for (int mib : {1, 2, 8, 64}) expected.push_back(Json({{"length", mib * 1024 * 1024}, {"firstWrong", -1}}));
    EXPECT_EQ(*r, expected);
    EXPECT_EQ(counts.extension_calls, 0U);
    EXPECT_EQ(counts.ipc_calls, 4U) << "the replies did not come on ipc://";
    EXPECT_EQ(counts.channel_calls, 1U) << "only the report takes the script channel";
  });
}

// Bodies larger than one piece without the extension: sent as pieces, a few
// under way at once, they reach their command whole and in order, also more
// at once than the shell takes bodies in pieces; a body of exactly one piece
// goes whole; a body over its command's limit is refused with the command's
// own text, once, and never runs it.
constexpr const char* kBodiesInPieces = R"JS(
import { z, report, finish, settle } from "./harness.js";
const piece = 8 * 1024 * 1024;
const pattern = (n, seed) => {
  const a = new Uint8Array(n);
  for (let i = 0; i < n; i++) a[i] = (i * 31 + (i >> 13) + seed) & 255;
  return a;
};
const sum = (n, seed) => z.invoke("checksum", pattern(n, seed), { headers: { "x-seed": String(seed) } });
await report("pieces", {
  onePiece: await settle(sum(piece, 1)),
  justOver: await settle(sum(piece + 1, 2)),
  three: await settle(sum(2 * piece + 4096, 3)),
  together: await Promise.all([[3 * piece - 7, 4], [piece + 12345, 5], [piece + 3, 8], [piece + 4, 9], [piece + 5, 10]]
    .map(([n, seed]) => settle(sum(n, seed)))),
  refused: await settle(z.invoke("capped", pattern(2 * piece + 1, 6))),
  after: await settle(sum(piece + 2, 7)),
});
await finish();
)JS";

TEST(BytesGui, BodiesLargerThanAPieceArriveWholeWithoutTheExtension) {
  in_app_process([] {
    zt::Harness h({{"/index.html", html(R"(<!doctype html><script type="module" src="/main.js"></script>)")},
                   {"/main.js", js(kBodiesInPieces)}});
    h.web_extension_dir = std::filesystem::path();
    h.body_limit = [](std::string_view command) -> std::optional<fw::CommandBodyLimit> {
      if (command == "capped") return fw::CommandBodyLimit{2 * fw::kIpcPieceBytes, kWordedRefusal};
      return std::nullopt;
    };
    // Answers the body's length and the offset of its first byte that is
    // not the page's pattern (-1: none), and that it saw its header.
    h.commands().add("checksum", fw::CommandMode::Async, [](fw::CommandContext& ctx) -> fw::CommandResult {
      const fw::Bytes* body = ctx.raw_body();
      if (!body) return zelvo::Error("no body");
      const auto seed_text = ctx.header("x-seed");
      if (!seed_text) return zelvo::Error("no seed header");
      const int seed = std::atoi(seed_text->c_str());
      long long first_wrong = -1;
      for (std::size_t i = 0; i < body->size(); ++i)
        if ((*body)[i] != static_cast<std::uint8_t>(i * 31 + (i >> 13) + seed)) {
          first_wrong = static_cast<long long>(i);
          break;
        }
      return Json({{"length", body->size()}, {"firstWrong", first_wrong}});
    });
    std::atomic<int> capped_runs{0};
    h.commands().add("capped", fw::CommandMode::Sync, [&](fw::CommandContext&) -> fw::CommandResult {
      ++capped_runs;
      return Json(nullptr);
    });
    fw::RoadCounts counts;
    h.on_report = [&](fw::App& app, const zt::Report&) { counts = app.road_counts(); };
    ASSERT_EQ(h.run(std::chrono::seconds(120)), 0);
    const Json* r = h.report("pieces");
    ASSERT_NE(r, nullptr);
    SCOPED_TRACE(r->dump());
    const auto whole = [](std::uint64_t n) { return Json({{"ok", {{"length", n}, {"firstWrong", -1}}}}); };
    const std::uint64_t piece = fw::kIpcPieceBytes;
    EXPECT_EQ((*r)["onePiece"], whole(piece));
    EXPECT_EQ((*r)["justOver"], whole(piece + 1));
    EXPECT_EQ((*r)["three"], whole(2 * piece + 4096));
    EXPECT_EQ((*r)["together"], Json::array({whole(3 * piece - 7), whole(piece + 12345), whole(piece + 3),
                                             whole(piece + 4), whole(piece + 5)}));
    static_assert(fw::kMaxPiecedBodies < 5, "the bodies sent together must be more than the shell takes at once");
    EXPECT_EQ((*r)["refused"], Json({{"err", kWordedRefusal}}));
    EXPECT_EQ((*r)["after"], whole(piece + 2));
    EXPECT_EQ(capped_runs.load(), 0) << "a body over its limit reached the command";
    // Every body but the one of exactly one piece came in pieces: 2 + 3 +
    // (3 + 2 + 2 + 2 + 2) + 2 that were read; the refused body's were
    // refused unread.
    EXPECT_EQ(counts.ipc_pieces, 18U);
    EXPECT_EQ(counts.ipc_bodies, 9U);
  });
}

// Pieces a page sends wrongly, crafted with the bridge's token (which the
// test hands the page): a piece sent twice drops its body, and the body's
// later pieces are told why; a piece past the body's end, a piece longer
// than its place, and a piece of another command under the same body are
// refused. No such body reaches its command; a good body afterwards does.
constexpr const char* kWrongPieces = R"JS(
import { z, report, finish, settle } from "./harness.js";
await report("ready");
while (window.__token === undefined) await new Promise((r) => setTimeout(r, 10));
const piece = 8 * 1024 * 1024;
const send = (command, body, total, name, index) =>
  fetch("ipc://localhost/" + command, { method: "POST", body, headers: {
    "Zelvo-Token": window.__token, "Zelvo-Length": String(total), "Zelvo-Body": name, "Zelvo-Piece": String(index) } })
    .then(async (r) => [r.headers.get("Zelvo-Reply"), await r.text()]);
const full = new Uint8Array(piece);
await report("wrong", {
  twice: [await send("count", full, piece + 1, "a", 0), await send("count", full, piece + 1, "a", 0),
          await send("count", new Uint8Array(1), piece + 1, "a", 1)],
  pastTheEnd: await send("count", new Uint8Array(1), piece + 1, "b", 2),
  tooLong: [await send("count", full, piece + 1, "c", 0), await send("count", new Uint8Array(2), piece + 1, "c", 1)],
  otherCommand: [await send("count", full, piece + 1, "d", 0), await send("other", new Uint8Array(1), piece + 1, "d", 1)],
  good: await settle(z.invoke("count", new Uint8Array(piece + 1))),
});
await finish();
)JS";

TEST(BytesGui, WrongPiecesAreRefusedAndTheirBodyNeverRuns) {
  in_app_process([] {
    zt::Harness h({{"/index.html", html(R"(<!doctype html><script type="module" src="/main.js"></script>)")},
                   {"/main.js", js(kWrongPieces)}});
    h.web_extension_dir = std::filesystem::path();
    std::vector<std::size_t> runs;
    for (const char* name : {"count", "other"})
      h.commands().add(name, fw::CommandMode::Sync, [&](fw::CommandContext& ctx) -> fw::CommandResult {
        runs.push_back(ctx.raw_body() ? ctx.raw_body()->size() : 0);
        return Json(runs.back());
      });
    h.on_report = [&](fw::App& app, const zt::Report& r) {
      if (r.name == "ready") app.evaluate("main", "window.__token = \"" + app.bridge_token() + "\";", [](auto) {});
    };
    ASSERT_EQ(h.run(std::chrono::seconds(120)), 0);
    const Json* r = h.report("wrong");
    ASSERT_NE(r, nullptr);
    SCOPED_TRACE(r->dump());
    const auto error = [](const char* text) { return Json::array({"error", text}); };
    const Json taken = Json::array({"piece", ""});
    EXPECT_EQ((*r)["twice"], Json::array({taken, error("Piece 0 of the body of command count came twice"),
                                          error("The body of command count was dropped: Piece 0 of the body of "
                                                "command count came twice")}));
    EXPECT_EQ((*r)["pastTheEnd"], error("The body of command count has no piece 2"));
    EXPECT_EQ((*r)["tooLong"], Json::array({taken, error("The body of command count is not the 1 bytes announced")}));
    EXPECT_EQ((*r)["otherCommand"],
              Json::array({taken, error("The body of command other was given to a body of command count that is "
                                        "arriving")}));
    EXPECT_EQ((*r)["good"], Json({{"ok", fw::kIpcPieceBytes + 1}}));
    EXPECT_EQ(runs, std::vector<std::size_t>{fw::kIpcPieceBytes + 1}) << "a wrongly sent body reached its command";
  });
}

// The parent of `pid`, or 0 once it is gone. The name in the stat line is in
// parentheses and may itself hold ") ".
pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return 0;
  return static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));
}

// Whether `pid` was started, directly or further down, by this process.
bool below_this_process(pid_t pid) {
  for (int depth = 0; pid > 1 && depth < 64; ++depth) {
    pid = parent_of(pid);
    if (pid == ::getpid()) return true;
  }
  return false;
}

// The web processes below this one that have the extension mapped. Other
// tests running beside this one start web processes of their own, with the
// extension: those are not this app's.
std::set<pid_t> web_processes(bool with_extension) {
  std::set<pid_t> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* e = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0 || !below_this_process(pid)) continue;
    std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
    std::string cmdline;
    std::getline(cmd, cmdline);
    if (cmdline.find("WebKitWebProcess") == std::string::npos) continue;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string all((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    if ((all.find("libzelvo-web-extension.so") != std::string::npos) == with_extension) out.insert(pid);
  }
  closedir(proc);
  return out;
}

// The extension's sender without the token, with a wrong one, from frames
// and from isolated views: refused like the other roads, or not there.
TEST(BytesGui, TheExtensionsRoadRefusesWhatTheOtherRoadsRefuse) {
  in_app_process([] {
              zt::LoopbackServer loopback({{"/frame.html", html(R"(<!doctype html><script>
parent.postMessage({ sender: typeof window.__ZELVO_BYTES__, global: typeof window.__ZELVO__ }, "*");
</script>)")},
                                           {"/plain.html", html("<!doctype html><title>plain</title>")}});
              zt::Harness h({
                  {"/index.html", html(R"(<!doctype html><script type="module" src="/main.js"></script>)")},
                  {"/frame.html", html(R"(<!doctype html><script type="module" src="/frame.js"></script>)")},
                  {"/frame.js", js(R"JS(
parent.postMessage({ sender: typeof window.__ZELVO_BYTES__, global: typeof window.__ZELVO__ }, "*");
)JS")},
                  {"/main.js", js(R"JS(
import { report } from "./harness.js";
const port = new URLSearchParams(location.search).get("port");
const send = window.__ZELVO_BYTES__;
const call = (token, payload, bytes) => new Promise((resolve) =>
  send("canary", token, "{}", payload, bytes, (kind, value) => resolve([kind, value])));
const frame = (src) => new Promise((resolve) => {
  window.addEventListener("message", (e) => resolve(e.data), { once: true });
  const f = document.createElement("iframe");
  f.src = src;
  document.body.appendChild(f);
});
let swapped = "kept";
try { window.__ZELVO_BYTES__ = () => {}; } catch (e) { swapped = "threw"; }
await report("refusals", {
  sender: typeof send,
  swapped: window.__ZELVO_BYTES__ === send ? "kept" : "swapped",
  noToken: await call("", "{}", null),
  noTokenBody: await call("", null, new Uint8Array([1, 2])),
  wrongToken: await call("0".repeat(64), null, new Uint8Array([1])),
  appFrame: await frame("/frame.html"),
  loopbackFrame: await frame(`http://127.0.0.1:${port}/frame.html`),
});
)JS")},
              });
              h.entry_url = "index.html?port=" + std::to_string(loopback.port());
              std::atomic<int> canary_calls{0};
              h.commands().add("canary", fw::CommandMode::Sync, [&](fw::CommandContext&) -> fw::CommandResult {
                ++canary_calls;
                return Json("ran");
              });
              std::set<pid_t> before_iso;
              Json isolated;
              std::set<pid_t> iso_with_extension, iso_without_extension;
              std::function<void()> poll_iso;
              h.on_report = [&](fw::App& app, const zt::Report& r) {
                if (r.name != "refusals") return;
                before_iso = web_processes(true);
                for (pid_t p : web_processes(false)) before_iso.insert(p);
                EXPECT_TRUE(app.create_webview({"main", "iso", fw::WebviewKind::Isolated, loopback.url("/plain.html")}));
                // Asked again until the page is in: a script sent while the
                // view still shows its first blank page is dropped with it.
                poll_iso = [&, &app_ref = app, tries = 0]() mutable {
                  app_ref.evaluate("iso", "({ sender: typeof window.__ZELVO_BYTES__, title: document.title })",
                                   [&](zelvo::Result<std::string> result) {
                                     if (result) isolated = Json::parse(*result);
                                     if (!(isolated.is_object() && isolated.value("title", "") == "plain") && ++tries < 400) {
                                       after(25, [&] { poll_iso(); });
                                       return;
                                     }
                                     for (pid_t p : web_processes(true))
                                       if (!before_iso.count(p)) iso_with_extension.insert(p);
                                     for (pid_t p : web_processes(false))
                                       if (!before_iso.count(p)) iso_without_extension.insert(p);
                                     app_ref.exit(0);
                                   });
                };
                poll_iso();
              };
              ASSERT_EQ(h.run(), 0);
              const Json* r = h.report("refusals");
              ASSERT_NE(r, nullptr);
              SCOPED_TRACE(r->dump());
              const Json refused = Json::array({2, fw::kOnlyMainWebview});
              EXPECT_EQ((*r)["sender"], "function") << "the extension did not load";
              EXPECT_EQ((*r)["swapped"], "kept");
              EXPECT_EQ((*r)["noToken"], refused);
              EXPECT_EQ((*r)["noTokenBody"], refused);
              EXPECT_EQ((*r)["wrongToken"], refused);
              EXPECT_EQ((*r)["appFrame"], Json({{"sender", "undefined"}, {"global", "undefined"}}));
              EXPECT_EQ((*r)["loopbackFrame"], Json({{"sender", "undefined"}, {"global", "undefined"}}));
              EXPECT_EQ(canary_calls.load(), 0);
              EXPECT_EQ(h.app().road_counts().extension_calls, 0U) << "a refused call reached a command";
              EXPECT_EQ(h.app().road_counts().channel_calls, 1U) << "only the report ran";
              EXPECT_EQ(isolated, Json({{"sender", "undefined"}, {"title", "plain"}}));
              // The isolated view's own web process runs without the extension.
              EXPECT_TRUE(iso_with_extension.empty());
              EXPECT_FALSE(iso_without_extension.empty()) << "no web process of the isolated view was found";
  });
}

}  // namespace
