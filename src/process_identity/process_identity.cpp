/*
 * Reads procfs to tell whether a recorded pid still names the same process and whether that
 * process runs from an install tree. The functions ending in `_at` do the work against a given
 * root, and their short forms pass `/proc`. Identity and start time both derive from one stat
 * field; a pid record is parsed into one of these two forms and then compared with the live
 * values. For the origin, the interpreters collected from the tree's virtual environments are
 * handed in by the caller, so one collection can serve many pids.
 */
#include "process_identity/process_identity.hpp"

#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "util/private_file.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace zelvo::process_identity {

namespace {

const fs::path kProc = "/proc";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal unsigned 64-bit integer; one leading "+" is accepted, nothing else.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  // A lone "+" becomes empty here and is refused by the next line.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (!is_digit(c)) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so `v` never wraps. At v = 1844674407370955161 a next digit 5
    // still fits and gives the 64-bit maximum, while 6 lowers the limit to 1844674407370955160 and
    // is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// A decimal float in the strict grammar: optional sign, digits with an
// optional fraction and exponent, or inf/infinity/nan. No white space, no
// hexadecimal, and no dependence on the process locale.
std::optional<double> parse_f64(std::string_view s) {
  std::string_view rest = s;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  const std::string lower = util::to_lower_ascii(rest);
  if (lower == "inf" || lower == "infinity")
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0, digits = 0;
  while (i < rest.size() && is_digit(rest[i])) ++i, ++digits;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && is_digit(rest[i])) ++i, ++digits;
  }
  // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." and
  // "-" do not.
  if (digits == 0) return std::nullopt;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < rest.size() && is_digit(rest[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  // The scan above must have consumed the whole text. This keeps out forms strtod_l would take
  // itself, such as hexadecimal or leading white space, and trailing characters it would silently
  // ignore.
  if (i != rest.size()) return std::nullopt;
  // Created once and kept for the life of the process. With the "C" locale the decimal separator
  // is a point whatever locale the application has set.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
  // The copy supplies the terminating null that strtod_l needs. `s` is not empty here because at
  // least one digit was counted. A huge exponent such as "1e999" yields infinity, so callers that
  // need a finite value must check for it.
  const std::string text(s.front() == '+' ? s.substr(1) : s);
  return strtod_l(text.c_str(), nullptr, c_locale);
}

// Lines split at line feeds, a carriage return before one dropped; no empty
// last line after a final line feed.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The carriage return goes only when a line feed followed it; an unterminated last line keeps
    // its own.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<std::string_view> split_ascii_ws(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < s.size()) {
    while (i < s.size() && ws(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !ws(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

fs::path pid_dir(const fs::path& proc_root, std::uint32_t pid) { return proc_root / std::to_string(pid); }

// The fields of /proc/<pid>/stat after the command name, which may itself
// hold spaces and ")".
std::optional<std::vector<std::string>> stat_fields(const fs::path& proc_root, std::uint32_t pid) {
  auto stat = util::read_file(pid_dir(proc_root, pid) / "stat");
  if (!stat) return std::nullopt;
  // The last ")" ends the name: "7 (a) b) S 1" leaves "S" and "1", where a search for the first
  // one would leave "b)" at index 0 and shift every later field.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> out;
  for (auto piece : split_ascii_ws(std::string_view(*stat).substr(close + 1))) out.emplace_back(piece);
  return out;
}

std::optional<std::string> start_ticks_field(const fs::path& proc_root, std::uint32_t pid) {
  auto fields = stat_fields(proc_root, pid);
  // Index 0 is field 3 of the stat line, the process state, so field 22 with the start ticks sits
  // at index 19. A shorter line gives no value.
  if (!fields || fields->size() <= 19) return std::nullopt;
  return (*fields)[19];
}

// Unicode lower case, one code point at a time.
std::string lower_text(std::string_view text) {
  // If this locale cannot be created, only ASCII letters are lowered and other code points pass
  // through unchanged.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  const std::string lossy = util::lossy_utf8(text);
  std::string out;
  out.reserve(lossy.size());
  std::size_t i = 0;
  while (i < lossy.size()) {
    char32_t cp = 0;
    const std::size_t n = util::decode_utf8(lossy, i, cp);
    if (n == 0) break;  // cannot happen after the lossy conversion
    i += n;
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    } else if (utf8) {
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
    }
    util::append_utf8(out, cp);
  }
  return out;
}

// Normalised components: repeated separators and interior "." dropped, the
// root one component, a leading "." and every ".." kept.
std::vector<std::string> components(const fs::path& p) {
  const std::string& s = p.native();
  std::vector<std::string> out;
  std::size_t i = 0;
  if (!s.empty() && s.front() == '/') {
    out.emplace_back("/");
    while (i < s.size() && s[i] == '/') ++i;
  }
  bool first = true;
  while (i < s.size()) {
    const auto slash = s.find('/', i);
    const std::string part = s.substr(i, slash == std::string::npos ? std::string::npos : slash - i);
    // "./a/./b" gives ".", "a", "b", but "/./a" gives "/", "a", because the root already stands in
    // `out`.
    if (!part.empty() && (part != "." || (first && out.empty()))) out.push_back(part);
    if (!part.empty()) first = false;
    if (slash == std::string::npos) break;
    i = slash + 1;
  }
  return out;
}

// Follows symbolic links and needs the file to exist; a failure becomes an absent value instead of
// an exception.
std::optional<fs::path> canonical_opt(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// Scans the whole list for each insertion, which keeps the discovery order that a set would lose.
bool add_unique(std::vector<fs::path>& list, const fs::path& p) {
  for (const auto& existing : list)
    if (util::path_equal(existing, p)) return false;
  list.push_back(p);
  return true;
}

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

fs::path simplified(const fs::path& path) {
  const std::string text = util::lossy_utf8(path.native());
  constexpr std::string_view kUnc = "\\\\?\\UNC\\";
  constexpr std::string_view kVerbatim = "\\\\?\\";
  // The longer prefix has to be tested first, since it begins with the shorter one.
  // `\\?\UNC\srv\share` becomes `\\srv\share`; the other order would leave `UNC\srv\share`.
  if (util::starts_with(text, kUnc)) return fs::path("\\\\" + text.substr(kUnc.size()));
  if (util::starts_with(text, kVerbatim)) return fs::path(text.substr(kVerbatim.size()));
  return path;
}

// Comparing whole components keeps "/opt/app2" outside "/opt/app", which a plain string prefix
// test would not. A path equal to the root counts as within it, and a root without components
// matches any path.
bool path_is_within(const fs::path& path, const fs::path& root) {
  const auto p = components(path), r = components(root);
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (i >= p.size()) return false;
    if (lower_text(p[i]) != lower_text(r[i])) return false;
  }
  return true;
}

TreeInterpreters interpreters_of(const fs::path& tree) {
  TreeInterpreters out;
  for (const char* name : {"zelvo_quarno", ".venv"}) {
    const fs::path venv = tree / name;
    if (!is_folder(venv)) continue;
    // Both the Unix and the Windows layout are tried. Links are resolved, so a virtual
    // environment's python that links to a system interpreter is listed under its target, the same
    // form in which /proc shows a running executable.
    for (const fs::path& candidate : {venv / "bin" / "python", venv / "Scripts" / "python.exe"})
      if (auto c = canonical_opt(candidate)) add_unique(out.interpreters, *c);

    auto cfg = util::read_file(venv / "pyvenv.cfg");
    // Without readable settings the base interpreter stays unknown. The flag records that for the
    // whole tree, and the loop still goes on to the next environment.
    if (!cfg || !util::is_valid_utf8(*cfg)) {
      out.unresolved_base = true;
      continue;
    }
    std::optional<std::string> home, version;
    // Later lines win: a repeated key replaces the earlier value, and a version without a dot
    // clears one already found.
    for (const auto line : lines_of(*cfg)) {
      const auto eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      const auto key = util::trim_unicode_ws(line.substr(0, eq));
      const auto value = util::trim_unicode_ws(line.substr(eq + 1));
      if (key == "home") {
        home = std::string(value);
      } else if (key == "version_info") {
        const auto dot = value.find('.');
        if (dot == std::string_view::npos) {
          version.reset();
        } else {
          // Keeps major and minor only: "3.11.4" splits into "3" and "11.4", and the result is
          // "3.11", which later adds the names "python3.11" and "python3.11.exe".
          const auto minor = value.substr(dot + 1);
          version = std::string(value.substr(0, dot)) + "." + std::string(minor.substr(0, minor.find('.')));
        }
      }
    }
    if (!home) {
      out.unresolved_base = true;
      continue;
    }
    std::vector<std::string> names = {"python.exe", "python3.exe", "python", "python3"};
    if (version) {
      names.push_back("python" + *version);
      names.push_back("python" + *version + ".exe");
    }
    bool found = false;
    // Does not stop at the first hit, because the names may resolve to different files. `found` is
    // set even when the file is already listed, so a base shared by two environments counts as
    // resolved for both.
    for (const auto& n : names) {
      if (auto c = canonical_opt(fs::path(*home) / n)) {
        found = true;
        add_unique(out.interpreters, *c);
      }
    }
    if (!found) out.unresolved_base = true;
  }
  return out;
}

// The start ticks tell apart two processes that reused a pid within one boot, and the boot id
// tells apart equal ticks from different boots. The number is parsed and printed again so that its
// text has one form, which the comparison with a record relies on.
std::optional<std::string> linux_process_identity_at(const fs::path& proc_root, std::uint32_t pid) {
  const auto field = start_ticks_field(proc_root, pid);
  if (!field) return std::nullopt;
  const auto ticks = parse_u64(*field);
  if (!ticks) return std::nullopt;
  const auto boot = util::read_file(proc_root / "sys" / "kernel" / "random" / "boot_id");
  if (!boot) return std::nullopt;
  const auto boot_id = util::trim_unicode_ws(*boot);
  if (boot_id.empty()) return std::nullopt;
  return "linux:" + std::string(boot_id) + ":" + std::to_string(*ticks);
}

std::optional<double> process_start_time_secs_at(const fs::path& proc_root, std::uint32_t pid) {
  const auto field = start_ticks_field(proc_root, pid);
  if (!field) return std::nullopt;
  const auto ticks = parse_f64(*field);
  if (!ticks) return std::nullopt;
  // Start ticks count from boot in units of this rate. With a boot time of 1700000000, 250 ticks
  // and 100 ticks per second, the result is 1700000002.5.
  const long per_second = ::sysconf(_SC_CLK_TCK);
  if (per_second <= 0) return std::nullopt;
  const auto stat = util::read_file(proc_root / "stat");
  if (!stat) return std::nullopt;
  for (const auto line : lines_of(*stat)) {
    if (!util::starts_with(line, "btime ")) continue;
    const auto boot = parse_f64(util::trim_unicode_ws(line.substr(6)));
    if (!boot) return std::nullopt;
    return *boot + *ticks / static_cast<double>(per_second);
  }
  return std::nullopt;
}

// An unreadable stat file gives false, so false does not prove that the process exists.
bool is_zombie_at(const fs::path& proc_root, std::uint32_t pid) {
  const auto fields = stat_fields(proc_root, pid);
  return fields && !fields->empty() && (*fields)[0] == "Z";
}

ProcessOrigin origin_of_at(const fs::path& proc_root, std::uint32_t pid, const fs::path& tree,
                           const TreeInterpreters& interpreters) {
  const fs::path dir = pid_dir(proc_root, pid);
  // Arguments are separated by null bytes, and the first is checked before the executable link. A
  // tree's python that links to an interpreter elsewhere shows its tree path only here, since the
  // link below names the resolved target.
  if (auto cmdline = util::read_file(dir / "cmdline"); cmdline && !cmdline->empty()) {
    const std::string first = cmdline->substr(0, cmdline->find('\0'));
    if (!first.empty() && path_is_within(fs::path(util::lossy_utf8(first)), tree)) return ProcessOrigin::InsideTree;
  }
  std::error_code ec;
  const fs::path exe = fs::read_symlink(dir / "exe", ec);
  if (ec) return ProcessOrigin::Unknown;
  if (path_is_within(exe, tree)) return ProcessOrigin::InsideTree;
  // Must follow the tree check, or executables inside the tree would lose their more exact answer.
  // `Outside` can therefore be returned only when no environment left its base unresolved.
  if (interpreters.unresolved_base) return ProcessOrigin::TreeInterpreter;
  // Both sides get the same prefix removal and lower case, so this match ignores case just as
  // `path_is_within` does.
  const std::string exe_text = lower_text(simplified(exe).native());
  for (const auto& interpreter : interpreters.interpreters)
    if (lower_text(simplified(interpreter).native()) == exe_text) return ProcessOrigin::TreeInterpreter;
  return ProcessOrigin::Outside;
}

std::optional<std::string> linux_process_identity(std::uint32_t pid) { return linux_process_identity_at(kProc, pid); }
std::optional<double> process_start_time_secs(std::uint32_t pid) { return process_start_time_secs_at(kProc, pid); }
bool is_zombie(std::uint32_t pid) { return is_zombie_at(kProc, pid); }
ProcessOrigin origin_of(std::uint32_t pid, const fs::path& tree, const TreeInterpreters& interpreters) {
  return origin_of_at(kProc, pid, tree, interpreters);
}

RecordedProcessStart recorded_pid_start_time(const fs::path& record) {
  const auto text = util::read_file(record);
  if (!text || !util::is_valid_utf8(*text)) return RecordedProcessStart::unknown();
  const auto lines = lines_of(*text);
  if (lines.size() >= 4) {
    const auto line = util::trim_unicode_ws(lines[3]);
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
      const auto colon = line.find(':', start);
      parts.push_back(line.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    // Exactly three parts are needed. "linux:ab:0042" is rebuilt as "linux:ab:42", matching the
    // form `linux_process_identity_at` produces; an empty third part is refused by `parse_u64`.
    if (parts.size() == 3 && parts[0] == "linux" && !parts[1].empty()) {
      if (const auto ticks = parse_u64(parts[2]))
        return RecordedProcessStart::from_identity("linux:" + std::string(parts[1]) + ":" + std::to_string(*ticks));
    }
  }
  if (lines.size() < 2) return RecordedProcessStart::unknown();
  const auto seconds = parse_f64(util::trim_unicode_ws(lines[1]));
  // `parse_f64` accepts "inf" and "nan", so they are turned away here to keep recorded seconds
  // finite.
  if (!seconds || !std::isfinite(*seconds)) return RecordedProcessStart::unknown();
  return RecordedProcessStart::from_seconds(*seconds);
}

bool recorded_start_matches(const RecordedProcessStart& recorded, std::optional<double> live_seconds,
                            const std::optional<std::string>& live_identity) {
  switch (recorded.kind) {
    case RecordedProcessStart::Kind::Seconds:
      if (!live_seconds) return true;
      // One second of difference is tolerated either way: a recorded 1000.0 matches a live 1000.9
      // but not 1001.5.
      return std::fabs(*live_seconds - recorded.seconds) <= 1.0;  // false for NaN
    case RecordedProcessStart::Kind::Identity:
      // A missing live identity is accepted without consulting `live_seconds`; the recorded kind
      // alone decides which live value counts.
      if (!live_identity) return true;
      return *live_identity == recorded.identity;
    case RecordedProcessStart::Kind::Unknown:
      return true;
  }
  return true;
}

}  // namespace zelvo::process_identity
