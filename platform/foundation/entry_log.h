// A log of short text entries that costs no sync: two files, <base>.0 and <base>.1, each only ever
// appended to, and the older one emptied when the newer holds `entriesPerFile` entries, so that the
// pair keeps between that many and twice that many of the newest entries (fewer when they are long or
// the files damaged, as follows).
//
// Whatever bytes the files hold, the writer keeps them bounded: a file also counts as full once it
// holds `entriesPerFile` times 4 KiB (16 MiB at most), which it passes by no more than the one entry
// that reached it, and as soon as its first 64 KiB hold no whole entry to count it from. Damage of
// that kind costs the pair its older entries at the next append, never the bound.
//
// Each entry is one line, "<seq> <checksum> <text>", the checksum taken over the sequence number and
// the text. A process killed at any moment loses nothing that `append` returned for (the kernel holds
// it); a power cut may lose the newest entries or leave a torn or zeroed tail, which the reader skips
// line by line, as it skips anything else that is not a whole entry. Nothing ever renames, syncs or
// rewrites a file in place, so no state of the disk makes the files unreadable.
//
// REQUIRES: one writer process per base path (the shell's instance lock sees to that); readers may run
// in any process at any time. Every method may be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/file_descriptor.h"
#include "platform/foundation/status.h"

class EntryLog {
 public:
  EntryLog(std::string basePath, int64_t entriesPerFile);
  EntryLog(const EntryLog&) = delete;
  EntryLog& operator=(const EntryLog&) = delete;

  // Appends `text` (a newline in it is refused) and returns its sequence number; an error when it
  // could not be written (the file is not a regular file, the folder is missing, the disk is full).
  // Creates the files with mode 0600, never through a symbolic link.
  Result<int64_t> append(std::string_view text);

  struct Entry {
    int64_t seq = 0;
    std::string text;
  };
  // What a read found: the whole entries of the files, oldest first, and whether both files could be
  // read. A file that is not a regular file, or cannot be opened or examined, counts as empty and its
  // error is `status` (that of <base>.1 when neither could be read); a missing file is no error.
  struct Contents {
    std::vector<Entry> entries;
    Status status;
  };
  // The whole entries of both files. Never blocks on a FIFO.
  static Contents read(const std::string& basePath);
  // The whole entries in the last `bytes` of the newer file, and in the last `bytes` of the older one
  // too when the newer file is shorter than that: the newest entries, oldest first, with no gap
  // between them, at a cost that does not grow with the log. Errors as read's.
  static Contents readNewest(const std::string& basePath, size_t bytes);

  const std::string& basePath() const { return basePath_; }

 private:
  Status openForAppend();

  const std::string basePath_;
  const int64_t entriesPerFile_;
  const int64_t maxBytes_;  // the size at which a file counts as full whatever its entries say
  std::mutex mutex_;
  FileDescriptor fd_;     // the file appended to now; none until the first append
  int active_ = 0;        // its index, 0 or 1
  int64_t firstSeq_ = 0;  // the first entry in it
  int64_t bytes_ = 0;     // its size
  int64_t nextSeq_ = 1;
};
