// The start history: its file of checksummed entries (what a torn tail, damage and special files do to
// it, and how it stays bounded) and what the shell's starts record in it.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "bundle_update/modules/js_bundle_history.h"
#include "bundle_update/record/start_history.h"
#include "platform/foundation/entry_log.h"
#include "tests/support/temp_container.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> texts(const std::string& base, Status* status = nullptr) {
  EntryLog::Contents contents = EntryLog::read(base);
  if (status) *status = contents.status;
  std::vector<std::string> out;
  for (const EntryLog::Entry& e : contents.entries) out.push_back(e.text);
  return out;
}

class EntryLogTest : public ::testing::Test {
 protected:
  TempContainer container_;
  std::string base_ = container_.dataHome() + "/log";
};

TEST_F(EntryLogTest, KeepsTheNewestEntriesBetweenOneAndTwoFilesFull) {
  EntryLog log(base_, 3);
  for (int i = 1; i <= 10; ++i) ASSERT_EQ(log.append("e" + std::to_string(i)).value(), i);
  // Files of three: 7 8 9 in one, 10 in the other.
  EXPECT_EQ(texts(base_), (std::vector<std::string>{"e7", "e8", "e9", "e10"}));
  // A new writer, as in the next process, goes on where the last one stopped.
  EntryLog next(base_, 3);
  EXPECT_EQ(next.append("e11").value(), 11);
  EXPECT_EQ(texts(base_), (std::vector<std::string>{"e7", "e8", "e9", "e10", "e11"}));
  EXPECT_EQ(log.append("two\nlines").status().message(), "an entry may not hold a newline");
}

// The newest entries come from the end of the newer file, and from the older one only when the newer
// file was read whole: always a suffix of the log with no gap in it.
TEST_F(EntryLogTest, TheNewestEntriesAreASuffixWithoutAGap) {
  EntryLog log(base_, 10);
  std::vector<std::string> all;
  for (int i = 1; i <= 14; ++i) {
    all.push_back("entry-" + std::to_string(i) + std::string(40, 'x'));
    ASSERT_TRUE(log.append(all.back()).ok());
  }
  // 11 to 14 in the newer file, 1 to 10 in the older.
  for (size_t bytes : {size_t{100}, size_t{300}, size_t{1000}, size_t{100000}}) {
    SCOPED_TRACE(bytes);
    std::vector<std::string> got;
    for (const EntryLog::Entry& e : EntryLog::readNewest(base_, bytes).entries) got.push_back(e.text);
    ASSERT_FALSE(got.empty());
    ASSERT_LE(got.size(), all.size());
    EXPECT_EQ(got, std::vector<std::string>(all.end() - static_cast<long>(got.size()), all.end()));
  }
  std::vector<EntryLog::Entry> whole = EntryLog::readNewest(base_, 100000).entries;
  EXPECT_EQ(whole.size(), all.size());
}

TEST_F(EntryLogTest, ATornTailAndDamagedLinesAreSkippedAndLoseNothingElse) {
  {
    EntryLog log(base_, 100);
    for (const char* t : {"first", "second", "third"}) ASSERT_TRUE(log.append(t).ok());
  }
  std::string file = base_ + ".0";
  std::string bytes = TempContainer::readFile(file);
  // One byte of the second entry changed, and a tail cut in the middle of an entry, as a power cut
  // leaves them.
  bytes[bytes.find("second")] = 'S';
  bytes += "4 0123456789abcdef cut sh";
  TempContainer::writeFile(file, bytes);
  EXPECT_EQ(texts(base_), (std::vector<std::string>{"first", "third"}));
  EntryLog log(base_, 100);
  EXPECT_EQ(log.append("after").value(), 4);
  EXPECT_EQ(texts(base_), (std::vector<std::string>{"first", "third", "after"}));
  // A tail of zeros, as some file systems leave one.
  TempContainer::writeFile(file, TempContainer::readFile(file) + std::string(4096, '\0'));
  EntryLog again(base_, 100);
  ASSERT_TRUE(again.append("zeros").ok());
  EXPECT_EQ(texts(base_).back(), "zeros");
}

