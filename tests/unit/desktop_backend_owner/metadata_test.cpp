/*
 * Follows the ownership record through its life as a JSON file in the run folder. activate_owner
 * builds and writes it, read_metadata brings it back, metadata_is_well_formed and
 * owner_matches_metadata judge its content, and remove_metadata_file deletes it. The written text
 * is fixed to the byte, and the read tests derive their inputs from that text. Tests that change
 * the environment or install test hooks do so in a child process, so nothing leaks into the tests
 * that follow.
 */
#include "desktop_backend_owner/metadata.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "spawn/child.hpp"
#include "quarno_home/quarno_home.hpp"
#include "test_env.hpp"
#include "util/clock.hpp"

using namespace zelvo::desktop_backend_owner;
namespace fs = std::filesystem;

namespace {

// Token and hash belong together: activate_owner is given only the token and must write this hash,
// and a record whose token differs by one character is not well formed. Change both or neither.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kTokenSha = "a8ae6e6ee929abea3afcfc5258c8ccd6f85273e0d4626d26c7279f3250f77c8e";
const std::string kRootId = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// A failed stat gives 0, which matches none of the expected modes, so a missing file fails the
// comparison. The mask drops the file type and keeps the permission bits with setuid, setgid and
// sticky.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Temporary names begin with a dot, so the finished desktop_backend.json is not counted. The
// folder must exist, since the iterator throws otherwise.
std::vector<std::string> temp_files_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(".desktop_backend.", 0) == 0) out.push_back(e.path().filename());
  return out;
}

// A well-formed record whose numbers all differ, so two swapped fields would show. Schema version
// and kind keep their defaults, and the two optional hf fields stay unset.
DesktopBackendMetadata sample() {
  DesktopBackendMetadata m;
  m.token = kToken;
  m.token_sha256 = kTokenSha;
  m.app_pid = 4242;
  m.backend_pid = 4243;
  m.generation = 7;
  m.requested_port = 8888;
  m.port = 8890;
  m.quarno_root_id = kRootId;
  m.started_at_ms = 1;
  m.updated_at_ms = 2;
  return m;
}

}  // namespace

TEST(OwnershipRecord, ActivateOwnerWritesTheExactTextPrivately) {
  zt::TempDir home;
  const int status = zt::run_in_child([&] {
    zt::ScopedEnv h("HOME", home.path().string());
    // A blank value has to be written as null, while the padded address in the next variable has
    // to be trimmed.
    zt::ScopedEnv hf("HF_ENDPOINT", "   ");
    zt::ScopedEnv ds("HF_DATASETS_SERVER", "  https://d.example  ");
    // A fixed clock makes both timestamps predictable; at activation they are the same instant.
    zelvo::util::set_unix_ms_source_for_tests([] { return std::uint64_t{1767225600123}; });
    auto state = activate_owner(kToken, kRootId, 8888, 1, 4243);
    ASSERT_TRUE(state.ok()) << state.error();
    const fs::path run = home.path() / ".zelvo-ai" / "quarno" / "run";
    EXPECT_EQ(state->path, run / "desktop_backend.json");
    // Doubled braces are fmt's way to write a single one. The text ends at the closing brace with
    // no newline. The port is null because activation is given only the requested port, and the
    // app pid is that of the child process, where getpid() is called.
    const std::string expected = fmt::format(
        "{{\n"
        "  \"schema_version\": 1,\n"
        "  \"kind\": \"tauri\",\n"
        "  \"token\": \"{}\",\n"
        "  \"token_sha256\": \"{}\",\n"
        "  \"app_pid\": {},\n"
        "  \"backend_pid\": 4243,\n"
        "  \"generation\": 1,\n"
        "  \"requested_port\": 8888,\n"
        "  \"port\": null,\n"
        "  \"quarno_root_id\": \"{}\",\n"
        "  \"started_at_ms\": 1767225600123,\n"
        "  \"updated_at_ms\": 1767225600123,\n"
        "  \"hf_endpoint\": null,\n"
        "  \"hf_datasets_server\": \"https://d.example\"\n"
        "}}",
        kToken, kTokenSha, ::getpid(), kRootId);
    EXPECT_EQ(zt::read_file(run / "desktop_backend.json"), expected);
    // The record holds the token in plain text, so file and folder are open to their owner only.
    EXPECT_EQ(mode_of(run / "desktop_backend.json"), 0600u);
    EXPECT_EQ(mode_of(run), 0700u);
    EXPECT_TRUE(temp_files_in(run).empty());
    // What is read back is what was written.
    auto back = read_metadata(state->path);
    ASSERT_TRUE(back.ok()) << back.error();
    ASSERT_TRUE(back->has_value());
    // Two dereferences: the outer result says whether reading worked, the inner optional whether
    // there was a file.
    EXPECT_EQ(**back, state->metadata);
    EXPECT_TRUE(metadata_is_well_formed(**back));
  });
  EXPECT_EQ(status, 0);
}

