#include "platform/foundation/entry_log.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <map>

namespace {

// The newest entries of a file are found in its last bytes, its first in its first.
constexpr off_t kWindow = 64 * 1024;
// A file bigger than this is read from its end only.
constexpr off_t kMaxRead = 16 * 1024 * 1024;
// What a file may take for each of its entries before it counts as full whatever its entries say: far
// more than the shell's entries take on average, and never more in all than a reader reads of a file.
constexpr int64_t kBytesPerEntry = 4096;
int64_t maxBytes(int64_t entriesPerFile) {
  return std::min<int64_t>(entriesPerFile, kMaxRead / kBytesPerEntry) * kBytesPerEntry;
}

std::string fileName(const std::string& base, int index) { return base + "." + std::to_string(index); }

std::string checksum(int64_t seq, std::string_view text) {
  std::string data = std::to_string(seq) + " " + std::string(text);
  gchar* sum =
      g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(data.data()), data.size());
  std::string out(sum, 16);
  g_free(sum);
  return out;
}

// The whole entry on `line`, if it is one.
std::optional<EntryLog::Entry> parse(std::string_view line) {
  size_t space = line.find(' ');
  if (space == std::string_view::npos || space == 0 || space > 19 || line.size() < space + 18 ||
      line[space + 17] != ' ')
    return std::nullopt;
  int64_t seq = 0;
  for (char c : line.substr(0, space)) {
    if (c < '0' || c > '9') return std::nullopt;
    seq = seq * 10 + (c - '0');
  }
  std::string_view sum = line.substr(space + 1, 16), text = line.substr(space + 18);
  if (checksum(seq, text) != sum) return std::nullopt;
  return EntryLog::Entry{seq, std::string(text)};
}

// Hands each whole entry of `bytes` to `take`, oldest first, until it returns false; from the second
// line on when `skipFirst` (the bytes begin inside a line). A torn tail is no entry.
template <typename Take>
void forEachEntry(std::string_view bytes, bool skipFirst, Take take) {
  size_t at = 0;
  if (skipFirst) {
    size_t nl = bytes.find('\n');
    at = nl == std::string_view::npos ? bytes.size() : nl + 1;
  }
  while (at < bytes.size()) {
    size_t nl = bytes.find('\n', at);
    if (nl == std::string_view::npos) break;
    if (auto entry = parse(bytes.substr(at, nl - at)); entry && !take(std::move(*entry))) return;
    at = nl + 1;
  }
}

std::vector<EntryLog::Entry> entriesIn(std::string_view bytes, bool skipFirst) {
  std::vector<EntryLog::Entry> out;
  forEachEntry(bytes, skipFirst, [&](EntryLog::Entry entry) {
    out.push_back(std::move(entry));
    return true;
  });
  return out;
}

// The first whole entry of `bytes`, and the last (from its second line on when `skipFirst`: the
// bytes begin inside a line). The writer needs only these, and checks no more lines than it must.
std::optional<EntryLog::Entry> firstEntryIn(std::string_view bytes, bool skipFirst) {
  std::optional<EntryLog::Entry> first;
  forEachEntry(bytes, skipFirst, [&](EntryLog::Entry entry) {
    first = std::move(entry);
    return false;
  });
  return first;
}

std::optional<EntryLog::Entry> lastEntryIn(std::string_view bytes, bool skipFirst) {
  size_t end = bytes.rfind('\n');  // what follows the last newline is a torn tail
  while (end != std::string_view::npos) {
    size_t nl = end == 0 ? std::string_view::npos : bytes.rfind('\n', end - 1);
    size_t at = nl == std::string_view::npos ? 0 : nl + 1;
    if (at == 0 && skipFirst) break;
    if (auto entry = parse(bytes.substr(at, end - at))) return entry;
    end = nl;
  }
  return std::nullopt;
}

// Opens a file of the log without following a link or waiting on a FIFO; an error when it is not a
// regular file or cannot be opened, with the errno ENOENT when it is missing.
Result<FileDescriptor> openFile(const std::string& path, int flags) {
  FileDescriptor fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (fd.get() < 0) return Status::FromErrno(path + ": cannot open", errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Status::Error(path + ": not a regular file");
  return fd;
}

std::string readRange(int fd, off_t from, off_t length) {
  std::string bytes(static_cast<size_t>(length), '\0');
  off_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, bytes.data() + done, static_cast<size_t>(length - done), from + done);
    if (n <= 0) break;
    done += n;
  }
  bytes.resize(static_cast<size_t>(done));
  return bytes;
}

// What the writer needs of a file: its first and last sequence number, its size, and whether it ends
// a line.
struct Ends {
  std::optional<int64_t> first, last;
  off_t size = 0;
  bool endsLine = true;
};

Ends endsOf(int fd) {
  Ends ends;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return ends;
  ends.size = st.st_size;
  std::string head = readRange(fd, 0, std::min(st.st_size, kWindow));
  if (auto first = firstEntryIn(head, false)) ends.first = first->seq;
  off_t from = std::max<off_t>(0, st.st_size - kWindow);
  std::string tail = readRange(fd, from, st.st_size - from);
  if (auto last = lastEntryIn(tail, from > 0)) ends.last = last->seq;
  ends.endsLine = !tail.empty() && tail.back() == '\n';
  return ends;
}

}  // namespace

EntryLog::EntryLog(std::string basePath, int64_t entriesPerFile)
    : basePath_(std::move(basePath)),
      entriesPerFile_(std::max<int64_t>(1, entriesPerFile)),
      maxBytes_(maxBytes(entriesPerFile_)) {}

