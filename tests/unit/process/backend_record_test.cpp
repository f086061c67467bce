// The backend record and the bookkeeping operations other subsystems use on
// it: adoption, clearing, port recording, snapshots and queries.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "desktop_backend_owner/metadata.hpp"
#include "logging/log.hpp"
#include "process/backend_process.hpp"
#include "process/diagnostics_hooks.hpp"
#include "test_env.hpp"

using namespace zelvo;
using namespace zelvo::process;
using namespace zelvo::spawn;
namespace dbo = zelvo::desktop_backend_owner;
namespace fs = std::filesystem;

namespace {

const std::string kRootId(64, 'e');

// Builds the record in memory; no file exists until a test calls write(). That lets a test pair a
// handle with a missing file, or with one that holds another owner's record.
dbo::BackendOwnerState owner_at(const fs::path& path, std::uint64_t generation, std::uint32_t pid) {
  return {path, dbo::build_metadata(dbo::new_owner_token(), kRootId, 8888, generation, pid, 1, 1000)};
}

// A spawned handle whose child has already ended and been reaped: the
// bookkeeping never signals it.
SpawnedBackend finished_spawn(dbo::BackendOwnerState owner, std::uint64_t generation) {
  auto child = spawn::spawn(ChildCommand("/bin/true"));
  EXPECT_TRUE(child.ok());
  auto shared = std::make_shared<Child>(std::move(child).value());
  // The wait reaps the child before the handle is built. The pid is still readable afterwards and
  // goes into the handle as a plain number that may no longer belong to a process.
  EXPECT_TRUE(shared->wait().ok());
  const auto pid = static_cast<std::uint32_t>(shared->pid());
  return SpawnedBackend{std::move(owner), std::move(shared), generation, std::nullopt, pid};
}

// The port comes separately from the metadata, so a test can present one owner under different
// ports.
dbo::VerifiedOwnedBackend verified(const dbo::BackendOwnerState& owner, std::uint16_t port) {
  return {owner, dbo::OwnedBackendReadiness::Ready(), owner.metadata.generation, owner.metadata.backend_pid, port};
}

std::optional<dbo::DesktopBackendMetadata> file_of(const fs::path& path) {
  auto read = dbo::read_metadata(path);
  EXPECT_TRUE(read.ok());
  return read.ok() ? *read : std::nullopt;
}

// A loopback port nothing listens on: bound, then closed again.
std::uint16_t closed_port() { return zt::free_loopback_port(); }

}  // namespace

TEST(BackendRecord, OutputRingKeepsTheLastThousandLines) {
  BackendState st;
  for (int i = 1; i <= 1001; ++i) st.push_output_line("line " + std::to_string(i));
  ASSERT_EQ(st.output_lines.size(), kOutputRingCapacity);
  EXPECT_EQ(st.output_lines.front(), "line 2");
  EXPECT_EQ(st.output_lines.back(), "line 1001");
}

