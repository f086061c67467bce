#include "browser_webview/page_scripts.hpp"

#include <fmt/format.h>

#include <initializer_list>
#include <nlohmann/json.hpp>

#include "browser_webview/views.hpp"
#include "framework/command.hpp"
#include "util/text.hpp"

namespace zelvo::browser_webview {
namespace {

// Each script leaves the page through its last line, the answer limit: the
// scripts run in the page's own world, where the page may have replaced
// JSON.stringify and hand back anything, so only a text within the limit
// leaves and anything else is null. The engine copies the script's value
// into the shell before the shell can look at it; this way it is never
// larger than the limit.

// The script throws unless the page agent owns the document the web
// interface approved; a thrown script gives the engine no value, which the
// answer reader reports. The code stands on lines of its own so that a
// trailing line comment in it cannot swallow the closing brace.
constexpr std::string_view kEvalTemplate =
    "(() => {\n"
    "  const agent = window[Symbol.for(\"zelvo.agent\")];\n"
    "  if (!agent || typeof agent.owns !== \"function\" || agent.owns(__DOC__) !== true) {\n"
    "    throw new Error(\"not the approved document\");\n"
    "  }\n"
    "  const answer = JSON.stringify({\n"
    "    installed: true,\n"
    "    result: agent.evaluate(__ID__, __DOC__, async () => {\n"
    "__CODE__\n"
    "    }),\n"
    "  });\n"
    "  return typeof answer === \"string\" && answer.length <= __LIMIT__ ? answer : null;\n"
    "})()\n";

// The agent's source runs only while the page has none, and whatever it
// throws is swallowed: the answer then says the page has no agent.
constexpr std::string_view kAgentTemplate =
    "(() => {\n"
    "  const key = Symbol.for(\"zelvo.agent\");\n"
    "  const command = __COMMAND__;\n"
    "  if (!window[key] && command.install === true) {\n"
    "    try {\n"
    "__CODE__\n"
    "    } catch (_) {}\n"
    "  }\n"
    "  const agent = window[key];\n"
    "  const answer = agent\n"
    "    ? JSON.stringify({ installed: true, result: agent.run(command.op) })\n"
    "    : JSON.stringify({ installed: false, result: null });\n"
    "  return typeof answer === \"string\" && answer.length <= __LIMIT__ ? answer : null;\n"
    "})()\n";

// The annotation shell owns the queue: only "annotate" messages enter, at
// most 200, and only the newest "rects" message is kept (at the end). Each
// answer takes every queued message out (an answer over the limit takes
// them too: null stands for it).
constexpr std::string_view kAnnotateTemplate =
    "(() => {\n"
    "  const key = Symbol.for(\"zelvo.annotate\");\n"
    "  const command = __COMMAND__;\n"
    "  let shell = window[key];\n"
    "  if (!shell && command.command === \"install\") {\n"
    "    const queue = [];\n"
    "    const post = (message) => {\n"
    "      if (!message || message.type !== \"annotate\") return;\n"
    "      if (message.event === \"rects\") {\n"
    "        const index = queue.findIndex((queued) => queued.event === \"rects\");\n"
    "        if (index >= 0) queue.splice(index, 1);\n"
    "      }\n"
    "      if (queue.length < 200) queue.push(message);\n"
    "    };\n"
    "    try {\n"
    "      const annotation = (function (post) {\n"
    "__CODE__\n"
    "      })(post);\n"
    "      const created = { queue, annotation };\n"
    "      Object.defineProperty(window, key, {\n"
    "        value: created, enumerable: false, writable: false, configurable: true,\n"
    "      });\n"
    "      shell = created;\n"
    "    } catch (_) {\n"
    "      shell = undefined;\n"
    "    }\n"
    "  }\n"
    "  let answer;\n"
    "  if (!shell) {\n"
    "    answer = JSON.stringify({ installed: false, events: [] });\n"
    "  } else {\n"
    "    switch (command.command) {\n"
    "      case \"start\": shell.annotation.start(command.color); break;\n"
    "      case \"stop\": shell.annotation.stop(); break;\n"
    "      case \"forget\": shell.annotation.forget(command.id); break;\n"
    "      case \"number\": shell.annotation.number(command.numbers); break;\n"
    "      default: break;\n"
    "    }\n"
    "    const events = shell.queue.splice(0, shell.queue.length);\n"
    "    answer = JSON.stringify({ installed: true, events });\n"
    "  }\n"
    "  return typeof answer === \"string\" && answer.length <= __LIMIT__ ? answer : null;\n"
    "})()\n";

constexpr std::string_view kFindStart = "(() => { try { return Boolean(window.find(";
constexpr std::string_view kFindMiddle = ", false, ";
constexpr std::string_view kFindEnd = ", true, false, false, false)); } catch { return false; } })()";

struct Replacement {
  std::string_view placeholder;
  std::string_view value;
};

// Copies the template with each placeholder, searched from the end of the
// previous one onward in the template's own text, replaced by its value.
// None when a placeholder is not found.
std::optional<std::string> fill_template(std::string_view templ, std::initializer_list<Replacement> replacements,
                                         std::size_t reserve) {
  std::string out;
  out.reserve(reserve);
  std::size_t from = 0;
  for (const auto& [placeholder, value] : replacements) {
    const std::size_t at = templ.find(placeholder, from);
    if (at == std::string_view::npos) return std::nullopt;
    out.append(templ.substr(from, at - from));
    out.append(value);
    from = at + placeholder.size();
  }
  out.append(templ.substr(from));
  return out;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Compact JSON with object keys in ascending order at every level: the
// unordered JSON type keeps its keys sorted.
std::string sorted_compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string quoted(std::string_view text) { return fmt::format("\"{}\"", text); }

constexpr std::string_view kAnnotateTags[] = {"install", "start", "stop", "forget", "number", "poll"};

Error annotate_error(std::string detail) { return Error(std::move(detail)); }

}  // namespace

bool is_document_ref(std::string_view doc) {
  if (doc.size() < 2 || doc.size() > 16 || doc.front() != 'r') return false;
  for (char c : doc.substr(1))
    if (!is_ascii_digit(c)) return false;
  return true;
}

// Script ids follow the tab-id rule.
bool is_script_id(std::string_view id) { return label_for(id).ok(); }

Result<std::string> build_eval_script(std::string_view doc, std::string_view id, std::string_view code,
                                      std::size_t answer_limit) {
  if (!is_document_ref(doc)) return Error(std::string(kBadDocumentRef));
  if (!is_script_id(id)) return Error(std::string(kBadScriptId));
  if (code.size() > kMaxEvalCodeBytes) return Error(std::string(kScriptTooLarge));
  const std::string doc_text = quoted(doc);
  const std::string id_text = quoted(id);
  const std::string limit_text = std::to_string(answer_limit);
  auto script = fill_template(
      kEvalTemplate,
      {{"__DOC__", doc_text}, {"__ID__", id_text}, {"__DOC__", doc_text}, {"__CODE__", code}, {"__LIMIT__", limit_text}},
      code.size() + kEvalTemplate.size() + 2 * doc_text.size() + id_text.size() + limit_text.size());
  if (!script) return Error(std::string(kBadEvalScript));
  return std::move(*script);
}

Result<std::string> build_agent_script(const nlohmann::ordered_json& op, const std::optional<std::string>& code,
                                       std::size_t answer_limit) {
  if (code && code->size() > kMaxAgentCodeBytes) return Error(std::string(kAgentCodeTooLarge));
  nlohmann::json page_command = nlohmann::json::object();
  page_command["install"] = code.has_value() && !code->empty();
  page_command["op"] = nlohmann::json(op);
  const std::string command_text = sorted_compact(page_command);
  if (command_text.size() > kMaxAgentCommandBytes) return Error(std::string(kAgentCommandTooLarge));
  const std::string_view code_text = code ? std::string_view(*code) : std::string_view();
  const std::string limit_text = std::to_string(answer_limit);
  auto script = fill_template(kAgentTemplate,
                              {{"__COMMAND__", command_text}, {"__CODE__", code_text}, {"__LIMIT__", limit_text}},
                              kAgentTemplate.size() + command_text.size() + code_text.size() + limit_text.size());
  if (!script) return Error(std::string(kBadAgentScript));
  return std::move(*script);
}

Result<AnnotateCommand> AnnotateCommand::from_json(const nlohmann::ordered_json& value) {
  if (!value.is_object()) return annotate_error(framework::json_type_mismatch(value, "internally tagged enum AnnotateCommand"));
  const auto tag_it = value.find("command");
  if (tag_it == value.end()) return annotate_error("missing field `command`");
  auto tag = framework::JsonArg<std::string>::read(*tag_it);
  if (!tag) return std::move(tag).take_error();

  auto field = [&](std::string_view key) -> Result<const nlohmann::ordered_json*> {
    const auto it = value.find(key);
    if (it == value.end()) return annotate_error(fmt::format("missing field `{}`", key));
    return &*it;
  };

  AnnotateCommand command;
  const std::string& name = tag.value();
  if (name == "install") {
    command.kind = Kind::Install;
    auto code_value = ZTRY(field("code"));
    command.code = ZTRY(framework::JsonArg<std::string>::read(*code_value));
  } else if (name == "start") {
    command.kind = Kind::Start;
    auto color_value = ZTRY(field("color"));
    command.color = ZTRY(framework::JsonArg<std::string>::read(*color_value));
  } else if (name == "stop") {
    command.kind = Kind::Stop;
  } else if (name == "forget") {
    command.kind = Kind::Forget;
    auto id_value = ZTRY(field("id"));
    command.id = ZTRY(framework::JsonArg<std::uint32_t>::read(*id_value));
  } else if (name == "number") {
    command.kind = Kind::Number;
    auto numbers_value = ZTRY(field("numbers"));
    auto pairs = ZTRY(framework::JsonArg<std::vector<std::vector<std::uint32_t>>>::read(*numbers_value));
    command.numbers.reserve(pairs.size());
    for (const auto& pair : pairs) {
      if (pair.size() != 2)
        return annotate_error(fmt::format("invalid length {}, expected a tuple of size 2", pair.size()));
      command.numbers.push_back({pair[0], pair[1]});
    }
  } else if (name == "poll") {
    command.kind = Kind::Poll;
  } else {
    std::string expected;
    for (std::string_view known : kAnnotateTags) {
      if (!expected.empty()) expected += ", ";
      expected += fmt::format("`{}`", known);
    }
    return annotate_error(fmt::format("unknown variant `{}`, expected one of {}", name, expected));
  }
  return command;
}

Result<std::string> build_annotate_script(const AnnotateCommand& command, std::size_t answer_limit) {
  using Kind = AnnotateCommand::Kind;
  if (command.kind == Kind::Install && command.code.size() > kMaxAnnotateCodeBytes)
    return Error(std::string(kAnnotateCodeTooLarge));

  nlohmann::json page_command = nlohmann::json::object();
  page_command["command"] = kAnnotateTags[static_cast<std::size_t>(command.kind)];
  switch (command.kind) {
    case Kind::Start: page_command["color"] = std::string(cut_chars(command.color, kMaxAnnotateColorChars)); break;
    case Kind::Forget: page_command["id"] = command.id; break;
    case Kind::Number: {
      nlohmann::json pairs = nlohmann::json::array();
      const std::size_t count = std::min(command.numbers.size(), kMaxAnnotateNumberPairs);
      for (std::size_t i = 0; i < count; ++i) pairs.push_back({command.numbers[i][0], command.numbers[i][1]});
      page_command["numbers"] = std::move(pairs);
      break;
    }
    default: break;
  }
  const std::string command_text = sorted_compact(page_command);
  const std::string_view code = command.kind == Kind::Install ? std::string_view(command.code) : std::string_view();
  const std::string limit_text = std::to_string(answer_limit);
  auto script = fill_template(kAnnotateTemplate,
                              {{"__COMMAND__", command_text}, {"__CODE__", code}, {"__LIMIT__", limit_text}},
                              kAnnotateTemplate.size() + command_text.size() + code.size() + limit_text.size());
  if (!script) return Error(std::string(kBadAnnotateScript));
  return std::move(*script);
}

std::string build_find_script(std::string_view query, bool backwards) {
  std::string script;
  script.append(kFindStart);
  script.append(sorted_compact(nlohmann::json(std::string(query))));
  script.append(kFindMiddle);
  script.append(backwards ? "true" : "false");
  script.append(kFindEnd);
  return script;
}

bool find_answer_found(std::string_view answer_text) { return util::trim_unicode_ws(answer_text) == "true"; }

}  // namespace zelvo::browser_webview
