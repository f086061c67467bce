// The two ends of the support report that deal with files and with what went
// wrong while collecting: the "Log tails" section and the footer.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>

#include "diagnostics/ids.hpp"
#include "diagnostics/phase_log_scan.hpp"
#include "diagnostics/report.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace zelvo::diagnostics {

namespace {

std::string display_path(const fs::path& p) { return util::lossy_utf8(p.native()); }

// One heading in the log tails with the files below it. The label has the form kind:id, and
// append_log_sections relies on the part before the colon to tell which kinds already have a
// group. The segments may be empty when the note alone says why there are no files.
struct PhaseGroup {
  std::string label;
  std::string source;
  std::vector<fs::path> segments;
  std::optional<std::string> note;
};

// Records a failure twice: in place, where the reader looks for the file, and as a warning for the
// footer.
void append_unavailable(std::string& report, const fs::path& path, std::string_view label, std::string_view source,
                        const std::string& error, std::vector<std::string>& warnings) {
  report += fmt::format("file={} label={} source={} unavailable={}\n", display_path(path), label, source, error);
  warnings.push_back(fmt::format("{} unavailable: {}", display_path(path), error));
}

// Reads up to `count` bytes at `offset`; a file that ends early gives fewer.
std::optional<std::string> read_at(int fd, std::uint64_t offset, std::size_t count, std::string& error) {
  // pread may return fewer bytes than asked, so the loop goes on until the count is reached or a
  // read gives 0, the end of the file. An interrupted call is repeated. The final resize drops the
  // unused zero bytes.
  std::string buf(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = ::pread(fd, buf.data() + got, count - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = util::last_os_error();
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  buf.resize(got);
  return buf;
}

// Finds characters that would upset the report's layout: a newline would split the one-line file
// record, and a backquote could be taken for part of a code fence. The ranges are the control
// characters 0x00 to 0x1F and 0x7F to 0x9F.
bool has_unprintable(std::string_view name) {
  std::size_t pos = 0;
  while (pos < name.size()) {
    char32_t cp = 0;
    const std::size_t used = util::decode_utf8(name, pos, cp);
    // Counts undecodable bytes as unprintable. The return is also needed for the loop to end,
    // because pos would not move on a length of 0.
    if (used == 0) return true;
    if (cp == U'`' || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
    pos += used;
  }
  return false;
}

// A path that ends in a slash has an empty file name; the fallback then serves as the label.
std::string file_label(const fs::path& path, std::string_view fallback) {
  const std::string name = path.filename().string();
  return name.empty() ? std::string(fallback) : util::lossy_utf8(name);
}

}  // namespace

// Quotes the end of one file, limited first by bytes and then by lines. Each failure leaves
// through append_unavailable, so one bad file costs one line and one warning and the report goes
// on.
void append_tail_section_capped(std::string& report, const fs::path& path, std::string_view label,
                                std::string_view source, std::size_t max_lines, std::size_t max_bytes,
                                std::vector<std::string>& warnings) {
  struct stat link_meta {};
  if (::lstat(path.c_str(), &link_meta) == 0 && S_ISLNK(link_meta.st_mode)) {
    append_unavailable(report, path, label, source, "refusing to read symlink", warnings);
    return;
  }
  struct stat meta {};
  // The size and modification time printed below come from this call. For a file over the limit
  // the size also fixes the end of the window, so lines appended later are not read.
  if (::stat(path.c_str(), &meta) != 0) {
    append_unavailable(report, path, label, source, util::last_os_error(), warnings);
    return;
  }
  // No links followed and no waiting: a link swapped in after the check, or a
  // named pipe or device where a log file should be, must not stall the report.
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    // With O_NOFOLLOW, open fails with ELOOP if the last path component is a link, so this case
    // gets the same wording as the check above.
    append_unavailable(report, path, label, source,
                       errno == ELOOP ? std::string("refusing to read symlink") : util::last_os_error(), warnings);
    return;
  }
  struct stat opened {};
  // Asks the descriptor, not the path, so the answer is about the very file that will be read.
  // O_NONBLOCK lets a named pipe open at once, and this test turns it away before any read.
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
    append_unavailable(report, path, label, source, "not a regular file", warnings);
    return;
  }

  const std::uint64_t size = static_cast<std::uint64_t>(meta.st_size);
  const bool over = size > max_bytes;
  const std::uint64_t window_start = over ? size - max_bytes : 0;
  // Starts one byte before the window to learn whether the window begins on a line boundary. For
  // 204,900 bytes and a limit of 204,800, window_start is 100 and 204,801 bytes are read from
  // offset 99.
  const std::uint64_t read_start = over ? window_start - 1 : 0;
  std::string error;
  auto bytes = read_at(fd.get(), read_start, static_cast<std::size_t>(window_start - read_start) + max_bytes, error);
  fd.reset();
  if (!bytes) {
    append_unavailable(report, path, label, source, error, warnings);
    return;
  }
  if (over) {
    // Drops everything up to the first newline. If the extra byte is itself the newline, just that
    // byte goes and the whole window stays; otherwise the partial first line goes, and with it any
    // character split by the offset. A window without a newline lies inside one long line and is
    // emptied.
    const std::size_t nl = bytes->find('\n');
    bytes->erase(0, nl == std::string::npos ? bytes->size() : nl + 1);
  }
  // Taken here because it counts bytes of the file; the conversion and the marker line below both
  // change the length.
  const std::size_t included_bytes = bytes->size();

  std::string text = util::lossy_utf8(*bytes);
  if (over) text = fmt::format("[tail truncated to last {} bytes]\n", max_bytes) + text;

  std::vector<std::string> lines;
  std::size_t pos = 0;
  // A final newline ends the last line and does not open an empty one, while blank lines in
  // between are kept. A carriage return is removed only before a newline, so a last line without a
  // newline keeps its own.
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    const bool last = nl == std::string::npos;
    std::string_view l(text.data() + pos, (last ? text.size() : nl) - pos);
    if (!last && !l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.size() > kTailLineMaxBytes)
      lines.push_back(fmt::format("{} [line truncated]", util::cut_at_char_boundary(l, kTailLineMaxBytes)));
    else
      lines.emplace_back(l);
    if (last) break;
    pos = nl + 1;
  }
  bool truncated = over;
  // The markers count as lines. A byte marker plus 1,200 log lines makes 1,201 entries; with a
  // limit of 1,000 the oldest 201 go, the byte marker among them, and the new marker makes
  // included_lines 1,001.
  if (lines.size() > max_lines) {
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(max_lines));
    lines.insert(lines.begin(), fmt::format("[tail truncated to last {} lines]", max_lines));
    truncated = true;
  }

  std::string mtime = "unavailable";
  // A time before 1970 is negative and would wrap to a huge number in the unsigned sum. Otherwise
  // 1,700,000,000 s and 250,000,000 ns give 1700000000250.
  if (meta.st_mtim.tv_sec >= 0)
    mtime = std::to_string(static_cast<std::uint64_t>(meta.st_mtim.tv_sec) * 1000 +
                           static_cast<std::uint64_t>(meta.st_mtim.tv_nsec) / 1'000'000);
  report += fmt::format(
      "file={} label={} source={} size_bytes={} mtime_ms={} included_bytes={} included_lines={} truncated={}\n",
      display_path(path), label, source, size, mtime, included_bytes, lines.size(), truncated);
  report += "```text\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) report += '\n';
    report += lines[i];
  }
  report += "\n```\n";
}

