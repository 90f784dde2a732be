#include "bundle_update/install/bundle_installer.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>

#include "bundle_update/record/bundle_layout.h"
#include "platform/foundation/file_descriptor.h"
#include "platform/foundation/ns_path_utilities.h"
#include "platform/foundation/ns_user_defaults.h"
#include "platform/foundation/text_escaping.h"

namespace bundle_installer {
namespace {

constexpr const char* kProvenanceSuite = "bundleInstalls";
// What the earlier layout kept in Documents/bundles/: the downloads' staging folder, and the marker of
// the tool's temporary folders ".<name>.partial-XXXXXX" and ".<name>.old-XXXXXX".
constexpr const char* kEarlierStaging = ".partial";
constexpr const char* kEarlierMarker = ".tavrel-device-temporary";
constexpr const char* kEarlierMarks[] = {".partial-", ".old-"};
constexpr size_t kEarlierSuffixLength = 6;
// Made in the staging folder once the earlier layout's leftovers are gone: they are looked for once.
constexpr const char* kEarlierCleaned = "earlier-layout-cleaned";

// A name in quotes, escaped for a message.
std::string quoted(const std::string& name) { return "\"" + PrintableText(name) + "\""; }

// The lock key of a name: its digest, so that any name gives a short file name of safe letters.
std::string keyOf(const std::string& name) {
  g_autofree gchar* digest =
      g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(name.data()), name.size());
  return digest;
}

Result<std::shared_ptr<StagingFolder>> openStaging() {
  std::optional<std::string> path = stagingFolder();
  if (!path) return Status::Error("the container has no Library folder");
  return StagingFolder::open(*path);
}

// Documents/bundles/, made when missing and opened.
Result<FileDescriptor> openBundles(bool create) {
  std::optional<std::string> path = bundle_layout::bundlesFolder();
  if (!path) return Status::Error("the container has no Documents folder");
  if (create)
    if (Status made = NSCreateDirectoryPath(*path); !made.ok()) return made;
  // Documents/ and Documents/bundles/ themselves, never through a link: what a start runs must be the
  // container's own, and so must be what is installed.
  FileDescriptor fd(OpenFolderNoFollow(*path, O_RDONLY));
  if (fd.get() < 0) return Status::FromErrno("cannot open the folder " + *path + " (no link is followed)", errno);
  return fd;
}

// The identity stored with a folder's origin, so that a folder made elsewhere under the same name later
// is not the one made here: its device and inode, and its birth time where the file system keeps one
// (an inode number alone is soon given to the next new folder). Empty when there is no such entry.
std::string identityOf(int dirFd, const std::string& name, int flags = 0) {
  struct statx st {};
  if (statx(dirFd, name.c_str(), AT_SYMLINK_NOFOLLOW | flags, STATX_INO | STATX_BTIME, &st) != 0) return {};
  std::string identity = std::to_string(st.stx_dev_major) + "," + std::to_string(st.stx_dev_minor) + ":" +
                         std::to_string(uint64_t(st.stx_ino));
  if (st.stx_mask & STATX_BTIME)
    identity += ":" + std::to_string(st.stx_btime.tv_sec) + "." + std::to_string(st.stx_btime.tv_nsec);
  return identity;
}

std::optional<Origin> originFromName(std::string_view name) {
  if (name == "download") return Origin::download;
  if (name == "tool") return Origin::tool;
  if (name == "release") return Origin::release;
  return std::nullopt;
}

// The origin value stored for `name`: "<origin> <identity>", one line; while a commit is between its
// rename and its last write, the line of the folder it may replace and the line of its own.
std::optional<std::string> originValue(const std::string& name) {
  SuiteInspection installs = NSUserDefaults::inspectSuite(kProvenanceSuite);
  if (installs.state != SuiteInspection::State::readable) return std::nullopt;
  std::optional<std::string> value;
  if (!bundle_record::guardStore([&] { value = installs.defaults->stringForKey(name); }).ok()) return std::nullopt;
  return value;
}

// The origin values stored for those of `names` that have one, read from one inspection of the suite
// in one read transaction: a listing asks for every folder, and an inspection per name would open
// and check the store's file each time.
std::map<std::string, std::string> originValues(const std::vector<std::string>& names) {
  std::map<std::string, std::string> values;
  SuiteInspection installs = NSUserDefaults::inspectSuite(kProvenanceSuite);
  if (installs.state != SuiteInspection::State::readable) return values;
  Status read = bundle_record::guardStore([&] {
    installs.defaults->performTransaction([&] {
      for (const std::string& name : names)
        if (std::optional<std::string> value = installs.defaults->stringForKey(name))
          values.emplace(name, std::move(*value));
    });
  });
  // A store that fails part way knows no origin, as originValue() then knows none.
  if (!read.ok()) values.clear();
  return values;
}

// The line of an origin value that stands for the folder of `identity`, when one does.
std::optional<std::string> lineOf(std::string_view lines, const std::string& identity) {
  if (identity.empty()) return std::nullopt;
  while (!lines.empty()) {
    std::string_view line = lines.substr(0, lines.find('\n'));
    lines.remove_prefix(std::min(lines.size(), line.size() + 1));
    size_t space = line.find(' ');
    if (space != std::string_view::npos && line.substr(space + 1) == identity) return std::string(line);
  }
  return std::nullopt;
}

std::optional<Origin> originOfLine(const std::optional<std::string>& line) {
  if (!line) return std::nullopt;
  return originFromName(std::string_view(*line).substr(0, line->find(' ')));
}

// The line of originValue(name) that stands for the folder now under `name`, when one does.
std::optional<std::string> originLine(const std::string& name) {
  std::optional<std::string> value = originValue(name);
  std::optional<std::string> folder = bundle_layout::bundlesFolder();
  if (!value || !folder) return std::nullopt;
  return lineOf(*value, identityOf(AT_FDCWD, *folder + "/" + name));
}

// Writes (or with nothing, removes) the origin of the folder `name`; what failed is for a warning.
Status recordOrigin(const std::string& name, const std::optional<std::string>& value) {
  Status written = bundle_record::guardStore([&] {
    NSUserDefaults installs(kProvenanceSuite);
    if (value)
      installs.setObject(*value, name);
    else
      installs.removeObjectForKey(name);
  });
  return written.withContext("the installer's list of the folders it made cannot be written: ");
}

// The warning of a folder whose origin could not be recorded.
std::optional<std::string> warningOf(const Status& status) {
  if (status.ok()) return std::nullopt;
  return status.message();
}

Status copyTree(int from, int to, const std::string& shownFrom, int depth) {
  if (depth > 64) return Status::Error("the folders under " + shownFrom + " nest too deep");
  for (const std::string& name : FolderEntries(from)) {
    struct stat st;
    std::string source = shownFrom + "/" + name;
    if (fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return Status::FromErrno("cannot read " + source, errno);
    if (S_ISDIR(st.st_mode)) {
      if (mkdirat(to, name.c_str(), (st.st_mode & 0777) | 0700) != 0)
        return Status::FromErrno("cannot make a folder for " + source, errno);
      FileDescriptor in(openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      FileDescriptor out(openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (in.get() < 0 || out.get() < 0) return Status::FromErrno("cannot open " + source, errno);
      if (Status copied = copyTree(in.get(), out.get(), source, depth + 1); !copied.ok()) return copied;
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;  // a link or a special file is no part of a bundle
    FileDescriptor in(openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.get() < 0) return Status::FromErrno("cannot open " + source, errno);
    FileDescriptor out(
        openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
    if (out.get() < 0) return Status::FromErrno("cannot make the copy of " + source, errno);
    char buffer[1 << 16];
    for (;;) {
      ssize_t n = read(in.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Status::FromErrno("cannot read " + source, errno);
      if (n == 0) break;
      for (ssize_t done = 0; done < n;) {
        ssize_t w = write(out.get(), buffer + done, size_t(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return Status::FromErrno("cannot write the copy of " + source, w < 0 ? errno : EIO);
        done += w;
      }
    }
    fchmod(out.get(), st.st_mode & 0777);
  }
  return Status::OK();
}

uint64_t sizeUnder(int dirFd, const std::string& name, int depth) {
  struct stat st;
  if (depth > 64 || fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (S_ISREG(st.st_mode)) return uint64_t(st.st_size);
  if (!S_ISDIR(st.st_mode)) return 0;
  FileDescriptor fd(openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return 0;
  uint64_t size = 0;
  for (const std::string& entry : FolderEntries(fd.get())) size += sizeUnder(fd.get(), entry, depth + 1);
  return size;
}

bool isFolder(int dirFd, const std::string& name) {
  struct stat st;
  return fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// An earlier layout's folder that its own run made and left: its staging folder, or a temporary
// folder with its marker; never one the record names. The name is looked at first and the installer's
// suite last: a listing asks this of every folder.
bool isEarlierLeftover(int bundlesFd, const std::string& entry, const bundle_record::Record& record) {
  bool staging = entry == kEarlierStaging;
  if (!staging && !isEarlierLeftoverName(entry)) return false;
  if (bundle_record::names(record, entry) || !isFolder(bundlesFd, entry)) return false;
  struct stat st;
  if (!staging && !(fstatat(bundlesFd, (entry + "/" + kEarlierMarker).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISREG(st.st_mode)))
    return false;
  return !madeBy(entry);
}

struct FolderEntry {
  std::string name;
  unsigned char type;  // the entry's d_type: DT_UNKNOWN where the file system does not tell
};

// Calls `each` with every entry of the folder `dirFd` ("." and ".." left out) in the folder's own
// order, with the type readdir gives: a listing of many folders tells a folder without a stat of each.
void forEachEntry(int dirFd, const std::function<void(FolderEntry)>& each) {
  FileDescriptor copy(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* dir = copy.get() < 0 ? nullptr : ::fdopendir(copy.get());
  if (!dir) return;
  copy.release();  // the stream's now
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") each({std::string(name), entry->d_type});
  }
  ::closedir(dir);
}

// What list() finds of one entry of Documents/bundles/ (`fd`), named in `bundle`, but its origin:
// whether it is a folder from the type readdir gave, and its bundle file with one statx.
void probe(int fd, InstalledBundle& bundle, unsigned char type, bool sizes) {
  bundle.isFolder = type == DT_UNKNOWN ? isFolder(fd, bundle.name) : type == DT_DIR;
  if (bundle.isFolder) {
    // "<name>/index.ios.bundle" put together in place: the name of an entry is at most NAME_MAX bytes.
    char path[NAME_MAX + 64];
    int length = std::snprintf(path, sizeof path, "%s/%s", bundle.name.c_str(), bundle_layout::kBundleFile);
    struct statx file {};
    bundle.hasBundleFile = length > 0 && size_t(length) < sizeof path &&
                           statx(fd, path, AT_SYMLINK_NOFOLLOW, STATX_TYPE, &file) == 0 && S_ISREG(file.stx_mode);
  }
  if (sizes) bundle.size = sizeUnder(fd, bundle.name, 0);
}

bool earlierLayoutCleaned() {
  std::optional<std::string> staging = stagingFolder();
  struct stat st;
  return staging && ::lstat((*staging + "/" + kEarlierCleaned).c_str(), &st) == 0;
}

Result<bundle_record::Record> readableRecord() {
  bundle_record::Inspection found = bundle_record::inspect();
  if (found.store == bundle_record::Inspection::Store::missing) return bundle_record::Record{};
  if (found.store == bundle_record::Inspection::Store::readable) return found.record;
  return Status::Coded(kRecordUnreadable,
                       "the bundle record at " + found.path + " cannot be read (" + found.error + ")");
}

Status guardFailure(const Status& status, const std::string& name, const std::string& undone) {
  return Status::Coded(kRecordUnreadable,
                       status.message() + ", so it is not known whether " + quoted(name) + " is in use; " + undone);
}

}  // namespace

const char* originName(Origin origin) {
  switch (origin) {
    case Origin::download:
      return "download";
    case Origin::tool:
      return "tool";
    case Origin::release:
      return "release";
  }
  return "download";
}

std::optional<std::string> stagingFolder() {
  std::vector<std::string> library = NSSearchPathForDirectoriesInDomains(NSLibraryDirectory, NSUserDomainMask, true);
  if (library.empty()) return std::nullopt;
  return library.front() + "/Staging";
}

namespace {

// Ok when `name` can be installed: it keeps the record's name rule and is not the built-in bundle's.
Status installableName(const std::string& name) {
  if (Status usable = bundle_record::checkName(name); !usable.ok())
    return Status::Coded(kBadName, "the name " + quoted(name) + " forms no location: " + usable.message());
  if (name == bundle_record::builtInName()) return Status::Coded(kBadName, quoted(name) + " names the built-in bundle");
  return Status::OK();
}

}  // namespace

Status Staged::copyFrom(const std::string& source) {
  FileDescriptor from(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (from.get() < 0) return Status::FromErrno("cannot open " + PrintableText(source), errno);
  return copyTree(from.get(), work_->content(), PrintableText(source), 0);
}

Result<std::unique_ptr<Staged>> stage(const std::string& name, bool wait, const std::string& resumable) {
  if (Status usable = installableName(name); !usable.ok()) return usable;
  Result<std::shared_ptr<StagingFolder>> staging = openStaging();
  if (!staging.ok()) return staging.status();
  Result<KeyLock> lock = (*staging)->lock(keyOf(name), wait);
  if (!lock.ok()) {
    if (lock.status().errorNumber() == EWOULDBLOCK)
      return Status::Coded(kBusy, "another install of " + quoted(name) + " is under way");
    return lock.status();
  }
  if (!resumable.empty()) {
    Result<std::unique_ptr<StagedWork>> kept = (*staging)->adopt(keyOf(name), resumable);
    if (!kept.ok()) return kept.status();
    if (*kept) {
      std::unique_ptr<Staged> staged(new Staged(name, std::move(*lock), std::move(*kept)));
      staged->adopted_ = true;
      return staged;
    }
  }
  Result<std::unique_ptr<StagedWork>> work = (*staging)->begin(keyOf(name), true, resumable);
  if (!work.ok()) return work.status();
  return std::unique_ptr<Staged>(new Staged(name, std::move(*lock), std::move(*work)));
}

void keep(std::unique_ptr<Staged> staged) { staged->work_->keep(); }

Result<Committed> commit(std::unique_ptr<Staged> staged, Origin origin, Replace replace) {
  const std::string& name = staged->name();
  Result<StagedWork::Totals> totals = staged->work_->sync();
  if (!totals.ok()) return totals.status();
  Result<FileDescriptor> opened = openBundles(true);
  if (!opened.ok()) return opened.status();
  FileDescriptor bundles = std::move(*opened);
  std::string path = *bundle_layout::bundlesFolder() + "/" + name;

  Status outcome;
  Committed committed{path, false, totals->files, totals->bytes, std::nullopt};
  std::string placed;
  // The folder's origin goes down before the rename too, beside the line of the folder it may
  // replace: a kill between the rename and the last write leaves either folder known as made here.
  std::optional<std::string> before = originLine(name);
  std::string incoming = std::string(originName(origin)) + " " + identityOf(staged->folder(), "", AT_EMPTY_PATH);
  bool noted = recordOrigin(name, (before ? *before + "\n" : std::string()) + incoming).ok();
  Result<bool> ran = bundle_record::whileNotInUse(name, [&] {
    struct stat st;
    bool taken = fstatat(bundles.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (taken && replace == Replace::never) {
      outcome = Status::Coded(kExists, "a bundle " + quoted(name) + " is already at " + path);
      return;
    }
    if (taken && replace == Replace::madeHere && !madeBy(name)) {
      outcome =
          Status::Coded(kExists, "the folder " + path +
                                     " was not made by a download, a release or the tool, so no download replaces it");
      return;
    }
    Result<bool> moved = staged->work_->moveOut(bundles.get(), name, replace != Replace::never);
    if (!moved.ok()) {
      outcome = moved.status().errorNumber() == EEXIST
                    ? Status::Coded(kExists, "a bundle " + quoted(name) + " appeared at " + path + " meanwhile")
                    : moved.status();
      return;
    }
    committed.replaced = *moved;
    placed = identityOf(bundles.get(), name);
  });
  if (!ran.ok() || !*ran || !outcome.ok()) {
    if (noted) (void)recordOrigin(name, before);
  }
  if (!ran.ok()) return guardFailure(ran.status(), name, "nothing installed");
  if (!*ran) return Status::Coded(kInUse, "the record names " + quoted(name) + " as the current or the old bundle");
  if (!outcome.ok()) return outcome;
  // Recorded again once the folder is in place, as its one line: a folder without its origin only
  // counts as someone else's.
  committed.warning = warningOf(recordOrigin(name, std::string(originName(origin)) + " " + placed));
  return committed;
}

Result<Removed> remove(const std::string& name, bool onlyMadeHere, bool wait) {
  if (Status usable = installableName(name); !usable.ok()) return usable;
  Result<std::shared_ptr<StagingFolder>> staging = openStaging();
  if (!staging.ok()) return staging.status();
  Result<KeyLock> lock = (*staging)->lock(keyOf(name), wait);
  if (!lock.ok()) {
    if (lock.status().errorNumber() == EWOULDBLOCK)
      return Status::Coded(kBusy, "an install or removal of " + quoted(name) + " is under way");
    return lock.status();
  }
  std::string path =
      bundle_layout::bundlesFolder().value_or(std::string("Documents/") + bundle_layout::kBundlesFolder) + "/" + name;
  Result<FileDescriptor> opened = openBundles(false);
  if (!opened.ok()) {
    if (opened.status().errorNumber() == ENOENT) return Status::Coded(kMissing, "no bundle " + quoted(name));
    return opened.status();
  }
  FileDescriptor bundles = std::move(*opened);
  struct stat st;
  if (fstatat(bundles.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Status::Coded(kMissing, "no bundle " + quoted(name) + " at " + path);
  if (onlyMadeHere && !madeBy(name))
    return Status::Coded(kExists, "the folder " + path + " was not made by a download, a release or the tool");
  Removed removed;
  removed.size = sizeUnder(bundles.get(), name, 0);
  Result<std::unique_ptr<StagedWork>> work = (*staging)->begin(keyOf(name), false);
  if (!work.ok()) return work.status();
  Status outcome;
  Result<bool> ran = bundle_record::whileNotInUse(name, [&] { outcome = (*work)->takeIn(bundles.get(), name); });
  if (!ran.ok()) return guardFailure(ran.status(), name, "nothing removed");
  if (!*ran) return Status::Coded(kInUse, "the record names " + quoted(name) + " as the current or the old bundle");
  if (!outcome.ok()) return outcome;
  removed.warning = warningOf(recordOrigin(name, std::nullopt));
  std::string aside = (*work)->contentPath();
  work->reset();  // deletes what was moved aside
  struct stat left;
  if (::lstat(aside.c_str(), &left) == 0)
    removed.warning = "some of it stays in " + aside + ", out of sight; the next cleanup removes it";
  return removed;
}

std::optional<Origin> madeBy(const std::string& name) { return originOfLine(originLine(name)); }

Listing list(const std::optional<bundle_record::Record>& record, ListOptions options) {
  Listing listing;
  listing.sized = options.sizes;
  std::optional<std::string> folder = bundle_layout::bundlesFolder();
  struct stat st;
  if (folder && ::lstat(folder->c_str(), &st) == 0) {
    FileDescriptor fd(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) {
      listing.error = "cannot read " + *folder + ": " + std::strerror(errno);
      return listing;
    }
    bool earlier = record && !earlierLayoutCleaned();
    forEachEntry(fd.get(), [&](FolderEntry entry) {
      if (earlier && isEarlierLeftover(fd.get(), entry.name, *record)) {
        // The earlier layout's downloads under way are no bundle, nor anything its run left.
        if (entry.name != kEarlierStaging) listing.leftovers.push_back(entry.name);
        return;
      }
      InstalledBundle& bundle = listing.bundles.emplace_back();
      bundle.name = std::move(entry.name);
      probe(fd.get(), bundle, entry.type, options.sizes);
    });
    std::sort(listing.bundles.begin(), listing.bundles.end(),
              [](const InstalledBundle& a, const InstalledBundle& b) { return a.name < b.name; });
    std::sort(listing.leftovers.begin(), listing.leftovers.end());
    if (options.origins) {
      std::vector<std::string> names;
      names.reserve(listing.bundles.size());
      for (const InstalledBundle& bundle : listing.bundles) names.push_back(bundle.name);
      std::map<std::string, std::string> origins = originValues(names);
      for (InstalledBundle& bundle : listing.bundles)
        if (auto origin = origins.find(bundle.name); origin != origins.end())
          bundle.origin = originOfLine(lineOf(origin->second, identityOf(fd.get(), bundle.name)));
    }
  }
  // Looked at only where it is: listing makes nothing.
  std::optional<std::string> staging = stagingFolder();
  if (staging && ::lstat(staging->c_str(), &st) == 0) {
    Result<std::shared_ptr<StagingFolder>> opened = StagingFolder::open(*staging);
    if (opened.ok())
      for (const std::string& id : (*opened)->abandoned(kResumableKeptFor))
        listing.leftovers.push_back(*staging + "/work/" + id);
  }
  return listing;
}

Result<std::vector<std::string>> cleanUp() {
  Result<std::shared_ptr<StagingFolder>> staging = openStaging();
  if (!staging.ok()) return staging.status();
  std::vector<std::string> removed;
  Result<std::vector<std::string>> abandoned = (*staging)->removeAbandoned(kResumableKeptFor);
  if (!abandoned.ok()) return abandoned.status();
  for (const std::string& id : *abandoned) removed.push_back((*staging)->path() + "/work/" + id);
  if (earlierLayoutCleaned()) return removed;

  // Without a record it cannot be told which of them a start may run: they wait for a readable one.
  Result<bundle_record::Record> record = readableRecord();
  if (!record.ok()) return removed;
  Result<FileDescriptor> opened = openBundles(false);
  // A folder that cannot be opened holds nothing to clean now; the install that needs it says why.
  if (!opened.ok()) return removed;
  {
    FileDescriptor bundles = std::move(*opened);
    for (const std::string& name : FolderEntries(bundles.get())) {
      if (!isEarlierLeftover(bundles.get(), name, *record)) continue;
      if (!StagingFolder::removeTree(bundles.get(), name))
        return Status::FromErrno("cannot remove " + *bundle_layout::bundlesFolder() + "/" + name, errno);
      if (name != kEarlierStaging) removed.push_back(name);
    }
    fsync(bundles.get());
  }
  FileDescriptor flag(openat(AT_FDCWD, ((*staging)->path() + "/" + kEarlierCleaned).c_str(),
                             O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  return removed;
}

bool isEarlierLeftoverName(const std::string& entry) {
  if (entry.size() < 2 || entry[0] != '.') return false;
  for (const char* mark : kEarlierMarks) {
    size_t markLength = std::strlen(mark);
    if (entry.size() < 1 + 1 + markLength + kEarlierSuffixLength) continue;
    size_t at = entry.size() - kEarlierSuffixLength - markLength;
    if (entry.compare(at, markLength, mark) != 0) continue;
    if (std::all_of(entry.end() - kEarlierSuffixLength, entry.end(), [](char c) { return g_ascii_isalnum(c); }))
      return true;
  }
  return false;
}

}  // namespace bundle_installer
