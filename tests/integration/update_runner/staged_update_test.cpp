/*
 * Exercises how leftovers of a background update are settled: a backup below ".update-prev" is
 * either put back into the quarno root or dropped, and stage and trash folders are deleted. Most
 * tests lay out a Tree with live entries, backups and a journal, hand the rollback a fixed answer
 * to whether the tree is in use, then check which content is live and whether the backup remains.
 * Deletions run in the background, so the tests poll until the trash is gone. The last two use
 * real processes and a real lock instead of a fixed answer.
 */
#include <gtest/gtest.h>

#include "logging/log.hpp"
#include "update/staged_update.hpp"
#include "update_world.hpp"
#include "util/os_error.hpp"

using namespace zelvo;
namespace fs = std::filesystem;
namespace su = zelvo::staged_update;

namespace {

// A quarno root "quarno" inside a temporary parent, so that the entries
// that live beside the root stay inside the test's folder.
struct Tree {
  // Has to stay the first member, because the initialisers of `root` and `prev` are computed from
  // it in declaration order.
  zt::TempDir parent;
  fs::path root = parent / "quarno";
  fs::path prev = root / ".update-prev";

  Tree() { fs::create_directories(root); }

  // A runtime entry (a folder holding a file "which" with `content`).
  static void entry(const fs::path& at, const std::string& content) { zt::write_file(at / "which", content); }
  // No value means that the entry is missing, so a comparison with "old" or "new" also fails when
  // nothing is there.
  static std::optional<std::string> which(const fs::path& at) {
    if (!fs::exists(at / "which")) return std::nullopt;
    return zt::read_file(at / "which");
  }
  // Four runtimes live beside the root and the others inside it, so a rollback has to work in two
  // folders. "node" gives <parent>/node, "zelvo_quarno" gives <parent>/quarno/zelvo_quarno.
  fs::path live(const std::string& name) const {
    static const std::set<std::string> beside = {"node", "llama.cpp", "whisper.cpp", "audio.cpp"};
    return beside.contains(name) ? parent / name : root / name;
  }
  // The text is written unchecked, so that tests can plant broken journals.
  void journal(const std::string& text) const { zt::write_file(prev / "PENDING.json", text); }

  // Looks only at the top level of the root and returns bare names; a caller joins them to `root`
  // again.
  std::vector<std::string> trash() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root))
      if (e.path().filename().string().starts_with(".update-rollback-")) out.push_back(e.path().filename().string());
    return out;
  }
  // Background deletions end on their own; wait for them with a bound.
  bool trash_gone() const {
    return zt::eventually([&] { return trash().empty(); });
  }
};

}  // namespace

TEST(StagedUpdate, RestoresTheJournalledEntriesAndTrashesWhatTheSwapCreated) {
  Tree t;
  t.entry(t.prev / "zelvo_quarno", "old");
  t.entry(t.prev / "node", "old");
  t.journal(R"({"previous_entries":["zelvo_quarno","node"]})");
  t.entry(t.live("zelvo_quarno"), "new");
  t.entry(t.live("node"), "new");
  // This entry is in neither the journal nor the backup, so the rollback takes it for something
  // the swap created and removes it.
  t.entry(t.live("llama.cpp"), "new");

  log::Capture logs;
  ASSERT_TRUE(su::roll_back_unconfirmed_with(t.root, false).ok());
  EXPECT_EQ(t.which(t.live("zelvo_quarno")), "old");
  EXPECT_EQ(t.which(t.live("node")), "old");
  EXPECT_FALSE(fs::exists(t.live("llama.cpp")));
  EXPECT_FALSE(fs::exists(t.prev));
  EXPECT_TRUE(logs.contains(log::Level::Info, "[staged-update] restoring the runtime a background update replaced"));
  EXPECT_TRUE(t.trash_gone());
}

TEST(StagedUpdate, WithoutAUsableJournalTheBackupsDecide) {
  // A null pointer stands for no journal file. The others are an empty list, broken JSON, an array
  // at the top level, a list with a number in it, and bytes that are not UTF-8. All of them must
  // lead to the same result as a missing journal, and none may turn into an error.
  const char* journals[] = {nullptr, R"({"previous_entries":[]})", "{not json", R"(["zelvo_quarno"])",
                            R"({"previous_entries":["zelvo_quarno",3]})", "\xff\xfe"};
  for (const char* journal : journals) {
    Tree t;
    t.entry(t.prev / "zelvo_quarno", "old");
    if (journal) t.journal(journal);
    t.entry(t.live("zelvo_quarno"), "new");
    t.entry(t.live(".venv_t5_530"), "new");  // created by the swap: no backup
    t.entry(t.live("whisper.cpp"), "new");
    ASSERT_TRUE(su::roll_back_unconfirmed_with(t.root, false).ok()) << (journal ? journal : "no journal");
    EXPECT_EQ(t.which(t.live("zelvo_quarno")), "old");
    EXPECT_FALSE(fs::exists(t.live(".venv_t5_530")));
    EXPECT_FALSE(fs::exists(t.live("whisper.cpp")));
    EXPECT_FALSE(fs::exists(t.prev));
    EXPECT_TRUE(t.trash_gone());
  }
}

