/*
 * Reduces an installed tool and its surroundings to a record that can be compared field by field.
 * managed_bin_fingerprint drives the work: it reads the binary's status, goes two folders up to
 * the environment, chains marker files and distribution names into one hash, then finds and stamps
 * the llama.cpp runtime folder. The chained hash depends on feeding order, so folder names,
 * markers and distribution names are sorted first, while counted adds its values up and needs no
 * order. Failures travel as empty optionals: a missing status or time of the binary ends the whole
 * fingerprint, other unreadable inputs drop out.
 */
#include "preflight/fingerprint.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <limits>

#include "desktop_backend_owner/root_id.hpp"
#include "quarno_home/named_user_home.hpp"
#include "quarno_home/quarno_home.hpp"
#include "util/paths.hpp"
#include "util/fd_io.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace zelvo::preflight::managed {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
// The per-name hash of a runtime folder listing uses this multiplier; it
// differs from the FNV prime and is kept as it is so that stamps stay
// comparable with the ones already cached.
constexpr std::uint64_t kNameHashMultiplier = 0x1000000001b3ULL;

constexpr const char* kMarkerNames[] = {"zelvo_install_manifest.json", "pyvenv.cfg", "uv.lock",
                                        "requirements.txt",            "python.exe", "python"};

std::string text_of(const fs::path& p) { return util::lossy_utf8(p.native()); }

// Feeds the value as eight bytes, lowest first, so the hash does not depend on the machine's byte
// order: 258 goes in as 2, 1 and six zeros.
std::uint64_t feed_u64(std::uint64_t state, std::uint64_t value) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  return fnv1a(std::string_view(bytes, 8), state);
}

// The parent a path walk sees: none for the root or an empty path.
std::optional<fs::path> parent_dir_of(const fs::path& p) {
  // parent_path() of "/" is "/" again, so the root is cut off here. A bare name such as "zelvo"
  // has the empty path as its parent, and that one has none.
  if (p.empty() || p == p.root_path()) return std::nullopt;
  return p.parent_path();
}

