#pragma once
// Work that runs inside the web interface and that the shell cannot see by
// itself: a training run being started or running, downloads, the
// installation of the shell's own update, a transcript that failed to save.
// The web interface reports it; the quit confirmation and the backend update
// confirmation read it so that they can warn before that work is lost.
//
// Both objects are shared state, registered at start-up. Each access holds
// the lock only to copy or store a value. Readers answer "nothing is
// running" when the object is not registered or its lock is poisoned.

#include "framework/app_handle.hpp"
#include "util/poison.hpp"

namespace zelvo::app_state {

// Shared state: a training run is starting or running. False at start.
class TrainingActiveFlag {
 public:
  using Guard = util::PoisonMutex<bool>::Guard;
  Guard lock() { return active_.lock(); }
  void poison_for_tests() { active_.poison_for_tests(); }

 private:
  util::PoisonMutex<bool> active_;
};

// The three activities of the web interface, in this order; all false at start.
struct RendererActivityFlags {
  bool downloads = false;           // kind "downloads"
  bool shell_update = false;        // kind "shell_update"
  bool unsaved_transcript = false;  // kind "unsaved_transcript"
  bool operator==(const RendererActivityFlags&) const = default;
};

// Shared state: the three activity flags behind one lock.
class RendererActivity {
 public:
  using Guard = util::PoisonMutex<RendererActivityFlags>::Guard;
  Guard lock() { return flags_.lock(); }
  void poison_for_tests() { flags_.poison_for_tests(); }

 private:
  util::PoisonMutex<RendererActivityFlags> flags_;
};

// The training flag's value; false when it is not registered or its lock is poisoned.
bool training_is_active(framework::AppHandle& app);

// A copy of the activity flags; all false when the object is not registered
// or its lock is poisoned.
RendererActivityFlags current_renderer_activity(framework::AppHandle& app);

}  // namespace zelvo::app_state
