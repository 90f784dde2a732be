#include "bundle_update/modules/js_bundle_history.h"

#include "bundle_update/record/start_history.h"

namespace {

constexpr const char* kGetStartsError = "BundleHistory: ERROR, getStarts, ";
constexpr const char* kGetLastFailureError = "BundleHistory: ERROR, getLastFailure, ";

PropertyValue orNull(const std::optional<std::string>& value) {
  return value ? PropertyValue(*value) : PropertyValue();
}

PropertyValue valueOf(const start_history::Start& s) {
  NSDictionary d;
  d["id"] = s.id;
  d["time"] = s.time;
  d["binaryVersion"] = s.binaryVersion;
  d["pid"] = s.pid;
  d["reload"] = s.reload;
  d["why"] = s.why;
  d["trial"] = s.why == "trial" ? PropertyValue(s.trial) : PropertyValue();
  d["retry"] = s.retry;
  d["bundle"] = s.bundleName();
  d["current"] = orNull(s.current);
  d["from"] = s.from;
  d["location"] = orNull(s.location);
  d["outcome"] = s.outcome();
  d["mounted"] = orNull(s.mounted);
  d["confirmed"] = orNull(s.confirmed);
  d["confirmedInPlace"] = s.confirmedInPlace;
  d["fatal"] = orNull(s.fatal);
  d["reason"] = orNull(s.reason);
  d["position"] = orNull(s.position);
  return d;
}

}  // namespace

TAVREL_EXPORT_MODULE(BundleHistory);

std::vector<MethodRecord> BundleHistory::exportedMethods() {
  auto method = [this](const char* signature,
                       void (BundleHistory::*body)(const PropertyValue&, PromiseResolveBlock, PromiseRejectBlock)) {
    MethodRecord record;
    record.nativeSignature = signature;
    record.promiseMethod = [this, body](const NSArray& arguments, PromiseResolveBlock resolve,
                                        PromiseRejectBlock reject) {
      (this->*body)(arguments.empty() ? PropertyValue() : arguments.front(), std::move(resolve), std::move(reject));
    };
    return record;
  };
  return {
      method("getStarts:(NSNumber *)count resolver:(resolve)resolve rejecter:(reject)reject",
             &BundleHistory::getStarts),
      method("getLastFailure:(NSString *)name resolver:(resolve)resolve rejecter:(reject)reject",
             &BundleHistory::getLastFailure),
  };
}

void BundleHistory::getStarts(const PropertyValue& count, PromiseResolveBlock resolve, PromiseRejectBlock reject) {
  int64_t n = start_history::kKeptStarts;
  if (!count.isNone()) {
    const int64_t* i = count.get<int64_t>();
    const double* d = count.get<double>();
    if (!i && !(d && *d == static_cast<double>(static_cast<int64_t>(*d)))) {
      reject(kGetStartsError, "The count must be a whole number", std::nullopt);
      return;
    }
    n = i ? *i : static_cast<int64_t>(*d);
    if (n < 0) {
      reject(kGetStartsError, "The count must not be negative", std::nullopt);
      return;
    }
  }
  start_history::History history = start_history::read();
  NSArray starts;
  size_t from = history.starts.size() > static_cast<size_t>(n) ? history.starts.size() - static_cast<size_t>(n) : 0;
  for (size_t i = from; i < history.starts.size(); ++i) starts.push_back(valueOf(history.starts[i]));
  resolve(PropertyValue(std::move(starts)));
}

void BundleHistory::getLastFailure(const PropertyValue& name, PromiseResolveBlock resolve, PromiseRejectBlock reject) {
  const std::string* bundle = name.get<std::string>();
  if (!name.isNone() && !bundle) {
    reject(kGetLastFailureError, "The bundle name must be a string", std::nullopt);
    return;
  }
  start_history::History history = start_history::read();
  const start_history::Start* failed = nullptr;
  if (bundle) {
    failed = start_history::lastFailure(history, *bundle);
  } else {
    for (auto it = history.starts.rbegin(); it != history.starts.rend() && !failed; ++it)
      if (it->fatal) failed = &*it;
  }
  resolve(failed ? std::optional<PropertyValue>(valueOf(*failed)) : std::nullopt);
}
