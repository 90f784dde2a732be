// The casting SDK's configuration surface: which receiver application to discover, the options built
// from that, and the one shared cast context that the application installs at launch. Nothing here
// reaches the network; the context only records what it was configured with.
//
// REQUIRES: nothing; callable from any thread.
#pragma once

#include <string>

// The identifier of the casting protocol's default media receiver application.
inline constexpr const char* kCastDefaultMediaReceiverApplicationID = "CC1AD845";

class CastDiscoveryCriteria {
 public:
  explicit CastDiscoveryCriteria(std::string applicationID) : applicationID_(std::move(applicationID)) {}
  const std::string& applicationID() const { return applicationID_; }

 private:
  std::string applicationID_;
};

class CastOptions {
 public:
  explicit CastOptions(CastDiscoveryCriteria criteria) : discoveryCriteria_(std::move(criteria)) {}
  const CastDiscoveryCriteria& discoveryCriteria() const { return discoveryCriteria_; }

 private:
  CastDiscoveryCriteria discoveryCriteria_;
};

class CastContext {
 public:
  // Installs the shared context with `options` and logs "Cast: shared context set, receiver <id>".
  // Raises NSException (NSInternalInconsistencyException) when it is already set; the first stays.
  static void setSharedInstanceWithOptions(const CastOptions& options);
  // The shared context. Raises NSException (NSInternalInconsistencyException) before it is set.
  static CastContext& sharedInstance();

  const CastOptions& options() const { return options_; }

 private:
  explicit CastContext(CastOptions options) : options_(std::move(options)) {}
  CastOptions options_;
};
