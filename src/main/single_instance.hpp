#pragma once
// One shell per user session: the first process owns the application
// identifier's well-known name on the session bus; a second launch hands its
// arguments and working directory to it and ends. Without a session bus the
// shell runs as the only instance, with a warning.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace zelvo::startup {

using SecondLaunchHandler = std::function<void(std::vector<std::string> argv, std::string cwd)>;

class SingleInstance {
 public:
  enum class Role { Primary, HandedOver };

  // Claims the name or hands `argv` and `cwd` to its owner. An error: the
  // hand-over failed ("failed to forward arguments to the running instance:
  // {}"). Main thread, before any window exists.
  static Result<std::unique_ptr<SingleInstance>> claim(const std::string& identifier,
                                                       const std::vector<std::string>& argv,
                                                       const std::string& cwd);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Role role() const { return role_; }
  // Second launches arrive on the main loop; those that came before a
  // handler was set wait for it.
  void set_handler(SecondLaunchHandler handler);
  // Gives the name up, so that a restarted shell becomes the owner instead
  // of handing its arguments to this dying one.
  void release();

  struct Impl;

 private:
  explicit SingleInstance(Role role);
  Role role_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvo::startup
