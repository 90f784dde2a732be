// install-bundle and remove-bundle: put a bundle folder in place under its name, or take one away,
// so that the shell never finds half of one (see bundle_folders.h). Neither writes the record: which
// bundle is current stays the script application's decision. Both read it, and neither replaces nor
// removes a folder it names: a start may run it, and a bundle on trial must not change under its count.
#include "tools/bundle_folders.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "bundle_update/bundle_install.h"
#include "bundle_update/bundle_record.h"
#include "platform/foundation/ns_path_utilities.h"
#include "platform/foundation/status.h"
#include "tools/json_text.h"
#include "tools/subcommands.h"

namespace fs = std::filesystem;

namespace device_tool {

namespace {

constexpr const char* kBundleFile = "index.ios.bundle";
constexpr const char* kPartialMark = ".partial-";
constexpr const char* kOldMark = ".old-";
constexpr const char* kTemporaryMarker = ".tavrel-device-temporary";
constexpr size_t kSuffixLength = 6;  // mkdtemp's XXXXXX

// The temporary name ".<name><mark>XXXXXX", with the name cut at a character boundary where the
// whole would not fit in one path component.
std::string temporaryName(const std::string& name, const char* mark) {
  size_t room = NAME_MAX - 1 - std::strlen(mark) - kSuffixLength;
  std::string kept = name;
  if (kept.size() > room) {
    const char* end = g_utf8_find_prev_char(kept.c_str(), kept.c_str() + room + 1);
    kept.resize(end ? static_cast<size_t>(end - kept.c_str()) : 0);
  }
  return "." + kept + mark + std::string(kSuffixLength, 'X');
}

// The bundles folder, made when missing, opened and locked against other runs of the tool. The lock
// goes with the descriptor, also when the process is killed.
class LockedFolder {
 public:
  explicit LockedFolder(std::string path) : path_(std::move(path)) {}
  ~LockedFolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  LockedFolder(const LockedFolder&) = delete;
  LockedFolder& operator=(const LockedFolder&) = delete;