// The next writer numbers on from the newest whole entry, and fills a file up to its size counting
// from its oldest whole entry, whatever damage lies at either end.
TEST_F(EntryLogTest, ANewWriterGoesOnFromTheWholeEntriesAtTheEnds) {
  {
    EntryLog log(base_, 4);
    for (const char* t : {"e1", "e2", "e3"}) ASSERT_TRUE(log.append(t).ok());
  }
  std::string file = base_ + ".0";
  std::string bytes = TempContainer::readFile(file);
  bytes[bytes.find("e1")] = 'E';  // the first entry damaged
  bytes[bytes.find("e3")] = 'E';  // and the last
  TempContainer::writeFile(file, bytes + "garbage without a newline");
  EntryLog log(base_, 4);
  // After e2, the newest whole entry; the file counts from e2, its oldest, so it takes 3, 4 and 5.
  EXPECT_EQ(log.append("e3 again").value(), 3);
  EXPECT_EQ(log.append("e4").value(), 4);
  EXPECT_EQ(log.append("e5").value(), 5);
  EXPECT_FALSE(fs::exists(base_ + ".1"));
  EXPECT_EQ(log.append("e6").value(), 6);
  EXPECT_EQ(TempContainer::readFile(base_ + ".1").find("e5"), std::string::npos);
  EXPECT_NE(TempContainer::readFile(base_ + ".1").find("e6"), std::string::npos);
  EXPECT_EQ(texts(base_), (std::vector<std::string>{"e2", "e3 again", "e4", "e5", "e6"}));
}

// Neither file holds more than `limit` bytes.
void expectBounded(const std::string& base, size_t limit) {
  for (int i = 0; i < 2; ++i) {
    std::string file = base + "." + std::to_string(i);
    if (fs::exists(file)) {
      EXPECT_LE(fs::file_size(file), limit) << file;
    }
  }
}

// The newest of `written`, up to one file's worth, are the newest entries read back, in order.
void expectNewestReadable(const std::string& base, const std::vector<std::string>& written, int64_t perFile) {
  std::vector<std::string> read = texts(base);
  read.erase(std::remove(read.begin(), read.end(), "forged"), read.end());
  size_t newest = std::min(written.size(), static_cast<size_t>(perFile));
  ASSERT_GE(read.size(), newest);
  EXPECT_EQ(std::vector<std::string>(read.end() - newest, read.end()),
            std::vector<std::string>(written.end() - newest, written.end()));
}

// Damage at the head of the file appended to (the zeros a power cut leaves, or lines that are no
// entry) leaves nothing to count the file from. Every start is a new writer: each must still see the
// file as full, or the file grows by every start for ever.
TEST_F(EntryLogTest, AFileWithNoWholeEntryInItsFirst64KiBIsRotatedAwayNotGrown) {
  const int64_t perFile = 4;
  std::string junk;
  while (junk.size() < 70 * 1024) junk += "7 0123456789abcdef not an entry\n";
  struct Head {
    const char* what;
    std::string bytes;
  } heads[] = {{"zeros", std::string(70 * 1024, '\0') + "\n"}, {"lines that are no entry", junk}};
  for (const Head& head : heads) {
    SCOPED_TRACE(head.what);
    fs::remove(base_ + ".0");
    fs::remove(base_ + ".1");
    {
      EntryLog log(base_, perFile);
      ASSERT_TRUE(log.append("old1").ok());
      ASSERT_TRUE(log.append("old2").ok());
    }
    std::string damaged = head.bytes + TempContainer::readFile(base_ + ".0");
    TempContainer::writeFile(base_ + ".0", damaged);
    ASSERT_EQ(texts(base_), (std::vector<std::string>{"old1", "old2"}));
    std::vector<std::string> written;
    for (int start = 0; start < 50; ++start) {
      EntryLog log(base_, perFile);
      for (int i = 0; i < 3; ++i) {
        written.push_back("s" + std::to_string(start) + "e" + std::to_string(i));
        ASSERT_TRUE(log.append(written.back()).ok());
      }
      // Nothing is added to the damaged file, which waits to be emptied; no other passes the bound.
      expectBounded(base_, std::max<size_t>(damaged.size(), perFile * 4096));
      ASSERT_LE(texts(base_).size(), 2 * static_cast<size_t>(perFile));
      ASSERT_NO_FATAL_FAILURE(expectNewestReadable(base_, written, perFile));
    }
    // The damaged file has been emptied long since: each file holds at most its entries, a line each.
    for (int i = 0; i < 2; ++i) {
      std::string bytes = TempContainer::readFile(base_ + "." + std::to_string(i));
      EXPECT_LE(std::count(bytes.begin(), bytes.end(), '\n'), perFile);
      EXPECT_EQ(bytes.find('\0'), std::string::npos);
    }
  }
}

