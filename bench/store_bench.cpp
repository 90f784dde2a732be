// What the bundle selection costs over the SQLite work it cannot do without. A counted start's
// getBundleURL (open the store, read the four keys, count the start, log) against the bare SQLite work
// in the same process: open the database, read the four keys, write one and commit, in WAL mode with
// synchronous=FULL, as the store is. Measured twice: as the first start of a process (the store's
// files are new to it, so both sides open them afresh) and with the store already open (a reload).
// An uncounted start, which reads and writes nothing, is measured against the four reads alone.
//
// A long life: a counted start in a container that has counted 10,000 starts before it, each in a
// process of its own, against a counted start in a fresh container. Every start of this pair runs in
// a new process (forked before it opens the store, as a start of the shell meets it) and times its own
// getBundleURL; the two sides take turns. The long container keeps its store from one sample to the
// next, as an install does; the fresh one gets the record of a first start laid down again each time.
//
// Before every sample both sides find the same files: a record laid down and synced beforehand, so
// that a sync in the measured part has only that sample's own write to make durable.
//
// store_bench [--quick] [--starts=N] [--table=FILE] [benchmark flags]   --starts: the long life's
// counted starts (10,000; 100 with --quick)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bundle_update/modules/js_bundle_update.h"

namespace {

bool quick = false;
long longLifeStarts = 10000;
std::unique_ptr<bench::Container> shellContainer;
std::string bareStore;  // the bare side's database, in a folder of the same container

// The bare side reads and writes the record's keys by name, as bare SQLite does: it is the baseline
// that the record's own path is measured against, so it cannot go through bundle_record.
constexpr const char* kKeys[] = {"binaryVersion", "current", "old", "retry"};

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void syncPath(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  ::fsync(fd);
  ::close(fd);
}

// The database and write-ahead log of a stored record, kept to be laid down before each sample.
struct StoreFiles {
  std::string database, journal;

  // Writes the files as new files (new inodes, as a process that has never seen them meets them),
  // synced with their folder. The files they replace keep a second name until the next sample: the
  // connection still open on them closes in the measured part, and must not pay for freeing them.
  void layDown(const std::string& path) const {
    std::string folder = std::filesystem::path(path).parent_path().string();
    std::filesystem::create_directories(folder);
    for (const auto& [suffix, bytes] : {std::pair{"", &database}, std::pair{"-wal", &journal}}) {
      std::string target = path + suffix, temporary = target + ".new", kept = target + ".replaced";
      bench::WriteFile(temporary, *bytes);
      ::chmod(temporary.c_str(), 0600);
      syncPath(temporary, O_RDONLY);
      ::unlink(kept.c_str());
      ::link(target.c_str(), kept.c_str());
      if (::rename(temporary.c_str(), target.c_str()) != 0) throw std::runtime_error("cannot rename " + temporary);
    }
    syncPath(folder, O_RDONLY | O_DIRECTORY);
  }
};
// The record a counted start meets (its current bundle on trial) and the one an uncounted start meets
// (the working mark set), each with its last commit still in the log.
StoreFiles onTrial, working;

// The template is written through SQLite, not bundle_record: it is a file of its own, outside the
// container's store, whose last commit must stay in its log, and bundle_record writes only the
// container's store and keeps it open for the rest of the process.
StoreFiles makeTemplate(const std::string& folder, int64_t retry) {
  std::string path = folder + "/template" + std::to_string(retry) + ".sqlite";
  std::filesystem::create_directories(folder);
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  // Fixed text; the counter is a number of ours.
  std::string sql =
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
      "CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY NOT NULL, value);"
      "INSERT OR REPLACE INTO settings VALUES('current', 'bench'), ('old', 'bench'), ('retry', " +
      std::to_string(retry) + "), ('binaryVersion', '1.0.0');";
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : "unknown";
    sqlite3_free(error);
    sqlite3_close(db);
    throw std::runtime_error("cannot make the template store: " + message);
  }
  sqlite3_close(db);
  StoreFiles files{readAll(path), readAll(path + "-wal")};
  if (files.journal.empty()) throw std::runtime_error("the template store has no write-ahead log");
  return files;
}

void check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

