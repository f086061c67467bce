#include "desktop_auth/auth_lock.hpp"

namespace zelvo::desktop_auth {

SignInLock::Guard SignInLock::lock() {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  turn_.wait(lock, [&] { return serving_ == ticket; });
  return Guard(this);
}

void SignInLock::release() {
  {
    std::lock_guard lock(mutex_);
    ++serving_;
  }
  turn_.notify_all();
}

std::uint64_t SignInLock::queued() const {
  std::lock_guard lock(mutex_);
  return next_ticket_ - serving_;
}

SignInLock& desktop_auth_lock() {
  // Never destroyed: a task may still hold it while the process exits.
  static auto* lock = new SignInLock();
  return *lock;
}

}  // namespace zelvo::desktop_auth
