/*
 * Works out which path settings in the environment need absolute replacements before a child
 * changes directory. pins_for_move walks the single-path variables, then the lists; values are
 * trimmed, have a home prefix or variable references expanded where that applies, and are joined
 * to the shell's directory if still relative. Reported failures pass through one handler that
 * reads the directory again to choose between an error and leaving the child where it is. Without
 * a readable directory nothing is pinned, and the settings are merely checked for dependence on
 * it.
 */
#include "process/path_pins.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fmt/format.h>

#include "quarno_home/named_user_home.hpp"
#include "quarno_home/quarno_home.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace zelvo::process {

namespace fs = std::filesystem;

namespace {

// Order matters: pins come out in this sequence and the first variable that fails supplies the
// error. The size must match the names, since a larger one would leave empty names at the end.
constexpr std::array<std::string_view, 65> kSinglePath = {
    "ZELVO_HOME", "ZELVO_QUARNO_HOME", "QUARNO_HOME", "ZELVO_QUARNO_DOCUMENTS_HOME", "ZELVO_QUARNO_PROJECTS_HOME",
    "ZELVO_QUARNO_SANDBOX_HOME", "QUARNO_LOCAL_REPO", "ZELVO_LLAMA_CPP_PATH", "ZELVO_LLAMA_CPP_SCRIPTS_DIR",
    "ZELVO_SD_CPP_PATH", "ZELVO_WHISPER_CPP_PATH", "ZELVO_AUDIO_CPP_PATH", "LLAMA_SERVER_PATH", "WHISPER_SERVER_PATH",
    "AUDIOCPP_SERVER_PATH", "SD_CLI_PATH", "SD_SERVER_PATH", "LLAMA_ARG_MODEL", "LLAMA_ARG_MMPROJ",
    "LLAMA_ARG_MODEL_DRAFT", "LLAMA_ARG_SPEC_DRAFT_MODEL", "AMDGPU_ASIC_ID_TABLE_PATH", "VLLM_CACHE_ROOT",
    "GGML_BACKEND_PATH", "CUDA_PATH", "HIP_PATH", "HIP_PATH_57", "ROCM_PATH", "MLX_HOSTFILE", "MLX_IBV_DEVICES",
    "OLLAMA_MODELS", "DG_VISUAL_BIN", "ZELVO_DG_SHIM", "ZELVO_COMPILE_LOCATION", "TORCHINDUCTOR_CACHE_DIR",
    "TORCH_EXTENSIONS_DIR", "TORCH_HOME", "TRITON_HOME", "TRITON_CACHE_DIR", "TRITON_DUMP_DIR", "CUDA_CACHE_PATH",
    "MPLCONFIGDIR", "NUMBA_CACHE_DIR", "DATA_DESIGNER_HOME", "DATA_DESIGNER_MANAGED_ASSETS_PATH",
    "ZELVO_DIFFUSION_COMPILE_CACHE_DIR", "ZELVO_DIFFUSION_COND_CACHE_DIR", "HF_HOME", "HF_HUB_CACHE",
    "HUGGINGFACE_HUB_CACHE", "HF_XET_CACHE", "HF_DATASETS_CACHE", "HF_ASSETS_CACHE", "HF_MODULES_CACHE",
    "HF_TOKEN_PATH", "UV_CACHE_DIR", "TRANSFORMERS_CACHE", "SENTENCE_TRANSFORMERS_HOME", "XDG_CACHE_HOME",
    "XDG_CONFIG_HOME", "XDG_DATA_HOME", "ZELVO_QUARNO_CHILD_RECORD", "ZELVO_LLAMA_INSTALLER", "CUDA_HOME",
    "CUDA_ROOT"};

constexpr std::array<std::string_view, 3> kPathList = {"ZELVO_ALLOW_LOCAL_PREQUANT_PATH", "CUDA_RUNTIME_DLL_DIR",
                                                       "PYTHONPATH"};

// Their consumers expand $NAME references themselves, so a pin must too.
constexpr std::array<std::string_view, 7> kExpanded = {"HF_HOME",         "HF_HUB_CACHE",          "HF_TOKEN_PATH",
                                                       "XDG_CACHE_HOME",  "HF_ASSETS_CACHE",       "HUGGINGFACE_HUB_CACHE",
                                                       "SENTENCE_TRANSFORMERS_HOME"};

constexpr std::string_view kPythonPath = "PYTHONPATH";
constexpr std::string_view kLocalRepo = "QUARNO_LOCAL_REPO";

bool contains(std::span<const std::string_view> list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// A value that is not valid UTF-8 reads as unset, so it gets no pin. The name is copied because
// getenv needs a terminated string.
std::optional<std::string> env_utf8(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v || !util::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::function<std::optional<fs::path>()>& cwd_reader_for_tests() {
  static std::function<std::optional<fs::path>()> reader;
  return reader;
}

// Each call reads afresh, so two calls within one pins_for_move can differ; its failure handler
// relies on that to notice a directory that vanished.
std::optional<fs::path> cwd_if_any() {
  if (const auto& reader = cwd_reader_for_tests()) return reader();
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return cwd;
}

std::optional<fs::path> profile_folder() {
  if (auto p = env_utf8("USERPROFILE")) return fs::path(*p);
  return quarno_home::home_dir_opt();
}

// Empty entries survive: "a::b" gives "a", "", "b", and "" gives one empty entry. Joining the
// parts with ":" restores the text, which lets pins_for_move compare the result with the original.
std::vector<std::string> split_path_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto colon = text.find(':', start);
    out.emplace_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) return out;
    start = colon + 1;
  }
}