  Status open(bool create) {
    if (create)
      if (Status made = NSCreateDirectoryPath(path_); !made.ok()) return made;
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return Status::FromErrno("cannot open the folder " + path_, errno);
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return Status::FromErrno("cannot lock the folder " + path_, errno);
    }
    return Status::OK();
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  std::string entry(const std::string& name) const { return path_ + "/" + name; }
  bool has(const std::string& name) const {
    struct stat st {};
    return ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  }
  // Makes the renames in the folder durable.
  Status sync() const {
    if (::fsync(fd_) == 0) return Status::OK();
    return Status::FromErrno("cannot write the folder " + path_ + " to disk", errno);
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// A fresh, unused name for an entry of `folder` made from `name` and `mark`; made as an empty folder
// when `make` is true, else only chosen (the caller holds the folder's lock).
Result<std::string> freshEntry(const LockedFolder& folder, const std::string& name, const char* mark, bool make) {
  std::string pattern = folder.entry(temporaryName(name, mark));
  if (make) {
    if (!::mkdtemp(pattern.data()))
      return Status::FromErrno("cannot make a temporary folder in " + folder.path(), errno);
    return fs::path(pattern).filename().string();
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = temporaryName(name, mark);
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (size_t i = candidate.size() - kSuffixLength; i < candidate.size(); ++i)
      candidate[i] = kLetters[g_random_int_range(0, sizeof kLetters - 1)];
    if (!folder.has(candidate)) return candidate;
  }
  return Status::Error("cannot find a free name to move " + folder.entry(name) + " aside");
}

// Renames `from` to `to` inside the folder, failing with EEXIST when `to` is there; `what` failed.
Status renameNoReplace(const LockedFolder& folder, const std::string& from, const std::string& to,
                       const std::string& what) {
  auto failed = [&](int error) { return Status::FromErrno(what, error); };
  if (::renameat2(folder.fd(), from.c_str(), folder.fd(), to.c_str(), RENAME_NOREPLACE) == 0) return Status::OK();
  if (errno != EINVAL) return failed(errno);
  // A file system without the flag: under the folder's lock nothing else of ours makes `to`.
  if (folder.has(to)) return failed(EEXIST);
  return ::renameat(folder.fd(), from.c_str(), folder.fd(), to.c_str()) == 0 ? Status::OK() : failed(errno);
}

// Deletes an entry and everything under it; symbolic links are removed, never followed.
Status removeEntry(const LockedFolder& folder, const std::string& name) {
  std::error_code error;
  fs::remove_all(folder.entry(name), error);
  if (error) return Status::Error("cannot remove " + folder.entry(name) + ": " + error.message(), error.value());
  return Status::OK();
}

// Marks the temporary folder `name` as the tool's own, so that a later run may take it for a leftover.
Status markTemporary(const LockedFolder& folder, const std::string& name) {
  std::string marker = folder.entry(name) + "/" + kTemporaryMarker;
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Status::FromErrno("cannot mark " + folder.entry(name) + " as a temporary folder", errno);
  ::close(fd);
  return Status::OK();
}

struct CopyTotals {
  uint64_t files = 0;
  uint64_t bytes = 0;
};

// Counts what `root` holds, and makes every file and folder under it durable.
Result<CopyTotals> syncTree(const std::string& root) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Status::FromErrno("cannot open " + root, errno);
  CopyTotals totals;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (it->is_regular_file(error) && !it->is_symlink(error)) {
      ++totals.files;
      totals.bytes += it->file_size(error);
    }
  }
  if (error) {
    ::close(fd);
    return Status::Error("cannot read back " + root + ": " + error.message(), error.value());
  }
  // One syncfs(2) writes out every file of the copy, however many there are, where a fsync per file
  // would wait for the disk once per file.
  bool synced = ::syncfs(fd) == 0 && ::fsync(fd) == 0;
  int syncError = errno;
  ::close(fd);
  if (!synced) return Status::FromErrno("cannot write " + root + " to disk", syncError);
  return totals;
}

// Ok when `name` can be a downloaded bundle's name.
Status checkName(const std::string& name) {
  if (auto problem = bundle_record::nameProblem(name))
    return Status::Error("the bundle name \"" + Printable(name) + "\" forms no location: " + *problem);
  if (name == bundle_record::builtInName())
    return Status::Error("\"default\" names the built-in bundle in the package, not a downloaded one");
  if (IsLeftoverName(name))
    return Status::Error("the bundle name \"" + Printable(name) +
                         "\" is one the tool uses for its own temporary folders");
  return Status::OK();
}

// The record as the tool finds it: nothing when it cannot be read, an empty one when there is no store.
std::optional<bundle_record::Record> recordFound(bundle_record::Inspection& found) {
  found = bundle_record::inspect();
  if (found.store == bundle_record::Inspection::Store::missing) return bundle_record::Record{};
  if (found.store == bundle_record::Inspection::Store::readable) return found.record;
  return std::nullopt;
}

// The refusal to replace or remove `name`, when the record names it or cannot be read; `advice` says
// what to do instead and `undone` what was not done.
std::optional<int> refusalForNamed(const std::string& name, const std::optional<bundle_record::Record>& record,
                                   const bundle_record::Inspection& found, const std::string& advice,
                                   const std::string& undone) {
  if (!record)
    return fail(kExitIOError, "cannot read the record at " + Printable(found.path) + " (" + Printable(found.error) +
                                  "), so cannot tell whether \"" + Printable(name) + "\" is in use; " + undone);
  for (bundle_record::Entry entry : {bundle_record::Entry::current, bundle_record::Entry::old}) {
    if ((entry == bundle_record::Entry::current ? record->current : record->old) == name)
      return fail(kExitRefused, "\"" + Printable(name) + "\" is the " + bundle_record::entryName(entry) +
                                    " bundle in the record; a start could run it; " + advice + undone);
  }
  return std::nullopt;
}

// Whether `inner` is `outer` or lies inside it.
bool within(const fs::path& inner, const fs::path& outer) {
  std::error_code error;
  fs::path a = fs::weakly_canonical(inner, error);
  fs::path b = fs::weakly_canonical(outer, error);
  auto [end, _] = std::mismatch(b.begin(), b.end(), a.begin(), a.end());
  return end == b.end();
}

// The first entry under `folder`, in name order, that is neither a regular file nor a folder, with what
// it is; nothing when there is none. A link would be read at the next start wherever it points (or
// dangle once its source goes), and a FIFO or a device is no file to copy.
Result<std::optional<std::string>> firstUncopiable(const fs::path& folder, const fs::path& shownAs) {
  std::error_code error;
  auto unreadable = [&] { return Status::Error("cannot read " + Printable(folder.string()) + ": " + error.message()); };
  std::vector<fs::directory_entry> entries;
  for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator(); it.increment(error))
    entries.push_back(*it);
  if (error) return unreadable();
  std::sort(entries.begin(), entries.end());
  for (const fs::directory_entry& entry : entries) {
    fs::file_status status = entry.symlink_status(error);
    if (error) return unreadable();
    fs::path shown = shownAs / entry.path().filename();
    if (fs::is_directory(status)) {
      Result<std::optional<std::string>> inner = firstUncopiable(entry.path(), shown);
      if (!inner.ok() || *inner) return inner;
      continue;
    }
    if (fs::is_regular_file(status)) continue;
    const char* kind = fs::is_symlink(status)          ? "a symbolic link"
                       : fs::is_fifo(status)           ? "a FIFO"
                       : fs::is_socket(status)         ? "a socket"
                       : fs::is_character_file(status) ? "a character device"
                       : fs::is_block_file(status)     ? "a block device"
                                                       : "neither a file nor a folder";
    return std::optional<std::string>(Printable(shown.string()) + " is " + kind);
  }
  return std::optional<std::string>();
}

}  // namespace