TEST(StagedUpdate, DecisionTable) {
  struct Row {
    const char* found;
    // Runs after the live entry has been written, so it adds only what lies below ".update-prev".
    std::function<void(Tree&)> setup;
    bool tree_in_use;
    bool prev_remains;
    std::optional<std::string> live_zelvo_quarno;  // what the live entry holds afterwards
  };
  // The rows fix the order of the decision. A CONFIRMED or ROLLED_BACK marker settles the matter
  // first: the backup goes and the live entry stays, even with the tree in use. Without a marker,
  // a journal or a backup means an unfinished update, which waits while the tree is in use and is
  // restored otherwise. With neither of them the folder is just dropped.
  const Row rows[] = {
      {"confirmed",
       [](Tree& t) {
         t.entry(t.prev / "zelvo_quarno", "old");
         zt::write_file(t.prev / "CONFIRMED.json", "{}");
         t.journal(R"({"previous_entries":["zelvo_quarno"]})");
       },
       false, false, "new"},
      {"confirmed and rolled back counts as confirmed",
       [](Tree& t) {
         t.entry(t.prev / "zelvo_quarno", "old");
         zt::write_file(t.prev / "CONFIRMED.json", "{}");
         zt::write_file(t.prev / "ROLLED_BACK.json", "{}");
       },
       true, false, "new"},
      {"rolled back",
       [](Tree& t) {
         t.entry(t.prev / "zelvo_quarno", "old");
         zt::write_file(t.prev / "ROLLED_BACK.json", "{}");
       },
       false, false, "new"},
      {"no journal and no backup", [](Tree& t) { zt::write_file(t.prev / "notes.txt", "x"); }, true, false, "new"},
      {"journal, tree in use", [](Tree& t) { t.journal(R"({"previous_entries":["zelvo_quarno"]})"); }, true, true,
       "new"},
      {"backup, tree in use", [](Tree& t) { t.entry(t.prev / "zelvo_quarno", "old"); }, true, true, "new"},
      {"backup, tree not in use", [](Tree& t) { t.entry(t.prev / "zelvo_quarno", "old"); }, false, false, "old"},
      {"journal naming other entries only",
       [](Tree& t) {
         t.entry(t.prev / "zelvo_quarno", "old");
         // Neither the unknown name nor the extra key keeps the backup from being restored.
         t.journal(R"({"previous_entries":["zelvo_quarno","not-a-runtime-entry"],"extra":1})");
       },
       false, false, "old"},
  };
  for (const auto& row : rows) {
    Tree t;
    // Each row starts with "new" in place, so "new" afterwards shows that the live entry was left
    // alone and "old" that the backup came back.
    t.entry(t.live("zelvo_quarno"), "new");
    row.setup(t);
    log::Capture logs;
    ASSERT_TRUE(su::roll_back_unconfirmed_with(t.root, row.tree_in_use).ok()) << row.found;
    EXPECT_EQ(fs::exists(t.prev), row.prev_remains) << row.found;
    EXPECT_EQ(t.which(t.live("zelvo_quarno")), row.live_zelvo_quarno) << row.found;
    // Comparing the two flags checks both directions: the message has to appear when the decision
    // is deferred and must be absent when it is not.
    EXPECT_EQ(logs.contains(log::Level::Info, "[staged-update] runtime still in use, deferring the rollback decision"),
              row.prev_remains)
        << row.found;
    EXPECT_TRUE(t.trash_gone()) << row.found;
  }
}

