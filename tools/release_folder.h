// The published folder that the release commands of tavrel-device write and a static web server
// serves (release_manifest.h gives its layout). Every name in it is reached through the folder's own
// descriptors and opened without following a link, so a link or special file planted where a published
// file belongs is refused, never written through. Each file goes in whole: written to a temporary
// beside it, synced, renamed into place, and the folder synced; a server sees the old file or the new.
//
// Documents are replaced under an flock on DIR/.publish.lock, and only when they still hold the bytes
// the command read: two publishers at once never lose each other's change.
//
// A release is published from a bundle FILE or a bundle folder (ReleaseSource): its files are walked
// without following a link, hashed, and read again as they are written into the published folder, with
// every byte streamed (memory stays bounded whatever the files' sizes) and checked against the hash
// the first reading gave, so that a file changed meanwhile is never published under another's hash.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/file_descriptor.h"
#include "platform/foundation/status.h"

namespace device_tool {

// Codes of the folder's failures that the commands tell apart.
inline constexpr const char* kNotRegular = "E_NOT_REGULAR";   // a link or special file where a file belongs
inline constexpr const char* kWrongFile = "E_WRONG_FILE";     // files/<sha256> holds other bytes
inline constexpr const char* kDocumentChanged = "E_CHANGED";  // the document changed since it was read
// Codes of a release source's failures.
inline constexpr const char* kBadSource = "E_BAD_SOURCE";             // a path or set of paths no device can lay out
inline constexpr const char* kNoBundle = "E_NO_BUNDLE";               // the folder has no index.ios.bundle
inline constexpr const char* kSourceTooLarge = "E_SOURCE_TOO_LARGE";  // a file above kMaxBundleBytes, or too many
inline constexpr const char* kChangedWhileRead = "E_CHANGED_WHILE_READ";  // a file changed while it was read

// Says on standard error how far long work has come (many files or many bytes), at most once a
// second; short work says nothing.
class Progress {
 public:
  Progress(std::string what, size_t files, uint64_t bytes);
  // `bytes` more are done, and with `fileDone` one more file.
  void advance(uint64_t bytes, bool fileDone);
  // The last line, when lines were shown.
  void finish();

 private:
  std::string what_;
  size_t files_ = 0, filesDone_ = 0;
  uint64_t bytes_ = 0, bytesDone_ = 0;
  bool shown_ = false;
  bool long_ = false;
  int64_t lastShown_ = 0;  // a monotonic second
};

// A file of a release as its source holds it.
struct SourceFile {
  std::string path;  // in the bundle folder, with '/' between parts
  std::string sha256;
  uint64_t size = 0;
  dev_t device = 0;  // what the walk found at the path, so that a file put there later is told apart
  ino_t inode = 0;
};

// Reads the next bytes of a file: fills up to `size` bytes and answers how many (0 at its end).
using ByteReader = std::function<Result<size_t>(uint8_t* data, size_t size)>;

// The files a release is published from: a bundle FILE (the release's one index.ios.bundle) or a
// bundle folder, whose every regular file under it is one (index.ios.bundle at its top among them).
class ReleaseSource {
 public:
  // `path` walked and every file hashed. Refused, with nothing kept open: a link, FIFO, socket or
  // device anywhere in the folder (kNotRegular), a path that fails release::checkFilePath or a set
  // that fails release::checkFileSet (kBadSource), no index.ios.bundle (kNoBundle), a file above
  // bundle_layout::kMaxBundleBytes or more than release::kMaxFiles files (kSourceTooLarge), a file
  // whose size or time changed while it was read (kChangedWhileRead). `path` itself is the caller's
  // to name, a link included; a FILE that is a link is refused, as ReadRegularFile refuses one.
  static Result<ReleaseSource> open(const std::string& path);

  bool isFolder() const { return folder_; }
  const std::string& path() const { return path_; }
  // By path.
  const std::vector<SourceFile>& files() const { return files_; }
  uint64_t totalBytes() const;
  // The name of the file for messages: FILE, or the folder's path joined with the file's.
  std::string shown(const SourceFile& file) const;
  // Reads the file anew from its start; the reader errs (kChangedWhileRead) when it holds more bytes
  // than the hashing found. The caller checks the hash of what it read.
  Result<ByteReader> reader(const SourceFile& file) const;

 private:
  ReleaseSource() = default;
  Result<FileDescriptor> openFile(const SourceFile& file, struct stat* st) const;
  Status walk(int folder, const std::string& prefix, size_t depth);
  Status hash(SourceFile& file, Progress& progress) const;

  std::string path_;
  bool folder_ = false;
  FileDescriptor root_;  // the folder, for a folder source
  std::vector<SourceFile> files_;
};

// What putFile leaves in files/ for a file, besides the file.
struct PutOutcome {
  std::optional<uint64_t> zstdSize;  // set when files/<sha256>.zst is whole and smaller than the file
};

// The smallest window (a power of two, 2^10 at least) that holds `bytes`, as a patch's window covers
// its base and its file; nullopt above 2^release::kPatchWindowLog.
std::optional<int> patchWindowLog(uint64_t bytes);

// Writes `contents` to a new file `path` of `mode`, synced with its folder; refuses to replace or
// follow anything there. On failure nothing is left at `path`.
Status writeNewFile(const std::string& path, std::string_view contents, mode_t mode);

class PublishedFolder {
 public:
  // DIR with its files/ and channels/, made when missing if `create`. A link at either is refused.
  static Result<PublishedFolder> open(const std::string& dir, bool create);

