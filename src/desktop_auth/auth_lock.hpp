#pragma once
// DESKTOP_AUTH_LOCK: lets one desktop sign-in run at a time, and keeps the
// signed-out marker from changing while a sign-in runs. It guards no data.
//
// Callers are commands running as runtime tasks, whose bodies may block.
// The lock is served first come, first served, so no waiter is ever
// overtaken indefinitely; waiting has no limit of its own, but every holder
// does bounded work (its requests, probes and the provisioning run all have
// time limits) and the guard releases the lock on every way out, an
// exception included. A waiter therefore waits at most for the holders that
// came before it.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zelvo::desktop_auth {

class SignInLock {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_) lock_->release();
    }

   private:
    friend class SignInLock;
    explicit Guard(SignInLock* lock) : lock_(lock) {}
    SignInLock* lock_;
  };

  SignInLock() = default;
  SignInLock(const SignInLock&) = delete;
  SignInLock& operator=(const SignInLock&) = delete;

  // Waits for the turn of this caller, then holds the lock until the guard goes.
  Guard lock();
  // Holders and waiters right now; for tests.
  std::uint64_t queued() const;

 private:
  void release();

  mutable std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

// The process-wide lock.
SignInLock& desktop_auth_lock();

}  // namespace zelvo::desktop_auth
