// A stand-in for the system's journal: while it lives, every line of NSLog reaches it with its fields
// (standard error still gets its copy), and a test reads the records back.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/ns_log.h"

class LogRecords {
 public:
  using Record = std::map<std::string, std::string>;  // field name to value

  LogRecords() { NSLogSetSystemWriterForTesting(&LogRecords::write, this); }
  ~LogRecords() { NSLogSetSystemWriterForTesting(nullptr, nullptr); }
  LogRecords(const LogRecords&) = delete;
  LogRecords& operator=(const LogRecords&) = delete;

  std::vector<Record> all() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  // The records whose MESSAGE is `message`.
  std::vector<Record> withMessage(const std::string& message) const {
    std::vector<Record> found;
    for (const Record& r : all())
      if (r.count("MESSAGE") && r.at("MESSAGE") == message) found.push_back(r);
    return found;
  }

 private:
  static GLogWriterOutput write(GLogLevelFlags, const GLogField* fields, gsize count, gpointer data) {
    auto* self = static_cast<LogRecords*>(data);
    Record record;
    for (gsize i = 0; i < count; ++i) {
      const char* value = static_cast<const char*>(fields[i].value);
      record[fields[i].key] =
          fields[i].length < 0 ? std::string(value) : std::string(value, static_cast<size_t>(fields[i].length));
    }
    std::lock_guard lock(self->mutex_);
    self->records_.push_back(std::move(record));
    return G_LOG_WRITER_HANDLED;
  }

  mutable std::mutex mutex_;
  std::vector<Record> records_;
};
