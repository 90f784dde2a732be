// The platform's exception: raised by the stand-ins where the platform itself raises one (a store
// write that cannot be made durable, for example). It carries a human-readable reason.
#pragma once

#include <exception>
#include <string>
#include <utility>

class NSException : public std::exception {
 public:
  NSException(std::string name, std::string reason) : name_(std::move(name)), reason_(std::move(reason)) {}

  const std::string& name() const noexcept { return name_; }
  const std::string& reason() const noexcept { return reason_; }
  const char* what() const noexcept override { return reason_.c_str(); }

 private:
  std::string name_;
  std::string reason_;
};

// The names the stand-ins use for the exceptions they raise.
inline constexpr const char* NSInternalInconsistencyException = "NSInternalInconsistencyException";
inline constexpr const char* NSInvalidArgumentException = "NSInvalidArgumentException";
