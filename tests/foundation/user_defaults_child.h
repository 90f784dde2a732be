// What the user defaults tests share: the helper process that uses the store from a process of its
// own, a plain SQLite view of a store file (what a fresh process finds on disk), and the operations
// the kill test's writer performs.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

struct sqlite3;

// The kill test's writer: step N writes these keys in this order, the counter last, each through the
// real setters. After step N the store holds exactly opsOfStep(N); before step 1 it holds nothing.
namespace kill_steps {

inline constexpr const char* kCounterKey = "counter";

struct Op {
  std::string key;
  std::optional<int64_t> integer;   // setInteger when set
  std::optional<std::string> text;  // otherwise setObject (nothing removes the key)
};

inline std::vector<Op> opsOfStep(int64_t step) {
  auto text = [step](char tag, int64_t length) {
    return std::string(1, tag) + std::to_string(step) + ":" + std::string(static_cast<size_t>(length), tag);
  };
  // Lengths vary across a page so that some values spill onto overflow pages and some steps
  // cross a checkpoint.
  return {
      {"text-a", std::nullopt, text('a', (step * 9973) % 120000)},
      {"number", step * 7, std::nullopt},
      {"text-b", std::nullopt, text('b', (step * 389) % 300)},
      {"flag", std::nullopt, step % 3 == 0 ? std::nullopt : std::optional<std::string>(text('f', 0))},
      {kCounterKey, step, std::nullopt},
  };
}

}  // namespace kill_steps

// The helper executable (user_defaults_helper) as a child process. Its standard output and error
// come back through one pipe, line by line.
struct HelperOptions {
  bool unprivileged = false;             // as kUnprivilegedId, from a copy it can enter, when the test runs as root
  rlim_t fileSizeLimit = RLIM_INFINITY;  // RLIMIT_FSIZE, with SIGXFSZ ignored
  bool holdStdin = false;                // standard input stays open until releaseStdin()
};

inline constexpr uid_t kUnprivilegedId = 65534;

class HelperProcess {
 public:
  explicit HelperProcess(const std::vector<std::string>& args, const HelperOptions& options = {});
  ~HelperProcess();  // kills the process if it still runs
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // The next line of output; nothing once the output ended (or after a minute of silence, which
  // means the helper hangs).
  std::optional<std::string> readLine();
  std::vector<std::string> readRest();
  // Sends `line` and a newline to its standard input (HelperOptions::holdStdin).
  void writeLine(const std::string& line);
  void releaseStdin();
  void kill(int sig = SIGKILL);
  // The waitpid status.
  int wait();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  bool waited_ = false;
  int status_ = 0;
  std::string buffer_;
};

struct HelperRun {
  int exitCode = -1;  // 128 + the signal for a helper ended by a signal
  std::vector<std::string> lines;
  std::string output() const;
};
HelperRun runHelper(const std::vector<std::string>& args, const HelperOptions& options = {});

// Gives the folder tree at `root` to kUnprivilegedId when the test runs as root, so that an
// unprivileged helper can use it and is held to its permission bits.
void handOverToUnprivileged(const std::string& root);

// A store file as a fresh process sees it, opened with SQLite directly (never created).
class StoreFile {
 public:
  struct Row {
    std::string type;  // typeof(value)
    std::string text;  // the value as text
    bool operator==(const Row&) const = default;
  };
  // `keepJournal` leaves the write-ahead log in place at close, as a killed writer left it.
  explicit StoreFile(const std::string& path, bool keepJournal = false);
  ~StoreFile();
  StoreFile(const StoreFile&) = delete;
  StoreFile& operator=(const StoreFile&) = delete;

  bool isOpen() const { return db_ != nullptr; }
  const std::string& error() const { return error_; }
  std::map<std::string, Row> rows();
  std::optional<Row> row(const std::string& key);
  // The first column of every row `sql` gives; "error: <message>" when it fails.
  std::vector<std::string> column(const std::string& sql);
  std::string integrityCheck();

 private:
  sqlite3* db_ = nullptr;
  std::string error_;
};

inline void PrintTo(const StoreFile::Row& row, std::ostream* out) {
  *out << row.type << " \"" << row.text.substr(0, 40) << (row.text.size() > 40 ? "...\"" : "\"");
}
