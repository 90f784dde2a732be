// Load: the update module's methods called from many threads at once, while the main thread runs the
// selection in a loop and a real bridge runs a bundle (tests/fixtures/reliability/kill_writer.js) that
// calls the module in a tight loop and reloads, so that the bridge's own selections meet the threads
// as well. Nothing may crash or throw, every call settles exactly once, and every value read is one
// that was written whole: the downloaded bundles' names are long runs of one letter, so that a torn
// name would show. Built with -DTAVREL_SANITIZE=thread it is ThreadSanitizer's test of this traffic.
//
// TAVREL_LOAD_CALLS sets the calls per thread (default 1500), TAVREL_LOAD_STARTS the bridge's starts to
// wait for (default 12); TAVREL_LOAD_SEED the seed.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include "bundle_update/modules/js_bundle_update.h"
#include "platform/foundation/ns_bundle.h"
#include "platform/runtime/script_bridge.h"
#include "tests/support/bundle_record.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_container.h"

namespace {

long fromEnvironment(const char* name, long fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtol(text, nullptr, 10) : fallback;
}

// Problems seen by any thread, kept for the main thread to report.
class Problems {
 public:
  void add(std::string what) {
    std::lock_guard lock(mutex_);
    if (list_.size() < 20) list_.push_back(std::move(what));
    ++count_;
  }
  std::vector<std::string> list() const {
    std::lock_guard lock(mutex_);
    return list_;
  }
  long count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> list_;
  long count_ = 0;
};

// The shell's own delegate answers with the selection; this one does too, and checks each answer.
class SelectingDelegate : public ScriptBridgeDelegate {
 public:
  SelectingDelegate(std::vector<std::string> locations, Problems& problems)
      : locations_(std::move(locations)), problems_(problems) {}
  std::optional<NSURL> bundleURLForBridge(ScriptBridge&) override {
    std::optional<NSURL> url = JsBundleUpdate::getBundleURL();
    if (!url || std::find(locations_.begin(), locations_.end(), url->absoluteString()) == locations_.end())
      problems_.add("the bridge's selection chose " + (url ? url->absoluteString() : std::string("no location")));
    ++starts;
    return url;
  }
  std::atomic<int> starts{0};

 private:
  std::vector<std::string> locations_;
  Problems& problems_;
};

class Load : public ::testing::Test {
 protected:
  void SetUp() override {
    package_ = container_.dataHome() + "/Tavrel.app";
    names_ = {"default", std::string(200, 'a'), std::string(200, 'b'), std::string(200, 'c')};
    for (size_t i = 0; i < names_.size(); ++i) {
      const std::string& name = names_[i];
      std::string path = name == "default" ? package_ + "/main.jsbundle"
                                           : container_.documents() + "/bundles/" + name + "/index.ios.bundle";
      locations_.push_back("file://" + path);
      std::string list;
      for (const auto& n : names_) list += (list.empty() ? "\"" : ", \"") + n + "\"";
      std::string writer =
          TempContainer::readFile(std::string(std::getenv("TAVREL_FIXTURES")) + "/reliability/kill_writer.js");
      TempContainer::writeFile(path, "const writer = { name: \"" + name + "\", other: \"" +
                                         names_[(i + 1) % names_.size()] + "\", marks: 2, rounds: 20, log: false, " +
                                         "names: [" + list + "] };\n" + writer);
    }
    NSBundle::setMainBundlePath(package_);
  }
  void TearDown() override { NSBundle::setMainBundlePath(""); }

  bool known(const std::optional<std::string>& name) const {
    return !name || std::find(names_.begin(), names_.end(), *name) != names_.end();
  }
  std::string location(const std::string& name) const {
    return locations_[static_cast<size_t>(std::find(names_.begin(), names_.end(), name) - names_.begin())];
  }

