#pragma once
// An application handle for tests without a display: records emitted events
// in order (with their text as sent), runs main-thread work inline,
// remembers exit requests, answers modal questions and choosers from a
// script and records what the opener was asked to open.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "framework/app_handle.hpp"

namespace zt {

// Answers questions in the order they were scripted; a question with no
// answer left is kept (false). Records every question it was asked.
class FakeDialogService : public zelvo::framework::DialogService {
 public:
  bool ask(const zelvo::framework::MessageDialog& dialog) override;

  void answer_next(bool accept);
  std::vector<zelvo::framework::MessageDialog> asked() const;

 private:
  mutable std::mutex mutex_;
  std::deque<bool> answers_;
  std::vector<zelvo::framework::MessageDialog> asked_;
};

// Answers choosers in the order the answers were scripted; a chooser with no
// answer left is Cancelled. Records every request it was given.
class FakeChooserService : public zelvo::framework::ChooserService {
 public:
  zelvo::framework::ChooserAnswer choose(const zelvo::framework::ChooserRequest& request) override;

  void answer_next(zelvo::framework::ChooserAnswer answer);
  // Shortcuts for the usual answers.
  void choose_next(std::vector<std::filesystem::path> paths);
  void cancel_next();
  std::vector<zelvo::framework::ChooserRequest> requests() const;

 private:
  mutable std::mutex mutex_;
  std::deque<zelvo::framework::ChooserAnswer> answers_;
  std::vector<zelvo::framework::ChooserRequest> requests_;
};

// Succeeds unless a failure was scripted for the next call; records every
// path it was asked to open, failed or not.
class FakeOpener : public zelvo::framework::Opener {
 public:
  zelvo::Status open_path(const std::filesystem::path& path) override;

  void fail_next(std::string error);
  std::vector<std::filesystem::path> opened() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> failures_;
  std::vector<std::filesystem::path> opened_;
};

class FakeApp : public zelvo::framework::AppHandle {
 public:
  struct Event {
    std::string name;
    // The payload as the page would parse it.
    nlohmann::json payload;
    // The payload's text exactly as sent (key order included).
    std::string text;
  };

  FakeApp() = default;
  ~FakeApp() override { run_teardown(); }
  zelvo::framework::StateRegistry& state() override { return state_; }
  void emit_serialized(std::string_view event, std::string payload_json) override;
  std::filesystem::path resource_dir() const override { return resource_dir_; }
  zelvo::framework::ResourceLayout resource_layout() const override { return resource_layout_; }
  void post_to_main(std::function<void()> fn) override { fn(); }
  bool call_on_main(std::function<void()> fn, std::chrono::milliseconds) override {
    fn();
    return true;
  }
  void exit(int code) override;
  FakeDialogService& dialogs() override { return dialogs_; }
  FakeOpener& opener() override { return opener_; }
  FakeChooserService& chooser() override { return chooser_; }

  void set_resource_dir(std::filesystem::path dir,
                        zelvo::framework::ResourceLayout layout = zelvo::framework::ResourceLayout::BesideExecutable) {
    resource_dir_ = std::move(dir);
    resource_layout_ = layout;
  }

  std::vector<Event> events() const;
  std::vector<Event> events_named(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  // Waits until at least `n` events named `name` were emitted.
  bool wait_for(std::string_view name, std::size_t n = 1,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::optional<int> exit_code() const;

 private:
  zelvo::framework::StateRegistry state_;
  std::filesystem::path resource_dir_;
  zelvo::framework::ResourceLayout resource_layout_ = zelvo::framework::ResourceLayout::BesideExecutable;
  FakeDialogService dialogs_;
  FakeOpener opener_;
  FakeChooserService chooser_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
  std::optional<int> exit_code_;
};

}  // namespace zt
