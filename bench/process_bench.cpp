// The whole process: a cold start of Tavrel to its root component mounted (the device profile ends it
// there, TAVREL_EXIT_AFTER_MOUNT=1), against bench/bare_engine, which evaluates the same bundle with the
// engine and exits, and against node running the same file. The three run in turn, round after round,
// each round in another order; each figure is the median of its rounds, each ratio taken between
// medians of the same run. A start is timed from the spawn to the line each program writes once the
// bundle has run (the shell's log line of the mount, the bare program's line after its evaluation),
// and, for reference and for node, to the process's end. Peak memory is each child's ru_maxrss. The
// bundles are bench_support's generated ones from a few bytes to 50 MB and the real ones
// TAVREL_BENCH_BUNDLES names, each installed as a downloaded bundle whose start is not counted (the
// record's working mark is set).
//
// Then, when strace is there, what a start makes durable, in each state it can meet the store in: the
// first start in a new container (the record's reset), a counted start (the bundle on trial) with the
// store's log in place and with the log folded away, and an uncounted start, each traced once: its
// fsync and fdatasync calls, its write transactions on the store (the log's write lock held while the
// store's files were written), its writes to the store, and its writes to any other file of the
// container (SQLite's index of the log, the start history).
//
// process_bench [--quick] [--rounds=N] [--size=NAME] [--plot=FILE] [--table=FILE]   --quick: one round
// on two bundles; --size: only the bundle of that name (tiny, 100k, 1.5m, 10m, 50m or a real one's);
// --tavrel: another build of the shell to time, for a comparison of two builds; --plot: each bundle's
// size and the three medians, one line each, for scripts/bench.sh's plot.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;    // the exit status, or -1 when it did not exit normally
  double ms = 0;      // wall time from the spawn to the reaped end
  double markMs = 0;  // wall time from the spawn to the output of the mark; 0 when it never came
  double maxRssKiB = 0;
};

// Reads the child's output from `fd` to its end, and the time from `begin` at which `mark` first
// appeared in it.
double readToEnd(int fd, const std::string& mark, std::chrono::steady_clock::time_point begin) {
  std::string seen;
  double at = 0;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (at > 0) continue;
    seen.append(buffer, static_cast<size_t>(n));
    if (seen.find(mark) != std::string::npos)
      at = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
  }
  return at;
}

// Runs `argv` with the environment plus `extra`, its output thrown away, and times it to its end;
// with a `mark`, also to the moment its output (standard output or error) shows that text.
Outcome run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra = {},
            const std::string& mark = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (!extra.count(name)) env.push_back(entry);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  int output[2] = {-1, -1};
  if (!mark.empty() && ::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
  if (mark.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
  }
  Outcome outcome;
  pid_t pid = -1;
  auto begin = std::chrono::steady_clock::now();
  int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  if (output[1] >= 0) ::close(output[1]);
  if (spawned == 0) {
    if (output[0] >= 0) outcome.markMs = readToEnd(output[0], mark, begin);
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    outcome.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.maxRssKiB = static_cast<double>(usage.ru_maxrss);
  }
  if (output[0] >= 0) ::close(output[0]);
  posix_spawn_file_actions_destroy(&actions);
  return outcome;
}

std::optional<std::string> findOnPath(const std::string& program) {
  if (::access(("/usr/bin/" + program).c_str(), X_OK) == 0) return "/usr/bin/" + program;
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');)
    if (!folder.empty() && ::access((folder + "/" + program).c_str(), X_OK) == 0) return folder + "/" + program;
  return std::nullopt;
}

struct Side {
  std::string name;
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
  std::string mark;  // what the program writes once the bundle has run; empty: not looked for
  std::vector<double> ms, markMs, rssMiB;
};

// --- Durable writes, as strace sees them

struct Durability {
  int syncs = 0;                           // fsync and fdatasync calls, on any file
  int transactions = 0;                    // write transactions on the store
  int storeWrites = 0;                     // writes to the store's database or log
  int indexWrites = 0;                     // writes to SQLite's index of the log (-shm), never synced
  std::map<std::string, int> otherWrites;  // writes to any other file in the container, by file name
  std::vector<std::string> synced;         // what was synced, by file name
};

