// What a start costs over the bare engine. The same bundle runs through the bare engine (read the file,
// make a global context, evaluate) and through a full start of a bridge (make it, ask the delegate,
// read, evaluate, mount the root view's component), for a tiny bundle and for a generated bundle of
// about 1.5 MB. Releasing the context and tearing the bridge down are not part of a start; both happen
// with the clock stopped. A reload behind a bridge that already runs is measured too, up to the next
// mount, with the old start's teardown in it. The ratios are printed at the end, with the goals: a
// start within 5% of the bare engine on the large bundle, at most 1 ms more on the tiny one.
//
// start_bench [--quick] [benchmark flags]   --quick: two iterations each, to show that it still runs.
#include <JavaScriptCore/JavaScript.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/runtime/script_bridge.h"
#include "platform/runtime/script_bridge_impl.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t kLargeBundleBytes = 1536 * 1024;

bool quick = false;
std::string tinyBundle, largeBundle;

std::filesystem::path executableFolder() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

const char* kRegisterComponent =
    "if (typeof tavrel !== \"undefined\") tavrel.registerComponent(\"Bench\", () => {});\n";

// A bundle shaped like a packed application: many module factories full of functions and object
// literals, defined up front, and a tenth of them run at start.
std::string generateLargeBundle() {
  std::ostringstream out;
  out << "\"use strict\";\nconst factories = [];\nconst exportsOf = [];\n"
         "function define(factory) { factories.push(factory); }\n"
         "function require(id) {\n  if (!exportsOf[id]) { exportsOf[id] = {}; factories[id](exportsOf[id], require); }\n"
         "  return exportsOf[id];\n}\n";
  int id = 0;
  while (static_cast<size_t>(out.tellp()) < kLargeBundleBytes) {
    out << "define(function (exports, require) {\n"
        << "  const table = { id: " << id << ", name: \"module " << id << "\", enabled: " << (id % 3 ? "true" : "false")
        << ",\n    sizes: [" << id % 7 << ", " << id % 11 << ", " << id % 13 << ", " << id % 17 << "],\n"
        << "    labels: { short: \"m" << id << "\", long: \"the module with the number " << id << "\" } };\n";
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
  out << "let total = 0;\nfor (let i = 0; i < factories.length; i += 10) total += require(i).run(i);\n"
      << kRegisterComponent;
  return out.str();
}

class FixedDelegate : public ScriptBridgeDelegate {
 public:
  explicit FixedDelegate(NSURL location) : location_(std::move(location)) {}
  std::optional<NSURL> bundleURLForBridge(ScriptBridge&) override { return location_; }

 private:
  NSURL location_;
};

// The start through the bare engine, in milliseconds; the context is released after the clock stops.
double bareEngineOnce(const std::string& path) {
  auto begin = std::chrono::steady_clock::now();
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

// The bare engine and the bridge in turn within each iteration, so that both meet the same machine:
// the fairest comparison where other work shares the processors.
void paired(benchmark::State& state, const std::string* path) {
  FixedDelegate delegate(NSURL::fileURLWithPath(*path));
  std::vector<double> bare, start, ratio, extra;
  for (auto _ : state) {
    double b = bareEngineOnce(*path);
    double s = bridgeStartOnce(delegate);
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
    std::printf("  separate benchmarks, least of the repetitions:\n");
    line("tiny bundle", separate("bridge_start/tiny", "bare_engine/tiny"), false);
    line("large bundle, 1.5 MB", separate("bridge_start/large", "bare_engine/large"), true);
    line("large bundle, reload", separate("bridge_reload/large", "bare_engine/large"), true);
  }

 private:
  struct Figures {
    double start = 0, bare = 0, ratio = 0, extra = 0;
  };

  std::optional<Figures> paired(const std::string& name) const {
    auto it = paired_.find(name);
    return it == paired_.end() ? std::nullopt : std::optional<Figures>(it->second);
  }

  std::optional<Figures> separate(const std::string& start, const std::string& bare) const {
    auto s = least_.find(start), b = least_.find(bare);
    if (s == least_.end() || b == least_.end()) return std::nullopt;
    return Figures{s->second, b->second, s->second / b->second, s->second - b->second};
  }

  static void line(const char* what, const std::optional<Figures>& f, bool ratioGoal) {
    if (!f) return;
    bool met = ratioGoal ? f->ratio <= 1.05 : f->extra <= 1.0;
    std::printf("    %-22s %8.3f ms / %8.3f ms = %.3fx (%+.3f ms)  goal %s: %s\n", what, f->start, f->bare, f->ratio,
                f->extra, ratioGoal ? "<= 1.05x" : "<= +1 ms", met ? "met" : "missed");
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
      {"paired/tiny", paired, &tinyBundle, 300},       {"paired/large", paired, &largeBundle, 40},
      {"bare_engine/tiny", bareEngine, &tinyBundle, 0}, {"bridge_start/tiny", bridgeStart, &tinyBundle, 0},
      {"bare_engine/large", bareEngine, &largeBundle, 0}, {"bridge_start/large", bridgeStart, &largeBundle, 0},
      {"bridge_reload/large", bridgeReload, &largeBundle, 0},
  };
  for (const Entry& e : entries) {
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
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0)
      quick = true;
    else
      args.push_back(argv[i]);
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

  std::filesystem::path folder = executableFolder() / "generated";
  tinyBundle = (folder / "tiny.js").string();
  largeBundle = (folder / "large.js").string();
  writeFile(tinyBundle, std::string("var ready = true;\n") + kRegisterComponent);
  writeFile(largeBundle, generateLargeBundle());
  std::printf("bundles: %s (%ju bytes), %s (%ju bytes)\n", tinyBundle.c_str(),
              static_cast<uintmax_t>(std::filesystem::file_size(tinyBundle)), largeBundle.c_str(),
              static_cast<uintmax_t>(std::filesystem::file_size(largeBundle)));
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
  return 0;
}
