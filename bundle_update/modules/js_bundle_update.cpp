#include "bundle_update/modules/js_bundle_update.h"

#include <mutex>

#include "bundle_update/record/bundle_record.h"
#include "bundle_update/record/start_history.h"
#include "platform/foundation/ns_exception.h"
#include "platform/foundation/ns_log.h"
#include "platform/foundation/text_escaping.h"
#include "platform/runtime/fatal.h"
#include "platform/runtime/script_bridge.h"
#include "platform/uikit/ui_application.h"

namespace {

constexpr const char* kLogTag = "JsBundleUpdate";

constexpr const char* kReloadReason = "Update Bundle";
// The rejection codes are passed as they stand, "%@" included.
constexpr const char* kGetCurrentError = "%@: ERROR, getCurrent, ";
constexpr const char* kGetCurrentFailedError = "%@: ERROR, getCurrentFailed, ";
constexpr const char* kMarkCurrentWorkingError = "%@: ERROR, markCurrentWorking, ";
constexpr const char* kSetNewBundleError = "%@: ERROR, setNewBundle, ";

std::optional<PropertyValue> valueOf(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  return PropertyValue(*name);
}

void noteStart() {
  static std::once_flag hooks;
  std::call_once(hooks, [] {
    ScriptSetFatalHook(&JsBundleUpdate::fatalEnd);
    ScriptSetMountHook([](const NSURL&) { start_history::recordMounted(); });
    UIApplicationAddWillTerminateObserver([] { start_history::recordEndedBySignal(); });
  });
}

std::string quoted(const std::optional<std::string>& name) {
  return name ? "\"" + PrintableText(*name) + "\"" : std::string("(absent)");
}

// A stored name as the log shows it: escaped, "(null)" for none.
std::string logText(const std::optional<std::string>& name) { return PrintableTextOr(name, "(null)"); }

// The shell's own lines about the choice, after the selection's block.
void explain(const bundle_record::Selection& start) {
  const bundle_record::Choice& choice = start.choice;
  const bundle_record::Record& record = choice.record;
  const bundle_record::Streaks& streaks = choice.streaks;
  if (choice.reason == bundle_record::Reason::uncounted)
    NSLog(
        "%@: this start could not be counted (%@); running the old bundle %@, as a bundle on trial must not run "
        "uncounted",
        kLogTag, start.writeStatus.message(), quoted(record.old));
  if (choice.failedByStreak)
    NSLog(
        "%@: the confirmed bundle %@ failed %ld starts in a row: it has failed, and the old bundle %@ runs in its "
        "place",
        kLogTag, quoted(record.current), static_cast<int64_t>(streaks.current), quoted(record.old));
  if (choice.reason == bundle_record::Reason::lastResort && streaks.old < bundle_record::kOldStreakLimit)
    NSLog(
        "%@: the old bundle %@ failed in place of the failed current bundle %@ before; running the built-in bundle "
        "as the last resort until an install or a reset",
        kLogTag, quoted(record.old), quoted(record.current));
  else if (choice.reason == bundle_record::Reason::lastResort)
    NSLog(
        "%@: the old bundle %@ failed %ld starts in a row in place of the failed current bundle %@; running the "
        "built-in bundle as the last resort until an install or a reset",
        kLogTag, quoted(record.old), static_cast<int64_t>(streaks.old), quoted(record.current));
  if (choice.noneKnownToWork)
    NSLog(
        "%@: no bundle is left that is known to work: the old bundle %@ failed %ld starts in a row in place of the "
        "failed current bundle %@, and the built-in bundle failed too; the old bundle runs on",
        kLogTag, quoted(record.old), static_cast<int64_t>(streaks.old), quoted(record.current));
  if (!choice.name)
    NSLog("%@: no bundle name is stored under \"%@\", running the built-in bundle", kLogTag,
          bundle_record::entryName(choice.from));
}

// The starts before this one, as the crash rules read them: the previous shell has ended, since this
// one holds the container.
bundle_record::Past pastStarts() { return start_history::past(start_history::readRecent(), true); }

}  // namespace

TAVREL_EXPORT_MODULE(JsBundleUpdate);

