/*
 * Turns each start of the shell, and what later happens to it, into one-line entries of a log, and
 * reads them back as a list of starts with verdicts. recordStart appends a start entry and
 * remembers its number in the shared Writer; the other record functions go through append, which
 * stamps that number on their entry, so they have an effect only after a recorded start.
 * readEntries folds such entries back into their start by that number, and past hands the result
 * to the crash rules after verdictOf has judged each start by its own end and by the start that
 * follows it.
 */
#include "bundle_update/record/start_history.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include "platform/foundation/boot_id.h"
#include "platform/foundation/entry_log.h"
#include "platform/foundation/file_descriptor.h"
#include "platform/foundation/no_destructor.h"
#include "platform/foundation/ns_log.h"
#include "platform/foundation/ns_path_utilities.h"
#include "platform/foundation/text_escaping.h"

namespace start_history {

namespace {

using bundle_record::Reason;

// Entries: tab-separated key=value fields, each value escaped so that it holds no tab or newline.
using Fields = std::map<std::string, std::string>;

// A reason longer than this is cut: the history keeps a bounded amount for every start.
constexpr size_t kMaxValue = 2000;

// The cut comes before the escaping, so it can never split an escape sequence. The escaped text
// may therefore be longer than kMaxValue.
std::string escape(std::string_view value) { return FieldEscaped(value.substr(0, kMaxValue)); }

std::string unescape(std::string_view value) { return FieldUnescaped(value); }

// Keys are written as they are, so a key must hold no tab and no equals sign. The map sorts them:
// kind "mounted" and start "7" become kind=mounted, a tab, start=7.
std::string encode(const Fields& fields) {
  std::string out;
  for (const auto& [key, value] : fields) out += (out.empty() ? "" : "\t") + key + "=" + escape(value);
  return out;
}

// The reverse of encode. A field is split at its first equals sign, so a value may hold more of
// them; a field without one is skipped, and of two fields with the same key the later wins.
Fields decode(std::string_view text) {
  Fields fields;
  size_t at = 0;
  // The bound includes text.size() because a text that ends in a tab leaves an empty last field.
  // Empty text makes one pass and gives no fields.
  while (at <= text.size()) {
    size_t tab = text.find('\t', at);
    std::string_view field = text.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at);
    size_t eq = field.find('=');
    if (eq != std::string_view::npos) fields[std::string(field.substr(0, eq))] = unescape(field.substr(eq + 1));
    if (tab == std::string_view::npos) break;
    at = tab + 1;
  }
  return fields;
}

// Cuts the fraction to three digits and keeps the Z: "12:00:00.123456Z" becomes "12:00:00.123Z".
std::string now() {
  GDateTime* t = g_date_time_new_now_utc();
  gchar* text = g_date_time_format(t, "%Y-%m-%dT%H:%M:%S.%fZ");
  std::string out(text);
  g_free(text);
  g_date_time_unref(t);
  // %f gives microseconds; milliseconds are enough.
  if (size_t dot = out.find('.'); dot != std::string::npos && out.size() > dot + 4) out.erase(dot + 4, 3);
  return out;
}

std::string basePath() { return NSApplicationContainerPath() + "/Library/Preferences/startHistory"; }

// Every entry up to twice the starts kept, so that the older file holds them all.
constexpr int64_t kEntriesPerFile = 4 * kKeptStarts;

// The state that all recording in this process shares; mutex guards its fields. A startId of 0
// means that no start is recorded, and outcomes are then dropped.
struct Writer {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<EntryLog>> logs;  // by path: tests change the container
  int64_t startId = 0;                                    // the start under way in this process
  int starts = 0;
  bool warned = false;
  int64_t pid = ::getpid();
};

Writer& writer() {
  static NoDestructor<Writer> instance;  // the fatal path writes while the process exits
  return *instance;
}

// Returns the entry's number, or nothing when it was dropped or could not be written. It takes the
// mutex itself, and std::mutex is not recursive, so a caller must not hold it.
std::optional<int64_t> append(Fields fields) {
  Writer& w = writer();
  std::string path = basePath();
  std::unique_ptr<EntryLog>* log;
  {
    std::lock_guard lock(w.mutex);
    // An outcome belongs to the start recorded last; one that was not recorded has none.
    if (fields["kind"] != "start" && w.startId == 0) return std::nullopt;
    auto& slot = w.logs[path];
    if (!slot) slot = std::make_unique<EntryLog>(path, kEntriesPerFile);
    // The pointer is used after the lock is released. That works because a std::map keeps its
    // elements in place when others are added, and no log is ever taken out of this one.
    log = &slot;
    // The link that readEntries follows to find the start this outcome belongs to.
    if (fields["kind"] != "start") fields["start"] = std::to_string(w.startId);
  }
  Result<int64_t> seq = (*log)->append(encode(fields));
  if (!seq.ok()) {
    std::lock_guard lock(w.mutex);
    if (!w.warned)
      NSLog("JsBundleUpdate: the start history cannot be written (%@); starts go on without it",
            seq.status().message());
    // Stays set for the life of the process: it keeps the log to one message, and past reports the
    // history as unusable from then on.
    w.warned = true;
    return std::nullopt;
  }
  return *seq;
}

// These words are stored in the history and past compares against "fresh-record", so changing one
// changes how entries already written are read. The empty string is left for a value outside the
// enum, and past skips a start that has it.
const char* whyOf(Reason reason) {
  switch (reason) {
    case Reason::reset:
      return "fresh-record";
    case Reason::unreadable:
      return "unreadable";
    case Reason::confirmed:
      return "confirmed";
    case Reason::trial:
      return "trial";
    case Reason::failed:
      return "rollback";
    case Reason::uncounted:
      return "uncounted";
    case Reason::lastResort:
      return "last-resort";
  }
  return "";
}

// The position that the engine's description of an exception ends with, " (<url>:<line>[:<column>])".
std::optional<std::string> positionIn(const std::string& reason) {
  // For "boom (a.js:12:5)" the last " (" is at 4 and the size is 16, so 16 - 4 - 3 = 9 characters
  // are taken: "a.js:12:5". Digits must follow the last colon, which turns away ordinary text in
  // brackets such as "failed (see log)".
  if (reason.empty() || reason.back() != ')') return std::nullopt;
  size_t open = reason.rfind(" (");
  if (open == std::string::npos) return std::nullopt;
  std::string inside = reason.substr(open + 2, reason.size() - open - 3);
  size_t colon = inside.rfind(':');
  if (colon == std::string::npos || colon + 1 == inside.size() ||
      inside.find_first_not_of("0123456789", colon + 1) != std::string::npos)
    return std::nullopt;
  return inside;
}

// A missing key and a value that does not begin with a number both give 0. Where absence matters,
// the caller has to look for the key itself, as readEntries does for sinceMount.
int64_t number(const Fields& f, const char* key) {
  auto it = f.find(key);
  return it == f.end() ? 0 : std::strtoll(it->second.c_str(), nullptr, 10);
}

// Unlike f[key], this keeps a missing field apart from an empty one.
std::optional<std::string> text(const Fields& f, const char* key) {
  auto it = f.find(key);
  if (it == f.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// The order decides when several ends are recorded: a start that was confirmed and later ended
// fatally reads as fatal.
std::string Start::outcome() const {
  if (fatal) return "ended by the fatal path";
  if (confirmed) return "confirmed";
  if (endedBySignal) return mounted ? "mounted, then ended by a signal" : "ended by a signal before it mounted";
  if (mounted) return "mounted";
  return "no outcome recorded";
}

std::string Start::bundleName() const { return from == "built-in" || !bundle ? bundle_record::builtInName() : *bundle; }

void recordStart(const bundle_record::Choice& choice) {
  Writer& w = writer();
  if (choice.reason == Reason::unreadable) {
    // The store's folder cannot be used now (the start's own line says why): nothing is made in it.
    std::lock_guard lock(w.mutex);
    // Without this, later outcomes of this start would be filed under the one recorded before it.
    w.startId = 0;
    // Counted although nothing is written, so that the next start in this process is still marked
    // as a reload.
    ++w.starts;
    return;
  }
  Fields f;
  f["kind"] = "start";
  f["time"] = now();
  f["binaryVersion"] = bundle_record::binaryVersion();
  {
    std::lock_guard lock(w.mutex);
    f["pid"] = std::to_string(w.pid);
  }
  f["why"] = whyOf(choice.reason);
  f["retry"] = std::to_string(choice.retry);
  if (choice.reason == Reason::trial) f["trial"] = std::to_string(choice.countedRetry);
  if (choice.name) f["bundle"] = *choice.name;
  if (choice.record.current) f["current"] = *choice.record.current;
  f["from"] = bundle_record::entryName(choice.from);
  if (std::optional<std::string> boot = CurrentBootId()) f["boot"] = *boot;
  if (std::optional<NSURL> location = bundle_record::locationOf(choice)) f["location"] = location->absoluteString();
  {
    std::lock_guard lock(w.mutex);
    // The count is read before it is raised: the first start of a process gets "0", each later one
    // "1".
    f["reload"] = w.starts++ > 0 ? "1" : "0";
  }
  std::optional<int64_t> id = append(std::move(f));
  std::lock_guard lock(w.mutex);
  // A failed write gives 0, so the outcomes of this start are dropped instead of being added to
  // the previous one. The lock is taken only now because append needs it.
  w.startId = id.value_or(0);
}

void recordInstall(const std::string& name) { append({{"kind", "install"}, {"time", now()}, {"name", name}}); }

void recordEndedBySignal() { append({{"kind", "ended"}, {"time", now()}, {"how", "signal"}}); }

void recordMounted() { append({{"kind", "mounted"}, {"time", now()}}); }

void recordConfirmed(bool inPlaceOfTheFailed) {
  append({{"kind", "confirmed"}, {"time", now()}, {"inPlace", inPlaceOfTheFailed ? "1" : "0"}});
}

// The position is searched for in the whole reason, before encode cuts it. A reason longer than
// kMaxValue loses its end, where the position stands, but the position field still has it.
void recordFatal(const std::string& reason, bool mounted, int64_t msSinceMount) {
  Fields f{{"kind", "fatal"}, {"time", now()}, {"reason", reason}, {"mounted", mounted ? "1" : "0"}};
  // Written only after a mount, so that a reader can tell "no time known" from 0 ms.
  if (mounted) f["sinceMount"] = std::to_string(msSinceMount);
  if (std::optional<std::string> position = positionIn(reason)) f["position"] = *position;
  append(std::move(f));
}

namespace {

// A newestBytes of 0 reads the whole history. A read error is noted in history.error, and the
// entries that were still obtained are used.
History readEntries(size_t newestBytes) {
  History history;
  std::string base = basePath();
  history.path = base + ".0";
  EntryLog::Contents contents = newestBytes ? EntryLog::readNewest(base, newestBytes) : EntryLog::read(base);
  if (!contents.status.ok()) history.error = contents.status.message();
  // Holds indexes and not pointers, because the vector moves its elements as it grows.
  std::map<int64_t, size_t> byId;
  for (const EntryLog::Entry& e : contents.entries) {
    Fields f = decode(e.text);
    const std::string kind = f["kind"];
    if (kind == "start") {
      Start s;
      s.id = e.seq;
      s.time = f["time"];
      s.binaryVersion = f["binaryVersion"];
      s.pid = number(f, "pid");
      s.reload = f["reload"] == "1";
      s.why = f["why"];
      s.trial = number(f, "trial");
      s.retry = number(f, "retry");
      s.bundle = text(f, "bundle");
      s.current = text(f, "current");
      s.from = f["from"];
      s.location = text(f, "location");
      s.boot = text(f, "boot");
      byId[s.id] = history.starts.size();
      history.starts.push_back(std::move(s));
      continue;
    }
    auto it = byId.find(number(f, "start"));
    // The start of this outcome is not among the entries read, as when only the newest bytes were
    // asked for and the start lies before them.
    if (it == byId.end()) continue;
    Start& s = history.starts[it->second];
    if (kind == "mounted") {
      s.mounted = f["time"];
    } else if (kind == "confirmed" && !s.confirmed) {
      // The first confirmation is kept and later ones are ignored, as with a fatal end; a repeated
      // mount overwrites the time.
      s.confirmed = f["time"];
      s.confirmedInPlace = f["inPlace"] == "1";
    } else if (kind == "fatal" && !s.fatal) {
      s.fatal = f["time"];
      s.reason = text(f, "reason");
      s.position = text(f, "position");
      s.fatalMounted = f["mounted"] == "1";
      if (f.count("sinceMount")) s.msSinceMount = number(f, "sinceMount");
    } else if (kind == "ended" && f["how"] == "signal") {
      s.endedBySignal = true;
    } else if (kind == "install") {
      s.installedAfter = true;
    }
  }
  // Judged with ended as false, since a reader here does not know whether the newest start is
  // over. past judges again with what its caller knows.
  for (size_t i = 0; i < history.starts.size(); ++i)
    history.starts[i].verdict =
        verdictOf(history.starts[i], i + 1 < history.starts.size() ? &history.starts[i + 1] : nullptr, false);
  // Drops from the front, the oldest: of 203 starts the first 3 go.
  if (history.starts.size() > static_cast<size_t>(kKeptStarts))
    history.starts.erase(history.starts.begin(), history.starts.end() - kKeptStarts);
  return history;
}

}  // namespace

History read() { return readEntries(0); }
History readRecent() { return readEntries(kRecentBytes); }

const char* verdictName(bundle_record::Verdict verdict) {
  switch (verdict) {
    case bundle_record::Verdict::failed:
      return "failed";
    case bundle_record::Verdict::good:
      return "good";
    case bundle_record::Verdict::neutral:
      break;
  }
  return "neutral";
}

// The checks run from the surest evidence to the weakest: a recorded end first, then a reload,
// then a mount, and last what the boots tell about a start that left no trace of its end.
bundle_record::Verdict verdictOf(const Start& start, const Start* next, bool ended) {
  using bundle_record::Verdict;
  if (start.fatal) {
    if (!start.fatalMounted) return Verdict::failed;
    // A fatal end after the mount from a history that did not say when: it cannot tell.
    if (!start.msSinceMount) return Verdict::neutral;
    // The window's end is exclusive: a fatal end at exactly kFailureWindowMs after the mount
    // counts as good.
    return *start.msSinceMount < bundle_record::kFailureWindowMs ? Verdict::failed : Verdict::good;
  }
  // A signal is an end from outside, so before the mount it says nothing against the bundle.
  if (start.endedBySignal) return start.mounted ? Verdict::good : Verdict::neutral;
  // The start gave way to a reload in the same process, so it did not crash. The boot is compared
  // as well because a pid can be used again after a restart of the machine.
  if (next && next->reload && next->pid == start.pid && next->boot == start.boot) return Verdict::neutral;
  int64_t ours;
  {
    // Takes the writer's mutex, so the caller must not hold it; past releases it before it gets
    // here.
    std::lock_guard lock(writer().mutex);
    ours = writer().pid;
  }
  // This process's own newest start has not ended: it runs, or is being reloaded now.
  if (!next && start.pid == ours) return Verdict::neutral;
  if (start.mounted) return Verdict::good;
  // Chose its bundle and never mounted: a crash, if it was over in the boot it began in. An entry from
  // another boot may have lost its newest lines to a power cut.
  if (!start.boot) return Verdict::neutral;
  // A later start in the same boot proves that this one was over: boots A then A give failed, A
  // then B give neutral.
  if (next) return next->boot == start.boot ? Verdict::failed : Verdict::neutral;
  // Without a later start, only the caller's word and an unchanged boot show that it is over.
  // start.boot is known to be set here, so a current boot id that cannot be had never matches.
  return ended && start.boot == CurrentBootId() ? Verdict::failed : Verdict::neutral;
}

// The early returns set an error and leave before known is set, so no starts are passed on from a
// history that cannot be kept up to date.
bundle_record::Past past(const History& history, bool newestEnded) {
  bundle_record::Past past;
  if (history.error) {
    past.error = *history.error;
    return past;
  }
  {
    Writer& w = writer();
    std::lock_guard lock(w.mutex);
    if (w.warned) {
      past.error = "it cannot be written";
      return past;
    }
  }
  std::string folder = history.path.substr(0, history.path.rfind('/'));
  // history.path ends in ".0"; replacing its last character gives the ".1" file. A path that does
  // not exist is passed over, so a history not yet begun is no error.
  for (const std::string& path : {history.path, history.path.substr(0, history.path.size() - 1) + "1", folder}) {
    if (::access(path.c_str(), F_OK) == 0 && ::access(path.c_str(), W_OK) != 0) {
      past.error = path + " takes no write";
      return past;
    }
  }
  past.known = true;
  const std::vector<Start>& starts = history.starts;
  for (size_t i = 0; i < starts.size(); ++i) {
    const Start& s = starts[i];
    bundle_record::PastStart p;
    // What does not read as a start of ours counts for nothing.
    if (s.from == "current")
      p.from = bundle_record::Entry::current;
    else if (s.from == "old")
      p.from = bundle_record::Entry::old;
    else if (s.from == "built-in")
      p.from = bundle_record::Entry::builtIn;
    else
      continue;
    // An entry without a reason is left out of the result, but it still serves as the next start
    // when the one before it is judged.
    if (s.why.empty()) continue;
    p.sameVersion = s.binaryVersion == bundle_record::binaryVersion();
    p.fresh = s.why == "fresh-record";
    p.bundle = s.bundleName();
    p.current = s.current;
    p.retry = s.retry;
    p.installedAfter = s.installedAfter;
    // The neighbour comes from the full list, not from past.starts, where skipped entries would
    // make the wrong start look like the next.
    p.verdict = verdictOf(s, i + 1 < starts.size() ? &starts[i + 1] : nullptr, newestEnded);
    past.starts.push_back(std::move(p));
  }
  return past;
}

void beginProcessForTesting(int64_t pid) {
  Writer& w = writer();
  std::lock_guard lock(w.mutex);
  w.pid = pid;
  // With the count at 0 the next start is recorded as a launch, and with startId at 0 outcomes are
  // dropped until then.
  w.starts = 0;
  w.startId = 0;
}

// The result points into history and is valid only while that object lives unchanged; null when
// none matches. A start judged failed without a recorded fatal end is not found here.
const Start* lastFailure(const History& history, std::string_view bundle) {
  for (auto it = history.starts.rbegin(); it != history.starts.rend(); ++it)
    if (it->fatal && it->bundleName() == bundle) return &*it;
  return nullptr;
}

// Stops at the first failure, so an error on the first file leaves the second untouched.
Status erase() {
  for (const char* suffix : {".0", ".1"}) {
    std::string path = basePath() + suffix;
    struct stat st {};
    // lstat looks at the name itself, so a link is seen as a link and not as the file it leads to.
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return Status::FromErrno("cannot examine " + path, errno);
    }
    if (S_ISDIR(st.st_mode)) return Status::Error("cannot clear " + path + ": it is a folder", EISDIR);
    if (!S_ISREG(st.st_mode)) {
      // ENOENT means that something else removed it in the meantime, which is the result wanted.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Status::FromErrno("cannot remove " + path, errno);
      continue;
    }
    // The name may have changed since lstat. O_NOFOLLOW makes the open fail on a link, and
    // O_NONBLOCK keeps it from waiting on a pipe that has no reader.
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) return Status::FromErrno("cannot open " + path, errno);
    // Examines the file that was opened, not the name, so nothing but a regular file reaches the
    // truncation.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
      return Status::Error(path + " was replaced while it was being cleared");
    if (::ftruncate(fd.get(), 0) != 0) return Status::FromErrno("cannot empty " + path, errno);
    if (::fsync(fd.get()) != 0) return Status::FromErrno("cannot write " + path + " to disk", errno);
  }
  return Status::OK();
}

}  // namespace start_history