// A whole entry at the head numbered far ahead of the rest (a tampered file) makes the count of a
// file's entries meaningless; its bytes bound it all the same.
TEST_F(EntryLogTest, AFileCountsAsFullAtEntriesPerFileTimes4KiBWhateverItsEntriesSay) {
  const int64_t perFile = 4;
  {
    EntryLog log(base_, perFile);
    ASSERT_TRUE(log.append("old1").ok());
    ASSERT_TRUE(log.append("old2").ok());
  }
  gchar* sum = g_compute_checksum_for_string(G_CHECKSUM_SHA256, "1000000 forged", -1);
  std::string forged = "1000000 " + std::string(sum, 16) + " forged\n";
  g_free(sum);
  TempContainer::writeFile(base_ + ".0", forged + TempContainer::readFile(base_ + ".0"));
  ASSERT_EQ(texts(base_), (std::vector<std::string>{"old1", "old2", "forged"}));
  std::vector<std::string> written;
  const std::string filler(1000, 'x');
  for (int start = 0; start < 30; ++start) {
    EntryLog log(base_, perFile);
    for (int i = 0; i < 3; ++i) {
      written.push_back("s" + std::to_string(start) + "e" + std::to_string(i) + filler);
      ASSERT_TRUE(log.append(written.back()).ok());
    }
    // The bound is entriesPerFile times 4 KiB, passed by no more than the one entry that reached it.
    expectBounded(base_, perFile * 4096 + written.back().size() + 30);
    ASSERT_NO_FATAL_FAILURE(expectNewestReadable(base_, written, perFile));
  }
  // Once the file with the forged entry is emptied, files fill by their count again.
  std::vector<std::string> read = texts(base_);
  EXPECT_EQ(std::count(read.begin(), read.end(), "forged"), 0);
  EXPECT_LE(read.size(), 2 * static_cast<size_t>(perFile));
}

TEST_F(EntryLogTest, SpecialFilesInItsPlaceAreRefusedWithoutWaiting) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to a file",
       [this](const std::string& p) {
         TempContainer::writeFile(container_.dataHome() + "/elsewhere", "x");
         fs::create_symlink(container_.dataHome() + "/elsewhere", p);
       }},
      {"a folder", [](const std::string& p) { fs::create_directory(p); }},
      {"a device", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(base_ + ".0");
    c.make(base_ + ".0");
    EntryLog log(base_, 10);
    Result<int64_t> appended = log.append("x");
    ASSERT_FALSE(appended.ok());
    EXPECT_NE(appended.status().message().find(base_ + ".0"), std::string::npos) << appended.status().message();
    Status read;
    EXPECT_TRUE(texts(base_, &read).empty());
    EXPECT_FALSE(read.ok());
    EXPECT_NE(read.message().find(base_ + ".0"), std::string::npos) << read.message();
  }
  EXPECT_EQ(TempContainer::readFile(container_.dataHome() + "/elsewhere"), "x") << "nothing written through a link";
}

TEST_F(EntryLogTest, AnAppendIntoAMissingFolderSaysWhichFileItCannotOpen) {
  const std::string base = container_.dataHome() + "/missing/log";
  EntryLog log(base, 10);
  Result<int64_t> appended = log.append("x");
  ASSERT_FALSE(appended.ok());
  EXPECT_EQ(appended.status().message(), base + ".0: cannot open: " + std::strerror(ENOENT));
  EXPECT_FALSE(fs::exists(container_.dataHome() + "/missing"));
}

class StartHistoryTest : public ::testing::Test {
 protected:
  StartHistoryTest() { fs::create_directories(container_.dataHome() + "/Tavrel/Library/Preferences"); }
  TempContainer container_;
};

