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

#include "bundle_update/bundle_record.h"
#include "platform/foundation/ns_path_utilities.h"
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

std::string errnoText(int error) { return std::strerror(error); }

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

  // Nothing on success, else what failed.
  std::optional<std::string> open(bool create) {
    if (create)
      if (Status made = NSCreateDirectoryPath(path_); !made.ok()) return made.message();
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return "cannot open the folder " + path_ + ": " + errnoText(errno);
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return "cannot lock the folder " + path_ + ": " + errnoText(errno);
    }
    return std::nullopt;
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  std::string entry(const std::string& name) const { return path_ + "/" + name; }
  bool has(const std::string& name) const {
    struct stat st {};
    return ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  }
  // Makes the renames in the folder durable.
  bool sync() const { return ::fsync(fd_) == 0; }

 private:
  std::string path_;
  int fd_ = -1;
};

// A fresh, unused name for an entry of `folder` made from `name` and `mark`; made as an empty folder
// when `make` is true, else only chosen (the caller holds the folder's lock).
std::optional<std::string> freshEntry(const LockedFolder& folder, const std::string& name, const char* mark,
                                      bool make) {
  std::string pattern = folder.entry(temporaryName(name, mark));
  if (make) {
    if (!::mkdtemp(pattern.data())) return std::nullopt;
    return fs::path(pattern).filename().string();
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = temporaryName(name, mark);
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (size_t i = candidate.size() - kSuffixLength; i < candidate.size(); ++i)
      candidate[i] = kLetters[g_random_int_range(0, sizeof kLetters - 1)];
    if (!folder.has(candidate)) return candidate;
  }
  return std::nullopt;
}

// Renames `from` to `to` inside the folder, failing with EEXIST when `to` is there.
int renameNoReplace(const LockedFolder& folder, const std::string& from, const std::string& to) {
  if (::renameat2(folder.fd(), from.c_str(), folder.fd(), to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  // A file system without the flag: under the folder's lock nothing else of ours makes `to`.
  if (folder.has(to)) return EEXIST;
  return ::renameat(folder.fd(), from.c_str(), folder.fd(), to.c_str()) == 0 ? 0 : errno;
}

// Deletes an entry and everything under it; symbolic links are removed, never followed.
std::optional<std::string> removeEntry(const LockedFolder& folder, const std::string& name) {
  std::error_code error;
  fs::remove_all(folder.entry(name), error);
  if (error) return "cannot remove " + folder.entry(name) + ": " + error.message();
  return std::nullopt;
}

// Marks the temporary folder `name` as the tool's own, so that a later run may take it for a leftover.
std::optional<std::string> markTemporary(const LockedFolder& folder, const std::string& name) {
  std::string marker = folder.entry(name) + "/" + kTemporaryMarker;
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return "cannot mark " + folder.entry(name) + " as a temporary folder: " + errnoText(errno);
  ::close(fd);
  return std::nullopt;
}

struct CopyTotals {
  uint64_t files = 0;
  uint64_t bytes = 0;
};

// Counts what `root` holds, and makes every file and folder under it durable.
std::optional<std::string> syncTree(const std::string& root, CopyTotals& totals) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return "cannot open " + root + ": " + errnoText(errno);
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
    return "cannot read back " + root + ": " + error.message();
  }
  // One syncfs(2) writes out every file of the copy, however many there are, where a fsync per file
  // would wait for the disk once per file.
  bool synced = ::syncfs(fd) == 0 && ::fsync(fd) == 0;
  int syncError = errno;
  ::close(fd);
  if (!synced) return "cannot write " + root + " to disk: " + errnoText(syncError);
  return std::nullopt;
}