// Returns at most two paths, newest first. A directory that does not exist is no warning, while
// any other failure to open it is.
std::vector<fs::path> newest_server_logs_in(const fs::path& dir, std::vector<std::string>& warnings) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno != ENOENT)
      warnings.push_back(fmt::format("backend session log dir unavailable: {} ({})", display_path(dir), util::last_os_error()));
    return {};
  }
  struct Kept {
    std::uint64_t mtime;
    fs::path path;
  };
  std::vector<Kept> kept;
  while (const dirent* entry = ::readdir(d)) {
    const std::string name = entry->d_name;
    if (!util::is_valid_utf8(name) || !util::starts_with(name, "server-") || !util::ends_with(name, ".log")) continue;
    if (has_unprintable(name)) {
      // Names the directory only, since the file name is just what cannot be printed.
      warnings.push_back(
          fmt::format("ignored backend session log with an unprintable name in {}", display_path(dir)));
      continue;
    }
    const fs::path path = dir / name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      warnings.push_back(fmt::format("ignored backend session log symlink: {}", display_path(path)));
      continue;
    }
    // A file that can no longer be looked up, for example one deleted since readdir returned it,
    // is passed over without a warning.
    if (::stat(path.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode)) {
      warnings.push_back(fmt::format("ignored non-regular backend session log: {}", display_path(path)));
      continue;
    }
    // Opens the file just to see that it can be read; the temporary descriptor closes again at
    // once. Without this test an unreadable file could take one of the two places from a readable
    // one.
    if (!util::UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC))) {
      warnings.push_back(
          fmt::format("ignored unreadable backend session log: {} ({})", display_path(path), util::last_os_error()));
      continue;
    }
    // A negative time would wrap to a huge value and sort as the newest.
    if (st.st_mtim.tv_sec < 0) continue;
    kept.push_back({static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                        static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000,
                    path});
  }
  ::closedir(d);
  // Newest first. Equal times are ordered by path, descending, so server-b.log comes before
  // server-a.log; readdir gives no fixed order, and without the tie-break the choice could differ
  // between runs.
  std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    if (a.mtime != b.mtime) return a.mtime > b.mtime;
    return std::lexicographical_compare(b.path.begin(), b.path.end(), a.path.begin(), a.path.end());
  });
  std::vector<fs::path> out;
  for (std::size_t i = 0; i < kept.size() && i < 2; ++i) out.push_back(kept[i].path);
  return out;
}

