#include "bundle_update/modules/release_updates.h"

#include <glib.h>

#include <mutex>

#include "bundle_update/install/bundle_installer.h"
#include "bundle_update/install/release_cleanup.h"
#include "bundle_update/install/release_state.h"
#include "bundle_update/install/release_sync.h"
#include "bundle_update/record/bundle_record.h"
#include "platform/foundation/ns_log.h"
#include "platform/foundation/text_escaping.h"
#include "platform/runtime/script_bridge.h"

TAVREL_EXPORT_MODULE(ReleaseUpdates);

namespace {

// A JSON value as a script receives it.
PropertyValue propertyOf(const json::Value& value) {
  if (std::optional<bool> b = value.asBool()) return *b;
  if (std::optional<int64_t> i = value.asInteger()) return *i;
  if (std::optional<double> d = value.asNumber()) return *d;
  if (const std::string* text = value.asString()) return *text;
  if (const json::Value::Elements* elements = value.asArray()) {
    NSArray array;
    for (const json::Value& e : *elements) array.push_back(propertyOf(e));
    return array;
  }
  if (const json::Value::Members* members = value.asObject()) {
    NSDictionary dictionary;
    for (const auto& [key, member] : *members) dictionary[key] = propertyOf(member);
    return dictionary;
  }
  return PropertyValue();
}

constexpr const char* kBadArgument = "E_BAD_ARGUMENT";
constexpr const char* kReloadReason = "ReleaseUpdatesModule: applying a release";
// A reload ends the start at once, with whatever it was about to run: the answer of the sync that
// asks for it comes first, with this long for the script to act on it.
constexpr guint kReloadGraceMs = 250;
// removeBundle: a folder a script unpacked itself, or one the tool installed; neither is this module's.
constexpr const char* kNotOurs = "E_NOT_OURS";
constexpr const char* kIO = "E_IO";

}  // namespace

// What the operations of this instance share with it: they outlive it by a little.
struct ReleaseUpdates::Shared {
  std::mutex mutex;
  ReleaseUpdates* owner = nullptr;
  std::shared_ptr<release_sync::Operation> running;
  void send(const std::string& name, const PropertyValue& body) {
    std::lock_guard lock(mutex);
    if (owner) owner->sendEventWithName(name, body);
  }
};

