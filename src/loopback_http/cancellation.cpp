/*
 * Implements cancellation as a tree of shared states. Copies of a token point to the same State,
 * so cancelling one copy is seen by the others, while a child has a State of its own that the
 * parent refers to only weakly. The state's mutex orders registering, unregistering and
 * cancelling.
 */
#include "loopback_http/cancellation.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace zelvo::loopback_http {

struct CancellationToken::State {
  std::mutex mutex;
  std::atomic<bool> cancelled{false};
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::vector<std::weak_ptr<State>> children;

  void cancel() {
    std::vector<std::shared_ptr<State>> kids;
    {
      std::lock_guard lock(mutex);
      // The exchange lets only the first caller go on, so callbacks run once even when two threads
      // cancel together.
      if (cancelled.exchange(true)) return;
      for (auto& [id, fn] : callbacks) fn();
      callbacks.clear();
      for (auto& weak : children)
        if (auto kid = weak.lock()) kids.push_back(std::move(kid));
      children.clear();
    }
    // Children are cancelled after this state's lock is released; the shared pointers in kids keep
    // them alive until then.
    for (auto& kid : kids) kid->cancel();
  }
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}
CancellationToken::CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}

// A moved-from token is inert: it is never cancelled and cancels nothing.
void CancellationToken::cancel() const {
  if (state_) state_->cancel();
}

bool CancellationToken::cancelled() const { return state_ && state_->cancelled.load(); }

CancellationToken CancellationToken::child() const {
  auto kid = std::make_shared<State>();
  if (!state_) return CancellationToken(std::move(kid));
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled.load()) {
      // Forget children that are gone, so a long-lived parent stays small.
      std::erase_if(state_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      state_->children.push_back(kid);
      return CancellationToken(std::move(kid));
    }
  }
  // The parent was already cancelled and will not walk its children again, so the child must start
  // out cancelled.
  kid->cancelled.store(true);
  return CancellationToken(std::move(kid));
}

std::uint64_t CancellationToken::on_cancel(std::function<void()> fn) const {
  if (!state_) return 0;
  std::unique_lock lock(state_->mutex);
  if (state_->cancelled.load()) {
    lock.unlock();
    fn();
    return 0;
  }
  // Ids start at 1, which leaves 0 to mean that nothing was registered; unregister ignores it.
  const std::uint64_t id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(fn));
  return id;
}

void CancellationToken::unregister(std::uint64_t id) const {
  if (id == 0 || !state_) return;
  std::lock_guard lock(state_->mutex);
  state_->callbacks.erase(id);
}

}  // namespace zelvo::loopback_http
