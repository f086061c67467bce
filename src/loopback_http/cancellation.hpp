#pragma once
// A cancellation token shared between whoever started some work and the
// work itself. Cancelling is one-way and may happen on any thread; running
// requests wake up at once through the callbacks they register.

#include <cstdint>
#include <functional>
#include <memory>

namespace zelvo::loopback_http {

class CancellationToken {
 public:
  // A fresh, not cancelled token.
  CancellationToken();

  // Cancels the token and every child; runs each registered callback once.
  // Idempotent.
  void cancel() const;
  bool cancelled() const;

  // A token that is cancelled when this one is (and may also be cancelled
  // on its own without touching this one).
  CancellationToken child() const;

  // Runs `fn` once when the token is cancelled (at once, on this thread,
  // when it already is). Returns an id for `unregister`. Callbacks run with
  // the token's lock held: they must be short and must not use the token.
  std::uint64_t on_cancel(std::function<void()> fn) const;
  // After this returns the callback is not running and never will.
  void unregister(std::uint64_t id) const;

  struct State;

 private:
  explicit CancellationToken(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace zelvo::loopback_http