// The root named in the choice file takes the place of the default one under HOME. Neither that
// root nor its run folder exists beforehand, so activation has to create the whole path.
TEST(OwnershipRecord, FollowsTheChosenRootAndNeedsAHome) {
  zt::TempDir home;
  const fs::path chosen = home.path() / "elsewhere" / "quarno";  // does not exist yet
  zt::write_file(zelvo::quarno_home::choice_file_for_home(home.path()), chosen.string() + "\n");
  const int status = zt::run_in_child([&] {
    {
      zt::ScopedEnv h("HOME", home.path().string());
      auto state = activate_owner(kToken, kRootId, 8888, 1, 4243);
      ASSERT_TRUE(state.ok()) << state.error();
      EXPECT_EQ(state->path, chosen / "run" / "desktop_backend.json");
      EXPECT_TRUE(fs::exists(state->path));
    }
    // Both ways to find a home must be closed: with HOME unset, the user database could still
    // supply one, so its lookup is replaced by one that finds nothing.
    zt::ScopedEnv no_home("HOME", std::nullopt);
    zelvo::quarno_home::set_user_db_home_lookup_for_tests([] { return std::optional<fs::path>(); });
    // metadata_path reports the missing home as an empty optional, and activate_owner turns the
    // same condition into an error text.
    EXPECT_EQ(metadata_path(), std::nullopt);
    auto state = activate_owner(kToken, kRootId, 8888, 1, 4243);
    ASSERT_FALSE(state.ok());
    EXPECT_EQ(state.error(), "could not resolve the home directory");
  });
  EXPECT_EQ(status, 0);
}

// A link in the record's place must be replaced and not written through; otherwise the token would
// end up in whatever file the link points to.
TEST(OwnershipRecord, WritesReplaceALinkAndSurviveALeftoverTemporaryFile) {
  zt::TempDir dir;
  const fs::path run = dir / "run";
  fs::create_directories(run);
  const fs::path target = dir / "elsewhere.json";
  zt::write_file(target, "untouched");
  fs::create_symlink(target, run / "desktop_backend.json");
  // A failed earlier write of this very process left its temporary file.
  const fs::path leftover = run / fmt::format(".desktop_backend.{}.tmp", ::getpid());
  zt::write_file(leftover, "half");

  BackendOwnerState state{run / "desktop_backend.json", sample()};
  auto written = state.write();
  ASSERT_TRUE(written.ok()) << written.error();
  // is_symlink looks at the entry itself while is_regular_file follows links, so the second check
  // alone would also pass if the link were still there.
  EXPECT_FALSE(fs::is_symlink(state.path));
  EXPECT_TRUE(fs::is_regular_file(state.path));
  EXPECT_EQ(zt::read_file(target), "untouched");
  EXPECT_TRUE(temp_files_in(run).empty());
  EXPECT_EQ(zt::read_file(state.path), serialize_metadata(state.metadata));

  // A path without a parent cannot be written.
  BackendOwnerState bare{"desktop_backend.json", sample()};
  auto no_parent = bare.write();
  ASSERT_FALSE(no_parent.ok());
  EXPECT_EQ(no_parent.error(), "desktop owner metadata path has no parent");

}