bool IsLeftoverName(std::string_view entry) {
  if (entry.size() < 2 || entry[0] != '.') return false;
  for (const char* mark : {kPartialMark, kOldMark}) {
    size_t markLength = std::strlen(mark);
    if (entry.size() < 1 + 1 + markLength + kSuffixLength) continue;
    size_t at = entry.size() - kSuffixLength - markLength;
    if (entry.substr(at, markLength) != mark) continue;
    std::string_view suffix = entry.substr(entry.size() - kSuffixLength);
    if (std::all_of(suffix.begin(), suffix.end(), [](char c) { return g_ascii_isalnum(c); })) return true;
  }
  return false;
}

BundleListing ListBundles(const std::string& folder, const std::optional<bundle_record::Record>& record) {
  BundleListing listing;
  std::error_code error;
  if (!fs::exists(fs::symlink_status(folder, error))) return listing;
  for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator(); it.increment(error)) {
    std::string name = it->path().filename().string();
    std::error_code ignored;
    bool marked = it->is_directory(ignored) && !it->is_symlink(ignored) &&
                  fs::is_regular_file(fs::symlink_status(it->path() / kTemporaryMarker, ignored));
    if (IsLeftoverName(name) && marked && record && !bundle_record::names(*record, name)) {
      listing.leftovers.push_back(name);
      continue;
    }
    // The downloads under way, no bundle (unless a record names a bundle copied in under that name).
    if (name == bundle_install::kStagingFolderName && it->is_directory(ignored) && !it->is_symlink(ignored) &&
        !(record && bundle_record::names(*record, name)))
      continue;
    InstalledBundle bundle{name};
    bundle.isFolder = it->is_directory(ignored) && !it->is_symlink(ignored);
    if (bundle.isFolder) {
      bundle.hasBundleFile = fs::is_regular_file(it->path() / kBundleFile, ignored);
      for (auto inner =
               fs::recursive_directory_iterator(it->path(), fs::directory_options::skip_permission_denied, ignored);
           !ignored && inner != fs::recursive_directory_iterator(); inner.increment(ignored)) {
        if (inner->is_regular_file(ignored) && !inner->is_symlink(ignored)) bundle.size += inner->file_size(ignored);
      }
    } else if (it->is_regular_file(ignored) && !it->is_symlink(ignored)) {
      bundle.size = it->file_size(ignored);
    }
    listing.bundles.push_back(bundle);
  }
  if (error) listing.error = error.message();
  std::sort(listing.bundles.begin(), listing.bundles.end(),
            [](const InstalledBundle& a, const InstalledBundle& b) { return a.name < b.name; });
  std::sort(listing.leftovers.begin(), listing.leftovers.end());
  return listing;
}