  const std::string& path() const { return path_; }
  // "channels/<name>.signed", "keys.signed": the names of the documents, relative to the folder.
  static std::string channelDocument(std::string_view channel);
  static std::string keyListDocument();
  // The channels that have a document, by name.
  std::vector<std::string> channels() const;

  // The document `relative` as it is now; nullopt when there is none. Refused when it is not a
  // regular file (kNotRegular) or larger than `maxBytes`.
  Result<std::optional<std::string>> read(const std::string& relative, size_t maxBytes) const;

  // Puts the file that `read` gives (`size` bytes of the hash `sha256`, read from `from`, the name
  // messages give it) into files/<sha256>, and its zstd form at `level` into files/<sha256>.zst when
  // that is smaller than the file, each unless it is whole there already (a .zst is whole when it
  // decodes to the file), each in one rename after a sync. The bytes are streamed once for both.
  // kChangedWhileRead, with nothing put, when what `read` gives is not the file of that hash; a link
  // or special file at either name is refused (kNotRegular).
  Result<PutOutcome> putFile(const std::string& sha256, uint64_t size, const ByteReader& read, const std::string& from,
                             int level, Progress* progress = nullptr) const;
  // Ok when files/<sha256> is a regular file of `size` bytes with that hash (kWrongFile, kNotRegular,
  // or the error of the look, else).
  Status checkFile(const std::string& sha256, uint64_t size) const;
  // Ok when files/<sha256>.zst is a regular file of `zstdSize` bytes that decodes to the `size` bytes
  // of that hash (kWrongFile, kNotRegular, or the error of the look, else).
  Status checkCompressed(const std::string& sha256, uint64_t size, uint64_t zstdSize) const;

  // Puts `bytes` into files/<sha256> (their hash, which the caller made from these very bytes) unless
  // the file is whole there already: a file no release names, kept for patches to be made from it (a
  // built-in bundle). A link or special file at the name is refused (kNotRegular).
  Status putBytes(const std::string& sha256, std::string_view bytes) const;
  // The bytes of files/<sha256> when it holds the file of that hash in at most `maxBytes`; nullopt
  // when it is missing, larger, or holds other bytes (a patch is then not made from it). A link or
  // special file there is refused (kNotRegular).
  Result<std::optional<std::string>> readWhole(const std::string& sha256, uint64_t maxBytes) const;
  // Makes the patch to files/<sha256> (`size` bytes, put there already) from `base` (the bytes of the
  // file `from`): files/<sha256>.from-<from>.zst, a zstd frame at `level` with `base` as its prefix and
  // the smallest window that covers both (their sizes together at most 2^release::kPatchWindowLog).
  // It is verified before it is renamed into place: decoded with `base` as prefix it must give the
  // file of that hash. A patch there already is kept when it verifies, and replaced else. Answers its
  // size when it is smaller than `below` (the bytes a device would fetch without it); nullopt, with
  // nothing written, when it is not. A link or special file at the name is refused (kNotRegular).
  // The bytes of the file read to make it go to `progress`.
  Result<std::optional<uint64_t>> putPatch(const std::string& sha256, uint64_t size, const std::string& from,
                                           std::string_view base, int level, uint64_t below,
                                           Progress* progress = nullptr) const;
  // Ok when files/<sha256>.from-<from>.zst is a regular file of `patchSize` bytes that, applied to
  // files/<from>, gives the `size` bytes of that hash (kWrongFile, also when files/<from> is not
  // whole; kNotRegular; or the error of the look, else).
  Status checkPatch(const std::string& sha256, uint64_t size, const std::string& from, uint64_t patchSize) const;

  // Replaces the document `relative` with `contents` while holding the folder's lock, if it still
  // holds `expected` (nullopt: still absent); coded kDocumentChanged otherwise, with nothing written.
  Status replace(const std::string& relative, const std::optional<std::string>& expected,
                 std::string_view contents) const;

 private:
  PublishedFolder() = default;
  // The descriptor of the folder that holds `relative` and the name in it.
  std::pair<int, std::string> place(const std::string& relative) const;
  Status writeWhole(int folder, const std::string& name, std::string_view contents) const;
  // The size of files/<sha256>.zst when it decodes to the file; nullopt when it is missing or does not.
  Result<std::optional<uint64_t>> wholeCompressed(const std::string& sha256, uint64_t size) const;
  // The size of the patch files/<name> when, applied to `base`, it gives the file; nullopt when it is
  // missing or does not.
  Result<std::optional<uint64_t>> wholePatch(const std::string& name, const std::string& sha256, uint64_t size,
                                             std::string_view base) const;

  std::string path_;
  FileDescriptor dir_, files_, channels_;
};

}  // namespace device_tool