TEST(StagedUpdate, FailedRestoreUndoesEveryMove) {
  Tree t;
  t.entry(t.prev / "zelvo_quarno", "old");
  t.journal(R"({"previous_entries":["zelvo_quarno"]})");
  t.entry(t.live("zelvo_quarno"), "new");

  // The second rename (the backup into place) fails.
  int renames = 0;
  // With a single journalled entry the order of the calls is known: the first moves the live entry
  // into the trash, the second brings the backup in. Only call 2 fails, so a move that undoes the
  // first one still succeeds.
  su::set_rename_for_tests([&](const fs::path& from, const fs::path& to) -> std::error_code {
    if (++renames == 2) return std::error_code(EACCES, std::generic_category());
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  });
  auto result = su::roll_back_unconfirmed_with(t.root, false);
  // The hook is taken out before the first assertion, since ASSERT leaves the test at once. It
  // refers to the local counter, which must not be used after this scope, and it would change the
  // renames of later tests.
  su::set_rename_for_tests({});

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), (t.prev / "zelvo_quarno").string() + " -> " + t.live("zelvo_quarno").string() + ": " +
                                util::os_error_text(EACCES));
  EXPECT_EQ(t.which(t.live("zelvo_quarno")), "new") << "the first move is undone";
  EXPECT_EQ(t.which(t.prev / "zelvo_quarno"), "old");
  // Journal and backup are both still in place, so the next start finds the same unfinished update
  // and can try again.
  EXPECT_TRUE(fs::exists(t.prev / "PENDING.json"));
  // The empty trash folder stays until the next start removes it.
  ASSERT_EQ(t.trash().size(), 1u);
  EXPECT_TRUE(fs::is_empty(t.root / t.trash()[0]));
}

TEST(StagedUpdate, ConfirmedBackupThatCannotBeMovedStaysWithAWarning) {
  Tree t;
  t.entry(t.prev / "zelvo_quarno", "old");
  zt::write_file(t.prev / "CONFIRMED.json", "{}");
  // Every rename fails the way it does between two file systems.
  su::set_rename_for_tests([](const fs::path&, const fs::path&) { return std::error_code(EXDEV, std::generic_category()); });
  log::Capture logs;
  auto result = su::roll_back_unconfirmed_with(t.root, false);
  su::set_rename_for_tests({});
  // A confirmed update needs nothing restored, so a backup that cannot be moved is worth a warning
  // but must not fail the call.
  EXPECT_TRUE(result.ok());
  EXPECT_TRUE(fs::exists(t.prev / "zelvo_quarno"));
  EXPECT_TRUE(logs.contains(log::Level::Warn,
                            "[staged-update] could not quarantine the confirmed backup, leaving it for the next launch"));
}

TEST(StagedUpdate, TrashAndStageAreDeletedWithoutFollowingLinks) {
  Tree t;
  const fs::path outside = t.parent / "outside";
  zt::write_file(outside / "keep.txt", "precious");
  const fs::path stale = t.root / ".update-rollback-rollback-1-2-3";
  fs::create_directories(stale / "deep");
  // The link leads out of the tree. Deleting has to remove the link itself; a deletion that went
  // through it would take keep.txt along.
  fs::create_directory_symlink(outside, stale / "deep" / "link");
  fs::create_directories(t.root / ".update-rollback-x");
  // This name has an "s" where the trash prefix has a hyphen. It must survive the removal, and
  // trash() does not count it either.
  zt::write_file(t.root / ".update-rollbacks-are-not-trash", "x");
  su::remove_stale_trash(t.root);
  EXPECT_TRUE(t.trash_gone());
  EXPECT_EQ(zt::read_file(outside / "keep.txt"), "precious");
  EXPECT_TRUE(fs::exists(t.root / ".update-rollbacks-are-not-trash"));

  fs::create_directories(t.root / ".update-stage" / "venv");
  fs::create_directory_symlink(outside, t.root / ".update-stage" / "link");
  su::discard_stage(t.root);
  // The stage has to be gone from its old name as soon as the call returns, while the deletion
  // behind it may still be running; that is why only the trash is waited for.
  EXPECT_FALSE(fs::exists(t.root / ".update-stage"));
  EXPECT_TRUE(t.trash_gone());
  EXPECT_EQ(zt::read_file(outside / "keep.txt"), "precious");

  // A stage that is a plain file goes the same way; nothing at all is fine.
  zt::write_file(t.root / ".update-stage", "x");
  su::discard_stage(t.root);
  EXPECT_FALSE(fs::exists(t.root / ".update-stage"));
  su::discard_stage(t.root);
  EXPECT_TRUE(t.trash_gone());
}

TEST(StagedUpdate, TrashNamesNeverRepeat) {
  Tree t;
  // Both calls use the same tag in the same process, so the process id cannot tell the names
  // apart; the part after it has to.
  const auto a = su::trash_path(t.root, "stage");
  const auto b = su::trash_path(t.root, "stage");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), t.root);
  const std::string prefix = ".update-rollback-stage-" + std::to_string(::getpid()) + "-";
  EXPECT_TRUE(a.filename().string().starts_with(prefix)) << a;
}

