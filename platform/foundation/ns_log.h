// The system log. NSLog formats one line as NSStringWithFormat does and hands it, with its priority and
// fields, to GLib's structured log, whose writer this file installs:
//
// - The system's journal, where there is one, receives each line with its fields. Without a journal,
//   syslog(3) receives it with the ident "Tavrel" (facility user) at the line's priority, where a
//   syslog daemon listens; where neither is, standard error alone has it.
// - Standard error receives one copy of the text and a newline, in one write, so that lines from several
//   threads never interleave; except when standard error is itself a stream into the journal, which
//   then holds the line once, with its fields.
//
// The text is exactly the one the format gives: people, tools and tests read it. The fields besides
// MESSAGE, PRIORITY (syslog's number), SYSLOG_IDENTIFIER "Tavrel" and GLIB_DOMAIN "Tavrel":
//   TAVREL_TAG     what the line begins with before its first ": " ("JsBundleUpdate", "Tavrel",
//                  "UIApplication"); for a format that begins with "%@: ", its first argument
//   TAVREL_BUNDLE  the location of the bundle the runtime started last, once it has started one
//   TAVREL_REASON  why the process ends, on the line that says so
// Messages of other GLib domains (GLib's own, libraries') pass to GLib's default writer unchanged.
//
// REQUIRES: nothing; callable from any thread.
#pragma once

#include <glib.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/ns_string.h"

// A line's priority, numbered as syslog(3) numbers them.
enum class NSLogPriority : int { error = 3, warning = 4, notice = 5, info = 6, debug = 7 };

// What a line carries besides its text.
struct NSLogDetails {
  NSLogPriority priority = NSLogPriority::notice;
  // The tag field; when empty, the word the format begins with, as above.
  std::string_view tag;
  // The reason field, for a line that says why the process ends.
  std::string_view reason;
};

// Writes one line built from `format` and the descriptions of `arguments`.
void NSLogv(const NSLogDetails& details, std::string_view format, const std::vector<std::string>& arguments);

template <typename... Args>
void NSLog(std::string_view format, const Args&... args) {
  using ns_string_detail::describe;
  NSLogv({}, format, std::vector<std::string>{describe(args)...});
}

template <typename... Args>
void NSLogWithPriority(NSLogPriority priority, std::string_view format, const Args&... args) {
  using ns_string_detail::describe;
  NSLogDetails details;
  details.priority = priority;
  NSLogv(details, format, std::vector<std::string>{describe(args)...});
}

// Where the system's log keeps the lines on this machine, as the writer decides it: the journal, a
// syslog daemon, or neither (standard error alone has them).
enum class NSLogSystemLog { journal, syslog, none };
NSLogSystemLog NSLogSystemDestination();

// Sets the bundle field of the lines that follow: `location`, the bundle a start runs; empty for none.
void NSLogSetBundle(std::string location);

// For tests: each line's fields go to `writer` in place of the journal or syslog(3), with `userData`;
// standard error still receives its copy. A null `writer` puts the system's log back.
void NSLogSetSystemWriterForTesting(GLogWriterFunc writer, gpointer userData);
