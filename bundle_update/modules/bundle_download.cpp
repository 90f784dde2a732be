#include "bundle_update/modules/bundle_download.h"

#include <map>
#include <mutex>

#include "bundle_update/install/bundle_install.h"
#include "platform/foundation/ns_log.h"
#include "platform/foundation/text_escaping.h"
#include "platform/net/http_client.h"

TAVREL_EXPORT_MODULE(BundleDownload);

// What the downloads of this instance share with it: they outlive it by a little, and stop reporting
// progress once it is gone.
struct BundleDownload::Shared {
  std::mutex mutex;
  BundleDownload* owner = nullptr;
  std::map<std::string, std::shared_ptr<bundle_install::Download>> running;
};

namespace {

const std::string* stringOf(const NSDictionary& options, const char* key) {
  auto it = options.find(key);
  return it == options.end() ? nullptr : it->second.get<std::string>();
}

// A whole, non-negative number under `key`: false when the value is something else.
bool numberOf(const NSDictionary& options, const char* key, std::optional<uint64_t>& out) {
  auto it = options.find(key);
  if (it == options.end() || it->second.isNone()) return true;
  if (const int64_t* i = it->second.get<int64_t>()) {
    if (*i < 0) return false;
    out = uint64_t(*i);
    return true;
  }
  if (const double* d = it->second.get<double>()) {
    if (!(*d >= 0 && *d < 9.0e15) || *d != double(int64_t(*d))) return false;
    out = uint64_t(*d);
    return true;
  }
  return false;
}

}  // namespace

BundleDownload::BundleDownload() : shared_(std::make_shared<Shared>()) { shared_->owner = this; }

BundleDownload::~BundleDownload() {
  std::map<std::string, std::shared_ptr<bundle_install::Download>> running;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->owner = nullptr;
    running.swap(shared_->running);
  }
  for (auto& [name, download] : running) {
    NSLog("BundleDownload: cancelling the download of %@: its start has ended", PrintableText(name));
    download->cancel();
  }
}

std::vector<MethodRecord> BundleDownload::exportedMethods() {
  MethodRecord download;
  download.nativeSignature = "download:(NSDictionary *)options resolver:(resolve)resolve rejecter:(reject)reject";
  download.promiseMethod = [this](const NSArray& arguments, PromiseResolveBlock resolve, PromiseRejectBlock reject) {
    this->download(arguments.empty() ? std::nullopt : std::optional<PropertyValue>(arguments[0]), resolve, reject);
  };
  MethodRecord cancel;
  cancel.nativeSignature = "cancel:(NSString *)name resolver:(resolve)resolve rejecter:(reject)reject";
  cancel.promiseMethod = [this](const NSArray& arguments, PromiseResolveBlock resolve, PromiseRejectBlock) {
    const std::string* name = arguments.empty() ? nullptr : arguments[0].get<std::string>();
    this->cancel(name ? std::optional<std::string>(*name) : std::nullopt, resolve);
  };
  MethodRecord required;
  required.nativeSignature = "signatureRequired";
  required.isSynchronous = true;
  required.synchronousMethod = [](const NSArray&) { return PropertyValue(bundle_install::signatureRequired()); };
  return {std::move(download), std::move(cancel), std::move(required)};
}