TEST(BackendRecord, AdoptionIntoEmptySameAndBusyRecords) {
  zt::TempDir dir;
  auto record = BackendProcess::create();
  const auto adopted_owner = owner_at(dir / "run" / "desktop_backend.json", 41, 5001);
  {
    auto g = record->lock();
    // These are the leftovers of an earlier run. Adoption has to wipe them, or the old backend's
    // stop request, timeout and watchdog mark would be taken for the adopted one's. The block
    // gives the lock back before the adoption needs it.
    g->generation = 6;
    g->push_output_line("old output");
    g->stop_requested = true;
    g->start_timed_out = true;
    g->watchdog_generation = 6;
  }
  auto first = adopt_verified_backend(*record, verified(adopted_owner, 8890));
  ASSERT_TRUE(first.ok()) << first.error();
  // The record's own generation moves from 6 to 7. The 41 in the owner metadata counts separately
  // and is kept as record_generation.
  EXPECT_EQ(first->generation, 7u);
  EXPECT_TRUE(first->newly_adopted);
  {
    auto g = record->lock();
    EXPECT_TRUE(g->output_lines.empty());
    EXPECT_FALSE(g->stop_requested);
    EXPECT_FALSE(g->start_timed_out);
    EXPECT_FALSE(g->watchdog_generation);
    EXPECT_EQ(g->reported_port, std::optional<std::uint16_t>(8890));
    // The pointer leads into the record, so it is used only while g holds the lock.
    const AdoptedBackend* a = g->handle ? g->handle->adopted() : nullptr;
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->owner, adopted_owner);
    EXPECT_EQ(a->record_generation, 41u);
    EXPECT_EQ(a->pid, 5001u);
    EXPECT_EQ(a->port, 8890);
  }

  // The same backend again keeps the first owner record and the generation.
  const auto other_owner = owner_at(dir / "other.json", 42, 5002);
  // The port decides sameness here: path, generation 42 and pid 5002 all differ, yet 8890 matches.
  // Nothing is replaced, so work started under generation 7 stays current.
  auto again = adopt_verified_backend(*record, verified(other_owner, 8890));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->generation, 7u);
  EXPECT_FALSE(again->newly_adopted);
  EXPECT_EQ(record->lock()->handle->owner(), adopted_owner);

  // An adopted backend on another port is another backend.
  auto elsewhere = adopt_verified_backend(*record, verified(other_owner, 8891));
  ASSERT_FALSE(elsewhere.ok());
  EXPECT_EQ(elsewhere.error(), "Backend is already running.");

  // A spawned backend: refused until its port is validated, then the same one.
  auto spawned_record = BackendProcess::create();
  spawned_record->lock()->handle.emplace(finished_spawn(owner_at(dir / "s.json", 1, 0), 1));
  auto busy = adopt_verified_backend(*spawned_record, verified(other_owner, 8888));
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error(), "Backend is already running.");
  // Only the handle gets the port here. The adoption that follows matches on it and leaves 8888 in
  // the record's own field too, while the handle stays a spawned one.
  spawned_record->lock()->handle->spawned()->reported_port = 8888;
  auto same = adopt_verified_backend(*spawned_record, verified(other_owner, 8888));
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(same->newly_adopted);
  EXPECT_EQ(spawned_record->lock()->reported_port, std::optional<std::uint16_t>(8888));
  EXPECT_NE(spawned_record->lock()->handle->spawned(), nullptr);
}

TEST(BackendRecord, ClearingAnAdoptedBackendOnlyWhenItIsCurrent) {
  zt::TempDir dir;
  const auto owner = owner_at(dir / "run" / "desktop_backend.json", 3, 77);
  ASSERT_TRUE(owner.write().ok());
  log::Capture capture;

  auto record = BackendProcess::create();
  const auto g = adopt_verified_backend(*record, verified(owner, 8890))->generation;
  // Generation and port both have to match. The first call has the right port with an old
  // generation, the second the right generation with another port. A late report of either kind
  // must not drop the current backend.
  clear_adopted_backend_if_current(*record, g - 1, 8890, "stale");
  clear_adopted_backend_if_current(*record, g, 8891, "other port");
  EXPECT_TRUE(record->lock()->handle.has_value());
  EXPECT_TRUE(capture.records().empty());

  // Without a port any adopted port of the current generation goes.
  clear_adopted_backend_if_current(*record, g, std::nullopt, "watchdog adopted port missing");
  {
    auto st = record->lock();
    EXPECT_FALSE(st->handle);
    EXPECT_FALSE(st->reported_port);
    EXPECT_EQ(st->generation, g);
  }
  EXPECT_TRUE(capture.contains(log::Level::Warn, "Clearing adopted backend state after watchdog adopted port missing"));
  EXPECT_TRUE(fs::exists(owner.path)) << "the ownership file is not touched";

  // A spawned backend is never cleared this way.
  capture.clear();
  auto spawned_record = BackendProcess::create();
  spawned_record->lock()->generation = 4;
  spawned_record->lock()->handle.emplace(finished_spawn(owner_at(dir / "s.json", 4, 0), 4));
  // Generation 4 is current and no port is asked for, so the kind of handle is the one thing that
  // stops the clearing.
  clear_adopted_backend_if_current(*spawned_record, 4, std::nullopt, "wrong kind");
  EXPECT_TRUE(spawned_record->lock()->handle.has_value());
  EXPECT_TRUE(capture.records().empty());
}