std::string trimmed(std::string_view s) { return std::string(util::trim_unicode_ws(s)); }

// The outcome of expanding one of the self-expanding variables.
struct Expansion {
  // Use carries the final text, Fail carries the error message, and LeaveAlone tells the caller to
  // set no pin.
  enum class Kind { Use, LeaveAlone, Fail } kind;
  std::string text;
};

// The consumer expands a pin once more, so only text that a second expansion leaves unchanged can
// be used. With A=$B and B=/x, HF_HOME=$A becomes "$B", which would change again, so it fails. An
// unset $NAME stays as text and is stable.
Expansion expand_once_stable(std::string_view name, const std::string& value) {
  if (!contains(kExpanded, name)) return {Expansion::Kind::Use, value};
  std::string first = expand_posix_vars(value);
  if (expand_posix_vars(first) == first) return {Expansion::Kind::Use, std::move(first)};
  // Already absolute whatever the references hold, such as "/d/$B", so it does not depend on the
  // directory and can stay as written.
  if (util::starts_with(first, "/")) return {Expansion::Kind::LeaveAlone, {}};
  return {Expansion::Kind::Fail, fmt::format("{} does not expand to one folder", name)};
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A relative value made absolute against the directory it was written
// against. Values that are absolute on other systems ("\x", "C:x") are made
// absolute the standard way against the current directory instead.
Result<std::string> pin_against(std::string_view name, const std::string& value, const fs::path& base) {
  const bool foreign_absolute =
      util::starts_with(value, "\\") || (value.size() >= 2 && is_ascii_alpha(value[0]) && value[1] == ':');
  // "../m" against /work gives /work/../m: the ".." is kept, not resolved.
  if (!foreign_absolute) return (base / value).native();
  const auto cwd = cwd_if_any();
  if (!cwd) return err(fmt::format("{} names a path this machine cannot resolve", name));
  std::string out = cwd->native();
  std::size_t start = 0;
  // Drops empty and "." components but keeps ".."; with the directory /w, "C:x//./y" becomes
  // "/w/C:x/y".
  while (start <= value.size()) {
    auto slash = value.find('/', start);
    if (slash == std::string::npos) slash = value.size();
    const std::string_view comp(value.data() + start, slash - start);
    if (!comp.empty() && comp != ".") {
      if (out.empty() || out.back() != '/') out += '/';
      out += comp;
    }
    start = slash + 1;
  }
  if (value.back() == '/' && out.back() != '/') out += '/';
  return out;
}

}  // namespace

void set_current_dir_reader_for_tests(std::function<std::optional<fs::path>()> reader) {
  cwd_reader_for_tests() = std::move(reader);
}

std::span<const std::string_view> single_path_variables() { return kSinglePath; }
std::span<const std::string_view> path_list_variables() { return kPathList; }

bool names_a_path(std::string_view name, std::string_view value) {
  // Flag words match in any letter case, so "True" is a setting while "./true" is a path.
  if (name == "ZELVO_ALLOW_LOCAL_PREQUANT_PATH") {
    const std::string lower = util::to_lower_ascii(value);
    for (std::string_view flag : {"0", "1", "no", "on", "yes", "off", "true", "false"})
      if (lower == flag) return false;
  }
  if (name == "MLX_IBV_DEVICES" || name == "MLX_HOSTFILE") {
    if (util::starts_with(value, "[") || util::starts_with(value, "{")) return false;
  }
  return true;
}

