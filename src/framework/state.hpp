#pragma once
// Shared state objects, registered once by type at start-up and lent to
// commands by type for the life of the application. Objects are reference
// counted so that threads and tasks started later keep them alive.

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

#include "util/panic.hpp"

namespace zelvo::framework {

class StateRegistry {
 public:
  // Registering the same type twice is a programming error.
  template <class T>
  void manage(std::shared_ptr<T> object) {
    std::lock_guard lock(mutex_);
    if (!objects_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(object))).second)
      fatal("state object registered twice");
  }

  // The object of type T, or null when none is registered.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // The object of type T; a missing registration is a programming error.
  template <class T>
  std::shared_ptr<T> require() const {
    auto object = get<T>();
    if (!object) fatal("state object not registered");
    return object;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace zelvo::framework
