// The one installer of bundle folders in Documents/bundles/: every folder that a download or the
// tool puts there, or takes away, goes through it.
//
// A folder is assembled in a private staging folder of the container, Library/Staging/ (on the file
// system of Documents/, never inside Documents/bundles/, and named by random ids, never by the
// bundle's name: so every name a script may use stays free), file by file, synced, and then renamed
// into place as Documents/bundles/<name> in one rename. A removal moves the folder out of sight into
// the staging folder with one rename before it deletes it. So a start finds a bundle under its name
// whole or not at all.
//
// One lock per name (a file named by the SHA-256 of the name) is held from stage to commit, and by a
// removal: two installs of one name never run at once, in this process or another. The commit and
// the removal re-read the record inside the record's write transaction (bundle_record::whileNotInUse)
// and refuse a name it holds as current or old: a setNewBundle cannot land between the look and the
// rename, however long the download or the copy took.
//
// The installer records which folders it made and how (the settings suite "bundleInstalls": the key
// is the name, the value the origin and the folder's identity), outside the bundle folders. Automatic
// work (a download, a cleanup) never replaces or removes a folder it did not make; replacing an
// installed name at all needs the caller's explicit wish; a person's explicit wish (the tool's
// --replace and remove-bundle) acts on any folder the record does not name.
//
// Errors are Status/Result. A refusal carries one of the k* codes below as its code(); any other error
// has no code, and the errno of the file operation that failed as its errorNumber().
//
// REQUIRES: nothing; any thread. A Staged is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bundle_update/record/bundle_record.h"
#include "platform/foundation/staging_folder.h"
#include "platform/foundation/status.h"

namespace bundle_installer {

// The codes of the refusals; a download reports the same codes.
inline constexpr const char* kBadName = "E_BAD_NAME";      // the name forms no bundle location, or is the built-in one
inline constexpr const char* kInUse = "E_BUNDLE_IN_USE";   // the record names it as the current or the old bundle
inline constexpr const char* kExists = "E_BUNDLE_EXISTS";  // a folder is under the name, and may not be replaced
inline constexpr const char* kBusy = "E_DOWNLOAD_IN_PROGRESS";  // another install or removal of the name is under way
inline constexpr const char* kRecordUnreadable = "E_RECORD_UNREADABLE";  // cannot tell whether the name is in use
inline constexpr const char* kMissing = "E_BUNDLE_MISSING";              // remove: no folder under the name

// How a folder came to be; stored as "download", "tool", "release" (the release flow's downloads and
// copies, which release_cleanup.h may remove once no start needs them).
enum class Origin { download, tool, release };
const char* originName(Origin origin);

// What a commit may put its folder in place of.
enum class Replace {
  never,     // a name that is taken is refused (kExists)
  madeHere,  // a folder this installer made may be replaced, any other is refused (kExists)
  any,       // any folder the record does not name (a person asked for it)
};

// Library/Staging/ of the container; nothing when the container has none. (Documents/bundles/ is
// bundle_layout::bundlesFolder().)
std::optional<std::string> stagingFolder();

struct Committed;

// A folder being assembled for `name`, with the name's lock held. Going without a commit removes it.
class Staged {
 public:
  const std::string& name() const { return name_; }
  // The folder's descriptor, to make files in with openat(2), and its path.
  int folder() const { return work_->content(); }
  std::string path() const { return work_->contentPath(); }
  // A folder of the stage's own beside it, never committed (StagedWork::scratch): kept and adopted
  // with it.
  Result<int> scratch() { return work_->scratch(); }
  std::string scratchPath() const { return work_->scratchPath(); }
  // True when the folder is one that an earlier, resumable stage of the name left (see stage()).
  bool adopted() const { return adopted_; }
  // A line kept with the folder for the one that adopts it (StagedWork::setMemo); what an adopted
  // folder's earlier stage set last.
  Status setMemo(const std::string& memo) { return work_->setMemo(memo); }
  const std::string& memo() const { return work_->memo(); }
  // Copies the regular files and folders under `source` into the folder (commit syncs them); symbolic
  // links and special files are left out, never followed.
  Status copyFrom(const std::string& source);