TEST(OwnershipRecord, ReadTable) {
  const std::string full = serialize_metadata(sample());
  auto without = [&](const std::string& key) {
    std::string text = full;
    const auto at = text.find("  \"" + key + "\"");
    text.erase(at, text.find('\n', at) + 1 - at);
    // Keep the JSON valid when the last key went.
    if (text.find(",\n}") != std::string::npos) text.replace(text.find(",\n}"), 3, "\n}");
    return text;
  };
  // The 4 covers the two quotes, the colon and the space between key and value. Searching with the
  // opening quote keeps "port" from matching inside "requested_port". The old value ends at the
  // first comma or newline, so it must not contain a comma itself. The new value may bring further
  // keys, which is how the extra and repeated keys get in.
  auto with = [&](const std::string& key, const std::string& value) {
    std::string text = full;
    const auto at = text.find("\"" + key + "\": ");
    const auto start = at + key.size() + 4;
    const auto end = text.find_first_of(",\n", start);
    text.replace(start, end - start, value);
    return text;
  };

  struct Case {
    const char* name;
    std::string text;
    std::string error_fragment;  // empty: reads
  };
  const Case cases[] = {
      {"the writer's own text", full, ""},
      {"no hf_endpoint key", without("hf_endpoint"), ""},
      {"null port", with("port", "null"), ""},
      {"an extra key", with("kind", "\"tauri\", \"extra\": [1, {\"a\": 2}]"), ""},
      {"no app_pid", without("app_pid"), "missing field `app_pid` at line 15 column 1"},
      {"a key twice", with("kind", "\"tauri\", \"kind\": \"tauri\""), "duplicate field `kind` at line 3"},
      {"port out of range", with("port", "70000"), "invalid value: integer `70000`, expected u16 at line 10"},
      {"negative generation", with("generation", "-1"), "invalid value: integer `-1`, expected u64 at line 8"},
      {"pid as text", with("app_pid", "\"4242\""), "invalid type: string \"4242\", expected u32 at line 6"},
      {"text after the object", full + "x", "parse error at line 16"},
      {"not an object", "[]", "expected struct DesktopBackendMetadata"},
  };
  for (const auto& c : cases) {
    auto r = parse_metadata(c.text);
    // An empty fragment would be found in any error text, so rows that should read are handled
    // apart.
    if (c.error_fragment.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().find(c.error_fragment), std::string::npos) << c.name << ": " << r.error();
  }
  // A missing key and a null value read the same for the optional fields, unlike app_pid, whose
  // absence is an error.
  EXPECT_EQ(parse_metadata(without("hf_endpoint"))->hf_endpoint, std::nullopt);
  EXPECT_EQ(parse_metadata(with("port", "null"))->port, std::nullopt);

  zt::TempDir dir;
  // No file is a normal outcome, a success without a value; a folder at that path is an error.
  auto absent = read_metadata(dir / "nope.json");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());
  auto folder = read_metadata(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
}

TEST(OwnershipRecord, WellFormednessAndOwnerMatch) {
  struct Case {
    const char* name;
    void (*change)(DesktopBackendMetadata&);
    bool well_formed;
  };
  // Well formed means the exact kind and schema version, a root id and hash of 64 lowercase hex
  // digits, a hash that fits the token, and a backend pid other than 0.
  const Case cases[] = {
      {"as written", [](DesktopBackendMetadata&) {}, true},
      {"app pid, ports, times and token length do not matter",
       [](DesktopBackendMetadata& m) {
         m.app_pid = 0;
         m.port.reset();
         m.requested_port = 0;
         m.started_at_ms = 0;
         // The hash changes along with the token, because only the token's length is free; its
         // match with the hash is still checked.
         m.token = "x";
         m.token_sha256 = "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881";
       },
       true},
      {"kind Tauri", [](DesktopBackendMetadata& m) { m.kind = "Tauri"; }, false},
      {"schema 2", [](DesktopBackendMetadata& m) { m.schema_version = 2; }, false},
      {"uppercase root id", [](DesktopBackendMetadata& m) { m.quarno_root_id = "FEDCBA9876543210FEDCBA9876543210FEDCBA9876543210FEDCBA9876543210"; }, false},
      {"short root id", [](DesktopBackendMetadata& m) { m.quarno_root_id.pop_back(); }, false},
      {"uppercase hash", [](DesktopBackendMetadata& m) { m.token_sha256 = "A8AE6E6EE929ABEA3AFCFC5258C8CCD6F85273E0D4626D26C7279F3250F77C8E"; }, false},
      {"hash of another token", [](DesktopBackendMetadata& m) { m.token[0] = '1'; }, false},
      {"backend pid 0", [](DesktopBackendMetadata& m) { m.backend_pid = 0; }, false},
  };
  for (const auto& c : cases) {
    auto m = sample();
    c.change(m);
    EXPECT_EQ(metadata_is_well_formed(m), c.well_formed) << c.name;
  }

  // The observed root id, kind and hash must all be present and equal to the record's. One missing
  // or differing value is enough to refuse, and the kind is compared with its case.
  const auto m = sample();
  using O = std::optional<std::string>;
  const O root = kRootId, kind = "tauri", hash = kTokenSha;
  EXPECT_TRUE(owner_matches_metadata(m, root, kind, hash));
  EXPECT_FALSE(owner_matches_metadata(m, std::nullopt, kind, hash));
  EXPECT_FALSE(owner_matches_metadata(m, root, std::nullopt, hash));
  EXPECT_FALSE(owner_matches_metadata(m, root, kind, std::nullopt));
  EXPECT_FALSE(owner_matches_metadata(m, root, O("TAURI"), hash));
  EXPECT_FALSE(owner_matches_metadata(m, O(std::string(64, '0')), kind, hash));
  EXPECT_FALSE(owner_matches_metadata(m, root, kind, O(std::string(64, '0'))));
}

