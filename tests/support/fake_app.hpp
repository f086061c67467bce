#pragma once
// An application handle for tests without a display: records emitted events
// in order, runs main-thread work inline, and remembers exit requests.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "framework/app_handle.hpp"

namespace zt {

class FakeApp : public zelvo::framework::AppHandle {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
  };

  zelvo::framework::StateRegistry& state() override { return state_; }
  void emit(std::string_view event, const nlohmann::json& payload) override;
  std::filesystem::path resource_dir() const override { return resource_dir_; }
  void post_to_main(std::function<void()> fn) override { fn(); }
  bool call_on_main(std::function<void()> fn, std::chrono::milliseconds) override {
    fn();
    return true;
  }
  void exit(int code) override;

  void set_resource_dir(std::filesystem::path dir) { resource_dir_ = std::move(dir); }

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
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
  std::optional<int> exit_code_;
};

}  // namespace zt
