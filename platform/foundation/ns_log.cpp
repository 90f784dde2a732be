#include "platform/foundation/ns_log.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/foundation/no_destructor.h"

namespace {

constexpr const char* kIdent = "Tavrel";
constexpr const char* kJournalSocket = "/run/systemd/journal/socket";
constexpr const char* kSyslogSocket = _PATH_LOG;

struct State {
  std::mutex mutex;
  std::string bundle;
  GLogWriterFunc testWriter = nullptr;
  gpointer testData = nullptr;
};

// Never destroyed: another thread, or the fatal path, may log while the process exits.
State& state() {
  static NoDestructor<State> instance;
  return *instance;
}

const char* priorityText(NSLogPriority priority) {
  switch (priority) {
    case NSLogPriority::error:
      return "3";
    case NSLogPriority::warning:
      return "4";
    case NSLogPriority::notice:
      return "5";
    case NSLogPriority::info:
      return "6";
    case NSLogPriority::debug:
      return "7";
  }
  return "5";
}

// GLib's level for the priority. Its error level ends the process in GLib itself, so the error
// priority travels as critical; the PRIORITY field carries the number the journal keeps.
GLogLevelFlags levelOf(NSLogPriority priority) {
  switch (priority) {
    case NSLogPriority::error:
      return G_LOG_LEVEL_CRITICAL;
    case NSLogPriority::warning:
      return G_LOG_LEVEL_WARNING;
    case NSLogPriority::notice:
      return G_LOG_LEVEL_MESSAGE;
    case NSLogPriority::info:
      return G_LOG_LEVEL_INFO;
    case NSLogPriority::debug:
      return G_LOG_LEVEL_DEBUG;
  }
  return G_LOG_LEVEL_MESSAGE;
}

// The tag a format gives its line: the first argument for "%@: ...", the leading word for "Word: ...".
std::string tagOf(std::string_view format, const std::vector<std::string>& arguments) {
  if (format.starts_with("%@: ")) return arguments.empty() ? std::string() : arguments[0];
  size_t end = 0;
  while (end < format.size() && (g_ascii_isalnum(format[end]) || format[end] == '_')) ++end;
  if (end == 0 || !format.substr(end).starts_with(": ")) return {};
  return std::string(format.substr(0, end));
}

std::string_view fieldValue(const GLogField& field) {
  const char* value = static_cast<const char*>(field.value);
  if (!value) return {};
  return field.length < 0 ? std::string_view(value) : std::string_view(value, static_cast<size_t>(field.length));
}

const GLogField* findField(const GLogField* fields, gsize count, const char* key) {
  for (gsize i = 0; i < count; ++i)
    if (std::strcmp(fields[i].key, key) == 0) return &fields[i];
  return nullptr;
}

void writeAll(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Whether standard error is a stream into the journal (a service's output, as systemd sets it up).
bool stderrIsJournal() {
  static const bool is = g_log_writer_is_journald(STDERR_FILENO);
  return is;
}

bool isSocket(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISSOCK(st.st_mode);
}

// Whether the system keeps a journal, or a syslog daemon listens; each looked at once, as they do not
// come and go under a process (without a listener, syslog(3) would try to connect at every line).
bool journalPresent() {
  static const bool present = isSocket(kJournalSocket);
  return present;
}
bool syslogPresent() {
  static const bool present = isSocket(kSyslogSocket);
  return present;
}

void toSyslog(const char* priority, std::string_view message) {
  if (!syslogPresent()) return;
  static std::once_flag opened;
  std::call_once(opened, [] { openlog(kIdent, LOG_PID, LOG_USER); });
  syslog(priority[0] - '0', "%.*s", static_cast<int>(message.size()), message.data());
}

GLogWriterOutput writeLine(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  const GLogField* domain = findField(fields, count, "GLIB_DOMAIN");
  if (!domain || fieldValue(*domain) != kIdent) return g_log_writer_default(level, fields, count, nullptr);
  const GLogField* message = findField(fields, count, "MESSAGE");
  const GLogField* priority = findField(fields, count, "PRIORITY");
  std::string_view text = message ? fieldValue(*message) : std::string_view();

  GLogWriterFunc testWriter;
  gpointer testData;
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    testWriter = s.testWriter;
    testData = s.testData;
  }
  bool journaled = false;
  if (testWriter) {
    testWriter(level, fields, count, testData);
  } else if (journalPresent()) {
    journaled = g_log_writer_journald(level, fields, count, nullptr) == G_LOG_WRITER_HANDLED;
  }
  if (!testWriter && !journaled) toSyslog(priority ? static_cast<const char*>(priority->value) : "5", text);
  // A line the journal holds already would be there twice through a standard error that leads to it.
  if (!(journaled && stderrIsJournal())) writeAll(STDERR_FILENO, std::string(text) + '\n');
  return G_LOG_WRITER_HANDLED;
}

void installWriter() {
  static std::once_flag installed;
  std::call_once(installed, [] { g_log_set_writer_func(writeLine, nullptr, nullptr); });
}

}  // namespace

void NSLogv(const NSLogDetails& details, std::string_view format, const std::vector<std::string>& arguments) {
  installWriter();
  std::string line = NSStringFormatv(format, arguments);
  std::string tag = details.tag.empty() ? tagOf(format, arguments) : std::string(details.tag);
  std::string bundle;
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    bundle = s.bundle;
  }
  GLogField fields[7];
  gsize count = 0;
  auto add = [&](const char* key, std::string_view value) {
    fields[count++] = GLogField{key, value.data(), static_cast<gssize>(value.size())};
  };
  add("MESSAGE", line);
  add("PRIORITY", priorityText(details.priority));
  add("SYSLOG_IDENTIFIER", kIdent);
  add("GLIB_DOMAIN", kIdent);
  if (!tag.empty()) add("TAVREL_TAG", tag);
  if (!bundle.empty()) add("TAVREL_BUNDLE", bundle);
  if (!details.reason.empty()) add("TAVREL_REASON", details.reason);
  g_log_structured_array(levelOf(details.priority), fields, count);
}

NSLogSystemLog NSLogSystemDestination() {
  if (journalPresent()) return NSLogSystemLog::journal;
  return syslogPresent() ? NSLogSystemLog::syslog : NSLogSystemLog::none;
}

void NSLogSetBundle(std::string location) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.bundle = std::move(location);
}

void NSLogSetSystemWriterForTesting(GLogWriterFunc writer, gpointer userData) {
  installWriter();
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.testWriter = writer;
  s.testData = userData;
}
