/*
 * Decides which release folders in the bundle listing can go, removes them oldest first, and
 * reports every other listed folder with a reason. cleanUp first gathers three views (the bundle
 * record, the noted releases and the folders on disk) and returns an error before touching
 * anything if one of them cannot be read. From these it builds the map of needed names, which the
 * removal loop obeys and the final loop reads again to word the reasons. The noted list must be in
 * order of installation, since "previous", "newest" and the order of removal all come from
 * positions in it.
 */
#include "bundle_update/install/release_cleanup.h"

#include <algorithm>
#include <map>
#include <set>

#include "bundle_update/install/bundle_installer.h"
#include "bundle_update/install/release_state.h"
#include "bundle_update/record/bundle_record.h"

namespace release_cleanup {

namespace {

using bundle_installer::Origin;

// Why a removal did not happen, held from the removal loop until the list of kept folders is made.
struct Refusal {
  std::string why;
  std::optional<std::string> message;
};

// A folder without an origin compares unequal to Origin::release, so the last loop of cleanUp
// sends it here instead of taking it for a release.
std::string makerOf(const std::optional<Origin>& origin) {
  if (!origin) return "script";
  return bundle_installer::originName(*origin);
}

}  // namespace

Result<Outcome> cleanUp(uint64_t keepBytes, const std::string& running) {
  const std::string builtIn = bundle_record::builtInName();
  // An empty name becomes the built-in bundle's, the same fallback `current` gets below, so the
  // two can be compared as plain names.
  const std::string runs = running.empty() ? builtIn : running;
  // Looked at without opening the store for writing: a damaged one is left for the next start to set
  // aside, and what it names is unknown until then.
  bundle_record::Inspection found = bundle_record::inspect();
  using Store = bundle_record::Inspection::Store;
  if (found.store != Store::missing && found.store != Store::readable)
    return Status::Coded(bundle_installer::kRecordUnreadable, "the bundle record at " + found.path +
                                                                  " cannot be read (" + found.error +
                                                                  "), so no release folder is removed");
  std::optional<bundle_record::Record> record = found.record;
  Result<std::vector<release_state::Installed>> noted = release_state::installed();
  if (!noted.ok()) return noted.status().withContext("the release state cannot be read, so nothing is removed: ");
  bundle_installer::Listing listing = bundle_installer::list(*record);
  if (listing.error) return Status::Error(*listing.error);

  // Both maps hold pointers into `listing` and `noted`, which must therefore stay unchanged until
  // the end of the function.
  std::map<std::string, const bundle_installer::InstalledBundle*> onDisk;
  for (const bundle_installer::InstalledBundle& bundle : listing.bundles) onDisk[bundle.name] = &bundle;
  std::map<std::string, const release_state::Installed*> entries;
  for (const release_state::Installed& entry : *noted) entries[entry.folder] = &entry;

  // What a start or a rollback may run, each with the first reason that holds.
  std::map<std::string, std::string> needed;
  // emplace leaves an existing entry alone, so the order of the calls below ranks the reasons: a
  // folder that is both "old" and "running" is reported as "old".
  auto need = [&](const std::optional<std::string>& name, const char* why) {
    if (name) needed.emplace(*name, why);
  };
  std::string current = record->current.value_or(builtIn);
  need(current, current == runs ? "current" : "pending");
  need(record->old, "old");
  need(runs, "running");
  auto at = std::find_if(noted->begin(), noted->end(),
                         [&](const release_state::Installed& entry) { return entry.folder == current; });
  if (at != noted->end() && at != noted->begin()) need(std::prev(at)->folder, "previous");
  // With r1, r2, r3 noted and r2 current, r1 is "previous" and r3 "newest". With r3 current, only
  // r2 is added. When the current bundle is not noted at all there is no "previous", but the last
  // entry is still held back.
  if (!noted->empty() && (at == noted->end() || std::next(at) != noted->end())) need(noted->back().folder, "newest");

  auto isRelease = [&](const bundle_installer::InstalledBundle& bundle) {
    return bundle.origin == Origin::release && entries.count(bundle.name);
  };
  auto otherVersion = [&](const release_state::Installed& entry) {
    return entry.binaryVersion != bundle_record::binaryVersion();
  };

  Outcome outcome;
  // Needed folders count towards the total too. isRelease must be asked first: it proves that the
  // entry exists, while operator[] on an absent name would insert a null pointer that is then
  // dereferenced.
  for (const bundle_installer::InstalledBundle& bundle : listing.bundles)
    if (isRelease(bundle) && !otherVersion(*entries[bundle.name])) outcome.releaseBytes += bundle.size;

  std::set<std::string> removed;
  std::map<std::string, Refusal> refused;
  // A failure here is only a warning, because the folder is gone by the time this is called and
  // the cleanup can go on with the next one.
  auto forget = [&](const std::string& folder) {
    if (Status forgotten = release_state::forgetInstalled(folder); !forgotten.ok())
      outcome.warnings.push_back(forgotten.message());
  };
  for (const release_state::Installed& entry : *noted) {
    // Without this, a built-in entry that has no folder in the listing would be forgotten by the
    // branch below.
    if (entry.folder == builtIn) continue;
    auto found = onDisk.find(entry.folder);
    if (found == onDisk.end()) {
      // Removed before its entry went (a kill, or a person): nothing of it is left to keep.
      if (!bundle_record::names(*record, entry.folder)) forget(entry.folder);
      continue;
    }
    const bundle_installer::InstalledBundle& bundle = *found->second;
    if (needed.count(entry.folder) || !isRelease(bundle) || otherVersion(entry)) continue;
    // With keepBytes 100 and folders of 60, 50 and 40 bytes, the last one current, the total is
    // 150: removing the first leaves 90, so the second stays.
    if (outcome.releaseBytes <= keepBytes) continue;
    Result<bundle_installer::Removed> gone = bundle_installer::remove(entry.folder, true, false);
    if (!gone.ok()) {
      const std::string& code = gone.status().code();
      if (code == bundle_installer::kMissing) {
        forget(entry.folder);
        // The smaller of the two is subtracted so that the unsigned total stops at 0 instead of
        // wrapping to a huge number, which would make every later folder look over the bound.
        outcome.releaseBytes -= std::min(outcome.releaseBytes, bundle.size);
        continue;
      }
      if (code == bundle_installer::kBusy)
        refused[entry.folder] = {"busy", std::nullopt};
      else if (code == bundle_installer::kInUse)
        refused[entry.folder] = {"in-use", std::nullopt};
      else
        refused[entry.folder] = {"failed", gone.status().message()};
      continue;
    }
    removed.insert(entry.folder);
    outcome.removed.push_back(entry.folder);
    outcome.freed += gone->size;
    // The listed size is subtracted, not gone->size, because the total was summed from listed
    // sizes.
    outcome.releaseBytes -= std::min(outcome.releaseBytes, bundle.size);
    if (gone->warning) outcome.warnings.push_back(*gone->warning);
    forget(entry.folder);
  }

  // The tests follow those of the removal loop, so a folder gets the reason that held it back
  // there; "within-bound" is what remains when none applies.
  for (const bundle_installer::InstalledBundle& bundle : listing.bundles) {
    if (removed.count(bundle.name)) continue;
    Kept kept{bundle.name, "", std::nullopt};
    auto entry = entries.find(bundle.name);
    if (auto why = needed.find(bundle.name); why != needed.end())
      kept.why = why->second;
    else if (bundle.origin != Origin::release)
      kept.why = makerOf(bundle.origin);
    else if (entry == entries.end())
      kept.why = "not-noted";
    else if (otherVersion(*entry->second))
      kept.why = "other-binary-version";
    else if (auto refusal = refused.find(bundle.name); refusal != refused.end())
      kept.why = refusal->second.why, kept.message = refusal->second.message;
    else
      kept.why = "within-bound";
    outcome.kept.push_back(std::move(kept));
  }
  return outcome;
}

}  // namespace release_cleanup
