/*
 * Finds phase logs on disk, rebuilds each file's flow, group, segment and times, and uses them to
 * thin out old groups or pick the newest one. scan_phase_logs_in_dir takes metadata from a file's
 * header first and falls back on its name and modification time. cleanup_retention and
 * latest_disk_group then work on those records, grouped by a key of flow and id. Nothing is kept
 * between calls, so each scan reads the directory afresh. Problems met in a scan become warning
 * texts and do not stop it.
 */
#include "diagnostics/phase_log_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <map>

#include "diagnostics/ids.hpp"
#include "quarno_home/quarno_home.hpp"
#include "util/os_error.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace zelvo::diagnostics {

namespace {

constexpr std::size_t kHeaderReadBytes = 8192;
constexpr std::size_t kHeaderMaxLines = 32;

// Whole milliseconds, with the rest cut off: 12 s and 345,678,901 ns give 12345. Times before 1970
// give none, as the unsigned result cannot hold them.
std::optional<std::uint64_t> mtime_from_stat(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

using HeaderMap = std::map<std::string, std::string, std::less<>>;

// Splits at the first '=', so a value may contain more of them, and a repeated key keeps its last
// value. Lines without '=' are skipped. Reading ends at the log marker, after 32 lines or at the
// end of the text.
HeaderMap parse_header(std::string_view text) {
  HeaderMap map;
  std::size_t pos = 0;
  for (std::size_t count = 0; count < kHeaderMaxLines && pos <= text.size(); ++count) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == "--- log ---") break;
    const std::size_t eq = line.find('=');
    if (eq != std::string_view::npos)
      map[std::string(util::trim_unicode_ws(line.substr(0, eq)))] = std::string(util::trim_unicode_ws(line.substr(eq + 1)));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return map;
}

// The pointer refers into the map and holds only as long as the map lives.
const std::string* header_value(const HeaderMap& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// Reads at most kHeaderReadBytes from the start of the file. Non-blocking and
// without following links, so a named pipe or a link swapped in cannot stall
// or redirect the scan.
std::optional<std::string> read_head(const fs::path& path) {
  const util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string buf(kHeaderReadBytes, '\0');
  std::size_t got = 0;
  bool failed = false;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd.get(), buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No data ready, as on a pipe, is no failure: whatever was read so far counts, even nothing.
      failed = errno != EAGAIN;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (failed) return std::nullopt;
  buf.resize(got);
  return buf;
}

std::optional<PhaseLogMeta> parse_phase_log_meta(const fs::path& path, const std::string& name,
                                                 std::vector<std::string>& warnings) {
  auto head = read_head(path);
  if (!head) {
    warnings.push_back(fmt::format("could not reconstruct phase log metadata: {}", path.string()));
    return std::nullopt;
  }
  const HeaderMap header = parse_header(util::lossy_utf8(*head));
  const std::optional<std::uint64_t> mtime = file_mtime_ms(path);

  PhaseLogMeta meta;
  meta.path = path;
  // Without a header field, the name up to its first dash serves: "install-7-s2.log" gives
  // "install".
  if (const auto* flow = header_value(header, "flow"))
    meta.flow = *flow;
  else
    meta.flow = name.substr(0, name.find('-'));

  std::optional<std::uint64_t> index;
  if (const auto* v = header_value(header, "segment_index")) index = parse_phase_log_number(*v);
  if (!index) {
    std::string_view stem(name);
    if (util::ends_with(stem, ".log")) stem.remove_suffix(4);
    // The last "-s" is taken because an id may contain one too: "backend-a-sb-s3.log" gives 3.
    const std::size_t s = stem.rfind("-s");
    if (s != std::string_view::npos) index = parse_phase_log_number(stem.substr(s + 2));
  }
  meta.segment_index = index.value_or(1);

  std::optional<std::uint64_t> started;
  if (const auto* v = header_value(header, "started_at_ms")) started = parse_phase_log_number(*v);
  // Each time stands in for the other when one is missing; with neither, both are 0.
  meta.started_at_ms = started ? *started : mtime.value_or(0);
  meta.mtime_ms = mtime ? *mtime : meta.started_at_ms;

  std::optional<std::string> id;
  // Repair files are grouped by the repair group, not by the attempt, so the children of one
  // repair stay together.
  if (meta.flow == "repair") {
    if (const auto* v = header_value(header, "repair_group_id"))
      id = *v;
    else
      id = repair_group_from_filename(name);
  } else if (meta.flow == "backend") {
    if (const auto* v = header_value(header, "backend_session_id"))
      id = *v;
    else if (const auto* a = header_value(header, "attempt_id"))
      id = *a;
    else
      id = attempt_from_filename(name, "backend");
  } else {
    if (const auto* v = header_value(header, "attempt_id"))
      id = *v;
    else
      id = attempt_from_filename(name, meta.flow);
  }
  if (!id) {
    warnings.push_back(fmt::format("could not reconstruct phase log metadata: {}", path.string()));
    return std::nullopt;
  }
  // Including the flow keeps equal ids of two flows apart, as in "install:7" and "update:7".
  meta.group_key = meta.flow + ":" + *id;
  return meta;
}

std::optional<fs::path> canonical_opt(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

}  // namespace

// Accepts digits after at most one '+'; empty text, other characters and overflow give none.
std::optional<std::uint64_t> parse_phase_log_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so nothing wraps: after 1844674407370955161 a digit 5 reaches the
    // maximum and passes, while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint64_t> file_mtime_ms(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return mtime_from_stat(st);
}

bool is_phase_log_name(std::string_view name) {
  if (!util::ends_with(name, ".log")) return false;
  for (std::string_view prefix : {"install-", "update-", "repair-", "backend-"})
    if (util::starts_with(name, prefix)) return true;
  return false;
}

// Takes what lies between the flow prefix and the last "-s": "install-a-17-1-s2.log" with flow
// "install" gives "a-17-1". A name of another flow gives none.
std::optional<std::string> attempt_from_filename(std::string_view name, std::string_view flow) {
  if (!util::ends_with(name, ".log")) return std::nullopt;
  const std::string prefix = std::string(flow) + "-";
  if (!util::starts_with(name, prefix) || name.size() < prefix.size() + 4) return std::nullopt;
  const std::string_view rest = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  const std::size_t s = rest.rfind("-s");
  if (s == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(0, s));
}

std::optional<std::string> repair_group_from_filename(std::string_view name) {
  if (name.size() < 11 || !util::starts_with(name, "repair-") || !util::ends_with(name, ".log")) return std::nullopt;
  const std::string_view middle = name.substr(7, name.size() - 7 - 4);
  const std::size_t s = middle.rfind("-s");
  if (s == std::string_view::npos) return std::nullopt;
  const std::string_view kept = middle.substr(0, s);
  // Looks for the child type written twice in a row after the group:
  // "repair-g-17-1-update-update-17-2-s1.log" gives "g-17-1". The dashes in the needle keep
  // "resume" from matching "resume_update".
  for (std::string_view child : {"update", "install", "elevation", "resume", "resume_update", "resume_install"}) {
    const std::string needle = fmt::format("-{}-{}-", child, child);
    const std::size_t at = kept.find(needle);
    if (at != std::string_view::npos) return std::string(kept.substr(0, at));
  }
  // With no such pair, the part after the last dash is dropped: "repair-g7-update-s1.log" gives
  // "g7".
  const std::size_t dash = kept.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return std::string(kept.substr(0, dash));
}

// The result follows directory order, so callers must not take it as sorted. A file that cannot be
// read or yields no id is left out with a warning, and the scan goes on.
std::vector<PhaseLogMeta> scan_phase_logs_in_dir(const fs::path& dir, std::vector<std::string>& warnings) {
  std::vector<PhaseLogMeta> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    warnings.push_back(fmt::format("phase log dir unavailable: {}", util::last_os_error()));
    return out;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(d);
    if (!entry) break;
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!util::is_valid_utf8(name) || !is_phase_log_name(name)) continue;
    const fs::path path = dir / name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      warnings.push_back(fmt::format("ignored phase log symlink: {}", path.string()));
      continue;
    }
    if (auto meta = parse_phase_log_meta(path, name, warnings)) out.push_back(std::move(*meta));
  }
  ::closedir(d);
  return out;
}

