/*
 * Checks the guard that refuses a repair or update while a backend that may belong to this install
 * is running. external_conflict_verdict walks the probe entries in order: some kinds pass, some
 * refuse at once, and an unconfirmed install refuses only if a lookup finds a live recorded pid on
 * its port. guard_entries builds that list from a port report, with unanswered ports sorted in.
 * The later tests cover the lookup itself, from record names and contents to the life and origin
 * of each pid, using a temporary folder and a made-up process table.
 */
#include "lifecycle/external_conflict.hpp"

#include <gtest/gtest.h>

#include <map>

#include "logging/log.hpp"
#include "test_env.hpp"

using namespace zelvo;
using namespace zelvo::lifecycle;
using zelvo::process_identity::ProcessOrigin;
using BP = zelvo::preflight::BackendProbe;
namespace fs = std::filesystem;

namespace {

// This reason selects the ambiguous text; the same kind of entry with another reason gets the
// terminal text, as the row for port 8892 shows.
const std::string kAmbiguous = "ambiguous_root_external_backend_active";

// The expected texts are spelled out here and not taken from the code under test, so a change of
// wording there fails the tests.
std::string terminal_text(int port) {
  return "A Yarv Bot server for this install is already running from a terminal on port " + std::to_string(port) +
         ". Stop that server, or run `zelvo quarno update` from that terminal before using desktop repair/update.";
}
std::string desktop_text(int port) {
  return "A desktop-owned Yarv Bot server for this install is already running on port " + std::to_string(port) +
         ". Quit the other desktop app instance, then try again.";
}
std::string ambiguous_text(int port) {
  return "A Yarv Bot server is already running on port " + std::to_string(port) +
         ", and this app cannot confirm which install it belongs to. Stop that server, then try again.";
}

// Keeps the order of the records and checks the target of each one, so a line logged under another
// target fails the test as well.
std::vector<std::string> messages(const log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.target, "zelvo_desktop::preflight");
    out.push_back(r.message);
  }
  return out;
}

// The live pid recorded on `port`, from a test's table.
std::optional<std::uint32_t> recorded_pid(const std::map<int, std::uint32_t>& live_pid_by_port, std::uint16_t port) {
  // A port missing from the table means that no live backend is recorded there, which lets the
  // walk go on past an unconfirmed install.
  if (auto it = live_pid_by_port.find(port); it != live_pid_by_port.end()) return it->second;
  return std::nullopt;
}

// The verdict is the given refusal, or success when there is none.
void expect_verdict(const Status& verdict, const std::optional<std::string>& refusal, const char* why) {
  if (refusal) {
    // A failed ASSERT leaves only this helper, so error() is not compared on a successful verdict
    // and the caller still runs its other checks.
    ASSERT_FALSE(verdict.ok()) << why;
    EXPECT_EQ(verdict.error(), *refusal) << why;
  } else {
    // gtest evaluates the streamed parts only when the check fails, so error() is not read from a
    // good verdict.
    EXPECT_TRUE(verdict.ok()) << why << ": " << verdict.error();
  }
}

// Processes by pid: live ones with their origin; every other pid is dead.
struct ProcessTable {
  std::map<std::uint32_t, ProcessOrigin> live;
  // Each pid whose life was asked about, in order, so that a test can show that no process was
  // looked at.
  std::vector<std::uint32_t> classified;

  // The probes hold a pointer to this table, so it must outlive them. The origin probe uses at(),
  // which throws for a pid not in the table, so it may be asked only after the first probe has
  // called the pid live. The last two probes have nothing to tell.
  preflight::pid_records::ProbeSet probes() {
    return {
        [this](std::uint32_t pid) {
          classified.push_back(pid);
          return live.count(pid) > 0;
        },
        [this](std::uint32_t pid) { return live.at(pid); },
        [](std::uint32_t) { return std::optional<double>(); },
        [](std::uint32_t) { return std::optional<std::string>(); },
    };
  }
};

}  // namespace