namespace {

// The download a script's options ask for; a kBadArgument error when they are not options of one.
Result<bundle_install::Options> optionsOf(const std::optional<PropertyValue>& value) {
  const NSDictionary* options = value ? value->get<NSDictionary>() : nullptr;
  auto refuse = [](const std::string& message) { return Status::Coded(bundle_install::kBadArgument, message); };
  if (!options) return refuse("download(options) takes an object with url, name and sha256");
  bundle_install::Options o;
  const std::string* url = stringOf(*options, "url");
  const std::string* name = stringOf(*options, "name");
  const std::string* sha256 = stringOf(*options, "sha256");
  if (!url || !name || !sha256) return refuse("download(options) needs the strings url, name and sha256");
  o.url = *url;
  o.name = *name;
  o.sha256 = *sha256;
  if (const std::string* signature = stringOf(*options, "signature")) o.signature = *signature;
  std::optional<uint64_t> timeout, maxBytes, deadline, minBytesPerSecond, minRateWindow;
  if (!numberOf(*options, "timeout", timeout) || !numberOf(*options, "maxBytes", maxBytes) ||
      !numberOf(*options, "deadline", deadline) || !numberOf(*options, "minBytesPerSecond", minBytesPerSecond) ||
      !numberOf(*options, "minRateWindow", minRateWindow))
    return refuse("timeout, maxBytes, deadline, minBytesPerSecond and minRateWindow must be whole numbers");
  if (minRateWindow && !minBytesPerSecond) return refuse("minRateWindow needs minBytesPerSecond");
  if (timeout) o.timeout = std::chrono::milliseconds(*timeout);
  if (maxBytes) o.maxBytes = *maxBytes;
  if (deadline) o.deadline = std::chrono::milliseconds(*deadline);
  if (minBytesPerSecond) {
    o.minimumRate = http::MinimumRate{*minBytesPerSecond};
    if (minRateWindow) o.minimumRate->during = std::chrono::milliseconds(*minRateWindow);
  }
  if (auto it = options->find("allowHTTP"); it != options->end() && it->second.get<bool>())
    o.allowHTTP = *it->second.get<bool>();
  // An installed name is replaced only when the script asks, and then only a folder a download or the
  // tool made: never one the script unpacked itself.
  if (auto it = options->find("replace"); it != options->end() && it->second.get<bool>() && *it->second.get<bool>())
    o.replace = bundle_installer::Replace::madeHere;
  return o;
}

}  // namespace

void BundleDownload::download(const std::optional<PropertyValue>& value, PromiseResolveBlock resolve,
                              PromiseRejectBlock reject) {
  Result<bundle_install::Options> read = optionsOf(value);
  if (!read.ok()) return reject(read.status().code(), read.status().message(), std::nullopt);
  bundle_install::Options o = std::move(*read);

  std::shared_ptr<Shared> shared = shared_;
  std::string key = o.name;
  NSLog("BundleDownload: downloading %@ from %@", PrintableText(key), http::shownURL(o.url));
  auto progress = [shared, key](const bundle_install::Progress& p) {
    NSDictionary body{{"name", key}, {"bytes", int64_t(p.bytes)}};
    if (p.total) body["total"] = int64_t(*p.total);
    std::lock_guard lock(shared->mutex);
    if (shared->owner) shared->owner->sendEventWithName("downloadProgress", body);
  };
  // Set once the download is registered, so that `done` removes only its own entry.
  auto self = std::make_shared<std::weak_ptr<bundle_install::Download>>();
  auto done = [shared, key, self, resolve, reject](const Result<bundle_install::Installed>& result) {
    {
      std::lock_guard lock(shared->mutex);
      auto it = shared->running.find(key);
      if (it != shared->running.end() && it->second == self->lock()) shared->running.erase(it);
    }
    if (!result.ok()) {
      const Status& failure = result.status();
      NSLog("BundleDownload: the download of %@ failed: %@ %@", PrintableText(key), failure.code(), failure.message());
      reject(failure.code(), failure.message(), std::nullopt);
      return;
    }
    const bundle_install::Installed& installed = *result;
    NSLog("BundleDownload: installed %@ (%@ bytes, sha256 %@%@)", PrintableText(key), std::to_string(installed.bytes),
          installed.sha256, installed.signatureChecked ? std::string(", signature verified") : std::string());
    resolve(PropertyValue(NSDictionary{{"name", installed.name},
                                       {"path", installed.path},
                                       {"location", installed.location},
                                       {"sha256", installed.sha256},
                                       {"bytes", int64_t(installed.bytes)},
                                       {"signatureChecked", installed.signatureChecked},
                                       {"replaced", installed.replaced},
                                       {"resumedFrom", int64_t(installed.resumedFrom)}}));
  };
  std::lock_guard lock(shared->mutex);
  std::shared_ptr<bundle_install::Download> download = bundle_install::start(std::move(o), progress, done);
  *self = download;
  // A second download of the same name fails by itself (its lock is taken); the first stays listed.
  shared->running.emplace(key, download);
}

void BundleDownload::cancel(const std::optional<std::string>& name, PromiseResolveBlock resolve) {
  std::shared_ptr<bundle_install::Download> download;
  {
    std::lock_guard lock(shared_->mutex);
    auto it = name ? shared_->running.find(*name) : shared_->running.end();
    if (it != shared_->running.end()) download = it->second;
  }
  if (download) download->cancel();
  resolve(PropertyValue(download != nullptr));
}
