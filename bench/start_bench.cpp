// What a start costs over the bare engine. The same bundle runs through the bare engine (read the file,
// make a global context, evaluate) and through a full start of a bridge (make it, ask the delegate,
// read, evaluate, mount the root view's component), for a tiny bundle and for a generated bundle of
// about 1.5 MB. Releasing the context and tearing the bridge down are not part of a start; both happen
// with the clock stopped. A reload behind a bridge that already runs is measured too, up to the next
// mount; the old start is taken down after that mount, on the script thread. The ratios are printed at the end, with
// the goals: a start within 5% of the bare engine on the large bundle, at most 1 ms more on the tiny one. For
// reference, the bridge's start is paired as well with the bare engine on a thread made for each run,
// as the bridge makes its script thread: the engine's caches on a new thread start empty.
//
// The shell's own start goes further: its delegate asks the bundle selection (JsBundleUpdate over a
// real store in a container of the benchmark's own, opened anew at each start as a start of the shell
// opens it, the bundle installed as a downloaded one), for
// bundles of 100 KB and 10 MB too, each paired with the bare engine; and a reload is paired with a
// start of a new bridge, which it must not be slower than.
//
// start_bench [--quick] [--table=FILE] [benchmark flags]   --quick: two iterations each, to show that
// it still runs; --table: the rows of scripts/bench.sh's table go to FILE.
#include <JavaScriptCore/JavaScript.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bench_support.h"
#include "bench/fixed_delegate.h"
#include "bundle_update/modules/js_bundle_update.h"
#include "platform/runtime/script_bridge.h"
#include "platform/runtime/script_bridge_impl.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t kLargeBundleBytes = 1536 * 1024;

bool quick = false;
std::string tinyBundle, largeBundle;
std::string sized[std::size(bench::kBundleSizes)];  // the bundles of bench::kBundleSizes, installed
std::map<std::string, std::string> bundleNames;     // bundle path -> the name it is installed under
// The real bundles (TAVREL_BENCH_BUNDLES), installed: their names in the table, and their paths.
std::vector<bench::RealBundle> realBundles;
std::vector<std::string> realPaths;

std::filesystem::path executableFolder() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The bundles are bench_support's: a packed application's shape (many module factories full of
// functions and object literals, defined up front, a tenth of them run at start), shared with the
// cold-start benchmark so that both measure the same files.
std::string generateLargeBundle() { return bench::GenerateBundle(kLargeBundleBytes); }

using bench::FixedDelegate;

// The start through the bare engine, in milliseconds from `begin`; the context is released after the
// clock stops.
double bareEngineFrom(std::chrono::steady_clock::time_point begin, const std::string& path) {
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) return -1;
  JSGlobalContextRef context = JSGlobalContextCreate(nullptr);
  JSStringRef source = JSStringCreateWithUTF8CString(contents);
  g_free(contents);
  JSStringRef url = JSStringCreateWithUTF8CString(NSURL::fileURLWithPath(path).absoluteString().c_str());
  JSValueRef exception = nullptr;
  JSEvaluateScript(context, source, nullptr, url, 1, &exception);
  std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - begin;
  JSStringRelease(url);
  JSStringRelease(source);
  JSGlobalContextRelease(context);
  return exception ? -1 : took.count();
}

double bareEngineOnce(const std::string& path) { return bareEngineFrom(std::chrono::steady_clock::now(), path); }

// The bare engine on a thread made for it, as each bridge makes its script thread: the clock runs from
// the making of the thread; the thread ends after the clock has stopped.
double bareEngineOnNewThread(const std::string& path) {
  auto begin = std::chrono::steady_clock::now();
  double ms = -1;
  std::thread([&] { ms = bareEngineFrom(begin, path); }).join();
  return ms;
}

