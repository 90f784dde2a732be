// How our own code reports an error: a Status that is ok or holds a message for a person and, where
// the cause was a system call, its errno; a Result<T> that holds a value or such a Status. Both must
// be looked at ([[nodiscard]]). The platform exception stays where the platform's own API raises one.
//
//   Status made = NSCreateDirectoryPath(path);
//   if (!made.ok()) return fail(made.message() + "; nothing changed");
//
// A message says what failed and where, e.g. "cannot open the folder /x/bundles: Permission denied";
// a caller that knows more adds it before or after with withContext().
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

class [[nodiscard]] Status {
 public:
  Status() = default;  // ok
  static Status OK() { return Status(); }
  // An error with `message`, and `errorNumber` when an errno is its cause.
  static Status Error(std::string message, int errorNumber = 0) { return Status(std::move(message), errorNumber); }
  // `what` followed by ": " and the text of `errorNumber`, e.g. "cannot open /x: No such file or directory".
  static Status FromErrno(std::string_view what, int errorNumber) {
    return Status(std::string(what) + ": " + std::strerror(errorNumber), errorNumber);
  }

  bool ok() const { return !message_.has_value(); }
  // What went wrong, for a person; empty when ok.
  const std::string& message() const {
    static const std::string kNone;
    return message_ ? *message_ : kNone;
  }
  // The errno that caused it; 0 when ok or when no system call did.
  int errorNumber() const { return errorNumber_; }

  // The same error with `before` put ahead of its message and `after` behind it; ok stays ok.
  Status withContext(std::string_view before, std::string_view after = {}) const {
    if (ok()) return *this;
    return Status(std::string(before) + *message_ + std::string(after), errorNumber_);
  }

 private:
  Status(std::string message, int errorNumber) : message_(std::move(message)), errorNumber_(errorNumber) {}
  std::optional<std::string> message_;
  int errorNumber_ = 0;
};

// A value, or the Status that says why there is none. REQUIRES: a Status given to it is not ok.
template <typename T>
class [[nodiscard]] Result {
 public:
  // Implicit, so that a function returns either as it is.
  Result(T value) : value_(std::move(value)) {}
  Result(Status error) : status_(std::move(error)) {}

  bool ok() const { return value_.has_value(); }
  const Status& status() const { return status_; }

  // REQUIRES: ok().
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Status status_;
};
