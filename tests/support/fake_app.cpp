/*
 * Plays the application's dialogs, choosers, opener and event channel from scripts, and records
 * what was asked of them. Scripted answers are used up in order, one per call, and an empty queue
 * falls back to a fixed default. Each class guards its queue and its record with its own mutex,
 * and the accessors return copies, so a test can look while other threads are still calling in.
 */
#include "fake_app.hpp"

#include <gtest/gtest.h>

namespace zt {

bool FakeDialogService::ask(const zelvo::framework::MessageDialog& dialog) {
  std::lock_guard lock(mutex_);
  // Recorded before the script is consulted, so an unanswered question shows up too. After a
  // single answer_next(true), two questions get true and then false.
  asked_.push_back(dialog);
  if (answers_.empty()) return false;
  const bool accept = answers_.front();
  answers_.pop_front();
  return accept;
}

void FakeDialogService::answer_next(bool accept) {
  std::lock_guard lock(mutex_);
  answers_.push_back(accept);
}

std::vector<zelvo::framework::MessageDialog> FakeDialogService::asked() const {
  std::lock_guard lock(mutex_);
  return asked_;
}

zelvo::framework::ChooserAnswer FakeChooserService::choose(const zelvo::framework::ChooserRequest& request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(request);
  if (answers_.empty()) return {zelvo::framework::ChooserAnswer::Outcome::Cancelled, {}};
  auto answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

void FakeChooserService::answer_next(zelvo::framework::ChooserAnswer answer) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(answer));
}

void FakeChooserService::choose_next(std::vector<std::filesystem::path> paths) {
  answer_next({zelvo::framework::ChooserAnswer::Outcome::Chosen, std::move(paths)});
}

void FakeChooserService::cancel_next() { answer_next({zelvo::framework::ChooserAnswer::Outcome::Cancelled, {}}); }

std::vector<zelvo::framework::ChooserRequest> FakeChooserService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

zelvo::Status FakeOpener::open_path(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  opened_.push_back(path);
  // Only failures are scripted: after two fail_next() calls the next two opens fail in that order
  // and the third succeeds.
  if (failures_.empty()) return zelvo::ok();
  std::string error = std::move(failures_.front());
  failures_.pop_front();
  return zelvo::err(std::move(error));
}

void FakeOpener::fail_next(std::string error) {
  std::lock_guard lock(mutex_);
  failures_.push_back(std::move(error));
}

std::vector<std::filesystem::path> FakeOpener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

void FakeApp::emit_serialized(std::string_view event, std::string payload_json) {
  // What the page would parse; the page cannot parse a text that is not JSON.
  nlohmann::json payload = nlohmann::json::parse(payload_json, nullptr, false);
  // The parse above returns a discarded value instead of throwing. The event is still recorded, so
  // counts and the sent text stay complete.
  if (payload.is_discarded()) ADD_FAILURE() << "the payload of \"" << event << "\" is not JSON: " << payload_json;
  {
    // The lock ends before the notify, so a woken waiter need not block on a mutex still held
    // here.
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::move(payload), std::move(payload_json)});
  }
  cv_.notify_all();
}

void FakeApp::exit(int code) {
  std::lock_guard lock(mutex_);
  // Only remembered: the process goes on, and a later call replaces the code.
  exit_code_ = code;
}

std::vector<FakeApp::Event> FakeApp::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<FakeApp::Event> FakeApp::events_named(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<Event> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

// Takes no lock itself, since events_named() locks the same non-recursive mutex.
std::size_t FakeApp::count(std::string_view name) const { return events_named(name).size(); }

bool FakeApp::wait_for(std::string_view name, std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate is checked before any waiting and counts from the first event. With n = 2 and
  // one match already recorded, a single further event is enough. On timeout the result is false.
  return cv_.wait_for(lock, timeout, [&] {
    std::size_t c = 0;
    for (const auto& e : events_)
      if (e.name == name) ++c;
    return c >= n;
  });
}

std::optional<int> FakeApp::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

}  // namespace zt
