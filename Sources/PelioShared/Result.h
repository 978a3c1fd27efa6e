// A value or an error, returned by fallible calls in place of exceptions.
#pragma once

#include <cassert>
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace pelio {

// Why a call failed: an errno value where a system call failed (0 otherwise) and a message that
// reads like "setpriority(pid 42): Operation not permitted".
struct Error {
  int code = 0;
  std::string message;
};

// The error of a failed system call: code and "what: its text", such as "open /x: No such file or
// directory". The code defaults to errno, so call it straight after the failing call.
Error systemError(std::string_view what, int code = errno);

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : storage_(std::move(value)) {}
  Result(Error error) : storage_(std::move(error)) {}

  static Result failure(std::string message, int code = 0) { return Result(Error{code, std::move(message)}); }

  bool ok() const { return storage_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok() && "value() of a failed Result");
    return std::get<0>(storage_);
  }
  const T& value() const& {
    assert(ok() && "value() of a failed Result");
    return std::get<0>(storage_);
  }
  T&& value() && {
    assert(ok() && "value() of a failed Result");
    return std::get<0>(std::move(storage_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const {
    assert(!ok() && "error() of a successful Result");
    return std::get<1>(storage_);
  }

 private:
  std::variant<T, Error> storage_;
};

// For calls that give nothing back but may fail.
struct Unit {};
using Status = Result<Unit>;
inline Status success() { return Status(Unit{}); }

}  // namespace pelio