TEST(StagedUpdate, LiveTreeInUse) {
  Tree t;
  // The sleeper's program lies inside the tree, which makes it a live process of this runtime for
  // as long as it exists.
  zt::TreeSleeper sleeper(t.root / "zelvo_quarno" / "bin" / "sleep");
  const std::string pid = std::to_string(sleeper.pid());
  const std::string good = sleeper.record(sleeper.identity());
  // This goes into files named after the live pid but carries an identity that is not the
  // sleeper's, as happens when a pid has been given to another process.
  const std::string wrong = sleeper.record("linux:00000000-0000-0000-0000-000000000000:1");
  // With an empty identity the `good` records would prove nothing.
  ASSERT_FALSE(sleeper.identity().empty());

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    bool in_use;
  };
  // A marker counts only if its identity fits the live process. The legacy file holds nothing but
  // a pid and is believed when it stands alone; next to a marker that does not fit, it is ignored.
  const Case cases[] = {
      {"starting marker of the live tree process", {{"quarno-starting-" + pid + ".marker", good}}, true},
      {"marker whose identity differs", {{"quarno-starting-" + pid + ".marker", wrong}}, false},
      {"legacy pid file alone", {{"quarno.pid", pid + "\n"}}, true},
      {"a stale marker outweighs the legacy file", {{"quarno-starting-" + pid + ".marker", wrong}, {"quarno.pid", pid}},
       false},
      {"port record named quarno-<port>-<pid>.pid", {{"quarno-8888-" + pid + ".pid", good}}, true},
      {"pid with a plus sign", {{"quarno-+" + pid + ".pid", good}}, true},
      {"names whose pid does not parse", {{"quarno-starting-x" + pid + ".marker", good}, {"quarno-.pid", good}}, false},
      {"no records", {}, false},
  };
  for (const auto& c : cases) {
    // Only plain files are cleared, so the records of the previous case go while the folder with
    // the sleeper's program stays.
    for (const auto& e : fs::directory_iterator(t.root))
      if (e.is_regular_file()) fs::remove(e.path());
    for (const auto& [name, text] : c.files) zt::write_file(t.root / name, text);
    EXPECT_EQ(su::live_tree_in_use(t.root), c.in_use) << c.name;
  }

  // A live process running from outside the tree does not count (once the
  // tree's base interpreter is known, so that it cannot be that one).
  zt::write_file(t.parent / "base" / "python3", "");
  zt::write_file(t.root / "zelvo_quarno" / "pyvenv.cfg", "home = " + (t.parent / "base").string() + "\n");
  zt::TreeSleeper outsider(t.parent / "elsewhere" / "sleep");
  for (const auto& e : fs::directory_iterator(t.root))
    if (e.is_regular_file()) fs::remove(e.path());
  zt::write_file(t.root / "quarno.pid", std::to_string(outsider.pid()));
  EXPECT_FALSE(su::live_tree_in_use(t.root));
}

TEST(StagedUpdate, StartUpCleanUp) {
  zt::UpdateWorld world;
  const fs::path q = world.quarno();
  zt::write_file(q / ".update-failed.json", "{}");
  fs::create_directories(q / ".update-stage" / "x");
  fs::create_directories(q / ".update-rollback-confirmed-1-2-3");
  // There is no journal and no marker here, so the backup alone makes this an unfinished update
  // and "old" is expected back.
  Tree::entry(q / ".update-prev" / "zelvo_quarno", "old");
  Tree::entry(q / "zelvo_quarno", "new");

  EXPECT_EQ(world.run([&] {
    {
      // While something else holds the runtime lock nothing is touched.
      zt::LockHolder holder(world.lock_file());
      log::Capture logs;
      su::clean_up_at_start();
      EXPECT_TRUE(logs.contains(log::Level::Warn,
                                "Legacy staged update cleanup deferred: Yarv Bot installation is modifying the managed "
                                "environment. Wait for it to finish, then start the backend again."));
      EXPECT_TRUE(fs::exists(q / ".update-failed.json"));
      EXPECT_TRUE(fs::exists(q / ".update-stage"));
      EXPECT_TRUE(fs::exists(q / ".update-prev"));
      EXPECT_TRUE(fs::exists(q / ".update-rollback-confirmed-1-2-3"));
    }
    // The holder has gone out of scope and with it the lock, so this call may settle everything
    // that the first one left alone.
    su::clean_up_at_start();
    EXPECT_FALSE(fs::exists(q / ".update-failed.json"));
    EXPECT_FALSE(fs::exists(q / ".update-stage"));
    EXPECT_FALSE(fs::exists(q / ".update-prev"));
    EXPECT_EQ(Tree::which(q / "zelvo_quarno"), "old");
    // This waits both for the trash folder planted above and for what the clean-up itself moved
    // aside.
    EXPECT_TRUE(zt::eventually([&] {
      for (const auto& e : fs::directory_iterator(q))
        if (e.path().filename().string().starts_with(".update-rollback-")) return false;
      return true;
    }));
    // The lock was given back.
    EXPECT_TRUE(zt::lock_free(world.lock_file()));
  }), 0);
}