std::optional<struct stat> stat_following(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

bool is_regular(const fs::path& p) {
  const auto st = stat_following(p);
  return st && S_ISREG(st->st_mode);
}

std::optional<fs::path> canonical_of(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// The names in one folder ("." and ".." left out); none when it cannot be opened.
std::optional<std::vector<std::string>> list_names(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) break;  // the end, or an entry that cannot be read: what was read counts
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// FNV-1a over a small regular file's bytes. Anything that is not a regular
// file (a folder, a FIFO, a device) has no content hash: reading a FIFO or
// a device could block or never end.
std::optional<std::uint64_t> content_hash(const fs::path& p) {
  // O_NONBLOCK keeps the open itself from waiting on a FIFO without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. The type is then checked on the open descriptor,
  // so the file checked is the file read.
  const util::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::uint64_t state = kFnvOffsetBasis;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    state = fnv1a(std::string_view(buf, static_cast<std::size_t>(n)), state);
  }
  return state;
}

struct MarkerFingerprint {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;
  std::optional<std::uint64_t> hash;
};

std::optional<MarkerFingerprint> marker_of(const fs::path& candidate) {
  const auto st = stat_following(candidate);
  if (!st) return std::nullopt;
  const auto modified = modified_ms(st->st_mtim);
  if (!modified) return std::nullopt;
  MarkerFingerprint m;
  // Size and time are those of a link's target, so the path recorded is the target's too; a
  // bin/python link is fingerprinted as the interpreter it leads to.
  const auto canon = canonical_of(candidate);
  m.path = text_of(canon ? *canon : candidate);
  m.size = static_cast<std::uint64_t>(st->st_size);
  m.modified = *modified;
  // A file of 65536 bytes is still hashed, one of 65537 is known by path, size and time alone.
  if (m.size <= kMarkerContentHashLimit) m.hash = content_hash(candidate);
  return m;
}

// ------------------------------------------------------------ llama runtime

std::optional<fs::path> resolve_override(const std::string& value, const std::optional<fs::path>& home) {
  // With home /home/u, "~/llama" becomes /home/u/llama. Both "~" forms here fail without a home
  // folder, and a relative value is taken from the current working directory.
  if (value == "~") return home;
  if (util::starts_with(value, "~/")) {
    if (!home) return std::nullopt;
    return *home / value.substr(2);
  }
  if (auto named = quarno_home::named_user_home(value)) return named;
  if (util::starts_with(value, "/")) return fs::path(value);
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return cwd / value;
}

// Unresolved is kept apart from NotGiven because it ends the search for a runtime folder, while
// NotGiven lets the other places be tried.
enum class OverrideOutcome { NotGiven, Folder, Unresolved };

struct RuntimeOverride {
  OverrideOutcome outcome = OverrideOutcome::NotGiven;
  fs::path folder;
};

// The runtime folder named by ZELVO_LLAMA_CPP_PATH. A managed override (the
// installer set ZELVO_QUARNO_MANAGED_LLAMA_CPP_PATH=1) is taken as it is,
// even unresolved; any other only when a llama-server binary is there.
RuntimeOverride runtime_override(const std::optional<fs::path>& home) {
  const char* raw = std::getenv("ZELVO_LLAMA_CPP_PATH");
  if (!raw || !util::is_valid_utf8(raw)) return {};
  const std::string trimmed(util::trim_unicode_ws(raw));
  if (trimmed.empty()) return {};
  const char* managed_flag = std::getenv("ZELVO_QUARNO_MANAGED_LLAMA_CPP_PATH");
  const bool managed = managed_flag && std::string_view(managed_flag) == "1";
  const auto resolved = resolve_override(trimmed, home);
  if (managed) {
    if (!resolved) return {OverrideOutcome::Unresolved, {}};
    return {OverrideOutcome::Folder, *resolved};
  }
  // An unmanaged override that fails this test counts as not given, so a leftover setting does not
  // hide the regular runtime folder.
  if (resolved && (is_regular(*resolved / "llama-server") || is_regular(*resolved / "build/bin/llama-server")))
    return {OverrideOutcome::Folder, *resolved};
  return {};
}

// Tries the override, then the install's own root, then the roots derived from the home folder.
// For an installer-managed /opt/q/zelvo_quarno outside the default root, the answer is
// /opt/q/llama.cpp unless a valid master root is recorded there.
std::optional<fs::path> runtime_folder(const std::optional<fs::path>& env_folder, const std::optional<fs::path>& home) {
  const auto over = runtime_override(home);
  if (over.outcome == OverrideOutcome::Folder) return over.folder;
  if (over.outcome == OverrideOutcome::Unresolved) return std::nullopt;

  // An installer-managed install outside the default root keeps its runtime
  // beside it (or beside the master root it records).
  if (env_folder && env_folder->filename() == "zelvo_quarno" && home) {
    if (const auto q = parent_dir_of(*env_folder)) {
      const fs::path d = quarno_home::default_root_for_home(*home);
      const auto qc = canonical_of(*q);
      const auto dc = canonical_of(d);
      const bool same = (qc && dc) ? util::path_equal(*qc, *dc) : util::path_equal(*q, d);
      if (!same && looks_like_installer_managed_quarno_home(*q)) {
        if (auto master = recorded_master_root(*q)) return *master / "llama.cpp";
        return *q / "llama.cpp";
      }
    }
  }
  if (!home) return std::nullopt;
  if (auto chosen = quarno_home::chosen_root_for_home(*home)) return *chosen / "llama.cpp";
  return quarno_home::zelvo_ai_dir(*home) / "llama.cpp";
}

// Regular-file flag, size and permission bits in decimal: a 1000-byte file with mode 0755 gives
// "1:1000:493". A missing binary gives "-", so its arrival changes the stamp.
std::string binary_stamp(const fs::path& p) {
  const auto st = stat_following(p);
  if (!st) return "-";
  return fmt::format("{}:{}:{}", S_ISREG(st->st_mode) ? 1 : 0, static_cast<std::uint64_t>(st->st_size),
                     static_cast<unsigned>(st->st_mode & 07777));
}

std::optional<std::string> runtime_stamp(const fs::path& r) {
  const std::string binaries = binary_stamp(r / "llama-server") + "," + binary_stamp(r / "llama-quantize");
  // An existing but empty build/bin still wins and gives "bin:0:0:0:0:0|root:" plus the binaries.
  // The runtime folder itself is counted only when build/bin cannot be listed, and the differing
  // prefix keeps the two cases apart.
  if (auto bin = counted(r / "build" / "bin")) return fmt::format("bin:{}|root:{}", *bin, binaries);
  if (auto root = counted(r)) return fmt::format("nobin:{}|root:{}", *root, binaries);
  return std::nullopt;
}

}  // namespace