std::optional<NSURL> JsBundleUpdate::getBundleURL() {
  noteStart();
  bundle_record::Past past = pastStarts();
  bundle_record::Selection start = bundle_record::beginStart(past);
  const bundle_record::Choice& choice = start.choice;
  // Before the choice is logged: a start that logged it is in the history.
  start_history::recordStart(choice);
  if (!start.readStatus.ok()) {
    NSLog("%@: settings error=%@", kLogTag, start.readStatus.message());
    NSLog("%@: the settings could not be read; running the built-in bundle and leaving them unchanged", kLogTag);
    NSLog("%@: using=null", kLogTag);
    return originalGetBundleURL();
  }
  const bundle_record::Record& record = choice.record;
  if (choice.reason == bundle_record::Reason::reset) NSLog("%@: Binary version changed, resetting settings", kLogTag);
  if (!start.writeStatus.ok() && choice.reason != bundle_record::Reason::uncounted)
    NSLog("%@: settings error=%@", kLogTag, start.writeStatus.message());
  if (!past.known)
    NSLog("%@: the start history cannot be used (%@); the record alone decides this start", kLogTag,
          past.error.value_or("unknown"));

  NSLog("%@: binaryVersion=%@", kLogTag, logText(record.binaryVersion));
  NSLog("%@: current=%@", kLogTag, logText(record.current));
  NSLog("%@: currentFailed=%d", kLogTag, choice.failed);
  NSLog("%@: old=%@", kLogTag, logText(record.old));
  NSLog("%@: retry=%ld", kLogTag, choice.retry);

  std::optional<NSURL> url;
  if (choice.runsBuiltIn()) {
    NSLog("%@: using=null", kLogTag);
    url = originalGetBundleURL();
  } else if (Status usable = checkBundleName(*choice.name); !usable.ok()) {
    NSLog("%@: bundle name \"%@\" forms no location: %@", kLogTag, logText(choice.name), usable.message());
  } else if (!(url = bundleURLForName(choice.name))) {
    // Asked only when there is no location; should the folders have changed meanwhile, the general reason stands.
    Status why = bundle_record::locationProblem(*choice.name);
    NSLog("%@: bundle name \"%@\" forms no location: %@", kLogTag, logText(choice.name),
          why.ok() ? std::string("the documents folder cannot be found or made") : why.message());
  } else {
    NSLog("%@: using=%@", kLogTag, url);
  }
  explain(start);
  return url;
}

void JsBundleUpdate::fatalEnd(const FatalEnd& end) {
  // No working mark from a process that is ending: its start has failed, whatever it said before.
  bundle_record::endingThroughFatalPath();
  start_history::recordFatal(end.reason, end.mounted, end.msSinceMount);
}

std::optional<NSURL> JsBundleUpdate::originalGetBundleURL() { return bundle_record::builtInLocation(); }

bool JsBundleUpdate::isCurrentFailed(int64_t retry) { return bundle_record::isCurrentFailed(retry); }

std::optional<NSURL> JsBundleUpdate::bundleURLForName(const std::optional<std::string>& name) {
  return bundle_record::locationForName(name);
}

Status JsBundleUpdate::checkBundleName(std::string_view name) { return bundle_record::checkName(name); }

// The module for scripts.

std::vector<MethodRecord> JsBundleUpdate::exportedMethods() {
  auto promise = [this](const char* signature,
                        void (JsBundleUpdate::*method)(PromiseResolveBlock, PromiseRejectBlock)) {
    MethodRecord record;
    record.nativeSignature = signature;
    record.promiseMethod = [this, method](const NSArray&, PromiseResolveBlock resolve, PromiseRejectBlock reject) {
      (this->*method)(std::move(resolve), std::move(reject));
    };
    return record;
  };

  MethodRecord binaryVersion;
  binaryVersion.nativeSignature = "getBinaryVersion";
  binaryVersion.isSynchronous = true;
  binaryVersion.synchronousMethod = [this](const NSArray&) { return PropertyValue(getBinaryVersion()); };

  MethodRecord newBundle;
  newBundle.nativeSignature = "setNewBundle:(NSString *)name resolver:(resolve)resolve rejecter:(reject)reject";
  newBundle.promiseMethod = [this](const NSArray& arguments, PromiseResolveBlock resolve, PromiseRejectBlock reject) {
    // A script null or a missing argument arrives as an absent name; any other non-string is refused.
    std::optional<std::string> name;
    if (!arguments.empty() && !arguments.front().isNone()) {
      const std::string* text = arguments.front().get<std::string>();
      if (!text) {
        std::string message = "The bundle name must be a string";
        NSLog("%@: setNewBundle error=%@", kLogTag, message);
        reject(kSetNewBundleError, message, std::nullopt);
        return;
      }
      name = *text;
    }
    setNewBundle(name, std::move(resolve), std::move(reject));
  };

  return {
      promise("reloadApp:(resolve)resolve rejecter:(reject)reject", &JsBundleUpdate::reloadApp),
      binaryVersion,
      promise("getCurrent:(resolve)resolve rejecter:(reject)reject", &JsBundleUpdate::getCurrent),
      promise("getCurrentFailed:(resolve)resolve rejecter:(reject)reject", &JsBundleUpdate::getCurrentFailed),
      promise("markCurrentWorking:(resolve)resolve rejecter:(reject)reject", &JsBundleUpdate::markCurrentWorking),
      newBundle,
  };
}

