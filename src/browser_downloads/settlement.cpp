/*
 * Brings pending downloads to their end, either by delivering or discarding the staged file once
 * outcome and decision are both known, or by cutting a transfer short. Entries leave the pending
 * map under its lock, and the slow work on files, the cancel call and the events follow after the
 * lock is released. A timer per download refuses it when no decision came in time. Whichever path
 * removes the entry first wins, and the others then find nothing to do.
 */
#include "browser_downloads/settlement.hpp"

#include <sys/stat.h>

#include <asio/steady_timer.hpp>
#include <system_error>
#include <vector>

#include "browser_downloads/delivery.hpp"
#include "browser_downloads/events.hpp"
#include "framework/runtime.hpp"
#include "framework/runtime_asio.hpp"
#include "util/text.hpp"

namespace zelvo::browser_downloads {

namespace {

void remove_tree_quietly(const fs::path& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  fs::remove_all(folder, ec);
}

std::optional<std::uint64_t> size_if_known(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// Works on a copy of the download that has already left the map, so it needs no lock. A refused
// download passes through with nothing to report, and only its staging folder is removed.
void run_settlement(framework::AppHandle& app, BrowserDownloads& downloads, const Pending& download,
                    const std::string& prompt_id) {
  const fs::path staging_folder = download.path.parent_path();
  const std::string url = download.url.href();
  enum class Report { Nothing, Failed, Cancelled, Delivered } report = Report::Nothing;
  Delivery delivery;
  if (download.decision != Decision::Refused) {
    // True for a missing outcome as well as for a failed one, so only a reported success reaches
    // delivery.
    if (download.finished != true) {
      report = Report::Failed;
    } else {
      delivery = deliver(app, downloads, download, download.decision == Decision::AskWhere);
      switch (delivery.outcome) {
        case Delivery::Outcome::Delivered: report = Report::Delivered; break;
        case Delivery::Outcome::Cancelled: report = Report::Cancelled; break;
        case Delivery::Outcome::Failed: report = Report::Failed; break;
      }
    }
  }
  // The folder goes before any event is sent, and on every outcome, so a listener that hears of
  // the download finds no staged leftovers being cleared.
  remove_tree_quietly(staging_folder);
  switch (report) {
    case Report::Nothing:
      break;
    case Report::Failed:
      emit_download_failed(app, download.tab, url, download.name, prompt_id);
      break;
    case Report::Cancelled:
      emit_download_cancelled(app, download.tab, url, prompt_id);
      break;
    case Report::Delivered:
      // Name and size come from the delivered file, whose name may differ from the staged one.
      emit_download_delivered(app, download.tab, url, util::lossy_utf8(delivery.path.filename().native()),
                              size_if_known(delivery.path), delivery.record_id, prompt_id);
      break;
  }
}

// Takes the download out of `pending` when `which` holds for it.
std::optional<Pending> take_pending(BrowserDownloads& downloads, const std::string& prompt_id,
                                    const std::function<bool(const Pending&)>& which) {
  // The test and the removal share one lock, so the download cannot change or be taken between
  // them. The predicate runs under that lock and must not lock the pending map itself.
  auto pending = downloads.pending.lock();
  auto it = pending->find(prompt_id);
  if (it == pending->end() || !which(it->second)) return std::nullopt;
  Pending taken = std::move(it->second);
  pending->erase(it);
  return taken;
}

// WebKit stops writing first; then its staging folder goes.
void stop_and_discard(Pending& download) {
  if (download.cancel) download.cancel();
  discard_staging_folder(download.path.parent_path());
}

bool is_undecided(const Pending& download) { return download.decision == Decision::Undecided; }

}  // namespace

void discard_staging_folder(const fs::path& folder) {
  // The folder is captured by copy, because the caller's path may be gone before the task runs.
  framework::Runtime::instance().spawn([folder] { remove_tree_quietly(folder); });
}

void add_pending(framework::AppHandle& app, const std::shared_ptr<BrowserDownloads>& downloads,
                 const std::string& prompt_id, Pending pending) {
  downloads->pending.lock()->insert_or_assign(prompt_id, std::move(pending));
  // The application (and with it the state) outlives every prompt of a run;
  // a timer that fires after the state is gone does nothing.
  std::weak_ptr<BrowserDownloads> weak = downloads;
  // The handler holds a reference to its own timer, which keeps it alive after this function
  // returns. The timer is not stopped when the download settles earlier; its refusal then finds no
  // undecided entry and does nothing.
  auto timer = std::make_shared<asio::steady_timer>(framework::runtime_io(), downloads->settings().prompt_timeout);
  timer->async_wait([timer, &app, weak, prompt_id](const std::error_code& ec) {
    if (ec) return;
    framework::Runtime::instance().spawn([&app, weak, prompt_id] {
      if (auto alive = weak.lock()) refuse_undecided(app, alive, prompt_id);
    });
  });
}

void finished(framework::AppHandle& app, const std::shared_ptr<BrowserDownloads>& downloads,
              const std::optional<fs::path>& staged, const std::optional<fs::path>& reported, bool success) {
  if (!staged && !reported) return;
  // Stays empty when no pending download has the path, for example when it was refused before
  // WebKit reported its end.
  std::string prompt_id;
  {
    auto pending = downloads->pending.lock();
    for (auto& [id, download] : *pending) {
      if ((staged && download.path == *staged) || (reported && download.path == *reported)) {
        download.finished = success;
        prompt_id = id;
        break;
      }
    }
  }
  // Called after the block above has released the lock, since settle takes the same lock again.
  if (!prompt_id.empty()) settle(app, downloads, prompt_id);
}

void settle(framework::AppHandle& app, const std::shared_ptr<BrowserDownloads>& downloads,
            const std::string& prompt_id) {
  std::optional<Pending> ready;
  {
    auto pending = downloads->pending.lock();
    auto it = pending->find(prompt_id);
    if (it == pending->end()) return;
    // Tests whether an outcome is there, not whether it was a success: a finished value of false
    // passes and is reported as failed later.
    if (it->second.decision == Decision::Undecided || !it->second.finished) return;
    ready = std::move(it->second);
    pending->erase(it);
  }
  // The task shares ownership of the state, so it stays valid until the settlement is done.
  framework::Runtime::instance().spawn([&app, downloads, download = std::move(*ready), prompt_id] {
    run_settlement(app, *downloads, download, prompt_id);
  });
}

}  // namespace zelvo::browser_downloads

namespace zelvo::browser_downloads {

bool refuse_now(framework::AppHandle&, const std::shared_ptr<BrowserDownloads>& downloads,
                const std::string& prompt_id, const std::function<bool(const Pending&)>& refusable) {
  auto download = take_pending(*downloads, prompt_id, refusable);
  if (!download) return false;
  stop_and_discard(*download);
  return true;
}

bool refuse_undecided(framework::AppHandle& app, const std::shared_ptr<BrowserDownloads>& downloads,
                      const std::string& prompt_id) {
  return refuse_now(app, downloads, prompt_id, is_undecided);
}

void refuse_tab(framework::AppHandle& app, const std::shared_ptr<BrowserDownloads>& downloads,
                const std::string& tab) {
  // The ids are collected first because each refusal locks the map and erases from it, which must
  // not happen during the loop. A download decided in between is left alone, as the refusal tests
  // it again.
  std::vector<std::string> ids;
  {
    auto pending = downloads->pending.lock();
    for (const auto& [id, download] : *pending)
      if (download.tab == tab && is_undecided(download)) ids.push_back(id);
  }
  for (const auto& id : ids) refuse_undecided(app, downloads, id);
}

bool fail_now(framework::AppHandle& app, const std::shared_ptr<BrowserDownloads>& downloads, const fs::path& staged) {
  std::string prompt_id;
  {
    auto pending = downloads->pending.lock();
    for (const auto& [id, download] : *pending)
      if (download.path == staged) prompt_id = id;
  }
  if (prompt_id.empty()) return false;
  // The lock was released after the search, so the path is checked once more while taking; an
  // entry settled meanwhile gives false. The decision plays no part here: an undecided download
  // fails just like an allowed one.
  auto download = take_pending(*downloads, prompt_id, [&](const Pending& d) { return d.path == staged; });
  if (!download) return false;
  stop_and_discard(*download);
  emit_download_failed(app, download->tab, download->url.href(), download->name, prompt_id);
  return true;
}

}  // namespace zelvo::browser_downloads