namespace {

// A whole number >= 0 under `key`, when there is one; false for any other value.
bool wholeNumber(const NSDictionary& options, const char* key, std::optional<int64_t>& out) {
  auto it = options.find(key);
  if (it == options.end() || it->second.isNone()) return true;
  if (const int64_t* i = it->second.get<int64_t>(); i && *i >= 0) return out = *i, true;
  if (const double* d = it->second.get<double>(); d && *d >= 0 && *d < 9.0e15 && *d == double(int64_t(*d)))
    return out = int64_t(*d), true;
  return false;
}

Result<release_sync::Options> optionsOf(const NSArray& arguments) {
  const NSDictionary* options = arguments.empty() ? nullptr : arguments[0].get<NSDictionary>();
  auto refuse = [](const std::string& message) { return Status::Coded(kBadArgument, message); };
  if (!options) return refuse("takes an object with url and channel");
  auto string = [&](const char* key) -> const std::string* {
    auto it = options->find(key);
    return it == options->end() ? nullptr : it->second.get<std::string>();
  };
  auto flag = [&](const char* key) {
    auto it = options->find(key);
    return it != options->end() && it->second.get<bool>() && *it->second.get<bool>();
  };
  auto number = [&](const char* key, std::optional<int64_t>& out) { return wholeNumber(*options, key, out); };
  const std::string* url = string("url");
  const std::string* channel = string("channel");
  if (!url || !channel) return refuse("needs the strings url (the published folder) and channel");
  if (Status ok = release::checkChannelName(*channel); !ok.ok()) return refuse(ok.message());
  release_sync::Options o;
  o.url = *url;
  o.channel = *channel;
  o.allowHTTP = flag("allowHTTP");
  o.force = flag("force");
  std::optional<int64_t> timeout, minInterval, keepBytes;
  if (!number("timeout", timeout) || !number("minInterval", minInterval) || !number("keepBytes", keepBytes))
    return refuse("timeout, minInterval and keepBytes must be whole numbers");
  if (timeout) o.timeout = std::chrono::milliseconds(*timeout);
  if (minInterval) o.minInterval = std::chrono::seconds(*minInterval);
  if (keepBytes) o.keepBytes = uint64_t(*keepBytes);
  return o;
}

PropertyValue releaseValue(const std::optional<release::Release>& r) {
  if (!r) return PropertyValue();
  return NSDictionary{
      {"id", r->id},           {"sequence", r->sequence},    {"notes", r->notes},        {"mandatory", r->mandatory},
      {"rollout", r->rollout}, {"size", int64_t(r->size())}, {"builtIn", r->isBuiltIn()}};
}

PropertyValue optionalString(const std::optional<std::string>& s) { return s ? PropertyValue(*s) : PropertyValue(); }

// What Documents/bundles/ holds, as bundles() answers: who made each folder and what uses it.
Result<NSArray> bundlesValue(const std::string& running) {
  Result<bundle_record::Record> record = bundle_record::read();
  if (!record.ok()) return Status::Coded(bundle_installer::kRecordUnreadable, record.status().message());
  bundle_installer::Listing listing = bundle_installer::list(*record);
  if (listing.error) return Status::Coded(kIO, *listing.error);
  NSArray bundles;
  for (const bundle_installer::InstalledBundle& b : listing.bundles) {
    std::optional<std::string> release;
    if (Result<std::optional<release_state::Installed>> noted = release_state::installedIn(b.name);
        noted.ok() && *noted)
      release = (*noted)->releaseId;
    bundles.push_back(NSDictionary{{"name", b.name},
                                   {"size", int64_t(b.size)},
                                   {"origin", b.origin ? bundle_installer::originName(*b.origin) : "script"},
                                   {"release", release ? PropertyValue(*release) : PropertyValue()},
                                   {"current", record->current == b.name},
                                   {"old", record->old == b.name},
                                   {"running", running == b.name}});
  }
  return bundles;
}

// Removes a folder that a download or a release made, unless something uses it.
Result<int64_t> removeBundle(const std::string& name, const std::string& running) {
  if (Status usable = bundle_record::checkName(name); !usable.ok() || name == bundle_record::builtInName())
    return Status::Coded(bundle_installer::kBadName, PrintableText(name) + " names no downloaded bundle");
  if (name == running) return Status::Coded(bundle_installer::kInUse, PrintableText(name) + " is running");
  if (bundle_installer::madeBy(name) == bundle_installer::Origin::tool)
    return Status::Coded(kNotOurs, PrintableText(name) + " was installed by the tool; its remove-bundle removes it");
  // The installer refuses, as kExists, a folder it did not make: a script's own.
  Result<bundle_installer::Removed> removed = bundle_installer::remove(name, true, false);
  if (!removed.ok()) {
    if (removed.status().code() == bundle_installer::kExists)
      return Status::Coded(kNotOurs, PrintableText(name) + " was not made by a download or a release");
    return removed.status();
  }
  if (Status forgotten = release_state::forgetInstalled(name); !forgotten.ok())
    NSLog("ReleaseUpdates: %@", forgotten.message());
  return int64_t(removed->size);
}

NSDictionary checkValue(const release_sync::Check& c) {
  return NSDictionary{{"reason", c.reason},
                      {"message", c.message},
                      {"release", releaseValue(c.release)},
                      {"newest", releaseValue(c.newest)},
                      {"running", optionalString(c.running)},
                      {"sequence", c.sequence},
                      {"bytes", int64_t(c.downloadBytes)},
                      {"fromCache", c.fromCache},
                      {"unchanged", c.unchanged},
                      {"code", optionalString(c.code)}};
}

}  // namespace