void append_log_sections(std::string& report, const DiagnosticsHistory& snapshot, std::vector<std::string>& warnings) {
  report += "\n== Log tails ==\n";

  const std::vector<fs::path> roots = log_roots();
  for (std::size_t r = 0; r < roots.size(); ++r) {
    for (const char* name : {"tauri.log", "tauri.log.1"}) {
      const fs::path path = roots[r] / name;
      // The first root is expected to hold the app logs, so a file absent there is reported as
      // unavailable. In the other roots an absent or non-regular file is skipped silently.
      if (r > 0) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      }
      append_tail_section_capped(report, path, name, "local-app-log", kAppLogTailLines, kAppLogTailBytes, warnings);
    }
  }

  const fs::path server_dir = quarno_dir() / "logs" / "server";
  const auto server_logs = newest_server_logs_in(server_dir, warnings);
  if (server_logs.empty()) {
    report += fmt::format("backend_session_logs=unavailable searched={}\n", display_path(server_dir));
  } else {
    for (const auto& path : server_logs)
      append_tail_section_capped(report, path, file_label(path, "server.log"), "backend-session-log",
                                 kServerLogTailLines, kServerLogTailBytes, warnings);
  }

  // Groups from the in-memory history come first, then disk groups for the kinds that history
  // leaves open. The order of insertion is the order in the report.
  std::vector<PhaseGroup> groups;
  {
    const auto& history = snapshot.install_history;
    const std::size_t from = history.size() > 4 ? history.size() - 4 : 0;
    for (std::size_t i = from; i < history.size(); ++i)
      if (!history[i].log_segments.empty())
        groups.push_back({fmt::format("install:{}", history[i].attempt_id), "live-state-history",
                          history[i].log_segments, std::string("previous linked install attempt retained in memory")});
  }
  if (snapshot.install && !snapshot.install->log_segments.empty())
    groups.push_back({fmt::format("install:{}", snapshot.install->attempt_id), "live-state",
                      snapshot.install->log_segments, std::nullopt});
  if (snapshot.update && !snapshot.update->log_segments.empty())
    groups.push_back({fmt::format("update:{}", snapshot.update->attempt_id), "live-state",
                      snapshot.update->log_segments, std::nullopt});
  {
    const auto& repairs = snapshot.repair_groups;
    // With 7 repair groups this starts at index 2 and covers the last five. The logs of all
    // children of a repair go under one label, in child order.
    const std::size_t from = repairs.size() > 5 ? repairs.size() - 5 : 0;
    for (std::size_t i = from; i < repairs.size(); ++i) {
      std::vector<fs::path> segments;
      for (const auto& child : repairs[i].children)
        segments.insert(segments.end(), child.log_segments.begin(), child.log_segments.end());
      if (!segments.empty())
        groups.push_back({fmt::format("repair:{}", repairs[i].repair_group_id), "live-state", std::move(segments),
                          std::nullopt});
    }
  }
  if (snapshot.backend) {
    const BackendSummary& b = *snapshot.backend;
    // Added although it has no files: the note explains why, and the backend label marks that kind
    // as covered. Otherwise the disk fallback could show logs of an earlier managed backend as if
    // they belonged to this one.
    if (b.backend_kind == "attached_external")
      groups.push_back({"backend:attached_external", "live-state", {},
                        std::string("Tauri does not own attached/external backend process logs")});
    else if (b.backend_kind == "managed" && !b.log_segments.empty())
      groups.push_back({fmt::format("backend:{}", b.session_id.value_or("unknown")), "live-state", b.log_segments,
                        std::nullopt});
  }

  static constexpr std::string_view kKinds[] = {"install", "update", "repair", "backend"};
  // Shares its index with kKinds, so a new kind needs both arrays and both loops extended. An
  // earlier install attempt with log files is enough to cover "install".
  bool covered[4] = {false, false, false, false};
  for (const auto& g : groups)
    for (std::size_t k = 0; k < 4; ++k)
      if (util::starts_with(g.label, std::string(kKinds[k]) + ":")) covered[k] = true;

  // The scan always runs, so that its warnings reach the footer even when
  // every kind is covered by the history.
  std::vector<PhaseLogMeta> metas = scan_phase_logs_in_dir(quarno_dir() / "logs", warnings);
  // Starts at 1 because quarno_dir() has just been scanned. The entries of all roots are pooled
  // before the choice below, so the latest group is picked across roots and not once for each.
  for (std::size_t r = 1; r < roots.size(); ++r) {
    std::error_code ec;
    if (!fs::is_directory(roots[r] / "logs", ec)) continue;
    auto more = scan_phase_logs_in_dir(roots[r] / "logs", warnings);
    metas.insert(metas.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  for (std::size_t k = 0; k < 4; ++k) {
    if (covered[k]) continue;
    if (auto latest = latest_disk_group(metas, kKinds[k])) {
      PhaseGroup g{latest->first, "disk-fallback", {}, std::string("reconstructed from phase-log headers/filenames")};
      for (const auto& meta : latest->second) g.segments.push_back(meta.path);
      groups.push_back(std::move(g));
    }
  }

  if (groups.empty()) {
    report += "phase_logs=unavailable\n";
    return;
  }
  for (const auto& g : groups) {
    report += fmt::format("\n-- phase_log_group label={} source={} --\n", g.label, g.source);
    if (g.note) report += fmt::format("note={}\n", *g.note);
    for (const auto& segment : g.segments)
      append_tail_section_capped(report, segment, g.label, g.source, kAppLogTailLines, kAppLogTailBytes, warnings);
  }
}

// assemble_report calls this twice with different counts, so the text must depend on the arguments
// alone. Of 130 warnings it lists the first 100 and then says that 30 were omitted.
std::string render_footer(const std::vector<std::string>& warnings, std::uint64_t replacements) {
  std::string f = "\n== Collection warnings ==\n";
  for (std::size_t i = 0; i < warnings.size() && i < kFooterMaxWarnings; ++i) f += fmt::format("- {}\n", warnings[i]);
  if (warnings.size() > kFooterMaxWarnings)
    f += fmt::format("- omitted {} additional warnings\n", warnings.size() - kFooterMaxWarnings);
  if (warnings.empty()) f += "none\n";
  f += "\n== Redaction/omission summary ==\n";
  f += fmt::format("redaction_replacements={}\n", replacements);
  f += "redaction_scope=ANSI, private keys, URL credentials, auth headers, cookies, token patterns, "
       "assignment-style secrets, quarno/home paths, emails\n";
  // These limits are typed out, not taken from the constants in report.hpp: 204,800 bytes are 200
  // KiB and 65,536 bytes are 64 KiB. Change both places together.
  f += "report_bounds=log sections <=1000 lines/200KiB each; backend session logs <=400 lines/64KiB each; total "
       "clipboard text <=1MiB\n";
  f += "known_v1_gap=elevated apt helper may buffer subprocess output before diagnostics caps it\n";
  f += "known_v1_gap=normal install elevation resume is linked in same-run state/report history; disk fallback "
       "conservatively includes recent install attempts but has no explicit install_group_id in V1\n";
  return f;
}

}  // namespace zelvo::diagnostics