void JsBundleUpdate::reloadApp(PromiseResolveBlock resolve, PromiseRejectBlock) {
  bridge().reload(kReloadReason);
  resolve(PropertyValue(1));
}

std::string JsBundleUpdate::getBinaryVersion() { return bundle_record::binaryVersion(); }

// Every operation opens the record's store anew.
void JsBundleUpdate::getCurrent(PromiseResolveBlock resolve, PromiseRejectBlock reject) {
  try {
    Result<bundle_record::Record> read = bundle_record::read();
    if (!read.ok()) {
      reject(kGetCurrentError, read.status().message(), std::nullopt);
      return;
    }
    const bundle_record::Record& record = *read;
    if (!isCurrentFailed(record.retryValue())) {
      resolve(valueOf(record.current));
      return;
    }
    // Under the last resort the built-in bundle is what runs in place of the failed current one; only a
    // failed current bundle has one, so only then is the history read.
    bundle_record::Choice now = bundle_record::decide(record, start_history::past(start_history::readRecent(), false));
    resolve(valueOf(now.reason == bundle_record::Reason::lastResort ? bundle_record::builtInName() : record.old));
  } catch (const NSException& e) {
    reject(kGetCurrentError, e.reason(), std::nullopt);
  }
}

void JsBundleUpdate::getCurrentFailed(PromiseResolveBlock resolve, PromiseRejectBlock reject) {
  try {
    Result<bundle_record::Record> read = bundle_record::read();
    if (!read.ok()) {
      reject(kGetCurrentFailedError, read.status().message(), std::nullopt);
      return;
    }
    resolve(isCurrentFailed(read->retryValue()) ? valueOf(read->current) : std::nullopt);
  } catch (const NSException& e) {
    reject(kGetCurrentFailedError, e.reason(), std::nullopt);
  }
}

void JsBundleUpdate::markCurrentWorking(PromiseResolveBlock resolve, PromiseRejectBlock reject) {
  try {
    Result<bundle_record::Mark> marked = bundle_record::markWorking(bundleURL());
    if (!marked.ok()) {
      reject(kMarkCurrentWorkingError, marked.status().message(), std::nullopt);
      return;
    }
    const bundle_record::Mark& mark = *marked;
    if (mark.ending)
      NSLog("%@: markCurrentWorking refused: the process is ending through the fatal path", kLogTag);
    else if (mark.fallback)
      NSLog(
          "%@: markCurrentWorking from the old bundle %@, which runs in place of the failed current bundle %@: "
          "recorded in the start history; the current bundle stays failed",
          kLogTag, logText(mark.old), logText(mark.current));
    else if (!mark.written)
      NSLog("%@: markCurrentWorking ignored: the running bundle %@ is not the current bundle %@ (%@)", kLogTag,
            bundleURL(), logText(mark.current), mark.currentLocation);
    if (mark.written || mark.fallback) start_history::recordConfirmed(mark.fallback);
    resolve(std::nullopt);
  } catch (const NSException& e) {
    reject(kMarkCurrentWorkingError, e.reason(), std::nullopt);
  }
}

void JsBundleUpdate::setNewBundle(const std::optional<std::string>& name, PromiseResolveBlock resolve,
                                  PromiseRejectBlock reject) {
  Status usable = name ? checkBundleName(*name) : Status::Error("it is missing");
  if (!usable.ok()) {
    std::string message = "The bundle name is not usable: " + usable.message();
    NSLog("%@: setNewBundle error=%@", kLogTag, message);
    reject(kSetNewBundleError, message, std::nullopt);
    return;
  }
  try {
    Result<bool> installed = bundle_record::install(name);
    if (!installed.ok()) {
      NSLog("%@: setNewBundle error=%@", kLogTag, installed.status().message());
      reject(kSetNewBundleError, installed.status().message(), std::nullopt);
      return;
    }
    if (!*installed) {
      reject(kSetNewBundleError, "The current and new bundle are the same", std::nullopt);
      return;
    }
    // A new trial begins: what the start history holds before it counts for no streak.
    start_history::recordInstall(*name);
    resolve(std::nullopt);
  } catch (const NSException& e) {
    NSLog("%@: setNewBundle error=%@", kLogTag, e.reason());
    reject(kSetNewBundleError, e.reason(), std::nullopt);
  }
}