TEST(ExternalConflictGuard, TheFirstBlockingEntryDecides) {
  struct Case {
    const char* why;
    std::vector<BP> entries;
    std::map<int, std::uint32_t> live_pid_by_port;
    std::optional<std::string> refusal;
    // The exact ports the lookup was asked about, in order; an empty list shows that the verdict
    // was reached without reading a record.
    std::vector<int> ports_checked;
    std::vector<std::string> lines;
  };
  // Example: in the row with ports 8888 and 8895, the unconfirmed install on 8888 has no recorded
  // pid, so the walk logs that and goes on; the attachable backend on 8895 then refuses without a
  // lookup, which leaves 8888 as the only port checked.
  const Case cases[] = {
      {"nothing answered", {}, {}, std::nullopt, {}, {}},
      {"only ports that neither serve nor block",
       {BP::NoBackend{}, BP::Unusable{8888, "quarno_root_id_mismatch"}, BP::Unusable{8889, "x"}}, {}, std::nullopt,
       {}, {}},
      {"an attachable backend of this install", {BP::Unusable{8888, "x"}, BP::Attached{8889}}, {}, terminal_text(8889),
       {}, {}},
      {"another desktop instance's backend", {BP::Conflict{8890, "desktop_owned_backend_active"}}, {},
       desktop_text(8890), {}, {}},
      {"any other conflict gets the terminal text", {BP::Conflict{8891, "desktop_login_not_found"}}, {},
       terminal_text(8891), {}, {}},
      {"a conflict ahead of an unconfirmed install: no record is read",
       {BP::Conflict{8888, "old_protocol"}, BP::AmbiguousRoot{8889, kAmbiguous}}, {{8889, 321}}, terminal_text(8888),
       {}, {}},
      {"an unconfirmed install with a live recorded backend", {BP::AmbiguousRoot{8888, kAmbiguous}}, {{8888, 321}},
       ambiguous_text(8888), {8888}, {"Desktop preflight: mutation blocked by local backend 321 on port 8888"}},
      {"an unconfirmed install with nothing recorded, then an attachable one",
       {BP::AmbiguousRoot{8888, kAmbiguous}, BP::Attached{8895}}, {}, terminal_text(8895), {8888},
       {"Desktop preflight: mutation may proceed past port 8888 (ambiguous_root_external_backend_active): no live "
        "backend of this install is recorded there"}},
      {"the refusal follows the entry's own reason", {BP::AmbiguousRoot{8892, "some_reason"}}, {{8892, 77}},
       terminal_text(8892), {8892}, {"Desktop preflight: mutation blocked by local backend 77 on port 8892"}},
  };
  for (const auto& c : cases) {
    // One capture per row, so the lines compared below come from this row's walk alone.
    log::Capture capture;
    std::vector<int> checked;
    const Status verdict = external_conflict_verdict(c.entries, [&](std::uint16_t port) -> std::optional<std::uint32_t> {
      // Noted before the answer is known, so a lookup that finds nothing is counted too.
      checked.push_back(port);
      return recorded_pid(c.live_pid_by_port, port);
    });
    expect_verdict(verdict, c.refusal, c.why);
    EXPECT_EQ(checked, c.ports_checked) << c.why;
    EXPECT_EQ(messages(capture), c.lines) << c.why;
  }
}

