#pragma once
// One error-carrying return type for the whole shell. Errors are plain,
// user-facing texts: commands reply them as they are, and internal callers
// add their own wording before passing them up. Where a caller must branch on
// why something failed, it reads the error's system error number or its kind,
// never the text.

#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace zelvo {

// What a caller may need to tell apart beyond the system error number.
enum class ErrorKind : std::uint8_t {
  Other,
  // Someone else holds what was asked for (a lock that is never waited for);
  // trying again later may succeed.
  Busy,
  // An answer or input was larger than its limit and was not taken.
  TooLarge,
};

struct Error {
  std::string message;
  // The system error number behind the message, when a system call failed.
  std::optional<int> errnum;
  ErrorKind kind = ErrorKind::Other;

  Error() = default;
  explicit Error(std::string m) : message(std::move(m)) {}
  Error(std::string m, int system_errnum) : message(std::move(m)), errnum(system_errnum) {}
  Error(std::string m, ErrorKind k) : message(std::move(m)), kind(k) {}

  bool is_errno(int value) const { return errnum && *errnum == value; }
};

inline Error err(std::string message) { return Error(std::move(message)); }

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Error> &&
                                              !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { assert(!ok()); return std::get<1>(v_).message; }
  // The whole error: its text, system error number and kind.
  const Error& failure() const { assert(!ok()); return std::get<1>(v_); }
  Error take_error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

// Result without a value: success or an error text.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : error_(std::move(e)) {}
  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { assert(!ok()); return error_->message; }
  const Error& failure() const { assert(!ok()); return *error_; }
  Error take_error() && { assert(!ok()); return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status ok() { return Status(); }

}  // namespace zelvo

// Pass an error up, or take the value: `auto v = ZTRY(f());`
#define ZTRY(expr)                                          \
  __extension__({                                           \
    auto&& zelvo_try_result_ = (expr);                      \
    if (!zelvo_try_result_.ok())                            \
      return std::move(zelvo_try_result_).take_error();     \
    std::move(zelvo_try_result_).value();                   \
  })

// For expressions returning Status.
#define ZTRY_STATUS(expr)                                   \
  do {                                                      \
    auto&& zelvo_try_status_ = (expr);                      \
    if (!zelvo_try_status_.ok())                            \
      return std::move(zelvo_try_status_).take_error();     \
  } while (0)
