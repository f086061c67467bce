#pragma once
// A mutex that becomes poisoned when an exception unwinds through one of its
// guards, so that later users can tell that the protected value may be
// half-updated. Each user decides, as its behaviour requires, whether a
// poisoned lock means "use the value anyway", "use the default" or "report
// an error". Where no such behaviour is described, use a plain std::mutex.

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace zelvo::util {

// What a caller is told when the lock it needs was poisoned and its
// behaviour is to report that.
inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)), poisoned_(o.poisoned_), uncaught_(o.uncaught_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (!m_) return;
      if (std::uncaught_exceptions() > uncaught_) m_->poisoned_.store(true);
      m_->mutex_.unlock();
    }
    // Whether the lock was already poisoned when this guard took it.
    bool poisoned() const { return poisoned_; }
    T& operator*() const { return m_->value_; }
    T* operator->() const { return &m_->value_; }
    T& value() const { return m_->value_; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* m) : m_(m), poisoned_(m->poisoned_.load()), uncaught_(std::uncaught_exceptions()) {}
    PoisonMutex* m_;
    bool poisoned_;
    int uncaught_;
  };

  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  Guard lock() {
    mutex_.lock();
    return Guard(this);
  }

  bool is_poisoned() const { return poisoned_.load(); }
  void clear_poison() { poisoned_.store(false); }
  // For tests of the poisoned paths.
  void poison_for_tests() { poisoned_.store(true); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace zelvo::util