namespace {

// The exit status of a run that ended in a phase, its message printed; nothing while the run goes on.
using Ended = std::optional<int>;

// The folder DIR as install-bundle copies it: the folder itself, should DIR be a symbolic link to it,
// holding a bundle file and regular files and folders only.
Result<fs::path> bundleSource(const std::string& operand) {
  std::error_code error;
  if (!fs::is_directory(operand, error)) return Status::Error("not a folder: " + Printable(operand));
  fs::path source = fs::canonical(operand, error);
  if (error) return Status::Error("cannot read " + Printable(operand) + ": " + error.message());
  if (!fs::is_regular_file(source / kBundleFile, error))
    return Status::Error("the folder " + Printable(source.string()) + " holds no " + kBundleFile);
  Result<std::optional<std::string>> uncopiable = firstUncopiable(source, source);
  if (!uncopiable.ok()) return uncopiable.status();
  if (*uncopiable) return Status::Error(**uncopiable + "; install-bundle copies regular files and folders only");
  return source;
}

// A bundle already under `name` is replaced only when asked to, and never one a start may run. Read
// with the lock held, so that no other run of the tool changes the folder meanwhile. A bundle on trial
// must stay the files that were installed under its count, and a confirmed one must not pass its
// working mark on to files that never confirmed themselves.
Ended refuseReplacing(const LockedFolder& folder, const std::string& name, bool replace,
                      const std::optional<bundle_record::Record>& record, const bundle_record::Inspection& found) {
  if (!replace)
    return fail(kExitExists, "a bundle \"" + Printable(name) + "\" is already at " + Printable(folder.entry(name)) +
                                 "; --replace replaces it; nothing installed");
  return refusalForNamed(name, record, found,
                         "install the new files under a new name, and let the application install that name; ",
                         "nothing installed");
}

// With the lock held, no other run is at work: whatever temporary folder of the tool is here was left
// behind. The names of those removed.
Result<std::vector<std::string>> removeLeftovers(const LockedFolder& folder,
                                                 const std::optional<bundle_record::Record>& record) {
  std::vector<std::string> removed;
  for (const std::string& leftover : ListBundles(folder.path(), record).leftovers) {
    if (Status gone = removeEntry(folder, leftover); !gone.ok()) return gone;
    removed.push_back(leftover);
  }
  return removed;
}

// `problem`, once the copy `temporary` is removed; should it stay, the message says where it is (it
// carries no marker from its unmarking on, so no later run removes it).
Status abandoned(const LockedFolder& folder, const std::string& temporary, const Status& problem) {
  Status removed = removeEntry(folder, temporary);
  return removed.ok() ? problem : problem.withContext("", " (" + removed.message() + "; remove it by hand)");
}

struct Copy {
  std::string temporary;  // its name in the folder
  CopyTotals totals;
};

// A durable copy of `source` under a temporary name, unmarked: a whole bundle that lacks only its name.
Result<Copy> copyIn(const LockedFolder& folder, const std::string& name, const fs::path& source) {
  Result<std::string> made = freshEntry(folder, name, kPartialMark, true);
  if (!made.ok()) return made.status();
  const std::string& temporary = *made;
  if (Status marked = markTemporary(folder, temporary); !marked.ok()) return abandoned(folder, temporary, marked);
  std::error_code error;
  // Should a link appear in the source after the look above, it is left out, never followed.
  fs::copy(source, folder.entry(temporary), fs::copy_options::recursive | fs::copy_options::skip_symlinks, error);
  if (error)
    return abandoned(folder, temporary,
                     Status::Error("cannot copy " + Printable(source.string()) + ": " + error.message()));
  // The copy is a bundle from here on; the marker is not part of it.
  if (::unlinkat(folder.fd(), (temporary + "/" + kTemporaryMarker).c_str(), 0) != 0) {
    int unmarkError = errno;
    return abandoned(folder, temporary, Status::FromErrno("cannot unmark " + folder.entry(temporary), unmarkError));
  }
  Result<CopyTotals> totals = syncTree(folder.entry(temporary));
  if (!totals.ok()) return abandoned(folder, temporary, totals.status());
  return Copy{temporary, *totals};
}

// Without an atomic exchange the name is briefly missing: the old bundle moves aside first, and back
// when the copy cannot take its name. The old bundle's temporary name.
Result<std::string> replaceInTwoSteps(const LockedFolder& folder, const std::string& name,
                                      const std::string& temporary) {
  Result<std::string> aside = freshEntry(folder, name, kOldMark, false);
  if (!aside.ok()) return abandoned(folder, temporary, aside.status());
  if (::renameat(folder.fd(), name.c_str(), folder.fd(), aside->c_str()) != 0) {
    int asideError = errno;
    return abandoned(folder, temporary, Status::FromErrno("cannot move " + folder.entry(name) + " aside", asideError));
  }
  if (::renameat(folder.fd(), temporary.c_str(), folder.fd(), name.c_str()) == 0) return *aside;
  Status problem = Status::FromErrno("cannot rename the copy to " + folder.entry(name), errno);
  if (::renameat(folder.fd(), aside->c_str(), folder.fd(), name.c_str()) == 0)
    return abandoned(folder, temporary, problem);
  int restoreError = errno;
  // The old bundle carries no marker under its temporary name, so no later run takes it for a leftover.
  return abandoned(folder, temporary,
                   problem.withContext("", "; the bundle \"" + Printable(name) + "\" was moved aside to " +
                                               Printable(folder.entry(*aside)) + " and cannot be put back (" +
                                               std::strerror(restoreError) +
                                               "): its files are whole there and no run of the tool removes them, "
                                               "but no bundle is under its name until it is renamed back to " +
                                               Printable(folder.entry(name))));
}

// Gives the copy `temporary` the name `name`. A new name that appears meanwhile fails with EEXIST. A
// bundle that was there swaps places with the copy: its files then carry a temporary name, given back.
// On failure the copy is gone or the message says where; so does it for the old bundle.
Result<std::optional<std::string>> putInPlace(const LockedFolder& folder, const std::string& name,
                                              const std::string& temporary, bool existed) {
  if (!existed) {
    Status renamed = renameNoReplace(folder, temporary, name, "cannot rename the copy to " + folder.entry(name));
    if (renamed.errorNumber() == EEXIST)
      return abandoned(folder, temporary,
                       Status::Error("a bundle \"" + Printable(name) + "\" appeared meanwhile", EEXIST));
    if (!renamed.ok()) return abandoned(folder, temporary, renamed);
    return std::optional<std::string>();
  }
  if (::renameat2(folder.fd(), temporary.c_str(), folder.fd(), name.c_str(), RENAME_EXCHANGE) == 0)
    return std::optional<std::string>(temporary);
  if (errno != EINVAL) {
    int swapError = errno;
    return abandoned(folder, temporary,
                     Status::FromErrno("cannot swap the copy with " + folder.entry(name), swapError));
  }
  Result<std::string> aside = replaceInTwoSteps(folder, name, temporary);
  if (!aside.ok()) return aside.status();
  return std::optional<std::string>(*aside);
}

// Makes the new name durable, then removes the replaced files, marked first so that a run that ends
// meanwhile leaves them as a leftover. A warning when they stay.
Result<std::optional<std::string>> settle(const LockedFolder& folder, const std::string& name,
                                          const std::optional<std::string>& replacedAs) {
  Status marked = replacedAs ? markTemporary(folder, *replacedAs) : Status::OK();
  if (Status synced = folder.sync(); !synced.ok())
    return synced.withContext(
        "", "; the bundle \"" + Printable(name) + "\" is in place, but a power cut may still undo that" +
                (marked.ok() ? std::string()
                             : "; the replaced files stay at " + Printable(folder.entry(*replacedAs)) + " (" +
                                   marked.message() + ")"));
  if (!replacedAs) return std::optional<std::string>();
  Status removed = removeEntry(folder, *replacedAs);
  if (removed.ok()) return std::optional<std::string>();
  return std::optional<std::string>(marked.ok() ? removed.message() : removed.message() + ", and " + marked.message());
}

void printInstalled(const Invocation& invocation, const LockedFolder& folder, const std::string& name, bool replaced,
                    const CopyTotals& totals, const std::vector<std::string>& cleaned,
                    const std::optional<std::string>& warning) {
  std::string link = InstallLink(name);
  if (invocation.has("--json")) {
    Json removed = Json::array();
    for (const std::string& c : cleaned) removed.push(c);
    std::fputs(JsonAnswer()
                   .set("installed", name)
                   .set("path", folder.entry(name))
                   .set("replaced", replaced)
                   .set("files", totals.files)
                   .set("size", totals.bytes)
                   .set("link", link)
                   .set("removedLeftovers", removed)
                   .set("warning", warning)
                   .text()
                   .c_str(),
               stdout);
    return;
  }
  for (const std::string& c : cleaned) std::printf("Removed %s, left by an interrupted run.\n", Printable(c).c_str());
  std::printf("%s bundle \"%s\" at %s (%llu %s, %s).\n", replaced ? "Replaced" : "Installed", Printable(name).c_str(),
              Printable(folder.entry(name)).c_str(), static_cast<unsigned long long>(totals.files),
              totals.files == 1 ? "file" : "files", SizeText(totals.bytes).c_str());
  std::printf(
      "The record is unchanged: installing it is the script application's decision. The built-in\n"
      "application installs it and reloads when it receives the link\n"
      "  %s\n"
      "for example with\n"
      "  %s %s\n",
      link.c_str(), ShellQuoted(TavrelPackagePath() + "/Tavrel").c_str(), ShellQuoted(link).c_str());
  if (warning) std::printf("Warning: %s; the next install-bundle removes it.\n", warning->c_str());
}

void printRemoved(const Invocation& invocation, const LockedFolder& folder, const std::string& name, uint64_t size,
                  const std::optional<std::string>& warning) {
  if (invocation.has("--json")) {
    std::fputs(JsonAnswer()
                   .set("removed", name)
                   .set("path", folder.entry(name))
                   .set("size", size)
                   .set("warning", warning)
                   .text()
                   .c_str(),
               stdout);
    return;
  }
  std::printf("Removed bundle \"%s\" (%s) from %s.\n", Printable(name).c_str(), SizeText(size).c_str(),
              Printable(folder.path()).c_str());
  if (warning) std::printf("Warning: %s; the next install-bundle removes it.\n", warning->c_str());
}

}  // namespace