std::string expand_user(std::string_view value, const std::optional<fs::path>& profile) {
  if (!util::starts_with(value, "~")) return std::string(value);
  const auto slash = value.find('/');
  const std::string_view prefix = value.substr(0, slash);
  if (prefix == "~") {
    if (!profile) return std::string(value);
    return profile->native() + std::string(value.substr(prefix.size()));
  }
  if (auto home = quarno_home::named_user_home(value)) return home->native();
  return std::string(value);
}

// Another user's folder is taken to be a sibling of the profile, provided the profile's last
// component is the current user's name. With profile /home/ann and user ann, "~ann/x" gives
// /home/ann/x and "~bob/x" gives /home/bob/x. Otherwise a named prefix comes back unchanged.
std::string expand_windows_user(std::string_view value, const std::optional<fs::path>& profile,
                                const std::optional<std::string>& user_name) {
  if (!util::starts_with(value, "~") || !profile) return std::string(value);
  const auto sep = value.find_first_of("/\\");
  const std::string_view prefix = value.substr(0, sep);
  const std::string_view rest = sep == std::string_view::npos ? std::string_view() : value.substr(sep);
  const std::string& ptext = profile->native();
  if (prefix == "~") return ptext + std::string(rest);
  const std::string_view name = prefix.substr(1);
  if (!user_name) return std::string(value);
  if (*user_name == name) return ptext + std::string(rest);
  const auto last_sep = ptext.find_last_of("/\\");
  if (last_sep != std::string::npos && ptext.substr(last_sep + 1) == *user_name)
    return ptext.substr(0, last_sep + 1) + std::string(name) + std::string(rest);
  return std::string(value);
}

// A single left-to-right pass: inserted values are not scanned again, which is why
// expand_once_stable needs a second call. With A=x and C unset, "$A/b${C}" gives "x/b${C}".
std::string expand_posix_vars(std::string_view value) {
  auto is_name_char = [](char c) { return is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '_'; };
  std::string out;
  std::size_t i = 0;
  while (i < value.size()) {
    const char c = value[i];
    if (c != '$') {
      out += c;
      ++i;
      continue;
    }
    std::string_view name;
    std::size_t end = i + 1;  // one past the reference
    if (i + 1 < value.size() && value[i + 1] == '{') {
      const auto close = value.find('}', i + 2);
      // A braced name may hold any characters up to the "}"; with nothing between the braces name
      // stays empty and the "$" is copied as text.
      if (close != std::string_view::npos && close > i + 2) {
        name = value.substr(i + 2, close - (i + 2));
        end = close + 1;
      }
    } else {
      std::size_t j = i + 1;
      while (j < value.size() && is_name_char(value[j])) ++j;
      if (j > i + 1) {
        name = value.substr(i + 1, j - (i + 1));
        end = j;
      }
    }
    if (name.empty()) {  // "$" without a name, "${}", "${" without "}"
      // Only the "$" is consumed, so what follows is scanned again: in "${A$B" the $B is still
      // expanded.
      out += c;
      ++i;
      continue;
    }
    if (auto v = env_utf8(name))
      out += *v;
    else
      out += value.substr(i, end - i);
    i = end;
  }
  return out;
}

