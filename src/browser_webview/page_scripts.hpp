#pragma once
// The fixed page scripts that the shell runs inside a browser tab on the web
// interface's behalf, and the checks on what the web interface puts into
// them.
//
// Each script is a template held here, filled with the caller's values by
// copying the template's text around its placeholders. Placeholders are
// searched in the template only, never in an inserted value, so a value that
// happens to contain a placeholder's name is inserted unchanged.
//
// The page objects the scripts talk to belong to the web interface:
//  - the page agent, stored under the global symbol "zelvo.agent", with
//    owns(doc), evaluate(id, doc, fn) and run(op);
//  - the annotation object that the annotation source returns, with
//    start(color), stop(), forget(id) and number(numbers). The annotate
//    template wraps it in an annotation shell stored under "zelvo.annotate"
//    that owns the event queue.
// Every script but the find script ends with JSON.stringify of its answer,
// so the engine hands back a JSON string whose content is the JSON answer.
//
// The evaluation, agent and annotate scripts run in the page's own script
// world, where the agent and the annotation shell live beside the page's
// scripts: approved code reads the page's variables and calls its
// functions, as code acting on the page as the user would must. The page
// can see what runs there and shape what it answers (its JSON.stringify,
// its agent look-alike, the HTML that "Save page as…" saves); the answer is
// the page's data either way. What it cannot shape is the answer's size:
// each of these scripts answers a text of at most its answer limit, or
// null in its place (`typeof answer === "string" && answer.length <=
// LIMIT`), so that the engine never copies a page-sized value into the
// shell. History and find run in the shell's own world
// (`kShellScriptWorld`), which shares only the document with the page.

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser_webview/page_command_waits.hpp"
#include "util/result.hpp"

namespace zelvo::browser_webview {

inline constexpr std::string_view kBadDocumentRef = "bad document ref";
inline constexpr std::string_view kBadScriptId = "bad script id";
inline constexpr std::string_view kScriptTooLarge = "script too large";
inline constexpr std::string_view kBadEvalScript = "bad eval script";
inline constexpr std::string_view kAgentCodeTooLarge = "agent code too large";
inline constexpr std::string_view kAgentCommandTooLarge = "agent command too large";
inline constexpr std::string_view kBadAgentScript = "bad agent script";
inline constexpr std::string_view kAnnotateCodeTooLarge = "annotate code too large";
inline constexpr std::string_view kBadAnnotateScript = "bad annotate script";

// Bounds that keep every script crossing into a page small.
inline constexpr std::size_t kMaxEvalCodeBytes = 32000;
inline constexpr std::size_t kMaxAgentCodeBytes = 262144;
inline constexpr std::size_t kMaxAgentCommandBytes = 65536;
inline constexpr std::size_t kMaxAnnotateCodeBytes = 262144;
inline constexpr std::size_t kMaxAnnotateColorChars = 64;
inline constexpr std::size_t kMaxAnnotateNumberPairs = 500;
// A search text is at most this long; an empty or longer one finds nothing.
inline constexpr std::size_t kMaxFindQueryBytes = 1000;

// The script world of the shell's own bookkeeping scripts (history, find,
// frame checks), apart from the page's.
inline constexpr std::string_view kShellScriptWorld = "zelvo-shell";
// How long an answer of the evaluation, agent and annotate scripts may be,
// in characters, unless a caller says otherwise: room for the web
// interface's page snapshots for its agent and for "Save page as…". The page
// commands take theirs from their settings (`PageCommandWaits`).
inline constexpr std::size_t kPageAnswerLimit = PageCommandWaits{}.answer_limit;

// "r" followed by 1 to 15 ASCII digits: the page agent's document reference.
bool is_document_ref(std::string_view doc);
// 1 to 64 ASCII letters, digits, "-" and "_".
bool is_script_id(std::string_view id);

// The evaluation script for an approved document: checks `doc`, `id` and
// the size of `code` (in that order) and fills the eval template. In the
// page it throws unless the agent owns `doc`, and otherwise answers
// { installed: true, result: agent.evaluate(id, doc, async () => { code }) },
// or null when that answer is no text of at most `answer_limit` characters.
Result<std::string> build_eval_script(std::string_view doc, std::string_view id, std::string_view code,
                                      std::size_t answer_limit = kPageAnswerLimit);

// The agent script for the page agent: `op` goes to its run(op) unchanged;
// `code` is its source, run only while the page has no agent. Checks the
// size of the code and of the page command
// { install, op } (compact, keys ascending at every level) and fills the
// agent template. `op` must be a JSON object. An answer longer than
// `answer_limit` characters is null.
Result<std::string> build_agent_script(const nlohmann::ordered_json& op, const std::optional<std::string>& code,
                                       std::size_t answer_limit = kPageAnswerLimit);

// One command of the annotation shell; the tag is the JSON key "command".
struct AnnotateCommand {
  enum class Kind { Install, Start, Stop, Forget, Number, Poll };
  Kind kind = Kind::Poll;
  std::string code;                                         // Install
  std::string color;                                        // Start
  std::uint32_t id = 0;                                     // Forget
  std::vector<std::array<std::uint32_t, 2>> numbers;       // Number

  // Reads the tagged JSON object the web interface sends; keys a variant
  // does not have are ignored. Errors name what is wrong the way the
  // command layer's argument errors do.
  static Result<AnnotateCommand> from_json(const nlohmann::ordered_json& value);
};

// The annotate script: install code over 262144 bytes is refused; a colour
// is cut to its first 64 characters and the numbers to their first 500
// pairs before they reach the page. An answer that is no text of at most
// `answer_limit` characters is null.
Result<std::string> build_annotate_script(const AnnotateCommand& command, std::size_t answer_limit = kPageAnswerLimit);

// The page's own text search: case-insensitive, wrapping around, `query`
// written as a JSON string literal. Answers true or false.
std::string build_find_script(std::string_view query, bool backwards);
// Whether the engine's answer text for the find script means a match.
bool find_answer_found(std::string_view answer_text);

}  // namespace zelvo::browser_webview
