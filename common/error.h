// The error value: absent on success, otherwise a finished message that the caller prints
// unchanged. Messages are built where the failure happens, by the code that knows the
// operation and the object ("open video.mp4: permission denied").
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace common {

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string message) : message_(std::move(message)) {}

  explicit operator bool() const { return message_.has_value(); }
  const std::string& message() const {
    assert(message_);
    return *message_;
  }

 private:
  std::optional<std::string> message_;
};

// A value or the error that prevented it.
template <typename T>
class [[nodiscard]] Result {
 public:
  // NOLINTNEXTLINE(google-explicit-constructor): implicit on purpose: `return value;` makes a Result
  Result(T value) : state_(std::move(value)) {}
  // NOLINTNEXTLINE(google-explicit-constructor): implicit on purpose: `return error;` makes a Result
  Result(Error error) : state_(std::move(error)) { assert(std::get<Error>(state_)); }

  bool ok() const { return std::holds_alternative<T>(state_); }
  T& value() { return std::get<T>(state_); }
  const T& value() const { return std::get<T>(state_); }
  const Error& error() const { return std::get<Error>(state_); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace common