std::uint64_t fnv1a(std::string_view bytes, std::uint64_t state) {
  for (const char c : bytes) {
    // Goes through unsigned char, because a signed char holding 0xC3 would be sign-extended and
    // change the upper bits as well. The product wraps modulo 2^64, as FNV-1a requires.
    state ^= static_cast<unsigned char>(c);
    state *= kFnvPrime;
  }
  return state;
}

std::uint64_t counted_name_hash(std::string_view name) {
  std::uint64_t state = kFnvOffsetBasis;
  for (const char c : name) {
    state ^= static_cast<unsigned char>(c);
    state *= kNameHashMultiplier;
  }
  return state;
}

std::optional<std::uint64_t> modified_ms(const struct timespec& time) {
  if (time.tv_sec < 0 || time.tv_nsec < 0) return std::nullopt;
  const auto secs = static_cast<std::uint64_t>(time.tv_sec);
  const auto extra = static_cast<std::uint64_t>(time.tv_nsec) / 1'000'000;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Checked before multiplying, since unsigned overflow would wrap silently to a small time. 5 s
  // and 7,900,000 ns give 5007; the rest of the nanoseconds is cut off.
  if (secs > (kMax - extra) / 1000) return std::nullopt;
  return secs * 1000 + extra;
}

std::vector<fs::path> site_packages_dirs(const fs::path& folder) {
  std::vector<fs::path> dirs;
  // Entries of lib are taken unchecked; those that lack site-packages yield no markers and no
  // listing later. The listing order is up to the file system, hence the sort before the list is
  // used for hashing.
  if (auto names = list_names(folder / "lib"))
    for (const auto& name : *names) dirs.push_back(folder / "lib" / name / "site-packages");
  dirs.push_back(folder / "Lib" / "site-packages");
  // path::compare goes component by component, each compared byte-wise.
  std::stable_sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) { return a.compare(b) < 0; });
  return dirs;
}

bool looks_like_installer_managed_quarno_home(const fs::path& folder) {
  return is_regular(folder / "share" / "quarno.conf") || is_regular(folder / "bin" / "zelvo");
}