namespace {

// Reloads `bridge` after the grace, unless the start that asked has ended meanwhile.
void reloadSoon(const std::shared_ptr<ReleaseUpdates::Shared>& shared, ScriptBridge* bridge) {
  struct Later {
    std::shared_ptr<ReleaseUpdates::Shared> shared;
    ScriptBridge* bridge;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kReloadGraceMs,
      [](gpointer data) -> gboolean {
        auto* later = static_cast<Later*>(data);
        bool alive = false;
        {
          std::lock_guard lock(later->shared->mutex);
          alive = later->shared->owner != nullptr;
        }
        // Not under the lock: the reload ends the start, and its instance of this module with it.
        if (alive) later->bridge->reload(kReloadReason);
        return G_SOURCE_REMOVE;
      },
      new Later{shared, bridge}, [](gpointer data) { delete static_cast<Later*>(data); });
}

}  // namespace

ReleaseUpdates::ReleaseUpdates() : shared_(std::make_shared<Shared>()) { shared_->owner = this; }

ReleaseUpdates::~ReleaseUpdates() {
  std::shared_ptr<release_sync::Operation> running;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->owner = nullptr;
    running.swap(shared_->running);
  }
  if (running) running->cancel();
}

std::string ReleaseUpdates::runningName() const {
  const std::optional<NSURL>& url = bundleURL();
  if (!url || url == bundle_record::builtInLocation()) return bundle_record::builtInName();
  if (Result<bundle_record::Record> record = bundle_record::read(); record.ok())
    for (const std::optional<std::string>& name : {record->current, record->old})
      if (name && bundle_record::locationForName(name) == url) return *name;
  // Documents/bundles/<name>/index.ios.bundle: the folder's name.
  std::string path = url->path().value_or(std::string());
  size_t file = path.rfind('/');
  size_t folder = file == std::string::npos || file == 0 ? std::string::npos : path.rfind('/', file - 1);
  return folder == std::string::npos ? bundle_record::builtInName() : path.substr(folder + 1, file - folder - 1);
}

