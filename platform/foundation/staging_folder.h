// A private folder where files are made before they are moved into place, so that what a reader finds
// under a name is complete or not there at all.
//
// The staging folder is one entry of a parent folder (mode 0700, opened without following links).
// Each piece of work in it holds a lock named by a key (flock(2) on "<key>.lock", so that two processes
// never work on one key at once) and a folder "<key>.XXXXXX" of its own. `commit` moves that folder
// into the parent under its final name with one rename, after syncing it. What a killed process left
// there is removed by the next `open` of the staging folder, for every key whose lock nobody holds.
//
// REQUIRES: nothing; a StagingFolder and its Work are used by one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>

class StagingFolder;

// One piece of work: its lock and its folder. Going without commit removes the folder.
class StagedWork {
 public:
  ~StagedWork();
  StagedWork(const StagedWork&) = delete;
  StagedWork& operator=(const StagedWork&) = delete;

  // The folder's descriptor, to make files in with openat(2).
  int folder() const { return folderFd_; }
  // Syncs the folder and renames it to `name` in the parent folder; a folder or file already there
  // is exchanged with it in one rename and then removed. Syncs the parent. Nothing on success, else
  // what failed (the folder is still the work's, and goes with it). `replaced` tells whether
  // something was there.
  std::optional<std::string> commit(const std::string& name, bool& replaced);

 private:
  friend class StagingFolder;
  StagedWork(std::shared_ptr<const StagingFolder> staging, std::string key, int lockFd, std::string entry,
             int folderFd);

  std::shared_ptr<const StagingFolder> staging_;
  std::string key_;
  int lockFd_;
  std::string entry_;  // the folder's name in the staging folder; empty once committed
  int folderFd_;
};

class StagingFolder : public std::enable_shared_from_this<StagingFolder> {
 public:
  // Opens (making it, with the parent, when missing) `parent`/`name`, mode 0700 and owned by this
  // user, and removes what work that nobody holds left there. Nothing, with `error` set, when it
  // cannot be opened or is not a private folder of ours.
  static std::shared_ptr<StagingFolder> open(const std::string& parent, const std::string& name, std::string& error);
  ~StagingFolder();
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;

  // Takes the lock of `key` (letters, digits, '-' and '_' only) and makes its folder. Nothing, with
  // `error` set, when it cannot; `busy` is set when another holder has the key.
  std::unique_ptr<StagedWork> begin(const std::string& key, std::string& error, bool& busy) const;

  const std::string& path() const { return path_; }
  int parentFd() const { return parentFd_; }
  int fd() const { return fd_; }

  // Removes the entry `name` of the folder `dirFd`, and everything in it, following no link.
  static bool removeTree(int dirFd, const std::string& name);

 private:
  StagingFolder(std::string path, int parentFd, int fd) : path_(std::move(path)), parentFd_(parentFd), fd_(fd) {}
  void removeAbandoned() const;

  std::string path_;
  int parentFd_;
  int fd_;
};