// The bare SQLite side: the work a counted or uncounted start needs and nothing else.
class BareStore {
 public:
  void open(const std::string& path) {
    check(nullptr, sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), "open");
    // Closing must not checkpoint: the store never closes, and a checkpoint would add syncs of its own.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    check(db_, sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL", nullptr, nullptr, nullptr),
          "pragmas");
    check(db_, sqlite3_prepare_v2(db_, "SELECT value FROM settings WHERE key = ?1", -1, &select_, nullptr), "select");
  }

  // Reads the four keys; returns "retry".
  int64_t readRecord() {
    int64_t retry = 0;
    for (const char* key : kKeys) {
      sqlite3_bind_text(select_, 1, key, -1, SQLITE_STATIC);
      int rc = sqlite3_step(select_);
      check(db_, rc, "read");
      if (rc == SQLITE_ROW) {
        if (std::strcmp(key, "retry") == 0)
          retry = sqlite3_column_int64(select_, 0);
        else
          benchmark::DoNotOptimize(sqlite3_column_text(select_, 0));
      }
      sqlite3_reset(select_);
    }
    return retry;
  }

  void writeRetry(int64_t retry) {
    if (!upsert_)
      check(db_,
            sqlite3_prepare_v2(db_,
                               "INSERT INTO settings(key, value) VALUES('retry', ?1) "
                               "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                               -1, &upsert_, nullptr),
            "upsert");
    sqlite3_bind_int64(upsert_, 1, retry);
    check(db_, sqlite3_step(upsert_), "write");
    sqlite3_reset(upsert_);
  }

  void close() {
    sqlite3_finalize(select_);
    sqlite3_finalize(upsert_);
    sqlite3_close(db_);
    select_ = upsert_ = nullptr;
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  sqlite3_stmt* upsert_ = nullptr;
};

// The selection as the shell runs it at the first start of a process: the store's files are new to
// it, so it opens them afresh (and closes the connection of the sample before, which a new process
// would not have: a little in the selection's disfavour).
void shellFirstStart(benchmark::State& state, bool counted) {
  for (auto _ : state) {
    state.PauseTiming();
    (counted ? onTrial : working).layDown(shellContainer->storePath());
    state.ResumeTiming();
    benchmark::DoNotOptimize(JsBundleUpdate::getBundleURL());
  }
}

void bareFirstStart(benchmark::State& state, bool counted) {
  BareStore store;
  for (auto _ : state) {
    state.PauseTiming();
    (counted ? onTrial : working).layDown(bareStore);
    state.ResumeTiming();
    store.open(bareStore);
    int64_t retry = store.readRecord();
    if (counted) store.writeRetry(retry + 1);
    store.close();
  }
}

// With the store already open in the process, as at a reload.
void shellOpenStore(benchmark::State& state) {
  onTrial.layDown(shellContainer->storePath());
  JsBundleUpdate::getBundleURL();  // opens the new files before the clock runs
  for (auto _ : state) benchmark::DoNotOptimize(JsBundleUpdate::getBundleURL());
}

void bareOpenStore(benchmark::State& state) {
  onTrial.layDown(bareStore);
  BareStore store;
  store.open(bareStore);
  for (auto _ : state) store.writeRetry(store.readRecord() + 1);
  store.close();
}

// --- A long life

// What one start in a new process took: its getBundleURL's real time, and the processor time of the
// process up to its end (user and system, the fork included), both in microseconds.
struct ChildStart {
  double us = -1, cpuUs = -1;
};

double microseconds(const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); }