int runInstallBundle(const Invocation& invocation) {
  if (!invocation.operands.empty() && IsDownloadSource(invocation.operands[0])) return runInstallBundleURL(invocation);
  const char* self = invocation.subcommand;
  if (!invocation.values.empty()) return usageError("--sha256, --signature and --timeout go with a URL", self);
  if (invocation.operands.size() != 2) return usageError("install-bundle takes a folder DIR and a bundle NAME", self);
  const std::string& name = invocation.operands[1];
  if (Status named = checkName(name); !named.ok()) return usageError(named.message(), self);
  Result<fs::path> source = bundleSource(invocation.operands[0]);
  if (!source.ok()) return fail(kExitNoInput, source.status().message() + "; nothing installed");

  LockedFolder folder(BundlesFolder());
  if (within(folder.path(), *source))
    return usageError("the folder " + Printable(source->string()) + " holds the bundles folder itself", self);
  if (Status opened = folder.open(true); !opened.ok())
    return fail(kExitIOError, opened.message() + "; nothing installed");
  bundle_record::Inspection found;
  std::optional<bundle_record::Record> record = recordFound(found);
  bool existed = folder.has(name);
  if (existed)
    if (Ended refused = refuseReplacing(folder, name, invocation.has("--replace"), record, found)) return *refused;
  Result<std::vector<std::string>> cleaned = removeLeftovers(folder, record);
  if (!cleaned.ok()) return fail(kExitIOError, cleaned.status().message() + "; nothing installed");

  Result<Copy> copy = copyIn(folder, name, *source);
  if (!copy.ok()) return fail(kExitIOError, copy.status().message() + "; nothing installed");
  Result<std::optional<std::string>> replacedAs = putInPlace(folder, name, copy->temporary, existed);
  if (!replacedAs.ok())
    return fail(replacedAs.status().errorNumber() == EEXIST ? kExitExists : kExitIOError,
                replacedAs.status().message() + "; nothing installed");
  Result<std::optional<std::string>> warning = settle(folder, name, *replacedAs);
  if (!warning.ok()) return fail(kExitIOError, warning.status().message());
  printInstalled(invocation, folder, name, existed, copy->totals, *cleaned, *warning);
  return kExitOK;
}