std::optional<fs::path> recorded_master_root(const fs::path& quarno_root) {
  const fs::path record = quarno_root / "share" / ".zelvo-master-root";
  const util::UniqueFd fd(::open(record.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::nullopt;
  auto bytes = util::read_all(fd.get());
  if (!bytes || !util::is_valid_utf8(*bytes)) return std::nullopt;
  const std::string trimmed(util::trim_unicode_ws(*bytes));
  if (trimmed.empty()) return std::nullopt;
  // The record may name anything, so it must lead to an existing folder that holds this root. For
  // a root /srv/ai/quarno, "/srv/ai" is accepted and "/srv/other" gives none.
  const auto st = stat_following(trimmed);
  if (!st || !S_ISDIR(st->st_mode)) return std::nullopt;
  const fs::path master = canonical_of(trimmed).value_or(fs::path(trimmed));
  const fs::path root = canonical_of(quarno_root).value_or(quarno_root);
  // A recorded master root always contains the quarno root.
  if (util::path_starts_with(root, master)) return master;
  return std::nullopt;
}

std::optional<std::string> counted(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::nullopt;
  std::uint64_t files = 0, bytes = 0, links = 0, perms = 0, namesum = 0;
  const int dfd = ::dirfd(dir);
  for (;;) {
    const dirent* entry = ::readdir(dir);
    if (!entry) break;
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    struct stat st {};
    // An entry that vanished since it was listed is skipped. Subfolders pass here but match
    // neither branch below, so they leave the result unchanged.
    if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string text = util::lossy_utf8(name);
    if (S_ISREG(st.st_mode)) {
      files += 1;
      bytes += static_cast<std::uint64_t>(st.st_size);
      perms += st.st_mode & 07777;
      namesum += counted_name_hash(text);
    } else if (S_ISLNK(st.st_mode)) {
      links += 1;
      namesum += counted_name_hash(text);
    }
  }
  ::closedir(dir);
  // Two files of 10 and 5 bytes with modes 0755 and 0644 give "2:15:0:913:" and the sum of their
  // name hashes. An empty folder gives five zeros, unlike one that cannot be opened.
  return fmt::format("{}:{}:{}:{}:{}", files, bytes, links, perms, namesum);
}

std::uint64_t installed_distributions_hash(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());  // std::string compares bytes as unsigned char
  std::uint64_t d = kFnvOffsetBasis;
  for (const auto& name : names) d = fnv1a(name, d);
  return d;
}

std::optional<ManagedBinFingerprint> managed_bin_fingerprint(const fs::path& bin) {
  const auto st = stat_following(bin);
  if (!st) return std::nullopt;
  const auto mtime = modified_ms(st->st_mtim);
  if (!mtime) return std::nullopt;

  ManagedBinFingerprint f;
  f.bin_size = static_cast<std::uint64_t>(st->st_size);
  f.bin_mtime_ms = *mtime;
  const auto canon = canonical_of(bin);
  f.bin_path = text_of(canon ? *canon : bin);
  f.quarno_root_id = desktop_backend_owner::read_expected_quarno_root_id();

  // The folders come from the path as found, not from its canonical form.
  const auto bin_folder = parent_dir_of(bin);
  // For /opt/q/zelvo_quarno/bin/zelvo the environment folder is /opt/q/zelvo_quarno. A bare file
  // name has none, and then markers and distributions are skipped.
  const auto env_folder = bin_folder ? parent_dir_of(*bin_folder) : std::nullopt;

  std::uint64_t hash = kFnvOffsetBasis;
  std::uint64_t inputs = 0;
  if (bin_folder && env_folder) {
    const auto site_dirs = site_packages_dirs(*env_folder);
    std::vector<fs::path> candidates;
    for (const auto& s : site_dirs) candidates.push_back(s / "zelvo_cli" / "commands" / "quarno.py");
    for (const char* name : kMarkerNames) {
      candidates.push_back(*env_folder / name);
      candidates.push_back(*bin_folder / name);
    }
    std::vector<MarkerFingerprint> markers;
    for (const auto& c : candidates)
      if (auto m = marker_of(c)) markers.push_back(std::move(*m));
    std::stable_sort(markers.begin(), markers.end(),
                     [](const MarkerFingerprint& a, const MarkerFingerprint& b) { return a.path < b.path; });
    for (const auto& m : markers) {
      hash = fnv1a(m.path, hash);
      hash = feed_u64(hash, m.size);
      hash = feed_u64(hash, m.modified);
      if (m.hash) hash = feed_u64(hash, *m.hash);
    }
    inputs = markers.size();

    for (const auto& s : site_dirs) {
      const auto names = list_names(s);
      // An unreadable folder is neither fed nor counted, but a readable one without distributions
      // is, so its appearance alone changes the record.
      if (!names) continue;
      std::vector<std::string> kept;
      for (const auto& name : *names) {
        const std::string text = util::lossy_utf8(name);
        if (util::ends_with(text, ".dist-info") || util::ends_with(text, ".egg-info")) kept.push_back(text);
      }
      hash = fnv1a(text_of(s), hash);
      hash = feed_u64(hash, installed_distributions_hash(std::move(kept)));
      inputs += 1;
    }
  }
  // With nothing found the three fields stay unset rather than holding the bare offset basis.
  if (inputs > 0) {
    f.marker_path = "markers";
    f.marker_size = inputs;
    f.marker_mtime_ms = hash;
  }

  const auto home = quarno_home::home_dir_opt();
  if (const auto r = runtime_folder(env_folder, home)) f.llama_runtime = runtime_stamp(*r);
  return f;
}

}  // namespace zelvo::preflight::managed