// One start of the shell's selection in a new process of the container `dataHome`. The benchmark's
// own process never opens that container's store, so the child finds it as a new process does.
ChildStart startInNewProcess(const std::string& dataHome) {
  int pipe[2];
  if (::pipe(pipe) != 0) throw std::runtime_error("cannot make a pipe");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("cannot fork");
  if (pid == 0) {
    ::close(pipe[0]);
    ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
    auto begin = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(JsBundleUpdate::getBundleURL());
    ChildStart result;
    result.us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count();
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    result.cpuUs = microseconds(usage.ru_utime) + microseconds(usage.ru_stime);
    ssize_t ignored = ::write(pipe[1], &result, sizeof result);
    (void)ignored;
    ::_exit(0);
  }
  ::close(pipe[1]);
  ChildStart result;
  ssize_t n = ::read(pipe[0], &result, sizeof result);
  ::close(pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (n != static_cast<ssize_t>(sizeof result) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("a start in a new process failed");
  return result;
}

struct LongLife {
  double aged = 0, fresh = 0, agedCpu = 0, freshCpu = 0;  // medians, microseconds
  uintmax_t logBytes = 0;                                 // the aged store's log after its starts
};

uintmax_t logSize(const std::string& store) {
  std::error_code error;
  uintmax_t size = std::filesystem::file_size(store + "-wal", error);
  return error ? 0 : size;
}

LongLife measureLongLife() {
  bench::Container aged("long-life"), fresh("fresh");
  onTrial.layDown(aged.storePath());
  std::fprintf(stdout, "long life: %ld counted starts, each in a process of its own ...\n", longLifeStarts);
  std::fflush(stdout);
  for (long i = 0; i < longLifeStarts; ++i) {
    startInNewProcess(aged.dataHome());
    if ((i + 1) % 1000 == 0) {
      std::fprintf(stdout, "  %ld starts, log %ju bytes\n", i + 1, logSize(aged.storePath()));
      std::fflush(stdout);
    }
  }
  LongLife figures;
  figures.logBytes = logSize(aged.storePath());
  std::vector<double> agedUs, freshUs, agedCpu, freshCpu;
  int samples = quick ? 4 : 300;
  for (int i = 0; i < samples; ++i) {
    onTrial.layDown(fresh.storePath());
    // The sides take turns in going first.
    ChildStart a, f;
    if (i % 2 == 0) {
      a = startInNewProcess(aged.dataHome());
      f = startInNewProcess(fresh.dataHome());
    } else {
      f = startInNewProcess(fresh.dataHome());
      a = startInNewProcess(aged.dataHome());
    }
    agedUs.push_back(a.us);
    agedCpu.push_back(a.cpuUs);
    freshUs.push_back(f.us);
    freshCpu.push_back(f.cpuUs);
  }
  figures.aged = bench::Median(agedUs);
  figures.fresh = bench::Median(freshUs);
  figures.agedCpu = bench::Median(agedCpu);
  figures.freshCpu = bench::Median(freshCpu);
  return figures;
}

// Keeps the real time of each benchmark (the median of its repetitions) for the table.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  TableReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      if (median || single) times_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  std::optional<double> time(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? std::nullopt : std::optional<double>(it->second);
  }

 private:
  std::map<std::string, double> times_;  // microseconds
};