TEST(BackendRecord, RecordingPorts) {
  zt::TempDir dir;
  // Adopted: only its own port, and the ownership file stays as it was.
  const auto adopted_owner = owner_at(dir / "adopted.json", 3, 77);
  ASSERT_TRUE(adopted_owner.write().ok());
  auto adopted = BackendProcess::create();
  const auto ga = adopt_verified_backend(*adopted, verified(adopted_owner, 8890))->generation;
  // Adoption has already recorded 8890. Emptying the field shows which of the next two calls fills
  // it again: 8891 is ignored, 8890 is accepted.
  adopted->lock()->reported_port.reset();
  record_owned_backend_port_if_current(*adopted, ga, 8891);
  EXPECT_FALSE(adopted->lock()->reported_port);
  record_owned_backend_port_if_current(*adopted, ga, 8890);
  EXPECT_EQ(adopted->lock()->reported_port, std::optional<std::uint16_t>(8890));
  adopted->lock()->handle->set_reported_port(9999);
  EXPECT_EQ(file_of(adopted_owner.path), adopted_owner.metadata);

  // Spawned: the port reaches the handle and the ownership file; a stale
  // generation changes nothing.
  const fs::path path = dir / "run" / "desktop_backend.json";
  auto spawned = BackendProcess::create();
  spawned->lock()->generation = 2;
  spawned->lock()->handle.emplace(finished_spawn(owner_at(path, 2, 0), 2));
  ASSERT_TRUE(spawned->lock()->handle->owner().write().ok());
  // The record is at generation 2, so a port reported for generation 1 belongs to an earlier
  // backend and is dropped.
  record_owned_backend_port_if_current(*spawned, 1, 8800);
  EXPECT_FALSE(spawned->lock()->reported_port);
  record_owned_backend_port_if_current(*spawned, 2, 8801);
  EXPECT_EQ(spawned->lock()->reported_port, std::optional<std::uint16_t>(8801));
  EXPECT_EQ(spawned->lock()->handle->spawned()->reported_port, std::optional<std::uint16_t>(8801));
  auto written = file_of(path);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->port, std::optional<std::uint16_t>(8801));
  EXPECT_GE(written->updated_at_ms, written->started_at_ms);

  // An ownership file that cannot be written: the port is kept, the failure logged.
  fs::remove(path);
  // A file cannot be written while a folder has its name, whatever rights the test runs with;
  // taking permissions away would not stop root.
  fs::create_directories(path);  // a folder where the file belongs
  log::Capture capture;
  record_owned_backend_port_if_current(*spawned, 2, 8802);
  // The failed write does not roll the port back: 8802 replaces 8801 in memory.
  EXPECT_EQ(spawned->lock()->handle->spawned()->reported_port, std::optional<std::uint16_t>(8802));
  EXPECT_EQ(spawned->lock()->reported_port, std::optional<std::uint16_t>(8802));
  EXPECT_TRUE(capture.any_contains("Could not update desktop backend owner metadata: "));
}

