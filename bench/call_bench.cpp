// What a promise call from a script costs. A bundle awaits JsBundleUpdateModule.getCurrent() many
// times (10,000 unless told), and in turn with each await calls a synchronous native function that
// does the same store read on the script thread, so both meet the same machine; a promise method that
// does nothing shows what the promise itself costs. Each call is timed by
// the script itself with a native clock; the clock's own cost, measured the same way, is reported
// beside them. Figures are medians of the calls. Then the same number of awaits of getCurrent() one
// after another, with nothing between them: a module's queue that was used a moment ago is still
// awake, while in the interleaved loop each await finds its queue asleep.
//
// call_bench [--quick] [--calls=N] [--table=FILE]   --quick: 200 calls, to show that it still runs.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/fixed_delegate.h"
#include "bundle_update/modules/js_bundle_update.h"
#include "bundle_update/record/bundle_record.h"
#include "platform/runtime/native_module.h"
#include "platform/runtime/script_bridge.h"

namespace {

using namespace std::chrono_literals;

struct Results {
  std::mutex mutex;
  std::condition_variable reported;
  bool done = false;
  std::vector<double> promise, direct, empty, clock, readOnQueue, readHere, inRow;  // microseconds
};
Results results;

std::vector<double> numbers(const PropertyValue& value) {
  std::vector<double> out;
  if (const NSArray* array = value.get<NSArray>()) {
    for (const PropertyValue& v : *array) {
      if (const double* d = v.get<double>()) out.push_back(*d);
      if (const int64_t* i = v.get<int64_t>()) out.push_back(static_cast<double>(*i));
    }
  }
  return out;
}

MethodRecord synchronous(const char* signature, std::function<PropertyValue(const NSArray&)> method) {
  MethodRecord record;
  record.nativeSignature = signature;
  record.isSynchronous = true;
  record.synchronousMethod = std::move(method);
  return record;
}

MethodRecord promise(const char* signature,
                     std::function<void(const NSArray&, PromiseResolveBlock, PromiseRejectBlock)> method) {
  MethodRecord record;
  record.nativeSignature = signature;
  record.promiseMethod = std::move(method);
  return record;
}

}  // namespace

// The read getCurrent makes (bundle_record::read), answered without a promise. The benchmark's record
// holds the working mark, so getCurrent reads no start history either.
PropertyValue readLikeGetCurrent() {
  Result<bundle_record::Record> read = bundle_record::read();
  if (!read.ok()) return PropertyValue();
  const bundle_record::Record& record = *read;
  const std::optional<std::string>& name =
      JsBundleUpdate::isCurrentFailed(record.retryValue()) ? record.old : record.current;
  return name ? PropertyValue(*name) : PropertyValue();
}