// A full start of a bridge up to the mount, in milliseconds; the bridge goes after the clock stops.
double bridgeStartOnce(ScriptBridgeDelegate& delegate) {
  auto begin = std::chrono::steady_clock::now();
  auto bridge = std::make_shared<ScriptBridge>(delegate, std::nullopt);
  auto view = std::make_shared<RootView>(bridge, "Bench", NSDictionary{});
  bool mounted = bridge->impl().waitForMountCount(1, 60s);
  std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - begin;
  return mounted ? took.count() : -1;
}

void bareEngine(benchmark::State& state, const std::string* path) {
  for (auto _ : state) {
    double ms = bareEngineOnce(*path);
    if (ms < 0) return state.SkipWithError("the bundle cannot be read or throws");
    state.SetIterationTime(ms / 1000);
  }
}

void bridgeStart(benchmark::State& state, const std::string* path) {
  FixedDelegate delegate(NSURL::fileURLWithPath(*path));
  for (auto _ : state) {
    double ms = bridgeStartOnce(delegate);
    if (ms < 0) return state.SkipWithError("the component was not mounted");
    state.SetIterationTime(ms / 1000);
  }
}

void bridgeReload(benchmark::State& state, const std::string* path) {
  FixedDelegate delegate(NSURL::fileURLWithPath(*path));
  auto bridge = std::make_shared<ScriptBridge>(delegate, std::nullopt);
  auto view = std::make_shared<RootView>(bridge, "Bench", NSDictionary{});
  uint64_t mounts = 1;
  if (!bridge->impl().waitForMountCount(mounts, 60s)) return state.SkipWithError("the component was not mounted");
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    bridge->reload("bench");
    g_main_context_iteration(nullptr, TRUE);  // the reload itself takes a turn of the main loop
    if (!bridge->impl().waitForMountCount(++mounts, 60s))
      return state.SkipWithError("the component was not mounted again");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
  }
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Runs `first` and `second` in that order on even calls, the other way round on odd ones. The side
// that runs just after a context of the other was released pays for the engine giving that memory
// back (some 10% on a 10 MB bundle), so neither side may always come second.
template <typename First, typename Second>
std::pair<double, double> inTurn(size_t call, First first, Second second) {
  if (call % 2 == 0) {
    double a = first();
    return {a, second()};
  }
  double b = second();
  return {first(), b};
}

// The bare engine and the bridge in turn within each iteration, so that both meet the same machine:
// the fairest comparison where other work shares the processors.
void pairedAgainst(benchmark::State& state, ScriptBridgeDelegate& delegate, const std::string& path,
                   double (*bareEngine)(const std::string&), const std::function<void()>& beforeEach = {}) {
  std::vector<double> bare, start, ratio, extra;
  for (auto _ : state) {
    if (beforeEach) beforeEach();
    auto [b, s] = inTurn(
        bare.size(), [&] { return bareEngine(path); }, [&] { return bridgeStartOnce(delegate); });
    if (b < 0 || s < 0) return state.SkipWithError("a start failed");
    bare.push_back(b);
    start.push_back(s);
    ratio.push_back(s / b);
    extra.push_back(s - b);
    state.SetIterationTime((b + s) / 1000);
  }
  state.counters["bare_ms"] = median(bare);
  state.counters["start_ms"] = median(start);
  state.counters["ratio"] = median(ratio);
  state.counters["extra_ms"] = median(extra);
}

void paired(benchmark::State& state, const std::string* path) {
  FixedDelegate delegate(NSURL::fileURLWithPath(*path));
  pairedAgainst(state, delegate, *path, bareEngineOnce);
}

// For reference: the bare engine where the bridge runs its start, on a thread of its own that is new.
// What a new thread costs the engine (its caches start empty) is then on both sides.
void pairedOnThread(benchmark::State& state, const std::string* path) {
  FixedDelegate delegate(NSURL::fileURLWithPath(*path));
  pairedAgainst(state, delegate, *path, bareEngineOnNewThread);
}

