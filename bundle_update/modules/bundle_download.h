// BundleDownload: the native module "BundleDownloadModule", through which a script downloads a bundle
// and installs it under a name in Documents/bundles/ (bundle_install.h does the work).
//
// Methods:
//   download({url, name, sha256, signature?, timeout?, deadline?, minBytesPerSecond?, minRateWindow?,
//             maxBytes?, allowHTTP?}): resolves with {name, path, location, sha256, bytes,
//     signatureChecked, replaced} once the bundle is in place; rejects with one of bundle_install's
//     codes. It never makes the bundle current: the script calls JsBundleUpdateModule.setNewBundle(name)
//     when it chooses to. timeout (milliseconds) ends a download that receives nothing that long;
//     deadline (milliseconds) one that takes longer in all, the wait for a connection included;
//     minBytesPerSecond one that receives fewer bytes a second over minRateWindow milliseconds (30000).
//     Each ends with E_TIMEOUT.
//   cancel(name): cancels the download of `name`; resolves with whether one was under way.
//   signatureRequired(): synchronous; true when the package holds a public key, so that every
//     download must carry a signature.
// Event "downloadProgress": {name, bytes, total} (total absent when the server announced none), at
// most ten times a second and once at the end.
//
// A reload ends the module instance of its start, and with it every download that start began.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/native_module.h"

class BundleDownload : public EventEmitter {
 public:
  BundleDownload();
  ~BundleDownload() override;

  std::vector<MethodRecord> exportedMethods() override;
  std::vector<std::string> supportedEvents() override { return {"downloadProgress"}; }

  void download(const std::optional<PropertyValue>& options, PromiseResolveBlock resolve, PromiseRejectBlock reject);
  void cancel(const std::optional<std::string>& name, PromiseResolveBlock resolve);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};