// The benchmark's side of the bridge: a clock, the baseline read, and the way back for the figures.
class BenchProbe : public NativeModule {
 public:
  std::vector<MethodRecord> exportedMethods() override {
    return {
        synchronous("now",
                    [](const NSArray&) {
                      auto since = std::chrono::steady_clock::now().time_since_epoch();
                      return PropertyValue(std::chrono::duration<double, std::micro>(since).count());
                    }),
        // What getCurrent reads, read where the script runs and answered directly.
        synchronous("readCurrent", [](const NSArray&) { return readLikeGetCurrent(); }),
        // The read alone, timed where it runs: on the module's queue, and on the script thread.
        promise("readTimed:(resolve)resolve rejecter:(reject)reject",
                [](const NSArray&, PromiseResolveBlock resolve, PromiseRejectBlock) {
                  auto begin = std::chrono::steady_clock::now();
                  readLikeGetCurrent();
                  resolve(PropertyValue(
                      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count()));
                }),
        synchronous("readTimedHere",
                    [](const NSArray&) {
                      auto begin = std::chrono::steady_clock::now();
                      readLikeGetCurrent();
                      return PropertyValue(
                          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
                    }),
        // The promise machinery alone: resolves at once on the module's queue.
        promise("nothing:(resolve)resolve rejecter:(reject)reject",
                [](const NSArray&, PromiseResolveBlock resolve, PromiseRejectBlock) { resolve(std::nullopt); }),
        synchronous("report:(NSArray *)promise direct:(NSArray *)direct empty:(NSArray *)empty clock:(NSArray *)clock "
                    "readOnQueue:(NSArray *)readOnQueue readHere:(NSArray *)readHere inRow:(NSArray *)inRow",
                    [](const NSArray& arguments) {
                      std::lock_guard lock(results.mutex);
                      results.promise = numbers(arguments.at(0));
                      results.direct = numbers(arguments.at(1));
                      results.empty = numbers(arguments.at(2));
                      results.clock = numbers(arguments.at(3));
                      results.readOnQueue = numbers(arguments.at(4));
                      results.readHere = numbers(arguments.at(5));
                      results.inRow = numbers(arguments.at(6));
                      results.done = true;
                      results.reported.notify_all();
                      return PropertyValue();
                    }),
    };
  }
};

TAVREL_EXPORT_MODULE(BenchProbe);

namespace {

using bench::FixedDelegate;

std::string callingBundle(int calls) {
  return "const updates = tavrel.module(\"JsBundleUpdateModule\");\n"
         "const probe = tavrel.module(\"BenchProbeModule\");\n"
         "tavrel.registerComponent(\"Bench\", async () => {\n"
         "  const calls = " +
         std::to_string(calls) +
         ";\n"
         "  const promise = [], direct = [], empty = [], clock = [], readOnQueue = [], readHere = [];\n"
         "  for (let i = 0; i < calls; i++) {\n"
         "    let t = probe.now();\n"
         "    await updates.getCurrent();\n"
         "    promise.push(probe.now() - t);\n"
         "    t = probe.now();\n"
         "    probe.readCurrent();\n"
         "    direct.push(probe.now() - t);\n"
         "    t = probe.now();\n"
         "    await probe.nothing();\n"
         "    empty.push(probe.now() - t);\n"
         "    t = probe.now();\n"
         "    clock.push(probe.now() - t);\n"
         "    readOnQueue.push(await probe.readTimed());\n"
         "    readHere.push(probe.readTimedHere());\n"
         "  }\n"
         // The same await again and again, as a script that makes its calls one after the other.
         "  const inRow = [];\n"
         "  for (let i = 0; i < calls; i++) {\n"
         "    const t = probe.now();\n"
         "    await updates.getCurrent();\n"
         "    inRow.push(probe.now() - t);\n"
         "  }\n"
         "  probe.report(promise, direct, empty, clock, readOnQueue, readHere, inRow);\n"
         "});\n";
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  int calls = 10000;
  for (char* arg : bench::TakeTableArgument(argc, argv)) {
    if (std::strcmp(arg, "--quick") == 0) {
      quick = true;
      calls = 200;
    } else if (std::strncmp(arg, "--calls=", 8) == 0) {
      calls = std::max(1, std::atoi(arg + 8));
    } else if (arg != argv[0]) {
      std::fprintf(stderr, "usage: %s [--quick] [--calls=N] [--table=FILE]\n", argv[0]);
      return 2;
    }
  }

  bench::Container container("call");
  container.writeRecord("default", -1);
  std::string bundle = container.dataHome() + "/calls.js";
  bench::WriteFile(bundle, callingBundle(calls));

  // The runtime logs each start; the lines go nowhere while the calls run.
  std::fflush(stderr);
  int savedStderr = ::dup(STDERR_FILENO);
  int devNull = ::open("/dev/null", O_WRONLY);
  ::dup2(devNull, STDERR_FILENO);
  ::close(devNull);

  bool reported = false;
  {
    FixedDelegate delegate(NSURL::fileURLWithPath(bundle));
    auto bridge = std::make_shared<ScriptBridge>(delegate, std::nullopt);
    auto view = std::make_shared<RootView>(bridge, "Bench", NSDictionary{});
    std::unique_lock lock(results.mutex);
    reported = results.reported.wait_for(lock, 600s, [] { return results.done; });
  }

  ::dup2(savedStderr, STDERR_FILENO);
  ::close(savedStderr);
  if (!reported || results.promise.empty()) {
    std::fprintf(stderr, "call_bench: the script did not report its calls\n");
    return 1;
  }

  double promise = bench::Median(results.promise), direct = bench::Median(results.direct);
  double inRow = bench::Median(results.inRow);
  double clock = bench::Median(results.clock);
  std::printf("%zu calls%s, medians (90th percentile):\n", results.promise.size(),
              quick ? " (quick run, not a measurement)" : "");
  std::printf("  await getCurrent()                %9s (%s)\n", bench::FormatMicroseconds(promise).c_str(),
              bench::FormatMicroseconds(percentile(results.promise, 0.9)).c_str());
  std::printf("  await getCurrent(), one after another %s (%s)\n", bench::FormatMicroseconds(inRow).c_str(),
              bench::FormatMicroseconds(percentile(results.inRow, 0.9)).c_str());
  std::printf("  synchronous native, same read     %9s (%s)\n", bench::FormatMicroseconds(direct).c_str(),
              bench::FormatMicroseconds(percentile(results.direct, 0.9)).c_str());
  std::printf("  await a promise method that does nothing %s (%s)\n",
              bench::FormatMicroseconds(bench::Median(results.empty)).c_str(),
              bench::FormatMicroseconds(percentile(results.empty, 0.9)).c_str());
  std::printf("  the clock itself                  %9s\n", bench::FormatMicroseconds(clock).c_str());
  std::printf("  the store read alone, timed natively: on the module's queue %s, on the script thread %s\n",
              bench::FormatMicroseconds(bench::Median(results.readOnQueue)).c_str(),
              bench::FormatMicroseconds(bench::Median(results.readHere)).c_str());
  std::optional<bool> met;
  if (!quick) met = promise <= 50;
  std::printf("  promise over synchronous: %s, %+.1f µs a call; goal median <= 50 µs: %s\n",
              bench::FormatRatio(promise / direct).c_str(), promise - direct,
              met ? (*met ? "met" : "MISSED") : "not judged");
  bench::AppendRows(
      {{"one promise call from a script (await getCurrent() between other calls, " +
            std::to_string(results.promise.size()) + " times), median",
        bench::FormatMicroseconds(promise),
        bench::FormatMicroseconds(direct) + " (synchronous native function, same store read)",
        bench::FormatRatio(promise / direct) + " (" + (promise >= direct ? "+" : "") +
            bench::FormatMicroseconds(promise - direct) + ")",
        "median <= 50 µs", met},
       {"one promise call from a script, the same awaits one after another, median", bench::FormatMicroseconds(inRow),
        bench::FormatMicroseconds(direct) + " (synchronous native function, same store read)",
        bench::FormatRatio(inRow / direct), "median <= 50 µs",
        quick ? std::nullopt : std::optional<bool>(inRow <= 50)}});
  return 0;
}