void printAndKeep(const TableReporter& reporter, const LongLife& life) {
  struct Pair {
    const char* figure;
    const char* shell;
    const char* bare;
    const char* baseline;
    bool goal;
  };
  const Pair pairs[] = {
      {"getBundleURL, counted start, first in the process", "shell/counted_first", "bare/counted_first",
       "bare SQLite: open, read 4 keys, write 1, commit", true},
      {"getBundleURL, counted start, store open (reload)", "shell/counted_open", "bare/counted_open",
       "bare SQLite on an open database: read 4, write 1", true},
      {"getBundleURL, uncounted start, first in the process", "shell/uncounted_first", "bare/uncounted_first",
       "bare SQLite: open, read 4 keys", false},
  };
  std::vector<bench::Row> rows;
  std::printf("\nThe selection over the bare SQLite work (real time, %s):\n",
              quick ? "quick run, not a measurement" : "medians");
  for (const Pair& p : pairs) {
    std::optional<double> shell = reporter.time(p.shell), bare = reporter.time(p.bare);
    if (!shell || !bare) continue;
    double ratio = *shell / *bare;
    std::optional<bool> met;
    if (p.goal && !quick) met = ratio <= 1.3;
    std::printf("  %-52s %10s / %10s = %s  %s\n", p.figure, bench::FormatMicroseconds(*shell).c_str(),
                bench::FormatMicroseconds(*bare).c_str(), bench::FormatRatio(ratio).c_str(),
                p.goal ? (met ? (*met ? "goal <= 1.3x: met" : "goal <= 1.3x: MISSED") : "goal <= 1.3x") : "");
    rows.push_back({p.figure, bench::FormatMicroseconds(*shell),
                    bench::FormatMicroseconds(*bare) + " (" + p.baseline + ")", bench::FormatRatio(ratio),
                    p.goal ? "<= 1.3x" : "(for reference)", met});
  }
  std::string after = "after " + std::to_string(longLifeStarts) + " counted starts";
  std::printf("  %-52s %10s / %10s = %s  %s\n", ("getBundleURL, counted start " + after).c_str(),
              bench::FormatMicroseconds(life.aged).c_str(), bench::FormatMicroseconds(life.fresh).c_str(),
              bench::FormatRatio(life.aged / life.fresh).c_str(),
              quick                           ? "goal <= 1.1x"
              : life.aged / life.fresh <= 1.1 ? "goal <= 1.1x: met"
                                              : "goal <= 1.1x: MISSED");
  std::printf("  %-52s %10s / %10s = %s\n", "  the same, processor time of the process",
              bench::FormatMicroseconds(life.agedCpu).c_str(), bench::FormatMicroseconds(life.freshCpu).c_str(),
              bench::FormatRatio(life.agedCpu / life.freshCpu).c_str());
  std::printf("  the long life's log: %ju bytes\n", life.logBytes);
  std::optional<bool> met;
  if (!quick) met = life.aged / life.fresh <= 1.1;
  rows.push_back({"getBundleURL, counted start in a new process, " + after, bench::FormatMicroseconds(life.aged),
                  bench::FormatMicroseconds(life.fresh) + " (the same in a fresh container; log " +
                      bench::FormatMebibytes(static_cast<double>(life.logBytes) / (1 << 20)) + ")",
                  bench::FormatRatio(life.aged / life.fresh), "<= 1.1x", met});
  bench::AppendRows(rows);
}

void registerAll() {
  struct Entry {
    const char* name;
    std::function<void(benchmark::State&)> function;
  };
  const Entry entries[] = {
      {"shell/counted_first", [](benchmark::State& s) { shellFirstStart(s, true); }},
      {"bare/counted_first", [](benchmark::State& s) { bareFirstStart(s, true); }},
      {"shell/counted_open", shellOpenStore},
      {"bare/counted_open", bareOpenStore},
      {"shell/uncounted_first", [](benchmark::State& s) { shellFirstStart(s, false); }},
      {"bare/uncounted_first", [](benchmark::State& s) { bareFirstStart(s, false); }},
  };
  for (const Entry& e : entries) {
    benchmark::internal::Benchmark* b =
        benchmark::RegisterBenchmark(e.name, e.function)->Unit(benchmark::kMicrosecond)->UseRealTime();
    if (quick)
      b->Iterations(2);
    else
      b->Iterations(40)->Repetitions(15)->ReportAggregatesOnly(true);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (char* arg : bench::TakeTableArgument(argc, argv)) {
    if (std::strcmp(arg, "--quick") == 0)
      quick = true;
    else if (std::strncmp(arg, "--starts=", 9) == 0)
      longLifeStarts = std::max(1L, std::atol(arg + 9));
    else
      args.push_back(arg);
  }
  // Repetitions of the two sides alternate, so that a busy moment of the machine falls on both.
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  if (quick && longLifeStarts == 10000) longLifeStarts = 100;
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

  shellContainer = std::make_unique<bench::Container>("store");
  bareStore = shellContainer->dataHome() + "/bare/Library/Preferences/bundleSettings.sqlite";
  onTrial = makeTemplate(shellContainer->dataHome() + "/template", 0);
  working = makeTemplate(shellContainer->dataHome() + "/template", -1);
  registerAll();

  // The selection logs every start; the lines go nowhere while the benchmarks run, as they cost the same.
  std::fflush(stderr);
  int savedStderr = ::dup(STDERR_FILENO);
  int devNull = ::open("/dev/null", O_WRONLY);
  ::dup2(devNull, STDERR_FILENO);
  ::close(devNull);

  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  LongLife life = measureLongLife();

  ::dup2(savedStderr, STDERR_FILENO);
  ::close(savedStderr);
  printAndKeep(reporter, life);
  shellContainer.reset();
  return 0;
}