// Reads strace -f -y output. A write transaction is the log's write lock (byte 120 of the -shm file)
// held while the store's database or log is written; the lock alone is also taken to rebuild the
// index at a first open, which writes nothing durable.
Durability readTrace(const std::string& path, const std::string& root) {
  Durability d;
  std::ifstream in(path);
  bool locked = false, wrote = false;
  for (std::string line; std::getline(in, line);) {
    auto fileOf = [&](size_t from) {
      size_t open = line.find('<', from), close = line.find('>', open);
      return open == std::string::npos || close == std::string::npos ? std::string()
                                                                     : line.substr(open + 1, close - open - 1);
    };
    size_t call = line.find_first_not_of("0123456789 ");
    if (call == std::string::npos) continue;
    std::string rest = line.substr(call);
    auto isStore = [](const std::string& file) {
      return file.size() > 7 && (file.ends_with(".sqlite") || file.ends_with(".sqlite-wal"));
    };
    if (rest.starts_with("fsync(") || rest.starts_with("fdatasync(")) {
      ++d.syncs;
      d.synced.push_back(fs::path(fileOf(call)).filename().string() + " (" + rest.substr(0, rest.find('(')) + ")");
    } else if (rest.starts_with("pwrite64(") || rest.starts_with("write(") || rest.starts_with("pwritev(") ||
               rest.starts_with("writev(")) {
      std::string file = fileOf(call);
      if (isStore(file)) {
        ++d.storeWrites;
        wrote = true;
      } else if (file.ends_with(".sqlite-shm")) {
        ++d.indexWrites;
      } else if (file.starts_with(root + "/")) {
        ++d.otherWrites[fs::path(file).filename().string()];
      }
    } else if (rest.starts_with("fcntl(") && fileOf(call).ends_with(".sqlite-shm") &&
               rest.find("l_start=120, l_len=1") != std::string::npos) {
      if (rest.find("F_WRLCK") != std::string::npos) {
        locked = true;
        wrote = false;
      } else if (rest.find("F_UNLCK") != std::string::npos && locked) {
        if (wrote) ++d.transactions;
        locked = false;
      }
    }
  }
  if (locked && wrote) ++d.transactions;  // the process ended inside it
  return d;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& p : parts) text += (text.empty() ? "" : ", ") + p;
  return text.empty() ? "none" : text;
}

// One start traced: its syncs, its transactions and its writes, by file.
std::optional<Durability> traceStart(const std::string& strace, const std::string& tavrel,
                                     const bench::Container& container) {
  std::string trace = container.dataHome() + "/trace.txt";
  Outcome o = run({strace, "-f", "-y", "-qq", "-o", trace, "-e",
                   "trace=fsync,fdatasync,write,pwrite64,writev,pwritev,fcntl", tavrel},
                  {{"TAVREL_EXIT_AFTER_MOUNT", "1"}});
  // strace needs to be allowed to trace (ptrace); where it is not, the rows are left out.
  if (o.status != 0) return std::nullopt;
  return readTrace(trace, container.container());
}

std::string otherWritesText(const Durability& d) {
  std::string text = std::to_string(d.indexWrites) + " to the log's index (-shm)";
  for (const auto& [file, count] : d.otherWrites) text += ", " + std::to_string(count) + " to " + file;
  return text;
}

