/*
 * Makes the scripts that benchmarks run, lays out application containers on disk and turns samples
 * into rows of text. Generated bundles and files named in the environment both end with
 * kRegisterComponents, so a harness can mount either. A Container changes the process's
 * environment when it is made, so it has to exist before code that looks up those folders;
 * writeRecord then creates the store, which foldLog expects to find. TakeTableArgument has to run
 * before AppendRows, because the file's name passes between them through tablePath.
 */
#include "bench/bench_support.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace bench {

// The size is a lower bound: modules are added whole until it is reached, and the start code and
// registration follow, so the text is somewhat longer than `bytes`.
std::string GenerateBundle(size_t bytes) {
  if (bytes == 0) return std::string("var ready = true;\n") + kRegisterComponents;
  std::ostringstream out;
  out << "\"use strict\";\nconst factories = [];\nconst exportsOf = [];\n"
         "function define(factory) { factories.push(factory); }\n"
         "function require(id) {\n  if (!exportsOf[id]) { exportsOf[id] = {}; factories[id](exportsOf[id], require); "
         "}\n"
         "  return exportsOf[id];\n}\n";
  int id = 0;
  while (static_cast<size_t>(out.tellp()) < bytes) {
    // Values vary with the module's number so that the tables differ. Module 10 gets sizes [3, 10,
    // 10, 10] and enabled true, since 10 % 3 is 1.
    out << "define(function (exports, require) {\n"
        << "  const table = { id: " << id << ", name: \"module " << id << "\", enabled: " << (id % 3 ? "true" : "false")
        << ",\n    sizes: [" << id % 7 << ", " << id % 11 << ", " << id % 13 << ", " << id % 17 << "],\n"
        << "    labels: { short: \"m" << id << "\", long: \"the module with the number " << id << "\" } };\n";
    // In module 10, step0(10) computes 10 * 2 + 3 = 23, which is over 0, and returns 23 - 10 = 13;
    // step1 takes it from there.
    for (int f = 0; f < 6; ++f)
      out << "  function step" << f << "(value, options) {\n"
          << "    const scaled = value * " << (f + 2) << " + table.sizes[" << f % 4 << "];\n"
          << "    if (options && options.verbose) return { scaled, text: table.labels.long + \" \" + scaled };\n"
          << "    return scaled > " << 100 * f << " ? scaled - table.id : scaled + table.sizes.length;\n  }\n";
    out << "  exports.table = table;\n"
        << "  exports.run = (value) => step5(step4(step3(step2(step1(step0(value))))));\n"
        << "  exports.describe = () => ({ id: table.id, name: table.name, steps: 6, enabled: table.enabled });\n"
        << "});\n";
    ++id;
  }
  // Steps of ten run modules 0, 10, 20 and so on. The rest are parsed and registered, but their
  // factories are not called.
  out << "let total = 0;\nfor (let i = 0; i < factories.length; i += 10) total += require(i).run(i);\n"
      << kRegisterComponents;
  return out.str();
}

std::vector<RealBundle> RealBundles() {
  std::vector<RealBundle> bundles;
  const char* list = std::getenv("TAVREL_BENCH_BUNDLES");
  std::stringstream entries(list ? list : "");
  for (std::string entry; std::getline(entries, entry, ':');) {
    // Doubled or trailing colons give empty entries, which are skipped.
    if (entry.empty()) continue;
    // The first '=' divides the entry, so "a=/x=y" has the path "/x=y". A path cannot contain ':',
    // which ends the entry.
    size_t equals = entry.find('=');
    if (equals == std::string::npos || equals == 0)
      throw std::runtime_error("TAVREL_BENCH_BUNDLES: not NAME=PATH: " + entry);
    RealBundle bundle{entry.substr(0, equals), entry.substr(equals + 1), 0};
    std::error_code error;
    // On failure the returned size means nothing; the error is checked before the bundle is kept.
    bundle.bytes = static_cast<size_t>(std::filesystem::file_size(bundle.path, error));
    if (error) throw std::runtime_error("TAVREL_BENCH_BUNDLES: cannot read " + bundle.path + ": " + error.message());
    bundles.push_back(std::move(bundle));
  }
  return bundles;
}

std::string RealBundleText(const RealBundle& bundle) {
  std::ifstream in(bundle.path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // The test is on the file's stream, which a failed open marks. An empty file marks only `text`,
  // and gives a bundle with just the registration.
  if (!in) throw std::runtime_error("cannot read " + bundle.path);
  // On a line of its own, after whatever the file ends with (a comment, a statement without ';').
  return text.str() + "\n;\n" + kRegisterComponents;
}

// Resolves the link to the program's own file, so the result doesn't depend on the working
// directory.
std::string ExecutableFolder() { return std::filesystem::read_symlink("/proc/self/exe").parent_path().string(); }

void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes what is still buffered, so a failure at that point, such as a full disk, is
  // seen by the test below.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

Container::Container(const std::string& purpose) {
  std::string parent = ExecutableFolder() + "/generated/containers";
  std::filesystem::create_directories(parent);
  std::string pattern = parent + "/" + purpose + "-XXXXXX";
  // mkdtemp replaces the X's in place, so `pattern` holds the folder's real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder like " + pattern);
  root_ = pattern;
  // The mode is given at creation, so the folder is at no time open to other users.
  if (::mkdir(runtimeDir().c_str(), 0700) != 0) throw std::runtime_error("cannot make " + runtimeDir());
  ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtimeDir().c_str(), 1);
}