// The shell's answer to the bridge: the bundle selection over the real store.
class SelectingDelegate : public ScriptBridgeDelegate {
 public:
  std::optional<NSURL> bundleURLForBridge(ScriptBridge&) override { return JsBundleUpdate::getBundleURL(); }
};

std::unique_ptr<bench::Container> container;

// Makes `path`'s bundle the current one, confirmed, so that the selection chooses it without counting.
// Written straight to the store (bench::Container::writeRecord): the record's API writes no
// binaryVersion outside a start's reset, and its install would make each row's old bundle the row
// before's, where every row must meet the same record.
void installAsCurrent(const std::string& path) { container->writeRecord(bundleNames.at(path), -1); }

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The store's database and log as the record left them, laid down again as new files before each
// start: the store then finds its file replaced and opens it anew, as the first start of a process
// does (it also closes the connection it had, which a new process would not have: a little in the
// start's disfavour).
class FreshStore {
 public:
  explicit FreshStore(const std::string& path) : path_(path), database_(readAll(path)), log_(readAll(path + "-wal")) {}

  void layDown() const {
    for (const auto& [suffix, bytes] : {std::pair{"", &database_}, std::pair{"-wal", &log_}}) {
      std::string target = path_ + suffix, temporary = target + ".new";
      bench::WriteFile(temporary, *bytes);
      ::chmod(temporary.c_str(), 0600);
      if (::rename(temporary.c_str(), target.c_str()) != 0) throw std::runtime_error("cannot rename " + temporary);
    }
  }

 private:
  std::string path_, database_, log_;
};

// The shell's start against the bare engine, in turn within each iteration, on the same file. Each
// start opens the store anew, as a start of the shell does.
void pairedShell(benchmark::State& state, const std::string* path) {
  installAsCurrent(*path);
  FreshStore store(container->storePath());
  SelectingDelegate delegate;
  pairedAgainst(state, delegate, *path, bareEngineOnce, [&] { store.layDown(); });
}

// For reference: the shell's start against the bare engine on a thread made for each run, so that
// the new thread's empty caches are on both sides and what is left is the shell's own.
void pairedShellOnThread(benchmark::State& state, const std::string* path) {
  installAsCurrent(*path);
  FreshStore store(container->storePath());
  SelectingDelegate delegate;
  pairedAgainst(state, delegate, *path, bareEngineOnNewThread, [&] { store.layDown(); });
}

// A reload of a running bridge up to the mount again, in turn with the start of a new bridge: the
// reload asks the selection again and takes a turn of the main loop, the new bridge makes its script
// thread. The old start's teardown follows the mount, so the next sample may meet it.
void pairedReload(benchmark::State& state, const std::string* path) {
  installAsCurrent(*path);
  SelectingDelegate delegate;
  auto bridge = std::make_shared<ScriptBridge>(delegate, std::nullopt);
  auto view = std::make_shared<RootView>(bridge, "Bench", NSDictionary{});
  uint64_t mounts = 1;
  if (!bridge->impl().waitForMountCount(mounts, 60s)) return state.SkipWithError("the component was not mounted");
  std::vector<double> cold, reload, ratio, extra;
  auto reloadOnce = [&] {
    auto begin = std::chrono::steady_clock::now();
    bridge->reload("bench");
    g_main_context_iteration(nullptr, TRUE);  // the reload itself takes a turn of the main loop
    if (!bridge->impl().waitForMountCount(++mounts, 60s)) return -1.0;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
  };
  for (auto _ : state) {
    auto [c, r] = inTurn(
        cold.size(), [&] { return bridgeStartOnce(delegate); }, reloadOnce);
    if (c < 0 || r < 0) return state.SkipWithError("a start failed");
    cold.push_back(c);
    reload.push_back(r);
    ratio.push_back(r / c);
    extra.push_back(r - c);
    state.SetIterationTime((c + r) / 1000);
  }
  state.counters["bare_ms"] = median(cold);
  state.counters["start_ms"] = median(reload);
  state.counters["ratio"] = median(ratio);
  state.counters["extra_ms"] = median(extra);
}