// The states a start can meet the store in: a new container (the record reset), a bundle on trial
// (a counted start) with the log in place and with the log folded away, a confirmed bundle.
void traceStarts(const std::string& strace, const std::string& tavrel, std::vector<bench::Row>& rows) {
  struct Case {
    const char* name;
    int64_t retry;  // the record's counter before the traced start; unused for the reset
    bool reset;     // a new container: no store yet
    bool foldLog;   // the log folded into the file and removed before the traced start
  };
  const Case cases[] = {{"reset of a new container", 0, true, false},
                        {"counted start", 0, false, false},
                        {"counted start, its log removed", 0, false, true},
                        {"uncounted start", -1, false, false}};
  for (const Case& c : cases) {
    bench::Container container(c.reset ? "reset" : "durable");
    if (!c.reset) {
      bench::WriteFile(container.bundlePath("bench"), bench::GenerateBundle(0));
      // A start of its own first, so that the traced one meets the store as a later launch does.
      container.writeRecord("bench", -1);
      run({tavrel}, {{"TAVREL_EXIT_AFTER_MOUNT", "1"}});
      container.writeRecord("bench", c.retry);
      run({tavrel}, {{"TAVREL_EXIT_AFTER_MOUNT", "1"}});
      container.writeRecord("bench", c.retry);
      if (c.foldLog) container.foldLog();
    }
    std::optional<Durability> d = traceStart(strace, tavrel, container);
    std::string figure = std::string("durable writes, ") + c.name;
    if (!d) {
      std::printf("  strace could not trace the %s: left out\n", c.name);
      rows.push_back({figure, "-", "strace could not trace", "-", "-", {}});
      continue;
    }
    std::printf("  %-30s %d fsync/fdatasync (%s), %d write transaction(s), %d write(s) to the store; %s\n", c.name,
                d->syncs, joined(d->synced).c_str(), d->transactions, d->storeWrites, otherWritesText(*d).c_str());
    std::string project = std::to_string(d->transactions) + " transaction(s), " + std::to_string(d->syncs) + " sync(s)";
    if (c.reset) {
      rows.push_back({figure, std::to_string(d->syncs) + " sync(s)", "strace: " + joined(d->synced), "-", "<= 2 syncs",
                      std::optional<bool>(d->syncs <= 2)});
    } else if (c.retry != -1) {
      rows.push_back({figure, project, "strace: " + joined(d->synced), "-", "1 transaction, <= 1 sync",
                      std::optional<bool>(d->transactions == 1 && d->syncs <= 1)});
    } else {
      rows.push_back({figure, project + ", " + std::to_string(d->storeWrites) + " write(s) to the store", "strace", "-",
                      "no write to the store",
                      std::optional<bool>(d->syncs == 0 && d->storeWrites == 0 && d->transactions == 0)});
      int others = d->indexWrites;
      for (const auto& [file, count] : d->otherWrites) others += count;
      rows.push_back({"writes to any file, uncounted start", std::to_string(others) + " write(s)",
                      "strace: " + otherWritesText(*d), "-", "0 writes to any file", std::optional<bool>(others == 0)});
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  int rounds = 0;
  std::string only, tavrelOverride, plotPath;
  for (char* arg : bench::TakeTableArgument(argc, argv)) {
    if (std::strcmp(arg, "--quick") == 0)
      quick = true;
    else if (std::strncmp(arg, "--rounds=", 9) == 0)
      rounds = std::max(1, std::atoi(arg + 9));
    else if (std::strncmp(arg, "--size=", 7) == 0)
      only = arg + 7;
    else if (std::strncmp(arg, "--tavrel=", 9) == 0)
      tavrelOverride = arg + 9;
    else if (std::strncmp(arg, "--plot=", 7) == 0)
      plotPath = arg + 7;
    else if (arg != argv[0]) {
      std::fprintf(stderr,
                   "usage: %s [--quick] [--rounds=N] [--size=NAME] [--tavrel=PATH] [--plot=FILE] [--table=FILE]\n",
                   argv[0]);
      return 2;
    }
  }
  std::string here = bench::ExecutableFolder();
  std::string tavrel =
      tavrelOverride.empty() ? fs::weakly_canonical(here + "/../Tavrel.app/Tavrel").string() : tavrelOverride;
  std::string bare = here + "/bare_engine";
  for (const std::string& program : {tavrel, bare}) {
    if (::access(program.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "process_bench: %s is not built\n", program.c_str());
      return 1;
    }
  }
  std::optional<std::string> node = findOnPath("node");
  std::optional<std::string> strace = findOnPath("strace");
  std::vector<bench::Row> rows;
  auto judged = [&](bool met) { return quick ? std::optional<bool>() : std::optional<bool>(met); };

  // The generated bundles sweep the size; the real ones (TAVREL_BENCH_BUNDLES) are what users run.
  struct Bundle {
    std::string name;
    size_t bytes;                           // the bundle's size as the processes read it
    std::optional<bench::RealBundle> real;  // a file that Debian ships, or generated
  };
  std::vector<Bundle> bundles;
  for (const bench::BundleSize& size : bench::kBundleSizes) bundles.push_back({size.name, size.bytes, std::nullopt});
  for (const bench::RealBundle& real : bench::RealBundles()) bundles.push_back({real.name, real.bytes, real});
  // Last: the children are spawned from this process's memory, and a child's peak memory counts this
  // process's peak before its exec, which the 50 MB bundle's text raises to some 140 MiB.
  bundles.push_back({"50m", 50 * 1024 * 1024, std::nullopt});
  std::FILE* plot = plotPath.empty() ? nullptr : std::fopen(plotPath.c_str(), "w");
  if (plot) std::fprintf(plot, "# bundle bytes kind tavrel_ms bare_ms node_ms\n");

  std::printf("Cold start to the root component mounted (wall time and peak memory, medians%s)\n",
              quick ? "; quick run, not a measurement" : "");
  if (!node) std::printf("  node is not installed: its column is left out\n");
  for (const Bundle& bundle : bundles) {
    if (quick && bundle.bytes != 0 && bundle.bytes != 1536 * 1024) continue;
    if (!only.empty() && only != bundle.name) continue;
    int n = quick                              ? 1
            : rounds                           ? rounds
            : bundle.bytes >= 40 * 1024 * 1024 ? 3
            : bundle.bytes >= 10 * 1024 * 1024 ? 8
            : bundle.bytes >= 1024 * 1024      ? 20
                                               : 40;
    bench::Container container(std::string("cold-") + bundle.name);
    std::string path = container.bundlePath("bench");
    std::string text = bundle.real ? bench::RealBundleText(*bundle.real) : bench::GenerateBundle(bundle.bytes);
    bench::WriteFile(path, text);
    text = std::string();
    container.writeRecord("bench", -1);
    std::string label = bundle.real
                            ? bundle.name + " (" + fs::path(bundle.real->path).filename().string() + ", " +
                                  bench::FormatMebibytes(static_cast<double>(bundle.bytes) / (1024 * 1024)) + ")"
                            : bundle.name + " bundle";

    // Each program's own word that the bundle has run: the shell's log line of the mount, the bare
    // program's line after its evaluation.
    std::vector<Side> sides{{"Tavrel", {tavrel}, {{"TAVREL_EXIT_AFTER_MOUNT", "1"}}, "Tavrel: mounted ", {}, {}, {}},
                            {"bare engine", {bare, path}, {}, std::string(bench::kBareEngineEvaluated), {}, {}, {}}};
    bool withNode = node.has_value();
    if (withNode) sides.push_back({"node", {*node, path}, {}, {}, {}, {}, {}});
    // A first run of each, unmeasured, so that every side finds its files in the page cache. A node
    // that cannot run the file is left out of this bundle's rows with a note; the shell and the bare
    // program must run it.
    for (Side& side : sides) {
      Outcome o = run(side.argv, side.env);
      if (o.status != 0 && side.name == "node") {
        std::printf("  node ended with status %d on the %s: its column is left out\n", o.status, label.c_str());
        withNode = false;
      } else if (o.status != 0) {
        std::fprintf(stderr, "process_bench: %s ended with status %d on the %s\n", side.name.c_str(), o.status,
                     label.c_str());
        return 1;
      }
    }
    if (!withNode && sides.size() > 2) sides.pop_back();
    for (int round = 0; round < n; ++round) {
      for (size_t k = 0; k < sides.size(); ++k) {
        Side& side = sides[(k + static_cast<size_t>(round)) % sides.size()];
        Outcome o = run(side.argv, side.env, side.mark);
        if (o.status != 0) {
          std::fprintf(stderr, "process_bench: %s ended with status %d\n", side.name.c_str(), o.status);
          return 1;
        }
        if (!side.mark.empty() && o.markMs == 0) {
          std::fprintf(stderr, "process_bench: %s never wrote \"%s\"\n", side.name.c_str(), side.mark.c_str());
          return 1;
        }
        side.ms.push_back(o.ms);
        side.markMs.push_back(o.markMs);
        side.rssMiB.push_back(o.maxRssKiB / 1024);
      }
    }
    double tavrelMs = bench::Median(sides[0].ms), bareMs = bench::Median(sides[1].ms);
    double tavrelMark = bench::Median(sides[0].markMs), bareMark = bench::Median(sides[1].markMs);
    double nodeMs = withNode ? bench::Median(sides[2].ms) : 0;
    double tavrelMiB = bench::Median(sides[0].rssMiB), bareMiB = bench::Median(sides[1].rssMiB);
    std::printf("  %-34s %2d rounds: Tavrel %9s %9s | bare engine %9s %9s", label.c_str(), n,
                bench::FormatMilliseconds(tavrelMs).c_str(), bench::FormatMebibytes(tavrelMiB).c_str(),
                bench::FormatMilliseconds(bareMs).c_str(), bench::FormatMebibytes(bareMiB).c_str());
    if (withNode)
      std::printf(" | node %9s %9s", bench::FormatMilliseconds(nodeMs).c_str(),
                  bench::FormatMebibytes(bench::Median(sides[2].rssMiB)).c_str());
    std::printf(" | to the mount: Tavrel %s, bare engine %s\n", bench::FormatMilliseconds(tavrelMark).c_str(),
                bench::FormatMilliseconds(bareMark).c_str());
    if (plot)
      std::fprintf(plot, "%s %zu %s %.3f %.3f %s\n", bundle.name.c_str(), bundle.bytes,
                   bundle.real ? "real" : "generated", tavrelMs, bareMs,
                   withNode ? std::to_string(nodeMs).c_str() : "NaN");

    // The fixed cost of the shell outweighs a few percent on the smallest bundles only.
    double goal = bundle.real ? 1.03 : bundle.bytes == 0 ? 1.10 : 1.15;
    char goalText[16];
    std::snprintf(goalText, sizeof goalText, "<= %.2fx", goal);
    // Judged to the mount, as each program writes it: the process's end that follows is no part of
    // the start, and on the real bundles it takes the bare program 2 to 3 ms longer than the shell,
    // which would flatter the shell.
    double ratio = tavrelMark / bareMark;
    rows.push_back({"cold start to mounted, " + label, bench::FormatMilliseconds(tavrelMark),
                    bench::FormatMilliseconds(bareMark) + " (bare program, its evaluation done)",
                    bench::FormatRatio(ratio), goalText, judged(ratio <= goal)});
    rows.push_back({"  ... the process from its spawn to its end, " + label, bench::FormatMilliseconds(tavrelMs),
                    bench::FormatMilliseconds(bareMs) + " (bare program)", bench::FormatRatio(tavrelMs / bareMs),
                    "(for reference)", std::nullopt});
    if (withNode)
      rows.push_back({"  ... against node, " + label, bench::FormatMilliseconds(tavrelMs),
                      bench::FormatMilliseconds(nodeMs) + " (node, same file)",
                      bench::FormatRatio(nodeMs / tavrelMs) + " faster", ">= 3x faster",
                      judged(nodeMs / tavrelMs >= 3)});
    double extra = tavrelMiB - bareMiB;
    rows.push_back({"peak memory at mount, " + label, bench::FormatMebibytes(tavrelMiB),
                    bench::FormatMebibytes(bareMiB) + " (bare program)",
                    std::string(extra >= 0 ? "+" : "") + bench::FormatMebibytes(extra), "<= +5 MiB",
                    judged(extra <= 5)});
  }
  if (plot) std::fclose(plot);
  if (!node)
    rows.push_back(
        {"cold start against node", "-", "node is not installed or cannot run the bundles", "-", ">= 3x faster", {}});

  std::printf("\nDurable writes of one start (strace -f)\n");
  if (!strace) {
    std::printf("  strace is not installed: left out (scripts/bench.sh installs it)\n");
    rows.push_back({"durable writes per start", "-", "strace is not installed", "-", "-", {}});
  } else {
    traceStarts(*strace, tavrel, rows);
  }
  bench::AppendRows(rows);
  return 0;
}