Result<MoveAnswer> pins_for_move(const fs::path& target, std::span<const std::string_view> override_names) {
  auto overridden = [&](std::string_view name) {
    return std::find(override_names.begin(), override_names.end(), name) != override_names.end();
  };
  const auto base = cwd_if_any();
  const auto profile = profile_folder();
  const auto user_name = env_utf8("USERNAME");

  // A value can only be judged against a directory that still exists; while
  // the shell's directory stays unreadable the child keeps it instead.
  auto fail = [](std::string message) -> Result<MoveAnswer> {
    if (cwd_if_any()) return err(std::move(message));
    return MoveAnswer{MoveAnswer::Kind::KeepDirectory, {}};
  };

  if (base) {
    // Nothing moves, so every relative value keeps its meaning and no pin is needed.
    if (util::path_equal(*base, target)) return MoveAnswer{};
    MoveAnswer answer;
    for (const std::string_view name : kSinglePath) {
      if (overridden(name)) continue;
      const auto raw = env_utf8(name);
      if (!raw) continue;
      const std::string value = trimmed(*raw);
      // The "~" goes first, so one brought in by a variable's value stays literal.
      const auto expanded = expand_once_stable(name, expand_user(value, profile));
      if (expanded.kind == Expansion::Kind::Fail) return fail(expanded.text);
      if (expanded.kind == Expansion::Kind::LeaveAlone) continue;
      const std::string& result = expanded.text;
      if (result.empty()) continue;
      if (util::starts_with(result, "/")) {
        // An absolute value needs a pin only when expansion changed it: /data gets none, while
        // "~/m" with profile /home/ann is pinned as /home/ann/m.
        if (result != value) answer.pins.push_back({std::string(name), result});
        continue;
      }
      if (!names_a_path(name, result)) continue;
      auto pinned = pin_against(name, result, *base);
      if (!pinned) {
        // The only variable whose unresolvable value is skipped rather than failing the whole
        // move.
        if (name == kLocalRepo) continue;
        return fail(pinned.error());
      }
      answer.pins.push_back({std::string(name), std::move(pinned).value()});
    }
    for (const std::string_view name : kPathList) {
      if (overridden(name)) continue;
      const auto raw = env_utf8(name);
      // A blank list is skipped whole; otherwise its single empty entry would turn PYTHONPATH into
      // the shell's directory.
      if (!raw || util::trim_unicode_ws(*raw).empty()) continue;
      std::vector<std::string> entries;
      for (const auto& part : split_path_list(*raw)) {
        std::string entry = trimmed(part);
        // PYTHONPATH keeps "~" as text, so "~/lib" there is pinned below the shell's directory
        // like any relative entry.
        if (profile && name != kPythonPath) entry = expand_windows_user(entry, profile, user_name);
        if (entry.empty()) {
          // An empty PYTHONPATH entry means the current directory.
          if (name == kPythonPath) entry = base->native();
        } else if (!util::starts_with(entry, "/") && names_a_path(name, entry)) {
          auto pinned = pin_against(name, entry, *base);
          if (!pinned) return fail(pinned.error());
          entry = std::move(pinned).value();
        }
        entries.push_back(std::move(entry));
      }
      std::string joined;
      for (std::size_t k = 0; k < entries.size(); ++k) {
        if (k) joined += ':';
        joined += entries[k];
      }
      // Compared with the untrimmed text, so removed spaces alone cause a pin. With /work as the
      // directory, PYTHONPATH=lib::/opt/p becomes /work/lib:/work:/opt/p.
      if (joined != *raw) answer.pins.push_back({std::string(name), std::move(joined)});
    }
    return answer;
  }

  // The shell's directory is gone: nothing relative can be pinned, so only
  // settings that do not depend on it let the child move.
  auto check = [&](std::string_view name, bool is_list) -> Status {
    const auto raw = env_utf8(name);
    if (!raw) return ok();
    const std::string value = trimmed(*raw);
    std::vector<std::string> entries;
    if (is_list) {
      for (const auto& part : split_path_list(value)) entries.push_back(trimmed(part));
    } else {
      entries.push_back(value);
    }
    for (const auto& entry : entries) {
      if (entry.empty()) {
        // "/a:" fails here because its empty entry means the lost directory, while a blank value
        // passes.
        if (name == kPythonPath && !value.empty())
          return err(fmt::format("{} names the directory it was written against, which is gone", name));
        continue;
      }
      const auto expanded = expand_once_stable(name, expand_user(entry, profile));
      if (expanded.kind == Expansion::Kind::Fail) return err(expanded.text);
      if (expanded.kind == Expansion::Kind::LeaveAlone) continue;
      if (util::starts_with(expanded.text, "/") || !names_a_path(name, expanded.text)) continue;
      return err(fmt::format("{} is relative and the directory it was written against is gone", name));
    }
    return ok();
  };
  for (const std::string_view name : kSinglePath) {
    if (overridden(name)) continue;
    // The directory is read once more in fail: if it is still gone the child stays there, if it is
    // back the caller gets the error.
    if (auto s = check(name, false); !s) return fail(s.error());
  }
  for (const std::string_view name : kPathList) {
    if (overridden(name)) continue;
    if (auto s = check(name, true); !s) return fail(s.error());
  }
  // The kind is Pins with an empty list, so the child moves and no setting is replaced.
  return MoveAnswer{};
}

}  // namespace zelvo::process