// Keeps the figures the ratios are made of: the paired counters, and the least time of each separate
// benchmark over its repetitions (noise only ever adds, so the least is the steadier figure).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string& name = run.run_name.function_name;
      if (run.run_type == Run::RT_Iteration && run.counters.count("ratio"))
        paired_[name] = {run.counters.at("start_ms").value, run.counters.at("bare_ms").value,
                         run.counters.at("ratio").value, run.counters.at("extra_ms").value};
      if ((run.run_type == Run::RT_Iteration && run.repetitions <= 1) ||
          (run.run_type == Run::RT_Aggregate && run.aggregate_name == "least"))
        least_[name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void printRatios() const {
    std::printf("\nStart over the bare engine%s\n", quick ? " (quick run: two iterations, not a measurement)" : "");
    std::printf("  paired, median of the iterations:\n");
    line("tiny bundle", paired("paired/tiny"), false);
    line("large bundle, 1.5 MB", paired("paired/large"), true);
    std::printf("  for reference, paired with the bare engine on a new thread, as the bridge's start runs:\n");
    line("tiny bundle", paired("paired_thread/tiny"), false);
    line("large bundle, 1.5 MB", paired("paired_thread/large"), true);
    std::printf("  separate benchmarks, least of the repetitions:\n");
    line("tiny bundle", separate("bridge_start/tiny", "bare_engine/tiny"), false);
    line("large bundle, 1.5 MB", separate("bridge_start/large", "bare_engine/large"), true);
    line("large bundle, reload", separate("bridge_reload/large", "bare_engine/large"), true);

    std::printf("  the shell's start (asks the selection), paired with the bare engine, median of the iterations:\n");
    std::vector<bench::Row> rows;
    for (const bench::BundleSize& size : bench::kBundleSizes) {
      std::optional<Figures> f = paired(std::string("shell/") + size.name);
      // Below 1.5 MB the start's fixed cost outweighs 5%: the goal there is the tiny bundle's.
      bool tiny = size.bytes < kLargeBundleBytes;
      line(size.name, f, !tiny);
      if (!f) continue;
      std::optional<bool> met;
      if (!quick) met = tiny ? f->extra <= 1.0 : f->ratio <= 1.05;
      rows.push_back(
          {std::string("start in the process, ") + size.name + " bundle (ask, select, load, evaluate, mount)",
           bench::FormatMilliseconds(f->start), bench::FormatMilliseconds(f->bare) + " (bare engine context)",
           withExtra(*f), tiny ? "<= +1 ms" : "<= 1.05x", met});
    }
    for (const auto& [size, name] :
         {std::pair("tiny", "paired_thread/tiny"), std::pair("1.5m", "paired_thread/large")}) {
      std::optional<Figures> f = paired(name);
      if (!f) continue;
      rows.push_back(
          {std::string("start in the process, ") + size + " bundle, bridge only, against the engine on a new thread",
           bench::FormatMilliseconds(f->start),
           bench::FormatMilliseconds(f->bare) + " (bare engine context, on a thread made for it)", withExtra(*f),
           "(for reference)", std::nullopt});
    }
    for (size_t i = 0; i < realBundles.size(); ++i) {
      const bench::RealBundle& real = realBundles[i];
      std::optional<Figures> f = paired("shell/real-" + real.name);
      line(real.name.c_str(), f, false, 1.05, 0.5);
      if (!f) continue;
      std::optional<bool> met;
      if (!quick) met = f->extra <= 0.5;
      rows.push_back({"start in the process, " + real.name + " (" +
                          std::filesystem::path(real.path).filename().string() + ", real bundle)",
                      bench::FormatMilliseconds(f->start),
                      bench::FormatMilliseconds(f->bare) + " (bare engine context)", withExtra(*f), "<= +0.5 ms", met});
    }
    for (const bench::RealBundle& real : realBundles) {
      std::optional<Figures> f = paired("shell_thread/real-" + real.name);
      if (!f) continue;
      rows.push_back({"start in the process, " + real.name + ", against the engine on a new thread",
                      bench::FormatMilliseconds(f->start),
                      bench::FormatMilliseconds(f->bare) + " (bare engine context, on a thread made for it)",
                      withExtra(*f), "(for reference)", std::nullopt});
    }
    std::printf("  a reload, paired with the start of a new bridge, median of the iterations:\n");
    for (const char* size : {"tiny", "1.5m"}) {
      std::optional<Figures> f = paired(std::string("reload/") + size);
      line(size, f, true, 1.0);
      if (!f) continue;
      std::optional<bool> met;
      if (!quick) met = f->ratio <= 1.0;
      rows.push_back({std::string("reload to mounted again, ") + size + " bundle", bench::FormatMilliseconds(f->start),
                      bench::FormatMilliseconds(f->bare) + " (start of a new bridge)", bench::FormatRatio(f->ratio),
                      "<= 1.0x", met});
    }
    bench::AppendRows(rows);
  }

 private:
  struct Figures {
    double start = 0, bare = 0, ratio = 0, extra = 0;
  };

  // The ratio and, in brackets, the time the start takes more (or less) than its baseline.
  static std::string withExtra(const Figures& f) {
    return bench::FormatRatio(f.ratio) + " (" + (f.extra >= 0 ? "+" : "") + bench::FormatMilliseconds(f.extra) + ")";
  }

  std::optional<Figures> paired(const std::string& name) const {
    auto it = paired_.find(name);
    return it == paired_.end() ? std::nullopt : std::optional<Figures>(it->second);
  }

  std::optional<Figures> separate(const std::string& start, const std::string& bare) const {
    auto s = least_.find(start), b = least_.find(bare);
    if (s == least_.end() || b == least_.end()) return std::nullopt;
    return Figures{s->second, b->second, s->second / b->second, s->second - b->second};
  }

  static void line(const char* what, const std::optional<Figures>& f, bool ratioGoal, double goal = 1.05,
                   double extraGoal = 1.0) {
    if (!f) return;
    bool met = ratioGoal ? f->ratio <= goal : f->extra <= extraGoal;
    std::string goalText = ratioGoal ? "<= " + std::to_string(goal).substr(0, 4) + "x"
                                     : "<= +" + std::to_string(extraGoal).substr(0, 3) + " ms";
    std::printf("    %-22s %8.3f ms / %8.3f ms = %.3fx (%+.3f ms)  goal %s: %s\n", what, f->start, f->bare, f->ratio,
                f->extra, goalText.c_str(), met ? "met" : "missed");
  }

  std::map<std::string, Figures> paired_;
  std::map<std::string, double> least_;
};