// Removes the file only if it is no symlink, its resolved parent is the resolved directory, and
// its name has a phase log's prefix and ending; otherwise it returns silently. A failed unlink is
// not reported either.
void safe_delete_phase_log(const fs::path& dir, const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return;
  const auto canonical_dir = canonical_opt(dir);
  if (!canonical_dir) return;
  const fs::path parent = path.has_parent_path() ? path.parent_path() : dir;
  const auto canonical_parent = canonical_opt(parent);
  if (!canonical_parent || !util::path_equal(*canonical_dir, *canonical_parent)) return;
  const std::string name = path.filename().string();
  if (!util::is_valid_utf8(name) || !is_phase_log_name(name)) return;
  ::unlink(path.c_str());
}

void cleanup_retention(const fs::path& dir, std::string_view flow, std::string_view own_group_key) {
  const auto canonical_dir = canonical_opt(dir);
  if (!canonical_dir) return;
  std::vector<std::string> ignored;
  const auto metas = scan_phase_logs_in_dir(dir, ignored);

  struct Group {
    std::uint64_t age = 0;
    // Points into metas, which must stay unchanged while the groups are in use.
    std::vector<const PhaseLogMeta*> files;
  };
  std::map<std::string, Group, std::less<>> groups;
  for (const auto& meta : metas) {
    if (meta.flow != flow) continue;
    Group& g = groups[meta.group_key];
    // The newest time of any file counts, so a group still being written to ranks as young even if
    // it began long ago.
    g.age = std::max({g.age, meta.started_at_ms, meta.mtime_ms});
    g.files.push_back(&meta);
  }
  if (groups.size() <= kRetainedGroupsPerFlow) return;

  std::vector<std::pair<const std::string*, const Group*>> ordered;
  for (const auto& [key, group] : groups) ordered.emplace_back(&key, &group);
  // Oldest first; equal ages keep ascending key order.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.second->age < b.second->age; });

  // With 7 groups and a limit of 5, say, the 2 oldest are candidates.
  const std::size_t excess = ordered.size() - kRetainedGroupsPerFlow;
  for (std::size_t i = 0; i < excess; ++i) {
    // The caller's own group stays even when it is among the oldest; no younger group goes in its
    // place.
    if (*ordered[i].first == own_group_key) continue;
    for (const PhaseLogMeta* meta : ordered[i].second->files) {
      const fs::path parent = meta->path.has_parent_path() ? meta->path.parent_path() : dir;
      const auto canonical_parent = canonical_opt(parent);
      if (!canonical_parent || !util::path_equal(*canonical_parent, *canonical_dir)) continue;
      safe_delete_phase_log(dir, meta->path);
    }
  }
}

