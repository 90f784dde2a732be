// A private folder where folders are assembled before they are moved into place with one rename, so
// that what a reader finds under a name is complete or not there at all.
//
// The folder (mode 0700, owned by this user, opened without following links) must be on the file
// system of the places its work moves to. It holds:
//   locks/<key>.lock   the lock of one key (flock(2)), so that two processes never work on one key at
//                      once; the key is the caller's (a digest of a name, say), never a name itself
//   work/<id>/         one piece of work, named by a random id and locked (flock(2) on the folder
//                      itself) while its holder lives; it holds `key` (the key it works for, so that a
//                      later run can find and resume what it left) and `content/`, which is what moves
//                      into place, or what was moved out of a place to be removed, and perhaps
//                      `scratch/`: its holder's own files, which never move with the content
// The `key` file holds the key; a piece of work that may be resumed adds a line, its note ("<key>\n
// <note>"), which says what exactly it works on (a download says its URL and hash there). It is synced
// before the work holds anything, and its time is the last time the work was begun or adopted.
// A piece of work that nobody holds was left by a killed process (or kept, to be resumed):
// removeAbandoned takes it away, but for resumable work younger than the bound it is given.
//
// REQUIRES: nothing; a StagingFolder may be shared between threads, a KeyLock or a StagedWork is used
// by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/file_descriptor.h"
#include "platform/foundation/status.h"

class StagingFolder;

// The lock of one key; released when it goes (also when the process is killed).
class KeyLock {
 public:
  KeyLock(KeyLock&& other) noexcept = default;
  KeyLock& operator=(KeyLock&&) = delete;
  KeyLock(const KeyLock&) = delete;
  ~KeyLock();

 private:
  friend class StagingFolder;
  KeyLock(std::shared_ptr<const StagingFolder> staging, std::string key, FileDescriptor fd);
  std::shared_ptr<const StagingFolder> staging_;
  std::string key_;
  FileDescriptor fd_;  // the lock file, locked; none once moved from
};

// One piece of work. Going without being moved out removes its folder, and whatever content holds.
class StagedWork {
 public:
  ~StagedWork();
  StagedWork(const StagedWork&) = delete;
  StagedWork& operator=(const StagedWork&) = delete;

  const std::string& id() const { return id_; }
  // The content folder's descriptor, to make files in with openat(2), and its path for messages.
  int content() const { return contentFd_.get(); }
  std::string contentPath() const;
  // The scratch folder's descriptor (made on first use, mode 0700): files the work needs on the way
  // (a download's compressed bytes, a file before it is checked) that are not part of the content.
  // It stays with the work: kept with it, adopted with it, removed with it.
  Result<int> scratch();
  std::string scratchPath() const;

  // Syncs every file and folder under the content (the files written into it are durable once this
  // returns ok), and counts the regular files and their bytes.
  struct Totals {
    uint64_t files = 0;
    uint64_t bytes = 0;
  };
  Result<Totals> sync() const;

  // Renames the content to `name` in the folder `dirFd`, then syncs `dirFd`. With `exchange`, an entry
  // there already swaps places with the content in one rename (and then goes with the work); without,
  // an entry there fails it with EEXIST. True when something was there. On failure nothing moved,
  // unless only the sync of `dirFd` after the rename failed (its message says so).
  Result<bool> moveOut(int dirFd, const std::string& name, bool exchange);
  // Moves the entry `name` of `dirFd` into the work as its content (the work must have made no content
  // yet: see StagingFolder::begin), then syncs `dirFd`. On failure nothing moved.
  Status takeIn(int dirFd, const std::string& name);
  // Leaves the folder and its content in place when the work goes (its lock is released): a piece of
  // work nobody holds, for adopt() to resume, or for removeAbandoned to remove.
  void keep() { kept_ = true; }
  // A line the holder keeps beside the content (a download's announced length, say), in work/<id>/memo,
  // synced; the memo of adopted work is what its earlier holder set last, empty when it set none.
  Status setMemo(const std::string& memo);
  const std::string& memo() const { return memo_; }

 private:
  friend class StagingFolder;
  StagedWork(std::shared_ptr<const StagingFolder> staging, std::string id, FileDescriptor workFd);
  std::shared_ptr<const StagingFolder> staging_;
  std::string id_;
  FileDescriptor workFd_;     // the work folder, locked
  FileDescriptor contentFd_;  // none until there is content
  FileDescriptor scratchFd_;  // none until scratch() is first called
  bool kept_ = false;
  std::string memo_;
};

class StagingFolder : public std::enable_shared_from_this<StagingFolder> {
 public:
  // Opens (making it, with its parents, when missing) the folder at `path`.
  static Result<std::shared_ptr<StagingFolder>> open(const std::string& path);
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;

  // Takes the lock of `key` (letters, digits, '-' and '_', at most 128): waits for another holder
  // when `wait`, else fails with errorNumber EWOULDBLOCK while one holds it.
  Result<KeyLock> lock(const std::string& key, bool wait) const;
  // Makes a piece of work for `key`, with an empty content folder when `withContent`; a `note` makes
  // it resumable (see above).
  Result<std::unique_ptr<StagedWork>> begin(const std::string& key, bool withContent,
                                            const std::string& note = {}) const;
  // Takes over a piece of work that nobody holds, of `key` with `note` and a content folder, and marks
  // it as begun now; nothing when there is none. Every other piece of work of `key` nobody holds is
  // removed. The caller holds the lock of `key`.
  Result<std::unique_ptr<StagedWork>> adopt(const std::string& key, const std::string& note) const;
  // The ids of the pieces of work that nobody holds, but resumable ones begun or adopted less than
  // `keepResumable` ago.
  std::vector<std::string> abandoned(std::chrono::seconds keepResumable = std::chrono::seconds(0)) const;
  // Removes the pieces of work that nobody holds, but resumable ones begun or adopted less than
  // `keepResumable` ago; the ids removed, or what failed.
  Result<std::vector<std::string>> removeAbandoned(std::chrono::seconds keepResumable = std::chrono::seconds(0)) const;

  const std::string& path() const { return path_; }

  // Removes the entry `name` of the folder `dirFd`, and everything in it, following no link.
  static bool removeTree(int dirFd, const std::string& name);

 private:
  friend class KeyLock;
  friend class StagedWork;
  StagingFolder(std::string path, FileDescriptor fd, FileDescriptor locksFd, FileDescriptor workFd)
      : path_(std::move(path)), fd_(std::move(fd)), locksFd_(std::move(locksFd)), workFd_(std::move(workFd)) {}
  // The work `id` locked, when nobody else holds it: its descriptor, else one that owns nothing.
  FileDescriptor claim(const std::string& id) const;

  std::string path_;
  // The folder itself and its two private folders, closed in the reverse order.
  FileDescriptor fd_;
  FileDescriptor locksFd_;
  FileDescriptor workFd_;
};