  // One thread's calls: every method but reloadApp, on fresh instances of random starts.
  void callAtRandom(uint64_t seed, long calls, Problems& problems) {
    std::mt19937_64 random(seed);
    auto any = [&](size_t n) { return static_cast<size_t>(random() % n); };
    for (long i = 0; i < calls; ++i) {
      JsBundleUpdate module;
      const std::string& name = names_[any(names_.size())];
      module.setBundleURLForTesting(NSURL::URLWithString(location(names_[any(names_.size())])));
      int settled = 0;
      std::optional<PropertyValue> value;
      std::string rejection;
      PromiseResolveBlock resolve = [&](const std::optional<PropertyValue>& v) {
        ++settled;
        value = v;
      };
      PromiseRejectBlock reject = [&](const std::string& code, const std::string& message,
                                      const std::optional<PropertyValue>&) {
        ++settled;
        rejection = code + message;
      };
      std::string method;
      try {
        switch (any(5)) {
          case 0:
            method = "setNewBundle";
            module.setNewBundle(name, resolve, reject);
            if (rejection == "%@: ERROR, setNewBundle, The current and new bundle are the same") rejection.clear();
            break;
          case 1:
            method = "markCurrentWorking";
            module.markCurrentWorking(resolve, reject);
            break;
          case 2:
            method = "getCurrent";
            module.getCurrent(resolve, reject);
            break;
          case 3:
            method = "getCurrentFailed";
            module.getCurrentFailed(resolve, reject);
            break;
          default:
            method = "getBinaryVersion";
            if (module.getBinaryVersion() != "1.0.0") problems.add("getBinaryVersion answered otherwise");
            continue;
        }
      } catch (const std::exception& e) {
        problems.add(method + " threw " + e.what());
        continue;
      }
      if (settled != 1) problems.add(method + " settled " + std::to_string(settled) + " times");
      if (!rejection.empty()) problems.add(method + " rejected: " + rejection);
      const std::string* text = value ? value->get<std::string>() : nullptr;
      if (value && (!text || !known(*text))) problems.add(method + " resolved with a value written by nobody");
    }
  }

  TempContainer container_;
  std::string package_;
  std::vector<std::string> names_, locations_;
};

TEST_F(Load, ThreadsTheSelectionAndScriptsShareTheStoreWithoutATornValue) {
  const long calls = fromEnvironment("TAVREL_LOAD_CALLS", 1500);
  const int starts = static_cast<int>(fromEnvironment("TAVREL_LOAD_STARTS", 12));
  const auto seed = static_cast<uint64_t>(fromEnvironment("TAVREL_LOAD_SEED", std::random_device{}()));
  const unsigned threads = 6;
  SCOPED_TRACE("TAVREL_LOAD_SEED=" + std::to_string(seed));
  Problems problems;
  long selections = 0, reads = 0;
  std::string log;
  // The log is kept for the checks below and shown only on a failure.
  {
    StderrCapture capture;
    SelectingDelegate delegate(locations_, problems);
    auto bridge = std::make_shared<ScriptBridge>(delegate, std::nullopt);
    auto view = std::make_shared<RootView>(bridge, "Tavrel", NSDictionary{});

    std::atomic<unsigned> finished{0};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t)
      workers.emplace_back([&, t] {
        callAtRandom(seed + t, calls, problems);
        ++finished;
      });

    // The main thread: the bridge's reloads and mounts, and a selection of its own between them.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (finished < threads || delegate.starts < starts) {
      if (std::chrono::steady_clock::now() > deadline) {
        problems.add("the threads or the bridge's starts did not finish in 5 minutes");
        break;
      }
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::optional<NSURL> url = JsBundleUpdate::getBundleURL();
      ++selections;
      if (!url || std::find(locations_.begin(), locations_.end(), url->absoluteString()) == locations_.end())
        problems.add("the main thread's selection chose " + (url ? url->absoluteString() : std::string("no location")));
      BundleRecord r = BundleRecord::stored();
      ++reads;
      if (r.binaryVersion != "1.0.0" || !known(r.current) || !known(r.old) || r.retry < -1 ||
          r.retry > selections + delegate.starts)
        problems.add("the record read on the main thread was written by nobody");
    }
    for (auto& w : workers) w.join();
    // Ends the script application before the store it writes to goes with the container.
    view.reset();
    bridge.reset();
    log = capture.finish();
  }

  size_t fromScripts = 0;
  for (size_t at = 0; (at = log.find("reloads after 20 rounds", at)) != std::string::npos; ++at) ++fromScripts;
  for (const char* bad : {"torn value", "failed:", "a second time", "settings error", "not a readable store", "fatal",
                          "setNewBundle error"})
    if (log.find(bad) != std::string::npos) problems.add(std::string("the log holds \"") + bad + "\"");
  std::printf(
      "load test: %u threads x %ld calls, %ld selections and record reads on the main thread, %zu script "
      "starts that made 20 rounds of calls each, %ld problems\n",
      threads, calls, selections, fromScripts, problems.count());
  for (const auto& p : problems.list()) ADD_FAILURE() << p;
  EXPECT_GE(fromScripts, static_cast<size_t>(starts - 1));
  if (problems.count() > 0)
    std::fprintf(stderr, "--- log ---\n%s", log.substr(log.size() > 20000 ? log.size() - 20000 : 0).c_str());
}

}  // namespace