Status EntryLog::openForAppend() {
  // The file with the newest entry is the one appended to.
  Ends ends[2];
  for (int i = 0; i < 2; ++i)
    if (Result<FileDescriptor> file = openFile(fileName(basePath_, i), O_RDONLY); file.ok())
      ends[i] = endsOf(file->get());
  active_ = ends[1].last.value_or(0) > ends[0].last.value_or(0) ? 1 : 0;
  nextSeq_ = std::max(ends[0].last.value_or(0), ends[1].last.value_or(0)) + 1;
  firstSeq_ = ends[active_].first.value_or(nextSeq_);
  // Damage at its head leaves nothing to count the file from: it counts as full, or every new writer
  // would take it for empty and it would grow by every start for ever.
  if (!ends[active_].first && ends[active_].size > 0) firstSeq_ = nextSeq_ - entriesPerFile_;
  bytes_ = ends[active_].size;
  Result<FileDescriptor> file = openFile(fileName(basePath_, active_), O_WRONLY | O_APPEND | O_CREAT);
  if (!file.ok()) return file.status();
  // A torn tail gets its own line, so that it cannot swallow the next entry.
  if (!ends[active_].endsLine && ::write(file->get(), "\n", 1) != 1)
    return Status::FromErrno(fileName(basePath_, active_) + ": cannot write", errno);
  fd_ = std::move(*file);
  return Status::OK();
}

Result<int64_t> EntryLog::append(std::string_view text) {
  if (text.find('\n') != std::string_view::npos) return Status::Error("an entry may not hold a newline");
  std::lock_guard lock(mutex_);
  if (fd_.get() < 0) {
    if (Status opened = openForAppend(); !opened.ok()) return opened;
  }
  // The bytes bound a file that its entries cannot, such as one whose first entry is numbered ahead.
  if (nextSeq_ - firstSeq_ >= entriesPerFile_ || bytes_ >= maxBytes_) {
    // The other file holds the older entries: it is emptied and takes the new ones.
    int other = 1 - active_;
    Result<FileDescriptor> file = openFile(fileName(basePath_, other), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC);
    if (!file.ok()) return file.status();
    fd_.reset(file->release());
    active_ = other;
    firstSeq_ = nextSeq_;
    bytes_ = 0;
  }
  int64_t seq = nextSeq_;
  std::string line = std::to_string(seq) + " " + checksum(seq, text) + " " + std::string(text) + "\n";
  ssize_t n = ::write(fd_.get(), line.data(), line.size());
  if (n != static_cast<ssize_t>(line.size())) {
    Status failed = n < 0 ? Status::FromErrno(fileName(basePath_, active_) + ": cannot write", errno)
                          : Status::Error("a short write");
    // Reopened at the next append, which ends whatever part of this line was written.
    fd_.reset();
    return failed;
  }
  ++nextSeq_;
  bytes_ += n;
  return seq;
}

namespace {

// The last `bytes` of a file of the log, and whether they are the whole file.
struct Tail {
  std::string bytes;
  bool whole = true;
};

// A missing file holds none; one that cannot be used is an error.
Result<Tail> readTail(const std::string& path, off_t bytes) {
  Result<FileDescriptor> file = openFile(path, O_RDONLY);
  if (!file.ok()) {
    if (file.status().errorNumber() == ENOENT) return Tail{};
    return file.status();
  }
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return Status::FromErrno(path + ": cannot examine", errno);
  off_t from = std::max<off_t>(0, st.st_size - bytes);
  return Tail{readRange(file->get(), from, st.st_size - from), from == 0};
}

// Both files' tails, and the error of the last that could not be read.
struct Tails {
  std::array<Tail, 2> files;
  Status status;
};

Tails readTails(const std::string& basePath, off_t bytes) {
  Tails tails;
  for (int i = 0; i < 2; ++i) {
    Result<Tail> tail = readTail(fileName(basePath, i), bytes);
    if (tail.ok())
      tails.files[i] = std::move(*tail);
    else
      tails.status = tail.status();
  }
  return tails;
}

}  // namespace

EntryLog::Contents EntryLog::read(const std::string& basePath) {
  Tails tails = readTails(basePath, kMaxRead);
  std::map<int64_t, std::string> bySeq;
  for (const Tail& tail : tails.files)
    for (Entry& e : entriesIn(tail.bytes, !tail.whole)) bySeq[e.seq] = std::move(e.text);
  Contents out{{}, tails.status};
  out.entries.reserve(bySeq.size());
  for (auto& [seq, text] : bySeq) out.entries.push_back({seq, std::move(text)});
  return out;
}

EntryLog::Contents EntryLog::readNewest(const std::string& basePath, size_t bytes) {
  Tails found = readTails(basePath, static_cast<off_t>(bytes));
  const std::array<Tail, 2>& tails = found.files;
  std::optional<int64_t> last[2];
  for (int i = 0; i < 2; ++i)
    if (auto entry = lastEntryIn(tails[i].bytes, !tails[i].whole)) last[i] = entry->seq;
  int newer = last[1].value_or(0) > last[0].value_or(0) ? 1 : 0;
  std::vector<Entry> out = entriesIn(tails[newer].bytes, !tails[newer].whole);
  // The older file's newest entries join only a newer file read whole: no gap lies between them.
  if (tails[newer].whole && last[1 - newer]) {
    std::vector<Entry> older = entriesIn(tails[1 - newer].bytes, !tails[1 - newer].whole);
    int64_t first = out.empty() ? std::numeric_limits<int64_t>::max() : out.front().seq;
    std::erase_if(older, [&](const Entry& e) { return e.seq >= first; });
    out.insert(out.begin(), std::make_move_iterator(older.begin()), std::make_move_iterator(older.end()));
  }
  return {std::move(out), found.status};
}