std::vector<MethodRecord> ReleaseUpdates::exportedMethods() {
  std::shared_ptr<Shared> shared = shared_;
  // Registers `operation` as the one under way; false when another one is.
  auto begin = [shared](PromiseRejectBlock reject) {
    std::lock_guard lock(shared->mutex);
    if (shared->running) {
      reject(release_sync::kBusy, "a check or sync of this start is under way", std::nullopt);
      return false;
    }
    return true;
  };
  // An operation is the one under way from its start until it ends; one that ends within its start
  // (an answer from the copy kept) is never registered.
  auto ended = [shared](const std::shared_ptr<bool>& finished) {
    std::lock_guard lock(shared->mutex);
    *finished = true;
    shared->running.reset();
  };
  auto registered = [shared](const std::shared_ptr<bool>& finished, std::shared_ptr<release_sync::Operation> op) {
    std::lock_guard lock(shared->mutex);
    if (!*finished) shared->running = std::move(op);
  };

  MethodRecord check;
  check.nativeSignature = "check:(NSDictionary *)options resolver:(resolve)resolve rejecter:(reject)reject";
  check.promiseMethod = [this, begin, ended, registered](const NSArray& arguments, PromiseResolveBlock resolve,
                                                         PromiseRejectBlock reject) {
    Result<release_sync::Options> o = optionsOf(arguments);
    if (!o.ok()) return reject(o.status().code(), "check(options) " + o.status().message(), std::nullopt);
    o->running = runningName();
    if (!begin(reject)) return;
    auto finished = std::make_shared<bool>(false);
    registered(finished, release_sync::check(std::move(*o),
                                             [ended, finished, resolve, reject](const Result<release_sync::Check>& c) {
                                               ended(finished);
                                               if (!c.ok())
                                                 return reject(c.status().code(), c.status().message(), std::nullopt);
                                               NSLog("ReleaseUpdates: check: %@ (%@)", c->reason, c->message);
                                               resolve(PropertyValue(checkValue(*c)));
                                             }));
  };

  MethodRecord sync;
  sync.nativeSignature = "sync:(NSDictionary *)options resolver:(resolve)resolve rejecter:(reject)reject";
  sync.promiseMethod = [this, shared, begin, ended, registered](const NSArray& arguments, PromiseResolveBlock resolve,
                                                                PromiseRejectBlock reject) {
    Result<release_sync::Options> o = optionsOf(arguments);
    if (!o.ok()) return reject(o.status().code(), "sync(options) " + o.status().message(), std::nullopt);
    o->running = runningName();
    bool applyNow = false;
    if (const NSDictionary* options = arguments[0].get<NSDictionary>())
      if (auto it = options->find("applyNow"); it != options->end() && it->second.get<bool>())
        applyNow = *it->second.get<bool>();
    if (!begin(reject)) return;
    std::string channel = o->channel;
    ScriptBridge* bridge = &this->bridge();
    auto stage = [shared, channel](const std::string& s) {
      shared->send("releaseState", NSDictionary{{"stage", s}, {"channel", channel}});
    };
    auto progress = [shared, channel](const bundle_install::Progress& p) {
      NSDictionary body{{"channel", channel}, {"bytes", int64_t(p.bytes)}};
      if (p.total) body["total"] = int64_t(*p.total);
      shared->send("releaseProgress", body);
    };
    auto finished = std::make_shared<bool>(false);
    auto done = [shared, ended, finished, resolve, reject, applyNow, bridge](const Result<release_sync::Synced>& s) {
      ended(finished);
      if (!s.ok()) {
        NSLog("ReleaseUpdates: sync failed: %@ %@", s.status().code(), s.status().message());
        return reject(s.status().code(), s.status().message(), std::nullopt);
      }
      bool apply = s->installed && (s->applyNow || applyNow);
      if (s->installed)
        NSLog("ReleaseUpdates: installed %@ as %@ (%@ bytes fetched%@)%@%@", s->check.release->id,
              PrintableText(s->folder), std::to_string(s->downloaded),
              s->reused ? std::string(", reused what the device holds") : std::string(),
              apply ? std::string(": applying it now") : std::string(": it runs at the next start"),
              s->transfer ? "; " + release_state::transferText(*s->transfer) : std::string());
      else
        NSLog("ReleaseUpdates: sync: %@ (%@)", s->check.reason, s->check.message);
      NSDictionary answer{{"installed", s->installed},
                          {"folder", s->folder},
                          {"downloaded", int64_t(s->downloaded)},
                          {"reused", s->reused},
                          {"resumedFrom", int64_t(s->resumedFrom)},
                          {"applied", apply},
                          {"check", checkValue(s->check)}};
      if (s->transfer) answer["transfer"] = propertyOf(release_state::transferJson(*s->transfer));
      resolve(PropertyValue(answer));
      if (apply) reloadSoon(shared, bridge);
    };
    registered(finished, release_sync::sync(std::move(*o), stage, progress, done));
  };

  MethodRecord cancel;
  cancel.nativeSignature = "cancel:(resolve)resolve rejecter:(reject)reject";
  cancel.promiseMethod = [shared](const NSArray&, PromiseResolveBlock resolve, PromiseRejectBlock) {
    std::shared_ptr<release_sync::Operation> running;
    {
      std::lock_guard lock(shared->mutex);
      running = shared->running;
    }
    if (running) running->cancel();
    resolve(PropertyValue(running != nullptr));
  };

  MethodRecord situation;
  situation.nativeSignature = "situation:(resolve)resolve rejecter:(reject)reject";
  situation.promiseMethod = [this](const NSArray&, PromiseResolveBlock resolve, PromiseRejectBlock reject) {
    if (Status noted = release_sync::noteFailures(); !noted.ok()) NSLog("ReleaseUpdates: %@", noted.message());
    Result<release_sync::Situation> s = release_sync::situation(runningName());
    if (!s.ok()) return reject(release_sync::kState, s.status().message(), std::nullopt);
    resolve(PropertyValue(NSDictionary{{"running", optionalString(s->running)},
                                       {"pending", optionalString(s->pending)},
                                       {"firstStart", s->firstStart},
                                       {"rolledBackFrom", optionalString(s->rolledBackFrom)}}));
  };

  MethodRecord bundles;
  bundles.nativeSignature = "bundles:(resolve)resolve rejecter:(reject)reject";
  bundles.promiseMethod = [this](const NSArray&, PromiseResolveBlock resolve, PromiseRejectBlock reject) {
    Result<NSArray> listed = bundlesValue(runningName());
    if (!listed.ok()) return reject(listed.status().code(), listed.status().message(), std::nullopt);
    resolve(PropertyValue(std::move(*listed)));
  };

  MethodRecord remove;
  remove.nativeSignature = "removeBundle:(NSString *)name resolver:(resolve)resolve rejecter:(reject)reject";
  remove.promiseMethod = [this](const NSArray& arguments, PromiseResolveBlock resolve, PromiseRejectBlock reject) {
    const std::string* name = arguments.empty() ? nullptr : arguments[0].get<std::string>();
    if (!name) return reject(kBadArgument, "removeBundle(name) takes the bundle's name", std::nullopt);
    Result<int64_t> freed = removeBundle(*name, runningName());
    if (!freed.ok()) return reject(freed.status().code(), freed.status().message(), std::nullopt);
    NSLog("ReleaseUpdates: removed the bundle %@ (%@ bytes)", PrintableText(*name), std::to_string(*freed));
    resolve(PropertyValue(NSDictionary{{"name", *name}, {"freed", *freed}}));
  };

  MethodRecord cleanUp;
  cleanUp.nativeSignature = "cleanUp:(NSDictionary *)options resolver:(resolve)resolve rejecter:(reject)reject";
  cleanUp.promiseMethod = [this](const NSArray& arguments, PromiseResolveBlock resolve, PromiseRejectBlock reject) {
    std::optional<int64_t> keepBytes;
    const NSDictionary* options = arguments.empty() ? nullptr : arguments[0].get<NSDictionary>();
    if (!arguments.empty() && !arguments[0].isNone() && !options)
      return reject(kBadArgument, "cleanUp(options) takes an object, {keepBytes}", std::nullopt);
    if (options && !wholeNumber(*options, "keepBytes", keepBytes))
      return reject(kBadArgument, "cleanUp(options): keepBytes must be a whole number", std::nullopt);
    Result<release_cleanup::Outcome> cleaned = release_cleanup::cleanUp(uint64_t(keepBytes.value_or(0)), runningName());
    if (!cleaned.ok()) return reject(cleaned.status().code(), cleaned.status().message(), std::nullopt);
    for (const std::string& warning : cleaned->warnings) NSLog("ReleaseUpdates: cleanup: %@", warning);
    NSArray removed(cleaned->removed.begin(), cleaned->removed.end());
    NSArray kept;
    for (const release_cleanup::Kept& k : cleaned->kept) kept.push_back(NSDictionary{{"name", k.name}, {"why", k.why}});
    resolve(PropertyValue(NSDictionary{{"removed", std::move(removed)},
                                       {"freed", int64_t(cleaned->freed)},
                                       {"releaseBytes", int64_t(cleaned->releaseBytes)},
                                       {"kept", std::move(kept)}}));
  };
  return {std::move(check),   std::move(sync),   std::move(cancel), std::move(situation),
          std::move(bundles), std::move(remove), std::move(cleanUp)};
}