int runRemoveBundle(const Invocation& invocation) {
  const char* self = invocation.subcommand;
  if (invocation.operands.size() != 1) return usageError("remove-bundle takes one bundle NAME", self);
  const std::string& name = invocation.operands[0];
  if (auto problem = bundle_record::nameProblem(name))
    return usageError("the bundle name \"" + Printable(name) + "\" forms no location: " + *problem, self);
  if (name == bundle_record::builtInName())
    return usageError("\"default\" names the built-in bundle in the package; it cannot be removed", self);

  bundle_record::Inspection found;
  std::optional<bundle_record::Record> record = recordFound(found);
  if (std::optional<int> refused = refusalForNamed(name, record, found, "", "nothing removed")) return *refused;

  LockedFolder folder(BundlesFolder());
  std::error_code error;
  if (!fs::exists(fs::symlink_status(folder.path(), error)))
    return fail(kExitNoInput, "no bundle \"" + Printable(name) + "\" in " + folder.path() + "; nothing removed");
  if (Status opened = folder.open(false); !opened.ok())
    return fail(kExitIOError, opened.message() + "; nothing removed");
  if (!folder.has(name))
    return fail(kExitNoInput, "no bundle \"" + Printable(name) + "\" in " + folder.path() + "; nothing removed");

  BundleListing listing = ListBundles(folder.path(), record);
  uint64_t size = 0;
  for (const InstalledBundle& b : listing.bundles)
    if (b.name == name) size = b.size;
  // Out of sight under its name first, so that no start ever finds half of it.
  Result<std::string> aside = freshEntry(folder, name, kOldMark, false);
  if (!aside.ok()) return fail(kExitIOError, aside.status().message() + "; nothing removed");
  if (Status moved = renameNoReplace(folder, name, *aside, "cannot move " + folder.entry(name) + " aside"); !moved.ok())
    return fail(kExitIOError, moved.message() + "; nothing removed");
  Status marked = markTemporary(folder, *aside);
  if (Status synced = folder.sync(); !synced.ok())
    return fail(kExitIOError,
                synced.message() + "; the bundle \"" + Printable(name) + "\" is out of sight as " + Printable(*aside) +
                    (marked.ok() ? ", which the next install-bundle removes"
                                 : " (" + marked.message() + "), which only a removal by hand takes away"));
  Status removed = removeEntry(folder, *aside);
  printRemoved(invocation, folder, name, size, removed.ok() ? std::nullopt : std::optional(removed.message()));
  return kExitOK;
}

}  // namespace device_tool