// Why `name` cannot be a downloaded bundle's name, or nothing.
std::optional<std::string> nameRefusal(const std::string& name) {
  if (auto problem = bundle_record::nameProblem(name))
    return "the bundle name \"" + Printable(name) + "\" forms no location: " + *problem;
  if (name == bundle_record::builtInName())
    return "\"default\" names the built-in bundle in the package, not a downloaded one";
  if (IsLeftoverName(name))
    return "the bundle name \"" + Printable(name) + "\" is one the tool uses for its own temporary folders";
  return std::nullopt;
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
std::optional<std::string> firstUncopiable(const fs::path& folder, const fs::path& shownAs, std::error_code& error) {
  std::vector<fs::directory_entry> entries;
  for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator(); it.increment(error))
    entries.push_back(*it);
  if (error) return std::nullopt;
  std::sort(entries.begin(), entries.end());
  for (const fs::directory_entry& entry : entries) {
    fs::file_status status = entry.symlink_status(error);
    if (error) return std::nullopt;
    fs::path shown = shownAs / entry.path().filename();
    if (fs::is_directory(status)) {
      if (auto found = firstUncopiable(entry.path(), shown, error); found || error) return found;
      continue;
    }
    if (fs::is_regular_file(status)) continue;
    const char* kind = fs::is_symlink(status)          ? "a symbolic link"
                       : fs::is_fifo(status)           ? "a FIFO"
                       : fs::is_socket(status)         ? "a socket"
                       : fs::is_character_file(status) ? "a character device"
                       : fs::is_block_file(status)     ? "a block device"
                                                       : "neither a file nor a folder";
    return Printable(shown.string()) + " is " + kind;
  }
  return std::nullopt;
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

int runInstallBundle(const Invocation& invocation) {
  const char* self = invocation.subcommand;
  if (invocation.operands.size() != 2) return usageError("install-bundle takes a folder DIR and a bundle NAME", self);
  const std::string& name = invocation.operands[1];
  bool replace = invocation.has("--replace");
  if (auto refusal = nameRefusal(name)) return usageError(*refusal, self);

  std::error_code error;
  if (!fs::is_directory(invocation.operands[0], error))
    return fail(kExitNoInput, "not a folder: " + Printable(invocation.operands[0]) + "; nothing installed");
  // The folder itself, should DIR be a symbolic link to it; inside it only files and folders are copied.
  const fs::path source = fs::canonical(invocation.operands[0], error);
  if (error) return fail(kExitNoInput, "cannot read " + Printable(invocation.operands[0]) + ": " + error.message());
  if (!fs::is_regular_file(source / kBundleFile, error))
    return fail(kExitNoInput,
                "the folder " + Printable(source.string()) + " holds no " + kBundleFile + "; nothing installed");
  if (std::optional<std::string> uncopiable = firstUncopiable(source, source, error))
    return fail(kExitNoInput,
                *uncopiable + "; install-bundle copies regular files and folders only; nothing installed");
  if (error)
    return fail(kExitNoInput,
                "cannot read " + Printable(source.string()) + ": " + error.message() + "; nothing installed");

  LockedFolder folder(BundlesFolder());
  if (within(folder.path(), source))
    return usageError("the folder " + Printable(source.string()) + " holds the bundles folder itself", self);
  if (auto problem = folder.open(true)) return fail(kExitIOError, *problem + "; nothing installed");

  bool existed = folder.has(name);
  if (existed && !replace)
    return fail(kExitExists, "a bundle \"" + Printable(name) + "\" is already at " + Printable(folder.entry(name)) +
                                 "; --replace replaces it; nothing installed");
  // Read with the lock held, so that no other run of the tool changes the folder meanwhile. A bundle on
  // trial must stay the files that were installed under its count, and a confirmed one must not pass
  // its working mark on to files that never confirmed themselves.
  bundle_record::Inspection found;
  std::optional<bundle_record::Record> record = recordFound(found);
  if (existed)
    if (std::optional<int> refused = refusalForNamed(
            name, record, found, "install the new files under a new name, and let the application install that name; ",
            "nothing installed"))
      return *refused;

  // With the lock held, no other run is at work: whatever temporary folder of the tool is here was left
  // behind.
  std::vector<std::string> cleaned;
  for (const std::string& leftover : ListBundles(folder.path(), record).leftovers) {
    if (auto problem = removeEntry(folder, leftover)) return fail(kExitIOError, *problem + "; nothing installed");
    cleaned.push_back(leftover);
  }

  std::optional<std::string> temporary = freshEntry(folder, name, kPartialMark, true);
  if (!temporary)
    return fail(kExitIOError, "cannot make a temporary folder in " + folder.path() + ": " + errnoText(errno));
  // The copy goes; should it stay, it carries no marker from the unmark on, so the message says where.
  auto abandon = [&](const std::string& problem) {
    std::string left;
    if (auto notRemoved = removeEntry(folder, *temporary)) left = " (" + *notRemoved + "; remove it by hand)";
    return fail(kExitIOError, problem + "; nothing installed" + left);
  };
  if (auto problem = markTemporary(folder, *temporary)) return abandon(*problem);

  // Should a link appear in the source after the look above, it is left out, never followed.
  fs::copy(source, folder.entry(*temporary), fs::copy_options::recursive | fs::copy_options::skip_symlinks, error);
  if (error) return abandon("cannot copy " + Printable(source.string()) + ": " + error.message());
  // The copy is a bundle from here on; the marker is not part of it.
  if (::unlinkat(folder.fd(), (*temporary + "/" + kTemporaryMarker).c_str(), 0) != 0)
    return abandon("cannot unmark " + folder.entry(*temporary) + ": " + errnoText(errno));
  CopyTotals totals;
  if (auto problem = syncTree(folder.entry(*temporary), totals)) return abandon(*problem);

  if (!existed) {
    int rc = renameNoReplace(folder, *temporary, name);
    if (rc == EEXIST) {
      std::string left;
      if (auto notRemoved = removeEntry(folder, *temporary)) left = " (" + *notRemoved + "; remove it by hand)";
      return fail(kExitExists, "a bundle \"" + Printable(name) + "\" appeared meanwhile; nothing installed" + left);
    }
    if (rc != 0) return abandon("cannot rename the copy to " + folder.entry(name) + ": " + errnoText(rc));
  } else if (::renameat2(folder.fd(), temporary->c_str(), folder.fd(), name.c_str(), RENAME_EXCHANGE) != 0) {
    // Without an atomic exchange the name is briefly missing: the old bundle moves aside first.
    if (errno != EINVAL) return abandon("cannot swap the copy with " + folder.entry(name) + ": " + errnoText(errno));
    std::optional<std::string> aside = freshEntry(folder, name, kOldMark, false);
    if (!aside) return abandon("cannot find a free name to move " + folder.entry(name) + " aside");
    if (::renameat(folder.fd(), name.c_str(), folder.fd(), aside->c_str()) != 0)
      return abandon("cannot move " + folder.entry(name) + " aside: " + errnoText(errno));
    if (::renameat(folder.fd(), temporary->c_str(), folder.fd(), name.c_str()) != 0) {
      std::string problem = "cannot rename the copy to " + folder.entry(name) + ": " + errnoText(errno);
      if (::renameat(folder.fd(), aside->c_str(), folder.fd(), name.c_str()) == 0) return abandon(problem);
      int restoreError = errno;
      // The old bundle carries no marker under its temporary name, so no later run takes it for a leftover.
      return abandon(problem + "; the bundle \"" + Printable(name) + "\" was moved aside to " +
                     Printable(folder.entry(*aside)) + " and cannot be put back (" + errnoText(restoreError) +
                     "): its files are whole there and no run of the tool removes them, but no bundle is under its "
                     "name until it is renamed back to " +
                     Printable(folder.entry(name)));
    }
    temporary = aside;
  }
  // The old bundle now carries the temporary name; marked, it is a leftover should this run end here,
  // and once the rename is durable it can go.
  std::optional<std::string> unmarked;
  if (existed) unmarked = markTemporary(folder, *temporary);
  if (!folder.sync())
    return fail(
        kExitIOError,
        "cannot write the folder " + folder.path() + " to disk: " + errnoText(errno) + "; the bundle \"" +
            Printable(name) + "\" is in place, but a power cut may still undo that" +
            (unmarked ? "; the replaced files stay at " + Printable(folder.entry(*temporary)) + " (" + *unmarked + ")"
                      : std::string()));
  std::optional<std::string> leftBehind;
  if (existed) leftBehind = removeEntry(folder, *temporary);

  std::string link = InstallLink(name);
  if (invocation.has("--json")) {
    Json removed = Json::array();
    for (const std::string& c : cleaned) removed.push(c);
    std::fputs(Json::object()
                   .set("installed", name)
                   .set("path", folder.entry(name))
                   .set("replaced", existed)
                   .set("files", totals.files)
                   .set("size", totals.bytes)
                   .set("link", link)
                   .set("removedLeftovers", removed)
                   .set("warning", leftBehind)
                   .text()
                   .c_str(),
               stdout);
  } else {
    for (const std::string& c : cleaned) std::printf("Removed %s, left by an interrupted run.\n", Printable(c).c_str());
    std::printf("%s bundle \"%s\" at %s (%llu %s, %s).\n", existed ? "Replaced" : "Installed", Printable(name).c_str(),
                Printable(folder.entry(name)).c_str(), static_cast<unsigned long long>(totals.files),
                totals.files == 1 ? "file" : "files", SizeText(totals.bytes).c_str());
    std::printf(
        "The record is unchanged: installing it is the script application's decision. The built-in\n"
        "application installs it and reloads when it receives the link\n"
        "  %s\n"
        "for example with\n"
        "  %s %s\n",
        link.c_str(), ShellQuoted(TavrelPackagePath() + "/Tavrel").c_str(), ShellQuoted(link).c_str());
    if (leftBehind) std::printf("Warning: %s; the next install-bundle removes it.\n", leftBehind->c_str());
  }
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
  if (auto problem = folder.open(false)) return fail(kExitIOError, *problem + "; nothing removed");
  if (!folder.has(name))
    return fail(kExitNoInput, "no bundle \"" + Printable(name) + "\" in " + folder.path() + "; nothing removed");

  BundleListing listing = ListBundles(folder.path(), record);
  uint64_t size = 0;
  for (const InstalledBundle& b : listing.bundles)
    if (b.name == name) size = b.size;
  // Out of sight under its name first, so that no start ever finds half of it.
  std::optional<std::string> aside = freshEntry(folder, name, kOldMark, false);
  if (!aside) return fail(kExitIOError, "cannot find a free name to move " + folder.entry(name) + " aside");
  if (int rc = renameNoReplace(folder, name, *aside); rc != 0)
    return fail(kExitIOError, "cannot move " + folder.entry(name) + " aside: " + errnoText(rc) + "; nothing removed");
  std::optional<std::string> unmarked = markTemporary(folder, *aside);
  if (!folder.sync())
    return fail(kExitIOError, "cannot write the folder " + folder.path() + " to disk: " + errnoText(errno) +
                                  "; the bundle \"" + Printable(name) + "\" is out of sight as " + Printable(*aside) +
                                  (unmarked ? " (" + *unmarked + "), which only a removal by hand takes away"
                                            : ", which the next install-bundle removes"));
  std::optional<std::string> leftBehind = removeEntry(folder, *aside);

  if (invocation.has("--json")) {
    std::fputs(Json::object()
                   .set("removed", name)
                   .set("path", folder.entry(name))
                   .set("size", size)
                   .set("warning", leftBehind)
                   .text()
                   .c_str(),
               stdout);
  } else {
    std::printf("Removed bundle \"%s\" (%s) from %s.\n", Printable(name).c_str(), SizeText(size).c_str(),
                Printable(folder.path()).c_str());
    if (leftBehind) std::printf("Warning: %s; the next install-bundle removes it.\n", leftBehind->c_str());
  }
  return kExitOK;
}

}  // namespace device_tool