TEST_F(StartHistoryTest, EachStartWithItsOutcomeAndTheLastFailureOfABundle) {
  bundle_record::Record record;
  record.binaryVersion = "1.0.0";
  record.current = "B";
  record.old = "A";
  record.retry = 1;
  start_history::recordStart(bundle_record::decide(record));
  start_history::recordMounted();
  start_history::recordFatal("uncaught exception in the bundle: Error: no (file:///x/index.ios.bundle:3:14)", true);
  record.retry = 2;
  start_history::recordStart(bundle_record::decide(record));
  start_history::recordMounted();
  start_history::recordConfirmed(true);

  start_history::History history = start_history::read();
  ASSERT_EQ(history.starts.size(), 2u);
  const start_history::Start &b = history.starts[0], &a = history.starts[1];
  EXPECT_EQ(b.why, "trial");
  EXPECT_EQ(b.trial, 2);
  EXPECT_EQ(b.bundleName(), "B");
  EXPECT_EQ(b.binaryVersion, "1.0.0");
  EXPECT_EQ(b.pid, ::getpid());
  EXPECT_EQ(b.outcome(), "ended by the fatal path");
  EXPECT_EQ(b.reason, "uncaught exception in the bundle: Error: no (file:///x/index.ios.bundle:3:14)");
  EXPECT_EQ(b.position, "file:///x/index.ios.bundle:3:14");
  EXPECT_EQ(a.why, "rollback");
  EXPECT_EQ(a.bundleName(), "A");
  EXPECT_EQ(a.current, "B");
  EXPECT_EQ(a.outcome(), "confirmed");
  EXPECT_TRUE(a.confirmedInPlace);
  EXPECT_GT(a.id, b.id);
  ASSERT_NE(start_history::lastFailure(history, "B"), nullptr);
  EXPECT_EQ(start_history::lastFailure(history, "B")->id, b.id);
  EXPECT_EQ(start_history::lastFailure(history, "A"), nullptr);
}

TEST_F(StartHistoryTest, KeepsTheLast200Starts) {
  bundle_record::Record record;
  record.binaryVersion = "1.0.0";
  record.current = record.old = "default";
  record.retry = -1;
  for (int i = 0; i < 450; ++i) {
    start_history::recordStart(bundle_record::decide(record));
    start_history::recordMounted();
  }
  start_history::History history = start_history::read();
  ASSERT_EQ(history.starts.size(), 200u);
  EXPECT_EQ(history.starts.back().id - history.starts.front().id, 2 * 199);
  for (const auto& s : history.starts) EXPECT_EQ(s.outcome(), "mounted");
  // Two files, each bounded.
  for (const char* suffix : {".0", ".1"})
    EXPECT_LT(fs::file_size(container_.dataHome() + "/Tavrel/Library/Preferences/startHistory" + suffix), 400u * 1024);
}

TEST_F(StartHistoryTest, TheModuleGivesScriptsTheStartsAndTheLastFailure) {
  bundle_record::Record record;
  record.binaryVersion = "1.0.0";
  record.current = "B";
  record.old = "default";
  record.retry = 0;
  start_history::recordStart(bundle_record::decide(record));
  start_history::recordFatal("cannot read the bundle: gone", false);

  BundleHistory module;
  std::optional<PropertyValue> got;
  std::string code;
  auto resolve = [&](const std::optional<PropertyValue>& v) { got = v; };
  auto reject = [&](const std::string& c, const std::string&, const std::optional<PropertyValue>&) { code = c; };
  module.getLastFailure(PropertyValue("B"), resolve, reject);
  ASSERT_TRUE(got);
  const NSDictionary* failure = got->get<NSDictionary>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->at("reason"), PropertyValue("cannot read the bundle: gone"));
  EXPECT_EQ(failure->at("why"), PropertyValue("trial"));
  EXPECT_EQ(failure->at("position"), PropertyValue());

  got.reset();
  module.getLastFailure(PropertyValue("A"), resolve, reject);
  EXPECT_FALSE(got);
  module.getStarts(PropertyValue(int64_t{5}), resolve, reject);
  ASSERT_TRUE(got && got->get<NSArray>());
  EXPECT_EQ(got->get<NSArray>()->size(), 1u);
  module.getStarts(PropertyValue(-1), resolve, reject);
  EXPECT_EQ(code, "BundleHistory: ERROR, getStarts, ");
}

}  // namespace