void registerAll() {
  struct Entry {
    const char* name;
    void (*function)(benchmark::State&, const std::string*);
    const std::string* bundle;
    int pairedIterations;  // 0: a separate benchmark, run in repetitions
  };
  const Entry entries[] = {
      {"paired/tiny", paired, &tinyBundle, 300},
      {"paired/large", paired, &largeBundle, 40},
      {"paired_thread/tiny", pairedOnThread, &tinyBundle, 300},
      {"paired_thread/large", pairedOnThread, &largeBundle, 40},
      {"bare_engine/tiny", bareEngine, &tinyBundle, 0},
      {"bridge_start/tiny", bridgeStart, &tinyBundle, 0},
      {"bare_engine/large", bareEngine, &largeBundle, 0},
      {"bridge_start/large", bridgeStart, &largeBundle, 0},
      {"bridge_reload/large", bridgeReload, &largeBundle, 0},
      {"shell/tiny", pairedShell, &sized[0], 300},
      {"shell/100k", pairedShell, &sized[1], 150},
      {"shell/1.5m", pairedShell, &sized[2], 40},
      {"shell/10m", pairedShell, &sized[3], 10},
      {"reload/tiny", pairedReload, &sized[0], 300},
      {"reload/1.5m", pairedReload, &sized[2], 40},
  };
  std::vector<Entry> all(std::begin(entries), std::end(entries));
  // Fewer iterations on the larger real bundles, as on the generated ones.
  for (size_t i = 0; i < realBundles.size(); ++i) {
    size_t bytes = realBundles[i].bytes;
    int iterations = bytes < 512 * 1024 ? 150 : bytes < 4 * 1024 * 1024 ? 40 : 10;
    all.push_back({strdup(("shell/real-" + realBundles[i].name).c_str()), pairedShell, &realPaths[i], iterations});
    all.push_back(
        {strdup(("shell_thread/real-" + realBundles[i].name).c_str()), pairedShellOnThread, &realPaths[i], iterations});
  }
  for (const Entry& e : all) {
    benchmark::internal::Benchmark* b =
        benchmark::RegisterBenchmark(e.name, e.function, e.bundle)->Unit(benchmark::kMillisecond)->UseManualTime();
    if (quick)
      b->Iterations(2);
    else if (e.pairedIterations)
      b->Iterations(e.pairedIterations);
    else
      b->MinTime(0.2)->Repetitions(10)->ReportAggregatesOnly(true)->ComputeStatistics(
          "least", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Repetitions of the benchmarks take turns, so that a machine busy with other work weighs on the
  // bare engine and on the bridge alike.
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args{argv[0], interleave};
  std::vector<char*> given = bench::TakeTableArgument(argc, argv);
  for (size_t i = 1; i < given.size(); ++i) {
    if (std::strcmp(given[i], "--quick") == 0)
      quick = true;
    else
      args.push_back(given[i]);
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

  std::filesystem::path folder = executableFolder() / "generated";
  tinyBundle = (folder / "tiny.js").string();
  largeBundle = (folder / "large.js").string();
  writeFile(tinyBundle, bench::GenerateBundle(0));
  writeFile(largeBundle, generateLargeBundle());
  std::printf("bundles: %s (%ju bytes), %s (%ju bytes)\n", tinyBundle.c_str(),
              static_cast<uintmax_t>(std::filesystem::file_size(tinyBundle)), largeBundle.c_str(),
              static_cast<uintmax_t>(std::filesystem::file_size(largeBundle)));
  // The shell's bundles are downloaded ones, in a container of this run's own.
  container = std::make_unique<bench::Container>("start");
  for (size_t i = 0; i < std::size(bench::kBundleSizes); ++i) {
    std::string name = std::string("bench-") + bench::kBundleSizes[i].name;
    sized[i] = container->bundlePath(name);
    bench::WriteFile(sized[i], bench::GenerateBundle(bench::kBundleSizes[i].bytes));
    bundleNames[sized[i]] = name;
  }
  realBundles = bench::RealBundles();
  for (const bench::RealBundle& real : realBundles) {
    std::string name = "real-" + real.name;
    realPaths.push_back(container->bundlePath(name));
    bench::WriteFile(realPaths.back(), bench::RealBundleText(real));
    bundleNames[realPaths.back()] = name;
  }
  registerAll();

  // Each start logs its mount; the lines go nowhere while the benchmarks run, as they cost the same.
  std::fflush(stderr);
  int savedStderr = ::dup(STDERR_FILENO);
  int devNull = ::open("/dev/null", O_WRONLY);
  ::dup2(devNull, STDERR_FILENO);
  ::close(devNull);

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  ::dup2(savedStderr, STDERR_FILENO);
  ::close(savedStderr);
  reporter.printRatios();
  container.reset();
  return 0;
}