 private:
  friend Result<std::unique_ptr<Staged>> stage(const std::string&, bool, const std::string&);
  friend Result<Committed> commit(std::unique_ptr<Staged>, Origin, Replace);
  friend void keep(std::unique_ptr<Staged>);
  Staged(std::string name, KeyLock lock, std::unique_ptr<StagedWork> work)
      : name_(std::move(name)), lock_(std::move(lock)), work_(std::move(work)) {}
  std::string name_;
  KeyLock lock_;
  std::unique_ptr<StagedWork> work_;
  bool adopted_ = false;
};

// How long a folder kept for resuming (keep()) stays, counted from the stage that made or adopted it:
// a cleanup removes it after that.
inline constexpr std::chrono::hours kResumableKeptFor{24 * 7};

// Takes the lock of `name` (waiting for another holder when `wait`, else refusing with kBusy) and
// makes an empty folder for it in the staging folder. With a `resumable` note (what exactly the work
// is, in one line: a download's URL and hash, say), the folder that a stage of the name with the same
// note kept is adopted, with what it holds, instead; any other folder kept for the name is removed.
Result<std::unique_ptr<Staged>> stage(const std::string& name, bool wait, const std::string& resumable = {});

// Releases the name and leaves the folder, with what it holds, for the next stage of the name with the
// same note to adopt (or, once kResumableKeptFor has passed, for a cleanup to remove). For a folder
// staged with a note.
void keep(std::unique_ptr<Staged> staged);

struct Committed {
  std::string path;       // Documents/bundles/<name>
  bool replaced = false;  // a folder was under the name and was replaced (and removed)
  uint64_t files = 0;     // the regular files in the bundle, and their bytes
  uint64_t bytes = 0;
  std::optional<std::string> warning;  // installed, but its origin could not be recorded
};

// Syncs what the staged folder holds and renames it to Documents/bundles/<name>, inside the record's
// write transaction and only when the record names neither it (kInUse) nor cannot be read
// (kRecordUnreadable); a folder under the name is replaced as `replace` allows (else kExists). Records
// the folder as made by `origin`. On failure nothing under the name changed.
Result<Committed> commit(std::unique_ptr<Staged> staged, Origin origin, Replace replace);

struct Removed {
  uint64_t size = 0;                   // the bytes of its regular files
  std::optional<std::string> warning;  // the folder is out of sight but some of it could not be deleted
};

// Moves Documents/bundles/<name> out of sight, inside the record's write transaction and only when the
// record names neither it (kInUse) nor cannot be read (kRecordUnreadable), then deletes it. With
// `onlyMadeHere` (automatic work) a folder the installer did not make is refused (kExists). kMissing
// when there is none. Without `wait`, a name whose install or removal is under way is refused (kBusy)
// instead of waited for.
Result<Removed> remove(const std::string& name, bool onlyMadeHere, bool wait = true);

// How the folder now under `name` was made, when this installer made it (and it is still that folder).
std::optional<Origin> madeBy(const std::string& name);

struct InstalledBundle {
  std::string name;
  bool isFolder = false;
  bool hasBundleFile = false;  // <name>/index.ios.bundle is a regular file
  // The bytes in the regular files under it, symbolic links not followed; 0 when the listing did not
  // measure it (Listing::sized).
  uint64_t size = 0;
  std::optional<Origin> origin;  // nothing also when the listing did not look (ListOptions::origins)
};

struct Listing {
  std::vector<InstalledBundle> bundles;  // by name
  // What interrupted runs left: folders of the earlier layout in Documents/bundles/ (by name), then
  // pieces of work that nobody holds in the staging folder (by path), but downloads kept for resuming
  // (younger than kResumableKeptFor): a cleanup would keep them too.
  std::vector<std::string> leftovers;
  std::optional<std::string> error;  // the folder exists but cannot be read
  bool sized = false;                // the bundles' sizes were measured (ListOptions::sizes)
};

// What a listing finds out about each folder beyond its name, its type and its bundle file. Each costs
// a look at every folder: a size walks the folder's whole tree, an origin needs the folder's identity.
struct ListOptions {
  bool sizes = true;    // InstalledBundle::size
  bool origins = true;  // InstalledBundle::origin, with the installer's suite read once for all of them
};

// What Documents/bundles/ holds, without changing anything. Without a record (it could not be read)
// no folder of the earlier layout counts as a leftover.
Listing list(const std::optional<bundle_record::Record>& record, ListOptions options = {});

// Removes what interrupted runs left: pieces of work that nobody holds (but folders kept for resuming
// that are younger than kResumableKeptFor), and once, the earlier layout's
// leftovers in Documents/bundles/ (its staging folder .partial/ and its temporary folders that carry
// its marker), unless the record names them. The names (or paths) removed.
Result<std::vector<std::string>> cleanUp();

// True for a name of the earlier layout's temporary folders (".<name>.partial-XXXXXX", ".<name>.old-XXXXXX").
bool isEarlierLeftoverName(const std::string& entry);

}  // namespace bundle_installer
