// The system log: each line reaches the system's log with its priority and fields, and standard error
// receives its text once, exactly as the format gives it.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/foundation/ns_log.h"
#include "tests/support/log_records.h"
#include "tests/support/stderr_capture.h"

namespace {

using Record = LogRecords::Record;

// The value of `key` in `record`, or "(none)".
std::string field(const Record& record, const std::string& key) {
  auto it = record.find(key);
  return it == record.end() ? "(none)" : it->second;
}

TEST(Log, EachLineReachesTheSystemLogWithItsPriorityAndFields) {
  // The lambdas capture nothing and therefore convert to the plain function pointer `log`.
  // Priorities are the syslog numbers as text: 3 error, 4 warning, 5 notice, 6 info, 7 debug; a
  // plain NSLog is a notice.
  struct Case {
    const char* title;
    void (*log)();
    const char* message;
    const char* priority;
    const char* tag;
    const char* reason;
  };
  // The tag is the leading word of the finished text, provided a colon and a blank follow it. In
  // the first row that word comes from an argument, in the second from the format itself.
  // "Tavrel:x" lacks the blank and gets no tag.
  const Case cases[] = {
      {"UpdaterLine", [] { NSLog("%@: current=%@", "JsBundleUpdate", std::string("default")); },
       "JsBundleUpdate: current=default", "5", "JsBundleUpdate", "(none)"},
      {"RuntimeLine", [] { NSLog("Tavrel: mounted %@", "Tavrel"); }, "Tavrel: mounted Tavrel", "5", "Tavrel", "(none)"},
      {"Fatal",
       [] {
         // The reason travels as a field of its own; the message holds the same words only because
         // they are also passed as an argument.
         NSLogDetails details;
         details.priority = NSLogPriority::error;
         details.reason = "the bundle is gone";
         NSLogv(details, "Tavrel: fatal: %@", {"the bundle is gone"});
       },
       "Tavrel: fatal: the bundle is gone", "3", "Tavrel", "the bundle is gone"},
      {"Warning", [] { NSLogWithPriority(NSLogPriority::warning, "UIApplication: %@", "careful"); },
       "UIApplication: careful", "4", "UIApplication", "(none)"},
      {"Info", [] { NSLogWithPriority(NSLogPriority::info, "Cast: %@", "set"); }, "Cast: set", "6", "Cast", "(none)"},
      {"Debug", [] { NSLogWithPriority(NSLogPriority::debug, "Tavrel: %@ dropped", "M.m"); }, "Tavrel: M.m dropped",
       "7", "Tavrel", "(none)"},
      {"NoTagWithoutALeadingWord", [] { NSLog("100%% %@", "plain"); }, "100% plain", "5", "(none)", "(none)"},
      {"NoTagForAWordWithoutColonBlank", [] { NSLog("Tavrel:%@", "x"); }, "Tavrel:x", "5", "(none)", "(none)"},
      {"ExplicitTag",
       [] {
         // A tag set by the caller wins over the leading word, which would have given "app" here.
         NSLogDetails details;
         details.tag = "console";
         NSLogv(details, "%@", {"app: hello"});
       },
       "app: hello", "5", "console", "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // Both captures are made anew for each row and before the call, so a row sees its own line
    // alone.
    LogRecords records;
    StderrCapture capture;
    c.log();
    EXPECT_EQ(capture.finish(), std::string(c.message) + "\n");
    std::vector<Record> all = records.all();
    // Stops the test if nothing was recorded, since the next line takes the first element.
    ASSERT_EQ(all.size(), 1u);
    const Record& r = all[0];
    EXPECT_EQ(field(r, "MESSAGE"), c.message);
    EXPECT_EQ(field(r, "PRIORITY"), c.priority);
    EXPECT_EQ(field(r, "TAVREL_TAG"), c.tag);
    EXPECT_EQ(field(r, "TAVREL_REASON"), c.reason);
    EXPECT_EQ(field(r, "SYSLOG_IDENTIFIER"), "Tavrel");
    EXPECT_EQ(field(r, "GLIB_DOMAIN"), "Tavrel");
    // The bundle is state of the whole process, so this expects none to be set on entry. The test
    // that sets it ends with it cleared.
    EXPECT_EQ(field(r, "TAVREL_BUNDLE"), "(none)");
  }
}

// Each record must carry the bundle that was set when its line was logged: the records are read
// only after the last change, and the first two still differ.
TEST(Log, TheBundleFieldNamesTheBundleSetLast) {
  LogRecords records;
  StderrCapture capture;
  NSLogSetBundle("file:///data/Documents/bundles/B/index.ios.bundle");
  NSLog("Tavrel: mounted %@", "Tavrel");
  NSLogSetBundle("file:///app/main.jsbundle");
  NSLog("Tavrel: reloading: %@", "Update Bundle");
  NSLogSetBundle("");
  NSLog("Tavrel: reloading: %@", "again");
  capture.finish();
  std::vector<Record> all = records.all();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(field(all[0], "TAVREL_BUNDLE"), "file:///data/Documents/bundles/B/index.ios.bundle");
  EXPECT_EQ(field(all[1], "TAVREL_BUNDLE"), "file:///app/main.jsbundle");
  EXPECT_EQ(field(all[2], "TAVREL_BUNDLE"), "(none)");
}

TEST(Log, ATextWithLineBreaksOrBytesThatAreNotUTF8ArrivesWhole) {
  // The NUL is appended as a character because a literal would end there, and the bytes ff and fe
  // never occur in UTF-8. Handling the text as a C string would lose everything after the NUL.
  const std::string text = std::string("two\nlines, a NUL ") + '\0' + " and \xff\xfe";
  LogRecords records;
  StderrCapture capture;
  NSLog("%@: %@", "JsBundleUpdate", text);
  EXPECT_EQ(capture.finish(), "JsBundleUpdate: " + text + "\n");
  ASSERT_EQ(records.all().size(), 1u);
  EXPECT_EQ(field(records.all()[0], "MESSAGE"), "JsBundleUpdate: " + text);
}

// Lines from many threads at once: each is whole, on standard error and in the system log, once.
TEST(Log, LinesOfManyThreadsStayWholeAndAreNeitherLostNorDoubled) {
  constexpr int kThreads = 8, kLines = 200;
  LogRecords records;
  StderrCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) NSLog("%@: thread=%d line=%d", "JsBundleUpdate", t, i);
    });
  // All writers must have finished before the capture ends, or late lines would be missing.
  for (std::thread& thread : threads) thread.join();
  std::string text = capture.finish();
  std::vector<std::string> expected;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kLines; ++i)
      expected.push_back("JsBundleUpdate: thread=" + std::to_string(t) + " line=" + std::to_string(i));
  // Threads interleave in no fixed order, so both sides are sorted and compared as collections of
  // 8 × 200 = 1600 lines. A lost line makes the result shorter, a doubled one longer, and a torn
  // one matches nothing.
  std::sort(expected.begin(), expected.end());

  std::vector<std::string> written;
  // Cuts the text at each line break: "a\nb\n" gives "a" and "b", and the search from the end
  // finds no more.
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    written.push_back(text.substr(at, end - at));
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, expected);

  std::vector<std::string> logged;
  for (const Record& r : records.all()) logged.push_back(field(r, "MESSAGE"));
  std::sort(logged.begin(), logged.end());
  EXPECT_EQ(logged, expected);
}

// GLib's own messages and those of libraries keep GLib's default writer and its format.
TEST(Log, MessagesOfOtherDomainsKeepGLibsDefaultWriter) {
  LogRecords records;
  // Logging first puts the writer in place before the foreign message arrives. Standard error is
  // captured only afterwards, so this line is not in the captured text.
  NSLog("Tavrel: %@", "the writer is in place");
  StderrCapture capture;
  g_log_structured("Elsewhere", G_LOG_LEVEL_MESSAGE, "MESSAGE", "a library's message");
  std::string text = capture.finish();
  EXPECT_NE(text.find("Elsewhere-Message"), std::string::npos) << text;
  EXPECT_NE(text.find("a library's message"), std::string::npos) << text;
  EXPECT_EQ(records.withMessage("a library's message").size(), 0u);
  // The one record is the NSLog line above; the library's message added none.
  EXPECT_EQ(records.all().size(), 1u);
}

}  // namespace
