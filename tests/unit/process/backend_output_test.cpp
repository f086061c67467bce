// How the backend's output bytes become lines, and which lines carry a port
// or belong to the access log.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process/backend_output.hpp"

using namespace zelvo::process;

// The last frame that shows something wins: "10%\r50%\r   \r" holds 10%, 50% and a run of spaces,
// so 50% is the line. When all frames are blank the last one stays, so " \r  \r\t" gives the tab.
TEST(BackendOutputLines, FramingAndProgressFrames) {
  struct Case {
    const char* what;
    std::string raw;  // one line as read, without its "\n"
    std::string line;
  };
  const std::string replacement = "\xEF\xBF\xBD";
  // The literal "a\xff" "b" is written in two parts because a hex escape takes in every hex digit
  // that follows, and b is one.
  const Case cases[] = {
      {"plain", "ready", "ready"},
      {"carriage return before the line feed", "ready\r", "ready"},
      {"several trailing carriage returns", "ready\r\r\r", "ready"},
      {"only carriage returns", "\r\r", ""},
      {"empty", "", ""},
      {"progress frames keep the last", "10%\r50%\r100%", "100%"},
      {"blank frames after the last visible one", "10%\r50%\r   \r", "50%"},
      {"a frame followed by an empty frame", "loading\r\rdone\r \t", "done"},
      {"unicode blank frames are blank", "fine\r\xE2\x80\x83", "fine"},
      {"frames are not trimmed", "  10%  \r  ", "  10%  "},
      {"every frame blank keeps the last", " \r  \r\t", "\t"},
      {"invalid bytes become replacement characters", "a\xff" "b", "a" + replacement + "b"},
      {"a truncated sequence too", "tail \xE2\x82", "tail " + replacement},
  };
  for (const auto& c : cases) EXPECT_EQ(frame_output_line(c.raw), c.line) << c.what;
}

// A number above 65535 has to be refused rather than cut to 16 bits, where 70000 would turn into
// 4464. Port 0 passes, so the result is a candidate and not yet a usable port.
TEST(BackendOutputLines, PortMarker) {
  struct Case {
    const char* line;
    std::optional<std::uint16_t> port;
  };
  // The bytes D9 A0 are the Arabic-Indic digit zero. A parser that stopped at the last ASCII digit
  // would report 88 for that line.
  const Case cases[] = {
      {"TAURI_PORT=8888", 8888},
      {"INFO: listening TAURI_PORT=8890 (ready)", 8890},
      {"TAURI_PORT=08890", 8890},
      {"TAURI_PORT=0", 0},
      {"TAURI_PORT=65535", 65535},
      {"TAURI_PORT=65536", std::nullopt},
      {"TAURI_PORT=70000", std::nullopt},
      {"TAURI_PORT=", std::nullopt},
      {"TAURI_PORT=abc", std::nullopt},
      {"TAURI_PORT= 8888", std::nullopt},
      {"tauri_port=8888", std::nullopt},
      // The leftmost marker with digits counts.
      {"TAURI_PORT=8001 TAURI_PORT=8002", 8001},
      {"TAURI_PORT=x then TAURI_PORT=8003", 8003},
      // Digits of other scripts belong to the number but make no port.
      {"TAURI_PORT=88\xD9\xA0", std::nullopt},
      {"TAURI_PORT=000000000000000008890", 8890},
  };
  for (const auto& c : cases) EXPECT_EQ(port_marker_candidate(c.line), c.port) << c.line;
}

// Only a complete JSON object with the completed event and an integer status from 200 to 299
// counts. 200.0 and 2e2 have the right value but are not written as integers. White space around
// the object is allowed, an em space in front included.
TEST(BackendOutputLines, AccessLogLines) {
  struct Case {
    const char* line;
    bool access_log;
  };
  const Case cases[] = {
      {R"({"event":"request_completed","status_code":200,"path":"/api/health"})", true},
      {R"(   {"status_code":299,"event":"request_completed"})", true},
      {"\xE2\x80\x83{\"event\":\"request_completed\",\"status_code\":204}", true},
      {R"({"event":"request_completed","status_code":200}  )", true},
      {R"({"event":"request_completed","status_code":404})", false},
      {R"({"event":"request_completed","status_code":199})", false},
      {R"({"event":"request_completed","status_code":"200"})", false},
      {R"({"event":"request_completed","status_code":200.0})", false},
      {R"({"event":"request_completed","status_code":2e2})", false},
      {R"({"event":"request_completed","status_code":-200})", false},
      {R"({"event":"request_started","status_code":200})", false},
      {R"({"status_code":200})", false},
      {R"({"event":"request_completed","status_code":200} trailing)", false},
      {R"({"event":"request_completed","status_code":200)", false},
      {R"([{"event":"request_completed","status_code":200}])", false},
      {"GET /api/health 200", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_backend_access_log_line(c.line), c.access_log) << c.line;
}

TEST(BackendOutputLines, SplitterAcrossReads) {
  std::vector<std::string> lines;
  const LineSplitter::Sink collect = [&](std::string_view raw) {
    lines.emplace_back(raw);
    return true;
  };
  LineSplitter splitter;
  // Lines split across reads, an empty line, and a last line without "\n".
  for (std::string_view chunk : {"al", "pha\nbe", "ta\n\ngam", "ma\r\n", "tail"}) EXPECT_TRUE(splitter.feed(chunk, collect));
  // finish hands over what is left after the last line feed, here tail. The splitter cuts at line
  // feeds alone, so gamma keeps its carriage return, which frame_output_line would drop.
  EXPECT_TRUE(splitter.finish(collect));
  EXPECT_EQ(lines, (std::vector<std::string>{"alpha", "beta", "", "gamma\r", "tail"}));

  // A sink that stops ends the splitting; nothing of the rest is delivered.
  std::vector<std::string> seen;
  LineSplitter stopping;
  // The sink returns true at size 1 and false at size 2, so two is still delivered before feed
  // reports false.
  const LineSplitter::Sink stop_at_two = [&](std::string_view raw) {
    seen.emplace_back(raw);
    return seen.size() < 2;
  };
  EXPECT_FALSE(stopping.feed("one\ntwo\nthree\nfour", stop_at_two));
  // finish succeeds after the stop but delivers nothing, not even the unterminated four.
  EXPECT_TRUE(stopping.finish(stop_at_two));
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
}
