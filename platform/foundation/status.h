// How our own code reports an error: a Status that is ok or holds a message for a person, where the
// cause was a system call its errno, and where callers tell failures apart a code (a stable word such
// as "E_TIMEOUT", for scripts and tests); a Result<T> that holds a value or such a Status. Both must be
// looked at ([[nodiscard]]). The platform exception stays where the platform's own API raises one.
//
//   Status made = NSCreateDirectoryPath(path);
//   if (!made.ok()) return fail(made.message() + "; nothing changed");
//
// A message says what failed and where, e.g. "cannot open the folder /x/bundles: Permission denied";
// a caller that knows more adds it before or after with withContext().
#pragma once

#include <cstdio>
#include <cstdlib>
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
  // An error with a code that callers tell it apart by.
  static Status Coded(std::string code, std::string message, int errorNumber = 0) {
    Status status(std::move(message), errorNumber);
    status.code_ = std::move(code);
    return status;
  }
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
  // Its code; empty when ok or when it was made without one.
  const std::string& code() const { return code_; }

  // The same error with `before` put ahead of its message and `after` behind it; ok stays ok.
  Status withContext(std::string_view before, std::string_view after = {}) const {
    if (ok()) return *this;
    Status status(std::string(before) + *message_ + std::string(after), errorNumber_);
    status.code_ = code_;
    return status;
  }

 private:
  Status(std::string message, int errorNumber) : message_(std::move(message)), errorNumber_(errorNumber) {}
  std::optional<std::string> message_;
  int errorNumber_ = 0;
  std::string code_;
};

namespace status_detail {
// Ends the process: a caller took the value of a Result that holds none.
[[noreturn]] inline void noValue(const Status& status) {
  std::fprintf(stderr, "Result::value() of an error: %s\n", status.message().c_str());
  std::abort();
}
}  // namespace status_detail

// A value, or the Status that says why there is none.
template <typename T>
class [[nodiscard]] Result {
 public:
  // Implicit, so that a function returns either as it is. An ok Status holds no reason for the missing
  // value: it is a caller's mistake, kept as an error that says so.
  Result(T value) : value_(std::move(value)) {}
  Result(Status error)
      : status_(error.ok() ? Status::Error("internal error: a result was made of an ok status") : std::move(error)) {}

  bool ok() const { return value_.has_value(); }
  const Status& status() const { return status_; }

  // REQUIRES: ok(); the process ends when it is not.
  T& value() & { return checked(), *value_; }
  const T& value() const& { return checked(), *value_; }
  T&& value() && { return checked(), std::move(*value_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  void checked() const {
    if (!value_) [[unlikely]]
      status_detail::noValue(status_);
  }
  std::optional<T> value_;
  Status status_;
};
