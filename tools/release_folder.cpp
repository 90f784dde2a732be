/*
 * Turns a bundle file or folder into a checked, hashed list of files, and stores and verifies them
 * in a published folder under names made from their SHA-256. ReleaseSource::open walks, checks and
 * hashes; its readers then feed PublishedFolder::putFile, and putPatch comes after that because it
 * reads the stored file back. Stored bytes go to a hidden temporary that is synced, renamed and
 * followed by a sync of the folder. Documents change through replace, which compares under a lock.
 * The descriptors a PublishedFolder holds anchor its lookups, and a negative one means that the
 * subfolder does not exist.
 */
#include "tools/release_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "bundle_update/install/release_manifest.h"
#include "bundle_update/record/bundle_layout.h"
#include "platform/foundation/regular_file.h"
#include "platform/foundation/text_escaping.h"
#include "platform/net/sha256.h"
#include "platform/net/zstd.h"
#include "tools/device_tool.h"

namespace device_tool {

namespace {

// replace opens this file to hold a lock on it; it stays in the folder afterwards, and nothing is
// written into it.
constexpr const char* kLockFile = ".publish.lock";
// A folder must hold this file at its top, and a source that is a single file is published under
// this name whatever its own name is.
constexpr const char* kBundleFile = "index.ios.bundle";
constexpr size_t kChunk = 128 * 1024;  // what one read of a streamed file takes
// Work this large says how far it has come.
constexpr size_t kLongFiles = 100;
// 32 shifted by 20 bits is 33,554,432 bytes, or 32 MiB.
constexpr uint64_t kLongBytes = uint64_t{32} << 20;
// O_NOFOLLOW makes a link at the last part fail with ELOOP, and O_NONBLOCK keeps the open from
// waiting on a FIFO. Other kinds of file can still open, so callers look at the descriptor with
// fstat before they read.
constexpr int kOpenToRead = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

std::string joined(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }

// The subfolder `name` of `parent`, made when missing if `create`; never a link.
Result<FileDescriptor> openSubfolder(int parent, const std::string& dir, const char* name, bool create) {
  // EEXIST is no failure here: whatever holds the name is judged by the openat below.
  if (create && mkdirat(parent, name, 0755) != 0 && errno != EEXIST)
    return Status::FromErrno("cannot make " + joined(dir, name), errno);
  FileDescriptor fd(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() >= 0) return fd;
  int error = errno;
  struct stat st {};
  // With O_DIRECTORY and O_NOFOLLOW, a link or a file at the name fails with one of these two
  // errors. The second look finds out what it is, so that the message can say so.
  if (error == ENOTDIR || error == ELOOP) {
    if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
      return Status::Coded(kNotRegular, PrintableText(joined(dir, name)) + " is " + FileKindName(st.st_mode) +
                                            ", not the folder a published folder holds there");
  }
  // The errno stays in the status, since PublishedFolder::open tells a missing subfolder from a
  // real failure by it.
  return Status::FromErrno("cannot open " + joined(dir, name), error);
}

Status notRegular(const std::string& path, mode_t mode) {
  return Status::Coded(kNotRegular, PrintableText(path) + " is " + FileKindName(mode) +
                                        ", not a regular file; a published file must be one (nothing was written)");
}

// The bytes of the regular file `name` in `folder`, never following a link nor waiting on a FIFO;
// nullopt when there is nothing at the name.
Result<std::optional<std::string>> readAt(int folder, const std::string& name, const std::string& shown,
                                          size_t maxBytes) {
  FileDescriptor fd(openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    int error = errno;
    if (error == ENOENT) return std::optional<std::string>();
    struct stat st {};
    // ELOOP can come from O_NOFOLLOW meeting a link, so the kind is known without another look.
    if (error == ELOOP || fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      return notRegular(shown, error == ELOOP ? S_IFLNK : st.st_mode);
    return Status::FromErrno("cannot open " + shown, error);
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return Status::FromErrno("cannot look at " + shown, errno);
  // Asked of the open descriptor, not of the name, so the answer is about the very file that is
  // read below.
  if (!S_ISREG(st.st_mode)) return notRegular(shown, st.st_mode);
  if (static_cast<uint64_t>(st.st_size) > maxBytes)
    return Status::Error(PrintableText(shown) + " holds more than " + std::to_string(maxBytes) + " bytes");
  std::string contents(static_cast<size_t>(st.st_size), '\0');
  size_t length = 0;
  for (;;) {
    // The buffer starts at the size fstat gave and grows when full, up to one byte above the
    // limit, so that a file which grew is noticed. With maxBytes 6000 and 5000 bytes read, it
    // grows to min(10000, 6001) = 6001; a full 6001 then fails the next test. An empty file gets
    // room too, so read is not asked for zero bytes, which would look like the end.
    if (length == contents.size()) contents.resize(std::min(std::max<size_t>(length * 2, 4096), maxBytes + 1));
    if (length > maxBytes)
      return Status::Error(PrintableText(shown) + " holds more than " + std::to_string(maxBytes) + " bytes");
    ssize_t n = ::read(fd.get(), contents.data() + length, contents.size() - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::FromErrno("cannot read " + shown, errno);
    if (n == 0) break;
    length += static_cast<size_t>(n);
  }
  // Cuts off the spare room that was added to find the end.
  contents.resize(length);
  return std::optional<std::string>(std::move(contents));
}

// Writes all of `contents` to `fd`; 0, or the errno of the failure.
int writeAll(int fd, std::string_view contents) {
  // write may take less than it was given, so the loop goes on from where it stopped; empty
  // contents succeed without a call.
  for (size_t done = 0; done < contents.size();) {
    ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : ENOSPC;  // a write of nothing: the disk is full
    done += static_cast<size_t>(n);
  }
  return 0;
}

// The monotonic clock does not jump when the system's time is set, so progress lines keep their
// pace.
int64_t monotonicSeconds() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec;
}

// The failure of opening `name` in `folder` to read it, for a message that says what is there.
Status openFailure(int folder, const std::string& name, const std::string& shown, int error) {
  struct stat st {};
  if (error == ELOOP) return notRegular(shown, S_IFLNK);
  // A regular file that cannot be opened, for want of permission for example, keeps its errno
  // message; the other wording is for things of another kind.
  if (error != ENOENT && fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
    return notRegular(shown, st.st_mode);
  return Status::FromErrno("cannot open " + PrintableText(shown), error);
}

// Reads up to `size` bytes of `fd`; how many (0 at its end), or the error.
Result<size_t> readSome(int fd, uint8_t* data, size_t size, const std::string& shown) {
  // A signal restarts the read. A short read is handed on as it is, so callers loop until they get
  // 0.
  for (;;) {
    ssize_t n = ::read(fd, data, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Status::FromErrno("cannot read " + PrintableText(shown), errno);
  }
}

// The SHA-256 (hex) of what `fd` holds from where it is to its end, and how many bytes that is; at most
// `maxBytes + 1` are read, so that the caller can tell a file that grew.
struct Hashed {
  std::string sha256;
  uint64_t size = 0;
};
Result<Hashed> hashStream(int fd, uint64_t maxBytes, const std::string& shown, Progress* progress = nullptr) {
  Result<net::Sha256> hasher = net::Sha256::begin();
  if (!hasher.ok()) return hasher.status().withContext("cannot hash: ");
  std::vector<uint8_t> buffer(kChunk);
  Hashed hashed;
  // A file of exactly maxBytes gets one more read, which finds its end. A read takes up to kChunk
  // bytes, so the size of a file that grew may pass maxBytes by up to that much: with maxBytes 10
  // and 200,000 bytes there, the loop can stop at 131,072. Callers compare the size with the one
  // they expect.
  while (hashed.size <= maxBytes) {
    Result<size_t> got = readSome(fd, buffer.data(), buffer.size(), shown);
    if (!got.ok()) return got.status();
    if (*got == 0) break;
    hasher->update(buffer.data(), *got);
    hashed.size += *got;
    // Bytes alone are reported; the caller counts the file once it has accepted it.
    if (progress) progress->advance(*got, false);
  }
  unsigned char digest[net::kSha256Bytes];
  hasher->finish(digest);
  hashed.sha256 = HexText(digest, sizeof digest);
  return hashed;
}

// Whether the zstd stream in `fd`, from where it is, decodes to the `size` bytes of the hash `sha256`:
// one or more whole frames, no window above `maxWindowLog` (what a publisher writes), never more than
// `size` bytes decoded; with `prefix`, its first frame is a patch against it. An error only when it
// cannot be read or the decoder cannot start.
Result<bool> decodesTo(int fd, const std::string& sha256, uint64_t size, const std::string& shown,
                       int maxWindowLog = zstd::kWholeFileWindowLog, std::string_view prefix = {}) {
  Result<net::Sha256> hasher = net::Sha256::begin();
  if (!hasher.ok()) return hasher.status().withContext("cannot hash: ");
  net::Sha256& h = *hasher;
  // Decoded bytes go straight into the hash and are not kept, so a large file needs no memory of
  // its own size here.
  Result<zstd::Decoder> decoder = zstd::Decoder::begin(
      size, maxWindowLog,
      [&](const uint8_t* data, size_t n) {
        h.update(data, n);
        return Status::OK();
      },
      prefix);
  if (!decoder.ok()) return decoder.status();
  std::vector<uint8_t> buffer(kChunk);
  for (;;) {
    Result<size_t> got = readSome(fd, buffer.data(), buffer.size(), shown);
    if (!got.ok()) return got.status();
    if (*got == 0) break;
    // A stream the decoder refuses is an answer, not an error: false lets the caller replace the
    // file.
    if (!decoder->feed(buffer.data(), *got).ok()) return false;
  }
  // finish comes after the last chunk, so a stream cut off in the middle of a frame can be
  // refused. The count is compared as well, as a shorter stream of whole frames would end without
  // complaint.
  if (!decoder->finish().ok() || decoder->decoded() != size) return false;
  unsigned char digest[net::kSha256Bytes];
  h.finish(digest);
  return HexText(digest, sizeof digest) == sha256;
}

// A hidden file of this process in `folder` that becomes `name` once committed (synced, then renamed
// over it); removed unless it was. A leftover of a killed run is never a published name.
class Temporary {
 public:
  // The folder's descriptor is borrowed and must stay open as long as this object lives. For the
  // name "abc" in process 42 the temporary is ".abc.tmp-42".
  Temporary(int folder, const std::string& name, std::string shown)
      : folder_(folder),
        name_(name),
        temporary_("." + name + ".tmp-" + std::to_string(getpid())),
        shown_(std::move(shown)) {}
  // A copy would remove the same temporary a second time, perhaps while the other is still writing
  // it.
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  ~Temporary() {
    // This is what cleans up when a caller returns early with an error or decides not to publish.
    if (!committed_) unlinkat(folder_, temporary_.c_str(), 0);
  }

  Status open() {
    // A killed process with the same id may have left this name, and O_EXCL below would then fail.
    unlinkat(folder_, temporary_.c_str(), 0);
    // Opened for reading too, because putPatch decodes what it wrote through the same descriptor.
    file_.reset(openat(folder_, temporary_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file_.get() < 0) return Status::FromErrno("cannot make a temporary file for " + PrintableText(shown_), errno);
    return Status::OK();
  }
  Status write(const uint8_t* data, size_t size) {
    if (int error = writeAll(file_.get(), std::string_view(reinterpret_cast<const char*>(data), size)); error != 0)
      return Status::FromErrno("cannot write " + PrintableText(shown_), error);
    return Status::OK();
  }
  // Open to read what was written too, before it is committed.
  int fd() const { return file_.get(); }
  // Synced and renamed into place; the folder's sync is the caller's.
  Status commit() {
    // The bytes are synced before the rename, so after a crash the final name does not stand for
    // contents that never reached the disk.
    int error = fsync(file_.get()) != 0 ? errno : 0;
    // The file is closed even when the sync failed, and the first error is the one reported. After
    // this the descriptor can no longer be used.
    if (int closed = file_.close(); error == 0) error = closed;
    if (error == 0 && renameat(folder_, temporary_.c_str(), folder_, name_.c_str()) != 0) error = errno;
    if (error != 0) return Status::FromErrno("cannot write " + PrintableText(shown_), error);
    // Set after the rename has worked; on an earlier failure the destructor still removes the
    // temporary.
    committed_ = true;
    return Status::OK();
  }

 private:
  int folder_;
  std::string name_, temporary_, shown_;
  FileDescriptor file_;
  bool committed_ = false;
};

Status changedWhileRead(const std::string& shown) {
  return Status::Coded(kChangedWhileRead, PrintableText(shown) +
                                              " changed while it was read; nothing of it was published (run the "
                                              "command again once it stays as it is)");
}

}  // namespace

// ---- progress

Progress::Progress(std::string what, size_t files, uint64_t bytes)
    : what_(std::move(what)), files_(files), bytes_(bytes), long_(files >= kLongFiles || bytes >= kLongBytes) {}

// Counts in any case, but prints for long work alone and at most once in a second of the monotonic
// clock. Calls between two lines are not lost: the next line shows their sum.
void Progress::advance(uint64_t bytes, bool fileDone) {
  bytesDone_ += bytes;
  if (fileDone) ++filesDone_;
  if (!long_) return;
  int64_t second = monotonicSeconds();
  // `shown_` is tested first, so the first line is printed whatever lastShown_ holds.
  if (shown_ && second == lastShown_) return;
  lastShown_ = second;
  shown_ = true;
  std::fprintf(stderr, "%s: %s %zu of %zu files, %s of %s\n", kProgram, what_.c_str(), filesDone_, files_,
               sizeText(bytesDone_).c_str(), sizeText(bytes_).c_str());
}

void Progress::finish() {
  // Says "done" just when a line was printed before, and gives the planned totals, not the counted
  // ones.
  if (shown_)
    std::fprintf(stderr, "%s: %s %zu files, %s: done\n", kProgram, what_.c_str(), files_, sizeText(bytes_).c_str());
  // A second finish without further progress prints nothing.
  shown_ = false;
}

// ---- the source of a release

std::string ReleaseSource::shown(const SourceFile& file) const { return folder_ ? joined(path_, file.path) : path_; }

// Adds the sizes known so far: those the walk saw, or 0 for a source that is a single file not yet
// hashed.
uint64_t ReleaseSource::totalBytes() const {
  uint64_t total = 0;
  for (const SourceFile& f : files_) total += f.size;
  return total;
}

// Goes down the tree depth first and appends regular files to files_, with paths relative to the
// source. `prefix` is empty at the top and ends in a slash below it. The first entry that cannot
// be published ends the walk, and a folder without files leaves no trace in the release.
Status ReleaseSource::walk(int folder, const std::string& prefix, size_t depth) {
  for (const std::string& name : FolderEntries(folder)) {
    const std::string path = prefix + name;
    const std::string shownPath = joined(path_, path);
    struct stat st {};
    // Links are not followed: a link is seen as a link and refused below as not a regular file.
    if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return Status::FromErrno("cannot look at " + PrintableText(shownPath), errno);
    if (S_ISDIR(st.st_mode)) {
      // Every part takes two bytes at least ("a/"): deeper than this, no path under it can be published.
      if (path.size() >= 255 || depth > 128)
        return Status::Coded(kBadSource, PrintableText(shownPath) +
                                             " is too deep: a path in a release is 255 bytes at most (nothing was "
                                             "published)");
      FileDescriptor sub(openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() < 0 && errno != ENOENT && errno != ENOTDIR && errno != ELOOP)
        return Status::FromErrno("cannot open the folder " + PrintableText(shownPath), errno);
      // Gone, or something else put at its name since it was looked at.
      struct stat opened {};
      // The inode and device must match those seen a moment ago; otherwise another folder has
      // taken the name, and its contents are not what was looked at.
      if (sub.get() < 0 || fstat(sub.get(), &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev)
        return changedWhileRead(shownPath);
      if (Status walked = walk(sub.get(), path + "/", depth + 1); !walked.ok()) return walked;
      continue;
    }
    if (!S_ISREG(st.st_mode))
      return Status::Coded(kNotRegular, PrintableText(shownPath) + " is " + FileKindName(st.st_mode) +
                                            ", not a regular file; a release holds regular files only (nothing was "
                                            "published)");
    if (Status usable = release::checkFilePath(path); !usable.ok())
      return Status::Coded(kBadSource, PrintableText(shownPath) + " cannot be in a release: " + usable.message() +
                                           " (nothing was published)");
    // Tested before the file is added, so exactly kMaxFiles files are allowed and the next one is
    // refused.
    if (files_.size() >= release::kMaxFiles)
      return Status::Coded(kSourceTooLarge, PrintableText(path_) + " holds more than " +
                                                std::to_string(release::kMaxFiles) +
                                                " files, the most one release may hold (nothing was published)");
    if (static_cast<uint64_t>(st.st_size) > bundle_layout::kMaxBundleBytes)
      return Status::Coded(kSourceTooLarge, PrintableText(shownPath) + " holds more than " +
                                                sizeText(bundle_layout::kMaxBundleBytes) +
                                                ", the most one file of a release may (nothing was published)");
    // The hash is still empty and the size provisional; hash() fills in both. The device and inode
    // are kept so that openFile can tell when another file has taken the path.
    files_.push_back({path, "", static_cast<uint64_t>(st.st_size), st.st_dev, st.st_ino});
  }
  return Status::OK();
}

// Opens a source file for hash() and for reader(), and leaves in `st` what the open descriptor is,
// so that callers compare sizes and times of the very file they read.
Result<FileDescriptor> ReleaseSource::openFile(const SourceFile& file, struct stat* st) const {
  const std::string shownPath = shown(file);
  FileDescriptor fd;
  if (!folder_) {
    fd.reset(::open(path_.c_str(), kOpenToRead));
    if (fd.get() < 0) return openFailure(AT_FDCWD, path_, shownPath, errno);
  } else {
    // Part by part from the folder, following no link: what the walk saw, or a refusal.
    FileDescriptor parent;
    int at = root_.get();
    size_t start = 0;
    // For "assets/img/a.png" the loop opens "assets", then "img" inside it, and leaves "a.png" for
    // the last open. O_NOFOLLOW covers just the last part of a path, so opening the whole path at
    // once would follow a link put in place of a folder.
    for (size_t slash; (slash = file.path.find('/', start)) != std::string::npos; start = slash + 1) {
      std::string part = file.path.substr(start, slash - start);
      // The openat is evaluated before reset lets go of the previous folder, so `at` is still open
      // when it is used.
      parent.reset(openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (parent.get() < 0 && errno != ENOENT && errno != ENOTDIR && errno != ELOOP)
        return Status::FromErrno("cannot open the folder of " + PrintableText(shownPath), errno);
      if (parent.get() < 0) return changedWhileRead(shownPath);  // a folder the walk saw is not one now
      at = parent.get();
    }
    std::string name = file.path.substr(start);
    fd.reset(openat(at, name.c_str(), kOpenToRead));
    if (fd.get() < 0) {
      // The walk saw this file, so its absence now means that the source changed.
      if (errno == ENOENT) return changedWhileRead(shownPath);
      return openFailure(at, name, shownPath, errno);
    }
  }
  if (fstat(fd.get(), st) != 0) return Status::FromErrno("cannot look at " + PrintableText(shownPath), errno);
  if (!S_ISREG(st->st_mode)) return notRegular(shownPath, st->st_mode);
  // An inode of 0 marks a single-file source before its first hashing, when there is nothing to
  // compare with yet. From then on it is held to the file that was hashed.
  if (file.inode != 0 && (st->st_ino != file.inode || st->st_dev != file.device)) return changedWhileRead(shownPath);
  return fd;
}

// Hashes one file and accepts the result if the file looks the same before and after. The entry is
// changed at the very end, so a failure leaves it as it was.
Status ReleaseSource::hash(SourceFile& file, Progress& progress) const {
  const std::string shownPath = shown(file);
  struct stat before {};
  Result<FileDescriptor> fd = openFile(file, &before);
  if (!fd.ok()) return fd.status();
  // The size is tested here again because a single-file source never went through the walk, and a
  // file in a folder may have grown since.
  if (static_cast<uint64_t>(before.st_size) > bundle_layout::kMaxBundleBytes)
    return Status::Coded(kSourceTooLarge, PrintableText(shownPath) + " holds more than " +
                                              sizeText(bundle_layout::kMaxBundleBytes) +
                                              ", the most one file of a release may (nothing was published)");
  Result<Hashed> hashed = hashStream(fd->get(), static_cast<uint64_t>(before.st_size), shownPath, &progress);
  if (!hashed.ok()) return hashed.status();
  struct stat after {};
  if (fstat(fd->get(), &after) != 0) return Status::FromErrno("cannot look at " + PrintableText(shownPath), errno);
  // Three signs of a change: the bytes read differ from the size at the start, the size at the end
  // differs, or the modification time moved, even by nanoseconds. The time catches a file
  // rewritten at the same length.
  if (hashed->size != static_cast<uint64_t>(before.st_size) || after.st_size != before.st_size ||
      after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec)
    return changedWhileRead(shownPath);
  // The hash, size and identity are recorded together; reader() later refuses a file that no
  // longer fits the size or the identity.
  file.sha256 = hashed->sha256;
  file.size = hashed->size;
  file.device = before.st_dev;
  file.inode = before.st_ino;
  // hashStream has already reported the bytes, so just the file is counted here.
  progress.advance(0, true);
  return Status::OK();
}

// Lists the source, checks its layout, then hashes the files, so a folder that cannot be published
// is refused before its contents are read. The source is returned after every file in it has been
// hashed.
Result<ReleaseSource> ReleaseSource::open(const std::string& path) {
  ReleaseSource source;
  source.path_ = path;
  struct stat st {};
  // stat follows links, so a link to a folder is taken as that folder. A path that does not exist
  // counts as a single file here and fails when hash() opens it.
  source.folder_ = stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (!source.folder_) {
    // Size, device and inode are zero until hash() sets them.
    source.files_.push_back({kBundleFile, "", 0, 0, 0});
  } else {
    source.root_.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (source.root_.get() < 0) return Status::FromErrno("cannot open the folder " + PrintableText(path), errno);
    if (Status walked = source.walk(source.root_.get(), "", 0); !walked.ok()) return walked;
    // The order in which a folder lists its entries is not fixed; sorting by path makes the list
    // the same for the same files.
    std::sort(source.files_.begin(), source.files_.end(),
              [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
    // The hashes are still empty in this list: it is made for the check of the paths and sizes as
    // a set.
    std::vector<release::File> set;
    for (const SourceFile& f : source.files_) set.push_back({f.path, "", f.size, {}, std::nullopt});
    if (Status laidOut = release::checkFileSet(set); !laidOut.ok())
      return Status::Coded(
          kBadSource, PrintableText(path) + " cannot be published: " + laidOut.message() + " (nothing was published)");
    // The whole path is compared, so a bundle of that name in a subfolder does not count.
    if (std::none_of(source.files_.begin(), source.files_.end(),
                     [](const SourceFile& f) { return f.path == kBundleFile; }))
      return Status::Coded(kNoBundle, PrintableText(path) + " holds no regular file " + kBundleFile +
                                          " at its top: a release's bundle folder starts with it (nothing was "
                                          "published)");
  }
  // For a single file the planned size is still 0 and the count 1, below both thresholds, so its
  // hashing prints no progress.
  Progress progress("hashing", source.files_.size(), source.totalBytes());
  for (SourceFile& f : source.files_)
    if (Status hashed = source.hash(f, progress); !hashed.ok()) return hashed;
  progress.finish();
  return source;
}

// Opens the file anew and gives a callable that reads it from the start. The callable holds what
// it needs itself and does not refer back to the source or the entry.
Result<ByteReader> ReleaseSource::reader(const SourceFile& file) const {
  struct stat st {};
  Result<FileDescriptor> opened = openFile(file, &st);
  if (!opened.ok()) return opened.status();
  if (static_cast<uint64_t>(st.st_size) != file.size) return changedWhileRead(shown(file));
  // The descriptor and the count are shared, so copies of the callable read on from one place, and
  // the file stays open until the last copy is gone.
  auto fd = std::make_shared<FileDescriptor>(std::move(opened).value());
  auto count = std::make_shared<uint64_t>(0);
  std::string shownPath = shown(file);
  uint64_t size = file.size;
  return ByteReader([fd, count, shownPath, size](uint8_t* data, size_t n) -> Result<size_t> {
    Result<size_t> got = readSome(fd->get(), data, n, shownPath);
    if (!got.ok()) return got;
    *count += *got;
    // Bytes beyond the hashed size are refused at once. A file that ends early is not noticed
    // here: the reader returns 0 as usual, and putFile compares the count and the hash.
    if (*count > size) return changedWhileRead(shownPath);
    return got;
  });
}

// ---- the published folder

Status writeNewFile(const std::string& path, std::string_view contents, mode_t mode) {
  // O_EXCL means that an existing file is never overwritten: the call fails and leaves it as it
  // was.
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (file.get() < 0) return Status::FromErrno("cannot make " + PrintableText(path), errno);
  int error = writeAll(file.get(), contents);
  if (error == 0 && fsync(file.get()) != 0) error = errno;
  // The first error counts, and close is called whatever came before.
  if (int closed = file.close(); error == 0) error = closed;
  if (error != 0) {
    unlink(path.c_str());
    return Status::FromErrno("cannot write " + PrintableText(path), error);
  }
  // Gives "out/" for "out/update-key", "/" for "/update-key" and "." for a bare name, so the
  // folder that received the new entry is the one synced.
  std::string parent = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);
  FileDescriptor folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // At this point the file is complete under its name; a failure here means that its entry may not
  // survive a crash, and the file is not removed.
  if (folder.get() < 0 || fsync(folder.get()) != 0)
    return Status::FromErrno("cannot sync the folder of " + PrintableText(path), errno);
  return Status::OK();
}

Result<PublishedFolder> PublishedFolder::open(const std::string& dir, bool create) {
  PublishedFolder folder;
  folder.path_ = dir;
  // Makes the last part of the path alone; a missing parent is an error. A folder that is already
  // there is used as it is.
  if (create && mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return Status::FromErrno("cannot make " + PrintableText(dir), errno);
  // DIR itself is the caller's to name, a link included; what is inside it is the folder's own.
  folder.dir_.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.dir_.get() < 0) return Status::FromErrno("cannot open the folder " + PrintableText(dir), errno);
  // The two subfolders are opened once and kept, so later lookups start from these descriptors and
  // a link put at their names afterwards leads nowhere else.
  for (auto [name, fd] :
       {std::pair{release::kFilesFolder, &folder.files_}, std::pair{release::kChannelsFolder, &folder.channels_}}) {
    Result<FileDescriptor> opened = openSubfolder(folder.dir_.get(), dir, name, create);
    if (!opened.ok()) {
      // A folder that was never published into has neither yet: reading it finds no documents.
      if (!create && IsNoSuchFile(opened.status())) continue;
      return opened.status();
    }
    *fd = std::move(opened).value();
  }
  return folder;
}

// Gives a path relative to the published folder, the form that read and replace take; place() then
// finds the descriptor for it.
std::string PublishedFolder::channelDocument(std::string_view channel) {
  return std::string(release::kChannelsFolder) + "/" + std::string(channel) + release::kSignedSuffix;
}

std::string PublishedFolder::keyListDocument() { return release::kKeyListFile; }

std::vector<std::string> PublishedFolder::channels() const {
  std::vector<std::string> names;
  if (channels_.get() < 0) return names;
  const std::string suffix = release::kSignedSuffix;
  for (const std::string& entry : FolderEntries(channels_.get())) {
    // An entry no longer than the suffix has no channel name before it. Temporaries of writeWhole
    // end in a process id, so they do not match the suffix either.
    if (entry.size() <= suffix.size() || entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    std::string name = entry.substr(0, entry.size() - suffix.size());
    // A file whose name could not be a channel's is passed over without an error.
    if (release::checkChannelName(name).ok()) names.push_back(name);
  }
  return names;
}

// Splits a relative path into the open folder that holds it and the name inside. With the channels
// prefix, "x.json" after the slash comes back with the channels_ descriptor; a path with neither
// prefix belongs to the top folder. The descriptor may be negative when the subfolder is missing,
// which read() tests for.
std::pair<int, std::string> PublishedFolder::place(const std::string& relative) const {
  for (auto [prefix, fd] :
       {std::pair{release::kFilesFolder, files_.get()}, std::pair{release::kChannelsFolder, channels_.get()}}) {
    std::string start = std::string(prefix) + "/";
    if (relative.compare(0, start.size(), start) == 0) return {fd, relative.substr(start.size())};
  }
  return {dir_.get(), relative};
}

Result<std::optional<std::string>> PublishedFolder::read(const std::string& relative, size_t maxBytes) const {
  auto [folder, name] = place(relative);
  if (folder < 0) return std::optional<std::string>();  // the folder that would hold it is not there yet
  return readAt(folder, name, joined(path_, relative), maxBytes);
}

// Puts a document in place in one step: a reader of the name sees the old contents or the new, not
// a mixture. It takes no lock itself; replace() calls it with the lock held.
Status PublishedFolder::writeWhole(int folder, const std::string& name, std::string_view contents) const {
  // Hidden, and of this process alone: a leftover of a killed run is never a published name.
  std::string temporary = "." + name + ".tmp-" + std::to_string(getpid());
  std::string shown = joined(path_, name);
  unlinkat(folder, temporary.c_str(), 0);
  FileDescriptor file(openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (file.get() < 0) return Status::FromErrno("cannot make a temporary file for " + PrintableText(shown), errno);
  int error = writeAll(file.get(), contents);
  // Hosts make a document's ETag and Last-Modified from its size and time in whole seconds: a second
  // change within the second the first was made would look unchanged to every device (a 304). So
  // the new file is always at least a second younger than the one it replaces.
  struct stat before {};
  if (error == 0 && fstatat(folder, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0) {
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[1]);
    // When the old file is from 100.9 and it is now 100.95, both fall in second 100 and the new
    // file gets 101.0. The same holds if the clock was set back to 90: the result is 101.0, so the
    // time in seconds always moves forward.
    if (times[1].tv_sec <= before.st_mtim.tv_sec) times[1] = {before.st_mtim.tv_sec + 1, 0};
    times[0] = times[1];
    // The times are set after the writing, which would move them again, and before the sync, so
    // that they are stored with the contents.
    if (futimens(file.get(), times) != 0) error = errno;
  }
  if (error == 0 && fsync(file.get()) != 0) error = errno;
  if (int closed = file.close(); error == 0) error = closed;
  if (error == 0 && renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) error = errno;
  // Up to here the old document is untouched, so dropping the temporary is enough.
  if (error != 0) {
    unlinkat(folder, temporary.c_str(), 0);
    return Status::FromErrno("cannot write " + PrintableText(shown), error);
  }
  // The rename is durable only once the folder is.
  if (fsync(folder) != 0) return Status::FromErrno("cannot sync the folder of " + PrintableText(shown), errno);
  return Status::OK();
}

// Reads the stored file through and compares it with its name. The callers tell the outcomes
// apart: ENOENT means nothing is there and kWrongFile means other bytes, both of which putFile and
// putBytes mend by writing; any other failure is passed up.
Status PublishedFolder::checkFile(const std::string& sha256, uint64_t size) const {
  std::string relative = std::string(release::kFilesFolder) + "/" + sha256;
  std::string shown = joined(path_, relative);
  // A missing subfolder is reported with the same error number as a missing file.
  if (files_.get() < 0) return Status::Error("there is no " + PrintableText(shown), ENOENT);
  FileDescriptor fd(openat(files_.get(), sha256.c_str(), kOpenToRead));
  if (fd.get() < 0) {
    int error = errno;
    if (error == ENOENT) return Status::FromErrno("cannot look at " + PrintableText(shown), error);
    return openFailure(files_.get(), sha256, shown, error);
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return Status::FromErrno("cannot look at " + PrintableText(shown), errno);
  if (!S_ISREG(st.st_mode)) return notRegular(shown, st.st_mode);
  // The size is compared first, which spares the hashing of a file that cannot match.
  if (static_cast<uint64_t>(st.st_size) != size)
    return Status::Coded(kWrongFile, PrintableText(shown) + " does not hold the file of that hash");
  Result<Hashed> hashed = hashStream(fd.get(), size, shown);
  if (!hashed.ok()) return hashed.status();
  if (hashed->size != size || hashed->sha256 != sha256)
    return Status::Coded(kWrongFile, PrintableText(shown) + " does not hold the file of that hash");
  return Status::OK();
}

// Gives the stored size of the compressed form if it decodes to exactly the file, and nullopt both
// when it is missing and when it is damaged. Errors are left for things that are not regular files
// or cannot be read.
Result<std::optional<uint64_t>> PublishedFolder::wholeCompressed(const std::string& sha256, uint64_t size) const {
  std::string name = release::compressedName(sha256);
  std::string shown = joined(path_, std::string(release::kFilesFolder) + "/" + name);
  if (files_.get() < 0) return std::optional<uint64_t>();
  FileDescriptor fd(openat(files_.get(), name.c_str(), kOpenToRead));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<uint64_t>();
    return openFailure(files_.get(), name, shown, errno);
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return Status::FromErrno("cannot look at " + PrintableText(shown), errno);
  if (!S_ISREG(st.st_mode)) return notRegular(shown, st.st_mode);
  Result<bool> whole = decodesTo(fd.get(), sha256, size, shown);
  if (!whole.ok()) return whole.status();
  if (!*whole) return std::optional<uint64_t>();
  // The size of the .zst itself, which is what a device downloads, not the size of the decoded
  // file.
  return std::optional<uint64_t>(static_cast<uint64_t>(st.st_size));
}

Status PublishedFolder::checkCompressed(const std::string& sha256, uint64_t size, uint64_t zstdSize) const {
  std::string name = release::compressedName(sha256);
  std::string shown = joined(path_, std::string(release::kFilesFolder) + "/" + name);
  struct stat st {};
  // wholeCompressed answers nullopt for a missing and for a damaged file alike; this look
  // beforehand gives a missing one its own error.
  if (files_.get() < 0 || fstatat(files_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Status::FromErrno("cannot look at " + PrintableText(shown), files_.get() < 0 ? ENOENT : errno);
  if (!S_ISREG(st.st_mode)) return notRegular(shown, st.st_mode);
  Result<std::optional<uint64_t>> whole = wholeCompressed(sha256, size);
  if (!whole.ok()) return whole.status();
  // An empty optional is unequal to any number, so this one test catches a form that does not
  // decode and one of another size.
  if (*whole != zstdSize)
    return Status::Coded(kWrongFile, PrintableText(shown) + " is not the compressed form of that hash");
  return Status::OK();
}

// Gives nullopt when the bytes need a window above kPatchWindowLog; putPatch passes the old and
// the new file's sizes together.
std::optional<int> patchWindowLog(uint64_t bytes) { return zstd::windowLogFor(bytes, release::kPatchWindowLog); }

// Stores bytes that are already in memory. They are not hashed before they are written, so the
// caller must pass the hash of exactly these bytes.
Status PublishedFolder::putBytes(const std::string& sha256, std::string_view bytes) const {
  Status there = checkFile(sha256, bytes.size());
  if (there.ok()) return there;
  // Something that is not a regular file, or cannot be read, is reported and not replaced.
  if (there.code() != kWrongFile && there.errorNumber() != ENOENT) return there;
  const std::string shown = joined(path_, std::string(release::kFilesFolder) + "/" + sha256);
  Temporary file(files_.get(), sha256, shown);
  if (Status made = file.open(); !made.ok()) return made;
  if (Status written = file.write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()); !written.ok())
    return written;
  if (Status committed = file.commit(); !committed.ok()) return committed;
  // The rename lasts through a crash once the folder has been synced too.
  if (fsync(files_.get()) != 0) return Status::FromErrno("cannot sync the folder of " + PrintableText(shown), errno);
  return Status::OK();
}

// Gives the bytes if they are there, within maxBytes, and match the hash. The other cases give
// nullopt, so a caller cannot tell a missing file from one that is too large or damaged.
Result<std::optional<std::string>> PublishedFolder::readWhole(const std::string& sha256, uint64_t maxBytes) const {
  const std::string shown = joined(path_, std::string(release::kFilesFolder) + "/" + sha256);
  if (files_.get() < 0) return std::optional<std::string>();
  FileDescriptor fd(openat(files_.get(), sha256.c_str(), kOpenToRead));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return openFailure(files_.get(), sha256, shown, errno);
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return Status::FromErrno("cannot look at " + PrintableText(shown), errno);
  if (!S_ISREG(st.st_mode)) return notRegular(shown, st.st_mode);
  if (static_cast<uint64_t>(st.st_size) > maxBytes) return std::optional<std::string>();
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t length = 0;
  // Reads no further than the size seen at the start; bytes added meanwhile are left out, and the
  // hash decides about the rest.
  while (length < bytes.size()) {
    Result<size_t> got =
        readSome(fd.get(), reinterpret_cast<uint8_t*>(bytes.data()) + length, bytes.size() - length, shown);
    if (!got.ok()) return got.status();
    if (*got == 0) break;
    length += *got;
  }
  if (length != bytes.size()) return std::optional<std::string>();  // cut short meanwhile: not that file
  unsigned char digest[net::kSha256Bytes];
  if (Status hashed = net::sha256(bytes.data(), bytes.size(), digest); !hashed.ok())
    return hashed.withContext("cannot hash: ");
  if (HexText(digest, sizeof digest) != sha256) return std::optional<std::string>();
  return std::optional<std::string>(std::move(bytes));
}

// Works as wholeCompressed does, with `base` as the decoder's prefix and the wider window of
// patches. `base` has to be the very bytes the patch was made from, or the decoding gives
// something else and the answer is nullopt.
Result<std::optional<uint64_t>> PublishedFolder::wholePatch(const std::string& name, const std::string& sha256,
                                                            uint64_t size, std::string_view base) const {
  const std::string shown = joined(path_, std::string(release::kFilesFolder) + "/" + name);
  if (files_.get() < 0) return std::optional<uint64_t>();
  FileDescriptor fd(openat(files_.get(), name.c_str(), kOpenToRead));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<uint64_t>();
    return openFailure(files_.get(), name, shown, errno);
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return Status::FromErrno("cannot look at " + PrintableText(shown), errno);
  if (!S_ISREG(st.st_mode)) return notRegular(shown, st.st_mode);
  Result<bool> whole = decodesTo(fd.get(), sha256, size, shown, release::kPatchWindowLog, base);
  if (!whole.ok()) return whole.status();
  if (!*whole) return std::optional<uint64_t>();
  return std::optional<uint64_t>(static_cast<uint64_t>(st.st_size));
}

// Gives the size of a patch that is worth fetching, or nullopt when there is none smaller than
// `below`. The target is read from the published folder, so putFile must have stored it before. A
// new patch gets its public name after it has been decoded and has given the right file.
Result<std::optional<uint64_t>> PublishedFolder::putPatch(const std::string& sha256, uint64_t size,
                                                          const std::string& from, std::string_view base, int level,
                                                          uint64_t below, Progress* progress) const {
  const std::string name = release::patchName(sha256, from);
  const std::string shown = joined(path_, std::string(release::kFilesFolder) + "/" + name);
  const std::string shownFile = joined(path_, std::string(release::kFilesFolder) + "/" + sha256);
  // The window has to span the old and the new file together, so the two sizes are added.
  std::optional<int> windowLog = patchWindowLog(base.size() + size);
  if (!windowLog)
    return Status::Error("no patch to " + PrintableText(shownFile) + " can be made from the file " + from +
                         ": together they are above the window a patch may have");
  // One that verifies is kept (an earlier publish made it); anything else there is replaced.
  Result<std::optional<uint64_t>> there = wholePatch(name, sha256, size, base);
  if (!there.ok()) return there.status();
  // A verified patch stays on disk even if it is too large for this caller; it is just not
  // reported.
  if (*there) return **there < below ? *there : std::optional<uint64_t>();

  FileDescriptor file(openat(files_.get(), sha256.c_str(), kOpenToRead));
  if (file.get() < 0) return openFailure(files_.get(), sha256, shownFile, errno);
  struct stat st {};
  if (fstat(file.get(), &st) != 0) return Status::FromErrno("cannot look at " + PrintableText(shownFile), errno);
  if (!S_ISREG(st.st_mode)) return notRegular(shownFile, st.st_mode);
  // Just the size is compared here. Other bytes of the same length are caught further down, when
  // the finished patch is decoded against the hash.
  if (static_cast<uint64_t>(st.st_size) != size)
    return Status::Coded(kWrongFile, PrintableText(shownFile) + " does not hold the file of that hash");
  Temporary patch(files_.get(), name, shown);
  if (Status made = patch.open(); !made.ok()) return made;
  uint64_t written = 0;
  bool tooLarge = false;
  // Keeps the error of the reading or writing below, since the compressor reports a callback's
  // failure as one of its own.
  Status failed;
  Status done = zstd::compress(
      level, size,
      [&](uint8_t* data, size_t n) -> Result<size_t> {
        Result<size_t> got = readSome(file.get(), data, n, shownFile);
        if (!got.ok()) failed = got.status();
        if (got.ok() && progress) progress->advance(*got, false);
        return got;
      },
      [&](const uint8_t* data, size_t n) -> Status {
        written += n;
        // No smaller than what a device fetches without it: nobody would take it, so it stops here.
        if (written >= below) {
          // With below 1000, pieces of 600 and 400 bytes bring the sum to 1000 and end it here,
          // before the second is written. An error is the way to stop the compressor; the flag
          // marks it as a decision, not a failure.
          tooLarge = true;
          return failed = Status::Error("the patch is no smaller than the file");
        }
        if (Status put = patch.write(data, n); !put.ok()) return failed = put;
        return Status::OK();
      },
      base, *windowLog);
  // Asked before `failed`, which is set in this case too. The temporary is removed when `patch`
  // goes out of scope.
  if (tooLarge) return std::optional<uint64_t>();
  if (!failed.ok()) return failed;
  if (!done.ok()) return done.withContext("cannot make the patch " + PrintableText(shown) + ": ");
  // Applied as a device applies it before anyone may fetch it: a patch that does not give the file
  // would make every device that takes it fetch the file after all.
  if (lseek(patch.fd(), 0, SEEK_SET) != 0)
    return Status::FromErrno("cannot read back the patch made for " + PrintableText(shown), errno);
  // The descriptor was moved back to the start, because the decoding begins from where it stands.
  Result<bool> verified = decodesTo(patch.fd(), sha256, size, shown, release::kPatchWindowLog, base);
  if (!verified.ok()) return verified.status();
  if (!*verified)
    return Status::Error("the patch made for " + PrintableText(shown) +
                         " does not give the file it was made for; nothing of it was published");
  // The commit closes the descriptor, so the reading back had to come before it.
  if (Status committed = patch.commit(); !committed.ok()) return committed;
  if (fsync(files_.get()) != 0) return Status::FromErrno("cannot sync the folder of " + PrintableText(shown), errno);
  return std::optional<uint64_t>(written);
}

// Verifies a published patch as a device would use it: reads the old file, applies the patch to
// it, and compares the result with the hash and the patch's size with the announced one.
Status PublishedFolder::checkPatch(const std::string& sha256, uint64_t size, const std::string& from,
                                   uint64_t patchSize) const {
  const std::string name = release::patchName(sha256, from);
  const std::string shown = joined(path_, std::string(release::kFilesFolder) + "/" + name);
  struct stat st {};
  if (files_.get() < 0 || fstatat(files_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Status::FromErrno("cannot look at " + PrintableText(shown), files_.get() < 0 ? ENOENT : errno);
  if (!S_ISREG(st.st_mode)) return notRegular(shown, st.st_mode);
  uint64_t window = uint64_t{1} << release::kPatchWindowLog;
  // The two files must fit the window together, as when the patch was made. With a window of 100
  // and a file of 30 bytes, the base may have 70; a file as large as the window leaves 0, which no
  // base but an empty one meets.
  Result<std::optional<std::string>> base = readWhole(from, size < window ? window - size : 0);
  if (!base.ok()) return base.status();
  if (!*base)
    return Status::Coded(kWrongFile, PrintableText(shown) + " cannot be checked: files/" + from +
                                         ", the file it applies to, is not there whole");
  Result<std::optional<uint64_t>> whole = wholePatch(name, sha256, size, **base);
  if (!whole.ok()) return whole.status();
  // An empty optional differs from any size, so a patch that does not decode ends here as well.
  if (*whole != patchSize)
    return Status::Coded(kWrongFile, PrintableText(shown) + " is not the patch to that hash from " + from);
  return Status::OK();
}

// Stores the file and its compressed form, writing just what is missing or damaged. New bytes stay
// in hidden temporaries until the source has been read to its end and its hash is right, so a
// source that changed meanwhile leaves the published names alone.
Result<PutOutcome> PublishedFolder::putFile(const std::string& sha256, uint64_t size, const ByteReader& read,
                                            const std::string& from, int level, Progress* progress) const {
  Status there = checkFile(sha256, size);
  if (!there.ok() && there.code() != kWrongFile && there.errorNumber() != ENOENT) return there;
  // Nothing there, or bytes that are not the file's (a torn copy of another tool): the file goes in.
  const bool needFile = !there.ok();
  Result<std::optional<uint64_t>> compressed = wholeCompressed(sha256, size);
  if (!compressed.ok()) return compressed.status();
  // A .zst that does not decode to the file (torn, or of other bytes) is replaced.
  const bool needCompressed = !compressed->has_value();
  PutOutcome outcome;
  // A compressed form is reported when it saves something; one that is valid but no smaller stays
  // where it is and goes unmentioned.
  if (!needCompressed && **compressed < size) outcome.zstdSize = **compressed;
  if (!needFile && !needCompressed) {
    // Nothing is read from the source in this case, so the whole size is reported at once to keep
    // the totals right.
    if (progress) progress->advance(size, true);
    return outcome;
  }

  const std::string shownFile = joined(path_, std::string(release::kFilesFolder) + "/" + sha256);
  const std::string name = release::compressedName(sha256);
  // Either may stay empty. If just the compressed form is missing, the source is still read
  // through and hashed, but the file itself is not written again.
  std::optional<Temporary> file, packed;
  if (needFile) {
    file.emplace(files_.get(), sha256, shownFile);
    if (Status made = file->open(); !made.ok()) return made;
  }
  if (needCompressed) {
    packed.emplace(files_.get(), name, joined(path_, std::string(release::kFilesFolder) + "/" + name));
    if (Status made = packed->open(); !made.ok()) return made;
  }
  Result<net::Sha256> hasher = net::Sha256::begin();
  if (!hasher.ok()) return hasher.status().withContext("cannot hash: ");
  // One reading of the source for the hash, the file and its compressed form. `failed` keeps an error
  // of the reading or writing, which the compressor passes on only as its own.
  uint64_t count = 0, packedBytes = 0;
  Status failed;
  // Hands on the next piece of the source and, on the way, counts it, hashes it and writes it to
  // the file's temporary. Whoever drives the reading, the compressor or the plain loop below, the
  // same steps happen once for each piece.
  auto pull = [&](uint8_t* data, size_t n) -> Result<size_t> {
    Result<size_t> got = read(data, n);
    if (!got.ok()) return failed = got.status();
    count += *got;
    // Tested before the piece is hashed or written, so a source that grew does not fill the disk.
    if (count > size) return failed = changedWhileRead(from);
    hasher->update(data, *got);
    if (file)
      if (Status written = file->write(data, *got); !written.ok()) return failed = written;
    if (progress) progress->advance(*got, false);
    return got;
  };
  if (packed) {
    Status done = zstd::compress(level, size, pull, [&](const uint8_t* data, size_t n) {
      // Counts the compressed size, which decides below whether that form is published.
      packedBytes += n;
      if (Status written = packed->write(data, n); !written.ok()) return failed = written;
      return Status::OK();
    });
    // The error kept by the callbacks comes first, as it says what went wrong; the compressor's
    // own status would hide it.
    if (!failed.ok()) return failed;
    // A file shorter than its size leaves the frame short of the size it promised.
    if (!done.ok() && count != size) return changedWhileRead(from);
    if (!done.ok()) return done.withContext("cannot compress " + PrintableText(shownFile) + ": ");
  } else {
    // Without a compressor nothing asks for data, so this loop drives pull until the source ends.
    std::vector<uint8_t> buffer(kChunk);
    for (;;) {
      Result<size_t> got = pull(buffer.data(), buffer.size());
      if (!got.ok()) return got.status();
      if (*got == 0) break;
    }
  }
  unsigned char digest[net::kSha256Bytes];
  hasher->finish(digest);
  // The last test before anything becomes visible: the count finds a source that ended early, the
  // hash one whose bytes changed at the same length.
  if (count != size || HexText(digest, sizeof digest) != sha256) return changedWhileRead(from);

  // The file before its compressed form: a host never holds a .zst of a file it does not hold.
  if (file)
    if (Status committed = file->commit(); !committed.ok()) return committed;
  // A compressed form no smaller than the file is not published: nobody would fetch it.
  if (packed && packedBytes < size) {
    // When this branch is not taken, zstdSize stays empty and the destructor of `packed` removes
    // the temporary.
    if (Status committed = packed->commit(); !committed.ok()) return committed;
    outcome.zstdSize = packedBytes;
  }
  // The renames are durable only once the folder is.
  if (fsync(files_.get()) != 0)
    return Status::FromErrno("cannot sync the folder of " + PrintableText(shownFile), errno);
  // pull has reported the bytes already; this counts the file.
  if (progress) progress->advance(0, true);
  return outcome;
}

// Replaces a document if it is still what the caller last read. Of two publishers that start from
// the same contents, the second gets kDocumentChanged and has to read again before it can add its
// own change, so the first one's is not lost.
Status PublishedFolder::replace(const std::string& relative, const std::optional<std::string>& expected,
                                std::string_view contents) const {
  FileDescriptor lock(openat(dir_.get(), kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (lock.get() < 0) return Status::FromErrno("cannot open " + PrintableText(joined(path_, kLockFile)), errno);
  // Waits as long as another publisher holds the lock; a signal restarts the wait. The lock is
  // advisory: it holds back those who take it, not a program that writes the document directly.
  while (flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Status::FromErrno("cannot lock " + PrintableText(joined(path_, kLockFile)), errno);
  }
  // Read again under the lock: what was read before may be another publisher's by now.
  Result<std::optional<std::string>> now = read(relative, release::kMaxManifestBytes);
  if (!now.ok()) return now.status();
  // The optionals are compared whole: an `expected` of nullopt means that no document may be there
  // yet, and an empty document is not the same as none.
  if (*now != expected) return Status::Coded(kDocumentChanged, PrintableText(joined(path_, relative)) + " changed");
  auto [folder, name] = place(relative);
  return writeWhole(folder, name, contents);
  // The lock goes with its descriptor, after the rename is durable.
}

}  // namespace device_tool