Container::~Container() {
  // The overload with an error code is used because a destructor must not throw.
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

void Container::foldLog() const {
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE a missing store is an error here, not a new empty database.
  if (sqlite3_open_v2(storePath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    // SQLite can hand out a handle even when opening fails, and it has to be released.
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + storePath());
  }
  int rc = sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  // The message belongs to the connection, so it is copied before the close.
  std::string error = rc == SQLITE_OK ? "" : sqlite3_errmsg(db);
  sqlite3_close(db);
  if (!error.empty()) throw std::runtime_error("cannot fold the log of " + storePath() + ": " + error);
  std::error_code ignored;
  // A blocked checkpoint is reported in a result row, not in `rc`. A log that is still there shows
  // that another connection holds the store.
  if (std::filesystem::exists(storePath() + "-wal", ignored))
    throw std::runtime_error("the log of " + storePath() + " stayed after its last connection closed");
}

std::string Container::bundlePath(const std::string& name) const {
  return container() + "/Documents/bundles/" + name + "/index.ios.bundle";
}

void Container::writeRecord(const std::string& current, int64_t retry) const {
  std::filesystem::create_directories(std::filesystem::path(storePath()).parent_path());
  // Creates the file first so that it gets mode 0600; an existing file keeps its content and mode.
  // The descriptor is closed before SQLite opens the store, since closing it later would drop the
  // process's POSIX locks on the file.
  int fd = ::open(storePath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  sqlite3* db = nullptr;
  if (sqlite3_open(storePath().c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open " + storePath());
  sqlite3_busy_timeout(db, 5000);
  // The log stays as the shell leaves it, which never closes the store: not checkpointed, not removed.
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  std::string sql =
      "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY NOT NULL, value);"
      "INSERT OR REPLACE INTO settings VALUES('binaryVersion', '1.0.0'), ('old', 'default'), ('retry', ?2),"
      " ('current', ?1);";
  // The statements are fixed; the name and the counter are bound.
  const char* tail = sql.c_str();
  // Each pass prepares and runs one statement, and `tail` moves on to the next. They cannot all be
  // prepared first: the INSERT compiles only once the table exists.
  int rc = SQLITE_OK;
  while (rc == SQLITE_OK && *tail) {
    sqlite3_stmt* statement = nullptr;
    rc = sqlite3_prepare_v2(db, tail, -1, &statement, &tail);
    if (rc != SQLITE_OK || statement == nullptr) break;
    // Only the INSERT has parameters. They are bound by number, so ?1 is `current` although ?2
    // stands before it in the text.
    if (sqlite3_bind_parameter_count(statement) == 2) {
      sqlite3_bind_text(statement, 1, current.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(statement, 2, retry);
    }
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    }
    rc = rc == SQLITE_DONE ? SQLITE_OK : rc;
    sqlite3_finalize(statement);
  }
  std::string error = rc == SQLITE_OK ? "" : sqlite3_errmsg(db);
  sqlite3_close(db);
  if (!error.empty()) throw std::runtime_error("cannot write the record to " + storePath() + ": " + error);
}

// Takes a copy, as it sorts. The samples 1, 2, 4, 10 give (2 + 4) / 2 = 3; no samples give 0.
double Median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  size_t n = samples.size();
  return n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

namespace {
// Empty means that no table was asked for.
std::string& tablePath() {
  static std::string path;
  return path;
}
}  // namespace

// argv[0] stays in the result, and the pointers still refer to the caller's strings. When the
// option is repeated, the last one counts.
std::vector<char*> TakeTableArgument(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--table=", 8) == 0)
      tablePath() = argv[i] + 8;
    else
      rest.push_back(argv[i]);
  }
  return rest;
}

void AppendRows(const std::vector<Row>& rows) {
  if (tablePath().empty()) return;
  // Opened for appending, so that several programs can add to one file. Fields are separated by
  // tabs and must not contain tabs or line breaks.
  std::ofstream out(tablePath(), std::ios::app);
  for (const Row& r : rows)
    out << r.figure << '\t' << r.project << '\t' << r.baseline << '\t' << r.ratio << '\t' << r.goal << '\t'
        << (r.met ? (*r.met ? "met" : "MISSED") : "-") << '\n';
}

std::string FormatMilliseconds(double ms) {
  char text[32];
  if (std::fabs(ms) < 1)
    std::snprintf(text, sizeof text, "%.0f µs", ms * 1000);
  else if (std::fabs(ms) < 10)
    std::snprintf(text, sizeof text, "%.2f ms", ms);
  else
    std::snprintf(text, sizeof text, "%.1f ms", ms);
  return text;
}

std::string FormatMicroseconds(double us) {
  // From 1000 µs on, the value is passed on in milliseconds: 1500 becomes "1.50 ms".
  if (std::fabs(us) >= 1000) return FormatMilliseconds(us / 1000);
  char text[32];
  std::snprintf(text, sizeof text, std::fabs(us) < 10 ? "%.2f µs" : "%.1f µs", us);
  return text;
}

std::string FormatMebibytes(double mib) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", mib);
  return text;
}

std::string FormatRatio(double ratio) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2fx", ratio);
  return text;
}

}  // namespace bench