// The capture has to exist before the first removal, since the test judges by what was logged. In
// that first call even the run folder is missing, which counts as already removed.
TEST(OwnershipRecord, RemovalIsQuietUnlessSomethingOtherThanAbsenceFails) {
  zt::TempDir dir;
  zelvo::log::Capture capture;
  remove_metadata_file(dir / "run" / "desktop_backend.json");
  EXPECT_TRUE(capture.records().empty());

  // With a plain file where the folder should be, the system answers ENOTDIR and not ENOENT, so
  // this is no longer mere absence and must be logged with path and reason.
  zt::write_file(dir / "run", "a file where the folder should be");
  const fs::path path = dir / "run" / "desktop_backend.json";
  remove_metadata_file(path);
  EXPECT_TRUE(capture.contains(zelvo::log::Level::Warn,
                               "Could not remove desktop backend owner metadata at " + path.string() +
                                   ": Not a directory (os error 20)"));

  zt::write_file(dir / "present.json", "{}");
  remove_metadata_file(dir / "present.json");
  EXPECT_FALSE(fs::exists(dir / "present.json"));
}

TEST(OwnershipRecord, OwnerEnvironmentAndTextHelpers) {
  // The command is never started; it only collects the edits, which are compared in order as well
  // as by name and value.
  zelvo::spawn::ChildCommand command("/bin/true");
  apply_owner_env(command, kToken);
  std::vector<std::string> set;
  for (const auto& edit : command.env_edits()) set.push_back(edit.name + "=" + edit.value);
  const std::vector<std::string> expected = {
      "ZELVO_QUARNO_DESKTOP_OWNER_TOKEN=" + kToken,
      "ZELVO_QUARNO_DESKTOP_OWNER_KIND=tauri",
      "ZELVO_QUARNO_DESKTOP_OWNER_PID=" + std::to_string(::getpid()),
  };
  EXPECT_EQ(set, expected);

  const auto token = new_owner_token();
  EXPECT_TRUE(is_lower_hex_64(token));
  // A second call must give another token, so a constant or cached value would fail here.
  EXPECT_NE(token, new_owner_token());

  const int status = zt::run_in_child([] {
    struct Case {
      std::optional<std::string> value;
      std::optional<std::string> expected;
    };
    // The em space is three bytes in UTF-8, so trimming byte by byte for ASCII blanks would leave
    // it in place. The lone byte 0xff is not valid UTF-8 and counts as unset.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"   ", std::nullopt},
        {"\xe2\x80\x83https://h.example\n", "https://h.example"},  // em space is white space too
        {"\xff", std::nullopt},
    };
    for (const auto& c : cases) {
      zt::ScopedEnv e("HF_ENDPOINT", c.value);
      EXPECT_EQ(non_empty_env("HF_ENDPOINT"), c.expected) << c.value.value_or("<unset>");
    }
  });
  EXPECT_EQ(status, 0);
}