std::optional<std::pair<std::string, std::vector<PhaseLogMeta>>> latest_disk_group(
    const std::vector<PhaseLogMeta>& metas, std::string_view flow) {
  std::map<std::string, std::vector<PhaseLogMeta>, std::less<>> groups;
  for (const auto& meta : metas)
    if (meta.flow == flow) groups[meta.group_key].push_back(meta);
  if (groups.empty()) return std::nullopt;

  using Rank = std::pair<std::uint64_t, std::uint64_t>;
  const std::string* best_key = nullptr;
  Rank best_rank{};
  for (const auto& [key, files] : groups) {
    Rank rank{};
    // Pairs compare the start first and the modification time only on equal starts: (200, 300)
    // beats (100, 900).
    for (const auto& f : files) rank = std::max(rank, Rank{f.started_at_ms, f.mtime_ms});
    // Keys ascend, so ">=" lets the greater key win a tie.
    if (!best_key || rank >= best_rank) {
      best_key = &key;
      best_rank = rank;
    }
  }
  std::vector<PhaseLogMeta> files = groups[*best_key];
  // Segments of one writer carry the same start time in their headers, so the index orders them;
  // the path settles what is still equal.
  std::sort(files.begin(), files.end(), [](const PhaseLogMeta& a, const PhaseLogMeta& b) {
    if (a.started_at_ms != b.started_at_ms) return a.started_at_ms < b.started_at_ms;
    if (a.segment_index != b.segment_index) return a.segment_index < b.segment_index;
    return std::lexicographical_compare(a.path.begin(), a.path.end(), b.path.begin(), b.path.end());
  });
  return std::make_pair(*best_key, std::move(files));
}

// The chosen dir comes first and is listed even if it does not exist; the default root under the
// home follows only when it is another, existing folder.
std::vector<fs::path> log_roots() {
  std::vector<fs::path> roots{quarno_dir()};
  if (auto home = quarno_home::home_dir_opt()) {
    const fs::path fallback = quarno_home::default_root_for_home(*home);
    std::error_code ec;
    if (!util::path_equal(fallback, roots.front()) && fs::is_directory(fallback, ec)) roots.push_back(fallback);
  }
  return roots;
}

}  // namespace zelvo::diagnostics
