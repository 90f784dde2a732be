/*
 * Starts the helper executable as a child process, talks to it over two pipes, and reads store
 * files directly through SQLite. The constructor forks and execs; readLine cuts the output into
 * lines through buffer_, and wait reaps the child once and keeps its status, which the destructor
 * and kill consult before signalling. runHelper chains these for a helper that needs no input.
 * StoreFile holds one connection, or none after a failed open, and its queries check for that
 * first.
 */
#include "tests/foundation/user_defaults_child.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "tests/support/temp_container.h"

namespace {

std::string helperPath() { return TAVREL_USER_DEFAULTS_HELPER; }

// The unprivileged user may not be allowed into the build folder (a clone in root's home or in a
// private temporary folder), so it runs a copy in a folder it can pass through, made once per test
// program and removed at its exit.
const std::string& unprivilegedHelperPath() {
  // Declared before copy, whose initializer needs the folder's path.
  static ShortTempFolder folder("tavrel-helper", SIZE_MAX);
  static const std::string copy = [] {
    namespace fs = std::filesystem;
    std::string path = folder.path() + "/" + fs::path(helperPath()).filename().string();
    // Execute without read lets the other user reach the copy by its known path but not list the
    // folder.
    fs::permissions(folder.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::copy_file(helperPath(), path, fs::copy_options::overwrite_existing);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    return path;
  }();
  return copy;
}

}  // namespace

HelperProcess::HelperProcess(const std::vector<std::string>& args, const HelperOptions& options) {
  int out[2], in[2];
  // Close-on-exec keeps these descriptors out of the helper and any other child; a stray copy of
  // in[1] would stop releaseStdin from ending the input. The dup2 copies lose the flag and survive
  // exec.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  bool dropPrivileges = options.unprivileged && ::geteuid() == 0;
  // Everything that allocates happens before the fork. cargs points into argv's strings, so argv
  // must not change from here on.
  std::vector<std::string> argv = {dropPrivileges ? unprivilegedHelperPath() : helperPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    if (options.holdStdin) {
      ::dup2(in[0], STDIN_FILENO);
    } else {
      // Reading gives end of file at once, so a helper that waits for its input to close goes
      // straight on.
      int devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull, STDIN_FILENO);
    }
    // Both the limit and the ignored signal carry over the exec into the helper.
    if (options.fileSizeLimit != RLIM_INFINITY) {
      ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG, as on a full disk
      struct rlimit limit = {options.fileSizeLimit, options.fileSizeLimit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
    }
    // Groups go first, while the process is still root; after setuid it could no longer change
    // them.
    if (dropPrivileges &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivilegedId) != 0 || ::setuid(kUnprivilegedId) != 0))
      ::_exit(126);
    ::execv(cargs[0], cargs.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(in[0]);
  // With the parent's copy of out[1] closed, the helper's exit ends the output instead of leaving
  // readLine to wait for its timeout.
  out_ = out[0];
  in_ = in[1];
}

HelperProcess::~HelperProcess() {
  if (!waited_) {
    ::kill(pid_, SIGKILL);
    wait();
  }
  if (out_ >= 0) ::close(out_);
  releaseStdin();
}

// Serves buffered lines before reading again: a chunk "start 0\nstep 1\nst" gives two lines, and
// "st" stays until more arrives.
std::optional<std::string> HelperProcess::readLine() {
  for (;;) {
    size_t newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    struct pollfd p = {out_, POLLIN, 0};
    int ready = ::poll(&p, 1, 60000);
    if (ready < 0 && errno == EINTR) continue;
    char chunk[4096];
    // A poll that times out counts as zero bytes, the same as end of file.
    ssize_t n = ready > 0 ? ::read(out_, chunk, sizeof chunk) : 0;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // An unfinished last line is still returned; the swap empties the buffer, so the next call
      // can report the end.
      if (buffer_.empty()) return std::nullopt;
      std::string line;
      line.swap(buffer_);
      return line;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

std::vector<std::string> HelperProcess::readRest() {
  std::vector<std::string> lines;
  while (auto line = readLine()) lines.push_back(*line);
  return lines;
}

void HelperProcess::writeLine(const std::string& line) {
  std::string text = line + "\n";
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the helper's standard input is closed");
    done += static_cast<size_t>(n);
  }
}

void HelperProcess::releaseStdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void HelperProcess::kill(int sig) {
  // Once reaped, the pid may belong to another process.
  if (!waited_) ::kill(pid_, sig);
}

int HelperProcess::wait() {
  while (!waited_) {
    if (::waitpid(pid_, &status_, 0) == pid_)
      waited_ = true;
    else if (errno != EINTR)
      throw std::runtime_error("waitpid failed");
  }
  return status_;
}

std::string HelperRun::output() const {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

HelperRun runHelper(const std::vector<std::string>& args, const HelperOptions& options) {
  HelperProcess helper(args, options);
  HelperRun run;
  // Output is drained before waiting, since a helper blocked on a full pipe would never exit.
  run.lines = helper.readRest();
  int status = helper.wait();
  // A helper ended by SIGKILL (9) gives 137.
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

void handOverToUnprivileged(const std::string& root) {
  if (::geteuid() != 0) return;
  std::error_code ignored;
  ::lchown(root.c_str(), kUnprivilegedId, kUnprivilegedId);
  // A walking error turns the iterator into the end iterator, which stops the loop without
  // failing.
  for (auto it = std::filesystem::recursive_directory_iterator(root, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
    ::lchown(it->path().c_str(), kUnprivilegedId, kUnprivilegedId);
}

StoreFile::StoreFile(const std::string& path, bool keepJournal) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    // The message belongs to the connection, so it is copied before the close.
    error_ = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    return;
  }
  sqlite3_busy_timeout(db_, 10000);
  if (keepJournal) sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

StoreFile::~StoreFile() { sqlite3_close(db_); }

std::vector<std::string> StoreFile::column(const std::string& sql) {
  std::vector<std::string> values;
  if (!db_) return {"error: " + error_};
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr);
  if (rc == SQLITE_OK) {
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(statement, 0);
      values.emplace_back(text ? reinterpret_cast<const char*>(text) : "(null)");
    }
  }
  // Covers a failed prepare and a failure between rows; rows already collected are dropped for the
  // message, which is read before finalize.
  if (rc != SQLITE_DONE) values = {std::string("error: ") + sqlite3_errmsg(db_)};
  sqlite3_finalize(statement);
  return values;
}

// Gives an empty map when the store is not open or the query cannot be prepared; column reports
// the error text instead.
std::map<std::string, StoreFile::Row> StoreFile::rows() {
  std::map<std::string, Row> result;
  if (!db_) return result;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT key, typeof(value), value FROM settings", -1, &statement, nullptr) != SQLITE_OK)
    return result;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    // Taking the length from SQLite keeps zero bytes inside a value. Integers are converted to
    // text, so 42 gives "42" with length 2.
    auto text = [statement](int i) {
      if (sqlite3_column_bytes(statement, i) == 0) return std::string();
      return std::string(reinterpret_cast<const char*>(sqlite3_column_blob(statement, i)),
                         static_cast<size_t>(sqlite3_column_bytes(statement, i)));
    };
    result[text(0)] = Row{text(1), text(2)};
  }
  sqlite3_finalize(statement);
  return result;
}

std::optional<StoreFile::Row> StoreFile::row(const std::string& key) {
  auto all = rows();
  auto it = all.find(key);
  if (it == all.end()) return std::nullopt;
  return it->second;
}

// A sound file gives "ok"; several problems are joined with "; ", and a store that did not open
// gives its error text.
std::string StoreFile::integrityCheck() {
  std::vector<std::string> lines = column("PRAGMA integrity_check");
  std::ostringstream text;
  for (size_t i = 0; i < lines.size(); ++i) text << (i ? "; " : "") << lines[i];
  return text.str();
}