TEST(BackendRecord, SnapshotsAndQueries) {
  zt::TempDir dir;
  auto record = BackendProcess::create();
  // The star opens the outer result, which can carry a lock error; the optional inside says
  // whether a backend is held. An empty record is therefore a success without a value.
  EXPECT_EQ(*owned_backend_snapshot(*record), std::nullopt);
  EXPECT_FALSE(*has_owned_backend(*record));
  EXPECT_EQ(*owned_backend_port(*record), std::nullopt);

  // Spawned without a validated port: held, but no port yet.
  const auto owner = owner_at(dir / "s.json", 5, 0);
  record->lock()->generation = 5;
  record->lock()->handle.emplace(finished_spawn(owner, 5));
  auto snap = owned_backend_snapshot(*record);
  ASSERT_TRUE(snap.ok() && snap->has_value());
  EXPECT_EQ((*snap)->owner, owner);
  EXPECT_EQ((*snap)->generation, 5u);
  EXPECT_FALSE((*snap)->reported_port);
  EXPECT_FALSE((*snap)->adopted);
  EXPECT_TRUE(*has_owned_backend(*record));
  EXPECT_EQ(*owned_backend_port(*record), std::nullopt);

  // Adopted: always its port, even before any port was recorded.
  auto adopted = BackendProcess::create();
  ASSERT_TRUE(adopt_verified_backend(*adopted, verified(owner_at(dir / "a.json", 9, 1), 8895)).ok());
  // With the record's field emptied, 8895 can come only from the adopted handle itself.
  adopted->lock()->reported_port.reset();
  auto asnap = owned_backend_snapshot(*adopted);
  ASSERT_TRUE(asnap.ok() && asnap->has_value());
  EXPECT_TRUE((*asnap)->adopted);
  EXPECT_EQ((*asnap)->reported_port, std::optional<std::uint16_t>(8895));
  EXPECT_EQ(*owned_backend_port(*adopted), std::optional<std::uint16_t>(8895));

  // A poisoned lock is an error for all four; clearing and recording carry on.
  adopted->poison_for_tests();
  const std::string poisoned = "poisoned lock: another task failed inside";
  // The poisoning comes back as an error and not as an empty answer, which a caller would read as
  // no backend.
  EXPECT_EQ(owned_backend_snapshot(*adopted).error(), poisoned);
  EXPECT_EQ(has_owned_backend(*adopted).error(), poisoned);
  EXPECT_EQ(owned_backend_port(*adopted).error(), poisoned);
  EXPECT_EQ(adopt_verified_backend(*adopted, verified(owner_at(dir / "b.json", 1, 1), 1)).error(), poisoned);
  // lock() still gives access after the poisoning, and the clearing works in spite of it. A
  // cleanup that refused here would leave the handle in place.
  const auto g = adopted->lock()->generation;
  clear_adopted_backend_if_current(*adopted, g, 8895, "test");
  EXPECT_FALSE(adopted->lock()->handle);
}

TEST(BackendRecord, RemovingTheOwnershipFile) {
  zt::TempDir dir;
  const fs::path path = dir / "run" / "desktop_backend.json";

  // Already gone: nothing to do, nothing logged.
  {
    log::Capture capture;
    OwnedBackendHandle::remove_owner_metadata(OwnedBackendHandle(finished_spawn(owner_at(path, 1, 0), 1)));
    EXPECT_TRUE(capture.records().empty());
  }
  // Ours: removed.
  const auto ours = owner_at(path, 1, 0);
  ASSERT_TRUE(ours.write().ok());
  // What counts is the owner in the handle, not the child: this handle has a new finished child,
  // yet the file goes because it holds the handle's own record.
  OwnedBackendHandle::remove_owner_metadata(OwnedBackendHandle(finished_spawn(ours, 1)));
  EXPECT_FALSE(fs::exists(path));
  // A newer backend's record took its place: kept.
  const auto newer = owner_at(path, 2, 0);
  ASSERT_TRUE(newer.write().ok());
  // The path is the same, but the file now holds generation 2 while the handle still carries the
  // record of generation 1. Deleting by path alone would take the newer backend's file away.
  OwnedBackendHandle::remove_owner_metadata(OwnedBackendHandle(finished_spawn(ours, 1)));
  EXPECT_EQ(file_of(path), newer.metadata);
}

TEST(BackendRecord, DiagnosticsSeeTheRecordsPortAndTheLoopbackClient) {
  // The hooks are registered for the whole process, so the test runs in a child and leaves the
  // test program's own registration as it was.
  const int status = zt::run_in_child([] {
    auto record = BackendProcess::create();
    install_diagnostics_hooks(record);
    const auto deps = diagnostics::registered_support_deps();
    ASSERT_TRUE(deps.reported_port && deps.http_get);
    EXPECT_EQ(deps.reported_port(), std::nullopt);
    // The hook reads the record at each call, so a port set after the installation is seen.
    record->lock()->reported_port = 8899;
    EXPECT_EQ(deps.reported_port(), std::optional<std::uint16_t>(8899));
    record->poison_for_tests();
    // The hook returns a bare optional with no room for an error, so a poisoned record looks like
    // one without a port.
    EXPECT_EQ(deps.reported_port(), std::nullopt);

    const std::uint16_t port = closed_port();
    auto refused = deps.http_get(port, "/api/health", std::chrono::milliseconds(750));
    ASSERT_FALSE(refused.ok());
    // 111 is ECONNREFUSED on Linux. The text has to come from the failed connect and not from the
    // 750 ms limit running out.
    EXPECT_EQ(refused.error(), "connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused (os error 111)");
  });
  EXPECT_EQ(status, 0);
}