// A port held by this user's listener that did not answer in time takes its
// place in the walk as a backend of an unconfirmed install.
TEST(ExternalConflictGuard, UnansweredPortsTakeTheirPlaceInPortOrder) {
  struct Case {
    const char* why;
    // The answering ports' entries first, then the ports held by this user that did not answer in
    // time.
    preflight::PortProbeReport report;
    std::map<int, std::uint32_t> live_pid_by_port;
    std::optional<std::string> refusal;
  };
  // The first two rows differ only in the record. Port 8888 is walked before 8890 although it
  // comes from the second list: with pid 321 live there it refuses with the ambiguous text, and
  // without a record the conflict on 8890 gives the desktop text.
  const Case cases[] = {
      {"a live recorded backend on a lower port than a conflict",
       {{BP::Conflict{8890, "desktop_owned_backend_active"}}, {8888}}, {{8888, 321}}, ambiguous_text(8888)},
      {"nothing recorded there: the conflict decides",
       {{BP::Conflict{8890, "desktop_owned_backend_active"}}, {8888}}, {}, desktop_text(8890)},
      {"a conflict on a lower port comes first", {{BP::Conflict{8888, "old_protocol"}}, {8889}}, {{8889, 321}},
       terminal_text(8888)},
      {"between answering ports", {{BP::Unusable{8888, "x"}, BP::Attached{8897}}, {8893}}, {{8893, 5}},
       ambiguous_text(8893)},
      {"alone, with nothing recorded", {{}, {8895}}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    log::Capture capture;
    const auto unanswered = c.report.unanswered_own_ports;
    const Status verdict = external_conflict_verdict(
        guard_entries(c.report), [&](std::uint16_t port) { return recorded_pid(c.live_pid_by_port, port); });
    expect_verdict(verdict, c.refusal, c.why);
    // The line is expected for each unanswered port whatever the verdict, even in the row where
    // the conflict on 8888 decides before 8889 is reached.
    for (const std::uint16_t port : unanswered)
      EXPECT_TRUE(capture.contains(log::Level::Info,
                                   "Desktop preflight: port " + std::to_string(port) +
                                       " held by this user did not answer the health probe in time"))
          << c.why;
  }
}

TEST(ExternalConflictGuard, PidRecordNames) {
  struct Case {
    std::string name;
    std::optional<std::uint32_t> pid;
  };
  // The pid may carry one plus sign and must fit 32 bits: 4294967295 is read, 4294967296 is not.
  // The port has to match as a whole, so a record for 88880 does not count for 8888, and nothing
  // may follow ".pid".
  const Case cases[] = {
      {"quarno-8888-321.pid", 321},
      {"quarno-8888-+321.pid", 321},
      {"quarno-8888-4294967295.pid", 4294967295u},
      {"quarno-8888-4294967296.pid", std::nullopt},
      {"quarno-8888-.pid", std::nullopt},
      {"quarno-8888-+.pid", std::nullopt},
      {"quarno-8888--5.pid", std::nullopt},
      {"quarno-8888-3a1.pid", std::nullopt},
      {"quarno-8888-321.pid.tmp", std::nullopt},
      {"quarno-88880-321.pid", std::nullopt},
      {"quarno-8889-321.pid", std::nullopt},
      {"quarno-8888-321", std::nullopt},
      {"quarno-8888-32\xff.pid", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(per_port_record_pid(c.name, 8888), c.pid) << c.name;

  // Here the name field holds the content of the legacy file. Only the first line counts, trimmed,
  // so "  321 \r\nmore" gives 321, while a blank inside the number spoils it. Pids 0 and 1 are
  // refused, and 2 is the lowest one taken.
  const Case legacy[] = {
      {"321", 321},
      {"  321 \r\nmore", 321},
      {"+321\n", 321},
      {"321\r", 321},  // without a line feed the whole text counts, trimmed
      {"0\n", std::nullopt},
      {"1", std::nullopt},
      {"2", 2},
      {"", std::nullopt},
      {"-3", std::nullopt},
      {"3 4", std::nullopt},
      {"4294967296", std::nullopt},
  };
  for (const auto& c : legacy) EXPECT_EQ(legacy_record_pid(c.name), c.pid) << c.name;
}

TEST(ExternalConflictGuard, LiveRecordedBackend) {
  struct Case {
    const char* why;
    std::vector<std::pair<std::string, std::string>> files;  // name, content
    // A recorded pid that is missing here counts as dead.
    std::map<std::uint32_t, ProcessOrigin> live;
    std::optional<std::uint32_t> expected;
  };
  // The two kinds of record treat doubt differently. A per-port record blocks unless its process
  // is dead or runs from outside the tree, so an unknown origin still blocks. The legacy record
  // names no port, so it blocks only when the process is known to belong to the tree and no
  // per-port record claims its pid.
  const Case cases[] = {
      {"no records", {}, {}, std::nullopt},
      {"a live backend running from the tree", {{"quarno-8888-321.pid", "321\n"}}, {{321, ProcessOrigin::InsideTree}},
       321},
      {"a live backend on the tree's interpreter", {{"quarno-8888-321.pid", ""}},
       {{321, ProcessOrigin::TreeInterpreter}}, 321},
      {"a per-port record blocks also when the origin cannot be told", {{"quarno-8888-321.pid", ""}},
       {{321, ProcessOrigin::Unknown}}, 321},
      {"a process from elsewhere is passed over for the next record",
       {{"quarno-8888-400.pid", ""}, {"quarno-8888-401.pid", ""}},
       {{400, ProcessOrigin::Outside}, {401, ProcessOrigin::InsideTree}}, 401},
      {"dead recorded pids", {{"quarno-8888-400.pid", ""}}, {}, std::nullopt},
      {"records of bad names count as absent",
       {{"quarno-8888-.pid", ""}, {"quarno-8888-+.pid", ""}, {"quarno-8888-3a.pid", ""},
        {"quarno-8888-99999999999.pid", ""}},
       {{3, ProcessOrigin::InsideTree}}, std::nullopt},
      {"another port's record is not this port's", {{"quarno-8889-321.pid", ""}}, {{321, ProcessOrigin::InsideTree}},
       std::nullopt},
      {"the legacy record of a process in the tree", {{"quarno.pid", " 321 \r\n"}}, {{321, ProcessOrigin::InsideTree}},
       321},
      {"the legacy record is ignored when a per-port record names its pid",
       {{"quarno-8889-321.pid", ""}, {"quarno.pid", "321\n"}}, {{321, ProcessOrigin::InsideTree}}, std::nullopt},
      {"the legacy record does not block when the origin cannot be told", {{"quarno.pid", "321"}},
       {{321, ProcessOrigin::Unknown}}, std::nullopt},
      {"the legacy record of a process from elsewhere", {{"quarno.pid", "321"}}, {{321, ProcessOrigin::Outside}},
       std::nullopt},
      {"the legacy record never names pid 1", {{"quarno.pid", "1\n"}}, {{1, ProcessOrigin::InsideTree}}, std::nullopt},
      {"a dead per-port record leaves the legacy record to decide",
       {{"quarno-8888-400.pid", ""}, {"quarno.pid", "+322"}}, {{322, ProcessOrigin::TreeInterpreter}}, 322},
  };
  for (const auto& c : cases) {
    // A fresh folder for each row, so no record is left over for the next one.
    zt::TempDir dir;
    // Several per-port files are empty and still give their pid, as it stands in the name; for
    // quarno.pid the content gives it.
    for (const auto& [name, content] : c.files) zt::write_file(dir / name, content);
    ProcessTable table{c.live, {}};
    // The port is 8888 in each row. With quarno-8889-321.pid next to a legacy 321, that pid is
    // taken to serve 8889, so nothing is found here.
    EXPECT_EQ(live_backend_pid_on_port(8888, dir.path(), table.probes()), c.expected) << c.why;
  }
}

TEST(ExternalConflictGuard, AQuarnoDirThatCannotBeListedFindsNothing) {
  zt::TempDir dir;
  // Listing a plain file as a folder fails, which must read as no records and not as an error.
  zt::write_file(dir / "quarno", "a file where the folder should be");
  ProcessTable table{{{321, ProcessOrigin::InsideTree}}, {}};
  EXPECT_EQ(live_backend_pid_on_port(8888, dir / "quarno", table.probes()), std::nullopt);
  // Stronger than an empty result: no pid was even asked about.
  EXPECT_TRUE(table.classified.empty());
}
