// The script runtime in this process, on the real engine: promise and synchronous methods, the serial
// queues, reloads, mounting, events, links, timers, the console and the values that cross between
// native code and scripts. Scripts talk back through ProbeModule.report (tests/runtime/test_modules.h).
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "platform/runtime/native_module.h"
#include "platform/runtime/runtime_scripts.h"
#include "platform/runtime/script_bridge.h"
#include "tests/runtime/test_modules.h"
#include "tests/runtime/value_text.h"
#include "tests/support/runtime_harness.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_container.h"

namespace {

using namespace std::chrono_literals;

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { board::reset(); }

  // A new bridge on `fixture`, with a root view for the component "Test".
  std::shared_ptr<RootView> show(const std::string& fixture, std::optional<NSDictionary> launchOptions = {}) {
    delegate.answerNext(RuntimeFixtureURL(fixture));
    auto bridge = std::make_shared<ScriptBridge>(delegate, std::move(launchOptions));
    return std::make_shared<RootView>(bridge, "Test", NSDictionary{});
  }

  static bool waitFor(const std::string& label, size_t count = 1) {
    return RunMainLoopUntil([&] { return board::count(label) >= count; });
  }

  // The values of the first report with `label`, as text.
  static std::string reported(const std::string& label) {
    std::optional<NSArray> values = board::first(label);
    return values ? ValueText(PropertyValue(*values)) : "(not reported)";
  }

  static std::vector<NSArray> all(const std::string& label) {
    std::vector<NSArray> result;
    for (const board::Report& r : board::reports())
      if (r.label == label) result.push_back(r.values);
    return result;
  }

  StderrCapture log;
  ScriptedDelegate delegate;
  const std::thread::id mainThread = std::this_thread::get_id();
};

int64_t intAt(const NSArray& values, size_t i) {
  const int64_t* n = i < values.size() ? values[i].get<int64_t>() : nullptr;
  return n ? *n : -1;
}

TEST_F(RuntimeTest, PromiseMethodsSettleOnceWithAValueNothingOrAnError) {
  auto view = show("promises.js");
  ASSERT_TRUE(waitFor("done"));
  EXPECT_EQ(reported("value"), "array[map{half=double:0.5,list=array[int:1,string:two,none,bool:true],n=int:42}]");
  EXPECT_EQ(reported("none at the top"), "array[bool:true,bool:true]");
  EXPECT_EQ(reported("rejected"), "array[bool:true,string:E_PROBE,string:it failed,map{where=string:probe}]");
  EXPECT_EQ(reported("twice"), "array[string:first]");
  // The two later settlements come after the first one was already on its way to the script.
  EXPECT_TRUE(RunMainLoopUntil(
      [&] { return log.count("Tavrel: ProbeModule.twice settled its promise a second time; ignored") == 2; }));
  EXPECT_EQ(reported("threw"), "array[string:E_NATIVE_EXCEPTION,string:ProbeModule.throwing: the queue side failed]");
}

TEST_F(RuntimeTest, SynchronousMethodsReturnTheirValueDirectlyOnTheScriptThread) {
  auto view = show("sync.js");
  ASSERT_TRUE(waitFor("done"));
  EXPECT_EQ(reported("own names"), "array[string:mine,string:mine too,string:undefined]");
  EXPECT_EQ(reported("direct"), "array[string:string,string:array[int:1,double:2.5]]");
  EXPECT_EQ(reported("padded"), "array[string:none]");
  EXPECT_EQ(reported("location"), "array[string:" + RuntimeFixtureURL("sync.js").absoluteString() + ",bool:true]");
  EXPECT_EQ(reported("threw"),
            "array[bool:true,string:E_NATIVE_EXCEPTION,string:ProbeModule.throwNative: the native side failed]");
  EXPECT_EQ(reported("lookup"), "array[bool:true,none]");
  // LinkedModule's file is referred to by nothing: only its registration, kept by linking its library
  // whole, brings it in.
  EXPECT_EQ(reported("linked"), "array[string:pong]");
  std::vector<std::thread::id> script = board::threads("sync");
  ASSERT_EQ(script.size(), 1u);
  EXPECT_NE(script[0], mainThread);
}

TEST_F(RuntimeTest, PromiseMethodsRunOneAtATimeInOrderOnTheirModulesOwnQueue) {
  auto view = show("serial.js");
  ASSERT_TRUE(waitFor("order"));
  std::string inOrder = "array[array[";
  for (int i = 0; i < 20; ++i) inOrder += (i ? ",int:" : "int:") + std::to_string(i);
  EXPECT_EQ(reported("order"), inOrder + "]]");
  EXPECT_EQ(board::mostAtOnce(), 1);

  std::vector<std::thread::id> probeQueue = board::threads("probe queue");
  std::vector<std::thread::id> beaconQueue = board::threads("beacon queue");
  std::vector<std::thread::id> script = board::threads("sync");
  ASSERT_EQ(probeQueue.size(), 20u);
  ASSERT_EQ(beaconQueue.size(), 1u);
  ASSERT_EQ(script.size(), 1u);
  EXPECT_TRUE(std::all_of(probeQueue.begin(), probeQueue.end(), [&](auto id) { return id == probeQueue[0]; }));
  EXPECT_NE(probeQueue[0], beaconQueue[0]);
  EXPECT_NE(probeQueue[0], script[0]);
  EXPECT_NE(probeQueue[0], mainThread);
}

TEST_F(RuntimeTest, AReloadStartsAFreshContextAndFreshModulesBehindTheSameBridge) {
  TempContainer temp;
  std::string secondPath = temp.dataHome() + "/second/index.js";
  TempContainer::writeFile(secondPath, TempContainer::readFile(RuntimeFixturePath("reload.js")));
  NSURL first = RuntimeFixtureURL("reload.js");
  NSURL second = NSURL::fileURLWithPath(secondPath);
  delegate.answerNext(first);
  delegate.answerNext(std::nullopt);  // at the first reload: the location it had stays
  delegate.answerNext(second);

  NSDictionary launchOptions{{"UIApplicationLaunchOptionsURLKey", "tavrel://launched"}};
  auto bridge = std::make_shared<ScriptBridge>(delegate, launchOptions);
  EXPECT_EQ(delegate.questions(), 1);  // before the constructor returned
  auto view = std::make_shared<RootView>(bridge, "Test", NSDictionary{});
  ASSERT_TRUE(waitFor("start"));
  NSArray firstStart = all("start")[0];
  EXPECT_EQ(
      ValueText(PropertyValue(NSArray(firstStart.begin() + 1, firstStart.end()))),
      "array[string:" + first.absoluteString() + ",map{UIApplicationLaunchOptionsURLKey=string:tavrel://launched}]");
  EXPECT_EQ(bridge->launchOptions(), launchOptions);
  ASSERT_TRUE(RunMainLoopUntil([] { return board::parked().size() == 1; }));  // the call runs on its queue

  std::thread([&] { bridge->reload("from another thread"); }).join();
  // The reload has taken hold at once: launch options gone, the old start's settlements dropped.
  EXPECT_EQ(bridge->launchOptions(), std::nullopt);
  EXPECT_EQ(log.count("Tavrel: reloading: from another thread"), 1u);
  std::vector<board::Parked> parked = board::parked();
  ASSERT_EQ(parked.size(), 1u);
  parked[0].resolve(PropertyValue("late"));
  EXPECT_EQ(log.count("Tavrel: ProbeModule.park settled after its start was torn down; dropped"), 1u);

  ASSERT_TRUE(waitFor("start", 2));
  NSArray secondStart = all("start")[1];
  EXPECT_NE(intAt(secondStart, 0), intAt(firstStart, 0));
  EXPECT_EQ(ValueText(PropertyValue(NSArray(secondStart.begin() + 1, secondStart.end()))),
            "array[string:" + first.absoluteString() + ",none]");
  EXPECT_EQ(log.count("Tavrel: no bundle location at the reload; running " + first.absoluteString() + " again"), 1u);

  // The new start's open call is the first of its context, as the old one was; only its own
  // settlement reaches it.
  ASSERT_TRUE(RunMainLoopUntil([] { return board::parked().size() == 2; }));
  parked = board::parked();
  parked[1].resolve(PropertyValue("fresh"));
  ASSERT_TRUE(waitFor("settled"));
  EXPECT_EQ(reported("settled"), "array[string:fresh]");

  bridge->reload("Update Bundle");
  ASSERT_TRUE(waitFor("start", 3));
  EXPECT_EQ(ValueText(all("start")[2][1]), "string:" + second.absoluteString());
  EXPECT_EQ(bridge->bundleURL(), second);

  EXPECT_EQ(delegate.questions(), 3);
  for (std::thread::id asked : delegate.questionThreads()) EXPECT_EQ(asked, mainThread);
  std::vector<std::optional<NSDictionary>> seen = delegate.launchOptionsSeen();
  EXPECT_EQ(seen, (std::vector<std::optional<NSDictionary>>{launchOptions, std::nullopt, std::nullopt}));
  EXPECT_EQ(board::count("settled"), 1u);
  // The line follows the component's return, so it may still be on its way.
  EXPECT_TRUE(RunMainLoopUntil([&] { return log.count("Tavrel: mounted Test") == 3; })) << log.text();
  EXPECT_TRUE(RunMainLoopUntil([] { return board::probesAlive() == 1; })) << board::probesAlive() << " alive";
}

TEST_F(RuntimeTest, AReloadAskedForByTheBundleTakesEffectAfterTheCallReturned) {
  auto view = show("reload.js", NSDictionary{{"reloadAtMount", true}});
  ASSERT_TRUE(waitFor("start", 2));
  std::vector<std::string> labels;
  for (const board::Report& r : board::reports()) labels.push_back(r.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"start", "still running after the reload call", "start"}));
  EXPECT_EQ(log.count("Tavrel: reloading: asked by the bundle"), 1u);
}

TEST_F(RuntimeTest, ReloadsAskedForBeforeTheFirstTookEffectMakeOneStart) {
  auto view = show("reload.js");
  ASSERT_TRUE(waitFor("start"));
  view->bridge()->reload("one");
  view->bridge()->reload("two");
  // Both would be ready in the same turn of the loop; a second start would ask in that turn too.
  ASSERT_TRUE(RunMainLoopUntil([&] { return delegate.questions() >= 2; }));
  EXPECT_EQ(delegate.questions(), 2);
  ASSERT_TRUE(waitFor("start", 2));
  EXPECT_EQ(log.count("Tavrel: reloading: one"), 1u);
  EXPECT_EQ(log.count("Tavrel: reloading: two"), 1u);
}

// A delegate that notes, at each question, which of the test modules' slow calls have run, and then
// takes its time over the answer, as a selection over a slow store would: a call that should have run
// before the question but runs meanwhile cannot go unseen.
class NotingDelegate : public ScriptedDelegate {
 public:
  std::optional<NSURL> bundleURLForBridge(ScriptBridge& bridge) override {
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(board::finished());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return ScriptedDelegate::bundleURLForBridge(bridge);
  }
  std::vector<std::vector<std::string>> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> seen_;
};

TEST_F(RuntimeTest, TheNextStartIsAskedForOnceEveryCallTheEndedStartQueuedHasRun) {
  struct Case {
    const char* steps;                  // run by the first start's component
    std::vector<std::string> finished;  // the calls that have run when the next start is asked for
    std::vector<std::string> dropped;   // settlements that reach no script
    bool refused = false;               // a call was refused
  };
  const Case cases[] = {
      // As a bundle that reloads through the update module and goes on without waiting: the reload
      // comes from a module queue, with calls behind it on that queue and on another module's.
      {"probe.reloadLater('from a queue'); probe.slow('probe'); beacon.slow('beacon');",
       {"beacon", "probe"},
       {"ProbeModule.reloadLater", "ProbeModule.slow", "BeaconModule.slow"}},
      // The reload takes hold at once; the script goes on and queues a call after it.
      {"probe.reload('from the script'); probe.sleep(50); probe.slow('after the reload');",
       {"after the reload"},
       {"ProbeModule.slow"}},
      // A reload asked for while the reload waits for the calls is the same reload: one more start.
      {"probe.reloadLater('first'); probe.reloadLater('second'); probe.slow('probe');",
       {"probe"},
       {"ProbeModule.reloadLater", "ProbeModule.reloadLater", "ProbeModule.slow"}},
      // A call that waits for the main loop: the reload must not wait for it for ever.
      {"probe.reloadLater('from a queue'); probe.onMain('on the main loop');",
       {"on the main loop"},
       {"ProbeModule.reloadLater", "ProbeModule.onMain"}},
      // Callbacks that the engine itself runs later (a compilation's each, one after another) are not
      // waited for: once the reload has taken hold, they reach no module, by either kind of call.
      {"const bytes = new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0]);"
       "const hop = () => WebAssembly.compile(bytes).then(() => {"
       "  try { probe.instance(); } catch (e) {"
       "    console.log('caught ' + e.message);"
       "    return probe.slow('from the engine').catch((e) => console.log('caught ' + e.message)); }"
       "  return hop(); });"
       "probe.reload('from the script'); hop();",
       {},
       {},
       true},
  };
  const std::string refused = ": refused, this start has ended and reaches no native module any more";
  const std::string refusals[] = {"caught ProbeModule.instance" + refused, "caught ProbeModule.slow" + refused};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    board::reset();
    auto dropped = [&](const std::string& label) {
      return log.count("Tavrel: " + label + " settled after its start was torn down; dropped");
    };
    std::map<std::string, size_t> droppedAfter;
    for (const std::string& label : c.dropped) ++droppedAfter.try_emplace(label, dropped(label)).first->second;
    size_t refusedBefore = log.count(refused);

    NotingDelegate noting;
    noting.answerNext(RuntimeFixtureURL("reload_order.js"));
    auto bridge = std::make_shared<ScriptBridge>(noting, NSDictionary{{"steps", c.steps}});
    auto view = std::make_shared<RootView>(bridge, "Test", NSDictionary{});
    ASSERT_TRUE(waitFor("next start"));
    if (c.refused) {
      ASSERT_TRUE(RunMainLoopUntil([&] { return log.count(refusals[1]) == 1 || !board::finished().empty(); }));
      for (const std::string& refusal : refusals) EXPECT_EQ(log.count(refusal), 1u) << refusal;
    }
    EXPECT_EQ(log.count(refused), refusedBefore + (c.refused ? 2 : 0));
    // Time for a call that still runs to end, which none may.
    RunMainLoopFor(100ms);

    std::vector<std::vector<std::string>> seen = noting.seen();
    EXPECT_EQ(seen.size(), 2u) << "one start after the reload";
    if (seen.size() < 2) continue;
    EXPECT_EQ(seen[1], board::finished()) << "a call of the ended start ran after the next start was asked for";
    std::vector<std::string> atQuestion = seen[1];
    std::sort(atQuestion.begin(), atQuestion.end());
    EXPECT_EQ(atQuestion, c.finished);
    for (const auto& [label, count] : droppedAfter) EXPECT_EQ(dropped(label), count) << label;
    EXPECT_EQ(board::count("next start"), 1u);
  }
}

TEST_F(RuntimeTest, TheRootViewMountsWhenBothLoadAndViewAreThereOncePerStart) {
  delegate.answerNext(RuntimeFixtureURL("mount.js"));
  auto bridge = std::make_shared<ScriptBridge>(delegate, std::nullopt);
  ASSERT_TRUE(waitFor("evaluated"));
  EXPECT_EQ(board::count("mounted"), 0u);

  auto view = std::make_shared<RootView>(bridge, "Test", NSDictionary{{"greeting", "hello"}});
  ASSERT_TRUE(waitFor("mounted"));
  EXPECT_EQ(reported("mounted"), "array[map{greeting=string:hello}]");

  bridge->reload("mount again");
  ASSERT_TRUE(waitFor("mounted", 2));

  // A root view that has gone is not mounted at later starts.
  view.reset();
  bridge->reload("no view any more");
  ASSERT_TRUE(waitFor("evaluated", 3));
  UIApplication& application = UIApplication::sharedApplication();
  LinkForwarder::openURL(application, *NSURL::URLWithString("tavrel://after"), {});
  ASSERT_TRUE(waitFor("url"));  // queued behind that start's run and any mount
  EXPECT_EQ(board::count("mounted"), 2u);
  EXPECT_EQ(log.count("Tavrel: mounted Test"), 2u);
}

TEST_F(RuntimeTest, EventsReachTheListenersOfTheirOwnStartOnly) {
  board::holdGate();
  auto view = show("events.js", NSDictionary{{"emitLater", true}});
  ASSERT_TRUE(waitFor("second listener"));
  EXPECT_EQ(reported("first listener"), "array[string:from the script]");
  EXPECT_EQ(reported("second listener"), "array[string:from the script]");
  int count = -1;
  ASSERT_TRUE(board::withBeacon([&](EventEmitter& beacon) { count = beacon.listenerCount(); }));
  EXPECT_EQ(count, 2);

  // From another thread; the first listener removed itself.
  std::thread([] {
    board::withBeacon([](EventEmitter& beacon) { beacon.sendEventWithName("beacon", NSDictionary{{"n", 2}}); });
  }).join();
  ASSERT_TRUE(waitFor("second listener", 2));
  EXPECT_EQ(ValueText(PropertyValue(all("second listener")[1])), "array[map{n=int:2}]");
  EXPECT_EQ(board::count("first listener"), 1u);

  board::withBeacon([](EventEmitter& beacon) { beacon.sendEventWithName("undeclared", PropertyValue()); });
  EXPECT_EQ(log.count("Tavrel: BeaconModule sent \"undeclared\", which is not among its supported events; dropped"),
            1u);

  // The old instance's call is still running after the reload; what it sends then is dropped, and the
  // next start waits for it to end.
  ASSERT_TRUE(RunMainLoopUntil(board::gateWaiting));
  view->bridge()->reload("events");
  std::thread opener([] {
    std::this_thread::sleep_for(20ms);
    board::releaseGate();
  });
  bool ready = waitFor("ready", 2);
  opener.join();
  ASSERT_TRUE(ready);
  EXPECT_EQ(log.count("Tavrel: BeaconModule.emitLater settled after its start was torn down; dropped"), 1u);
  ASSERT_TRUE(waitFor("second listener", 3));  // the new start's own "from the script"
  ASSERT_TRUE(board::withBeacon([&](EventEmitter& beacon) {
    count = beacon.listenerCount();
    beacon.sendEventWithName("beacon", PropertyValue("after"));
  }));
  EXPECT_EQ(count, 2);
  ASSERT_TRUE(waitFor("second listener", 4));
  std::vector<std::string> bodies;
  for (const NSArray& values : all("second listener")) bodies.push_back(ValueText(PropertyValue(values)));
  EXPECT_EQ(bodies, (std::vector<std::string>{"array[string:from the script]", "array[map{n=int:2}]",
                                              "array[string:from the script]", "array[string:after]"}));
  EXPECT_EQ(board::count("emitLater settled"), 0u);
  EXPECT_EQ(board::count("wrong listener"), 0u);
}

TEST_F(RuntimeTest, TheLinkForwarderSendsLinksToEveryBridge) {
  UIApplication& application = UIApplication::sharedApplication();
  auto noRestoration = [](const std::vector<std::string>&) {};
  EXPECT_TRUE(LinkForwarder::openURL(application, *NSURL::URLWithString("tavrel://before-any-bridge"), {}));

  auto one = show("mount.js");
  auto two = show("mount.js");
  ASSERT_TRUE(waitFor("mounted", 2));
  EXPECT_TRUE(LinkForwarder::openURL(application, *NSURL::URLWithString("tavrel://install?bundle=B"), {}));
  NSUserActivity web{NSUserActivityTypeBrowsingWeb, NSURL::URLWithString("https://example.com/page?x=1")};
  EXPECT_TRUE(LinkForwarder::continueUserActivity(application, web, noRestoration));
  NSUserActivity other{"com.example.handoff", NSURL::URLWithString("https://example.com/not-passed-on")};
  EXPECT_TRUE(LinkForwarder::continueUserActivity(application, other, noRestoration));
  NSUserActivity webWithoutPage{NSUserActivityTypeBrowsingWeb, std::nullopt};
  EXPECT_TRUE(LinkForwarder::continueUserActivity(application, webWithoutPage, noRestoration));
  EXPECT_TRUE(LinkForwarder::openURL(application, *NSURL::URLWithString("tavrel://last"), {}));

  ASSERT_TRUE(waitFor("url", 6));
  std::map<std::string, int> seen;
  for (const NSArray& values : all("url")) ++seen[ValueText(PropertyValue(values))];
  EXPECT_EQ(seen, (std::map<std::string, int>{{"array[map{url=string:https://example.com/page?x=1}]", 2},
                                              {"array[map{url=string:tavrel://install?bundle=B}]", 2},
                                              {"array[map{url=string:tavrel://last}]", 2}}));
}

TEST_F(RuntimeTest, TimersFireWithTheirArgumentsUntilCleared) {
  auto view = show("timers.js");
  ASSERT_TRUE(waitFor("timers"));
  EXPECT_EQ(reported("timers"), "array[array[string:a12,string:b],int:3]");
}

TEST_F(RuntimeTest, TheTimersOfAnEndedStartStop) {
  auto view = show("ticking.js");
  ASSERT_TRUE(waitFor("tick"));
  int64_t firstInstance = intAt(all("tick")[0], 0);
  auto ticksOf = [&](bool first) {
    size_t n = 0;
    for (const NSArray& values : all("tick")) n += (intAt(values, 0) == firstInstance) == first;
    return n;
  };
  view->bridge()->reload("stop the ticks");
  // The old start's teardown runs before the new start does, so its count is final once the new one ticks.
  ASSERT_TRUE(RunMainLoopUntil([&] { return ticksOf(false) >= 1; }));
  size_t oldTicks = ticksOf(true);
  ASSERT_TRUE(RunMainLoopUntil([&] { return ticksOf(false) >= 20; }));
  EXPECT_EQ(ticksOf(true), oldTicks);
}

TEST_F(RuntimeTest, TheConsoleWritesOneLogLinePerCall) {
  auto view = show("console.js");
  ASSERT_TRUE(waitFor("done"));
  std::vector<std::string> lines = log.lines();
  for (const char* expected : {"plain 1 true null undefined", R"({"a":1,"b":[1,2]})", "warned", "Error: shown",
                               R"(debugged {"nested":{"x":"y"}})", "cyclic [object Object]", "100% %@ %d"})
    EXPECT_EQ(std::count(lines.begin(), lines.end(), expected), 1) << expected;
}

TEST_F(RuntimeTest, AnUnhandledRejectionIsLoggedAndTheBundleGoesOn) {
  auto view = show("rejection.js");
  ASSERT_TRUE(RunMainLoopUntil([&] {
    return board::count("still running") == 1 && log.count("Tavrel: unhandled promise rejection: Error: nor this") == 1;
  }));
  EXPECT_EQ(log.count("Tavrel: unhandled promise rejection: Error: nobody catches this (" +
                      RuntimeFixtureURL("rejection.js").absoluteString() + ":1:"),
            1u);
  EXPECT_EQ(board::count("fulfilled"), 0u);
}

TEST_F(RuntimeTest, ValuesCrossAsTheirKinds) {
  struct Case {
    const char* expression;
    const char* native;
  };
  const Case cases[] = {
      {"42", "int:42"},
      {"-0", "int:0"},
      {"2 ** 53", "int:9007199254740992"},
      {"-(2 ** 53)", "int:-9007199254740992"},
      {"2 ** 53 + 2", "double:9007199254740994"},
      {"0.5", "double:0.5"},
      {"NaN", "double:nan"},
      {"-Infinity", "double:-inf"},
      {"true", "bool:true"},
      {"null", "none"},
      {"undefined", "none"},
      {"'text'", "string:text"},
      {"'\\u00e9\\u{1F600}'", "string:\u00e9\U0001F600"},
      {"'\\ud800 unpaired'", "string:\xED\xA0\x80 unpaired"},
      {"[1, [2, null]]", "array[int:1,array[int:2,none]]"},
      {"({ b: 1, a: 'x', f() {} })", "map{a=string:x,b=int:1,f=none}"},
      {"Symbol('s')", "none"},
      {"10n", "string:10"},
      {"(() => { const o = {}; o.o = o; try { tavrel.module('ProbeModule').describe(o); } catch (e) { return "
       "e.message; } })()",
       "string:a value passed to native code is nested too deeply (is it cyclic?)"},
  };
  NSArray expressions;
  for (const Case& c : cases) expressions.push_back(c.expression);
  auto view = show("describe.js", NSDictionary{{"expressions", expressions}});
  ASSERT_TRUE(waitFor("done"));
  for (const Case& c : cases)
    EXPECT_EQ(reported(c.expression), std::string("array[string:") + c.native + "]") << c.expression;
}

TEST_F(RuntimeTest, AnArgumentWhoseReadingThrowsFailsItsOwnCallWithACode) {
  auto view = show("throwing_arguments.js");
  ASSERT_TRUE(waitFor("done"));
  const std::pair<std::string, std::string> cases[] = {{"ownKeys", "no keys"}, {"getter", "no x"}};
  for (const auto& [name, thrown] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(reported("promise " + name), "array[string:E_NATIVE_VALUE,string:" + thrown + ",bool:true]");
    EXPECT_EQ(reported("sync " + name), "array[string:E_NATIVE_VALUE,string:" + thrown + "]");
    EXPECT_EQ(reported("after " + name), "array[string:" + name + "]");
  }
}

TEST_F(RuntimeTest, ALoneSurrogateReachesNativeCodeAsBytesThatNoUTF8ValidatorTakes) {
  struct Case {
    const char* expression;
    std::string native;  // the bytes native code receives
    std::string logged;  // what the console line shows
  };
  const Case cases[] = {
      {"'plain text'", "plain text", "plain text"},
      {"'\\u00e9\\u4e2d'", "\u00e9\u4e2d", "\u00e9\u4e2d"},              // two bytes, three bytes
      {"'\\u{1F600}'", "\U0001F600", "\U0001F600"},                      // a surrogate pair
      {"'x\\uFFFDy'", "x\uFFFDy", "x\uFFFDy"},                           // what a lone one used to become
      {"'x\\uD800y'", "x\xED\xA0\x80y", "x\uFFFDy"},                     // a lone high surrogate
      {"'x\\uDFFFy'", "x\xED\xBF\xBFy", "x\uFFFDy"},                     // a lone low surrogate
      {"'\\uDE00\\uD83D'", "\xED\xB8\x80\xED\xA0\xBD", "\uFFFD\uFFFD"},  // a pair the wrong way round
      {"'\\uDBFF'", "\xED\xAF\xBF", "\uFFFD"},                           // alone at the end
  };
  NSArray expressions;
  for (const Case& c : cases) expressions.push_back(c.expression);
  auto view = show("strings.js", NSDictionary{{"expressions", expressions}});
  ASSERT_TRUE(waitFor("done"));
  ASSERT_TRUE(RunMainLoopUntil(
      [&] { return log.count("Tavrel: unhandled promise rejection: Error: rejected: ") == std::size(cases); }));

  auto isUTF8 = [](const std::string& bytes) {
    return g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr) != 0;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    std::optional<NSArray> values = board::first(c.expression);
    ASSERT_TRUE(values && values->size() == 3);
    const std::string* alone = (*values)[0].get<std::string>();
    ASSERT_TRUE(alone);
    EXPECT_EQ(*alone, c.native);
    EXPECT_EQ(isUTF8(*alone), c.native == c.logged) << "well-formed exactly when nothing had to be replaced";
    EXPECT_EQ(ValueText((*values)[1]), "map{" + c.native + "=bool:true}");
    EXPECT_EQ(ValueText((*values)[2]), "array[string:" + c.native + "]");
    // Back in the script it is the same string again.
    EXPECT_EQ(reported(std::string(c.expression) + " back"), "array[bool:true]");
    // In log lines, a lone surrogate reads as U+FFFD, as the character itself does.
    auto sameLine = [&](const Case& other) { return other.logged == c.logged; };
    std::vector<std::string> lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "logged: " + c.logged),
              std::count_if(std::begin(cases), std::end(cases), sameLine));
  }
  // Every byte of native code's own log lines is UTF-8, whatever the scripts logged or threw.
  for (const std::string& line : log.lines()) EXPECT_TRUE(isUTF8(line)) << line;
}

TEST_F(RuntimeTest, BridgesComeAndGoWithTheirCallsStillOpen) {
  for (size_t round = 1; round <= 3; ++round) {
    auto view = show("reload.js");
    ASSERT_TRUE(waitFor("start", round));
  }
  EXPECT_EQ(board::probesAlive(), 0);  // each instance went with its bridge
  std::vector<board::Parked> parked = board::parked();
  ASSERT_EQ(parked.size(), 3u);
  for (const board::Parked& p : parked) p.resolve(PropertyValue("too late"));
  parked[0].reject("E_LATE", "too late as well", std::nullopt);
  EXPECT_EQ(log.count("Tavrel: ProbeModule.park settled after its start was torn down; dropped"), 3u);
  EXPECT_EQ(log.count("Tavrel: ProbeModule.park settled its promise a second time; ignored"), 1u);
  EXPECT_EQ(board::count("settled"), 0u);
}

// The engine takes the first thread that uses it, the first bridge's script thread, for its own main
// thread; a bridge after that one has gone must still run everything.
TEST_F(RuntimeTest, ABridgeMadeAfterTheFirstHasGoneCollectsGarbageAndRunsTimers) {
  {
    auto first = show("timers.js");
    ASSERT_TRUE(waitFor("timers"));
  }
  for (size_t round = 1; round <= 2; ++round) {
    auto view = show("later_bridge.js");
    ASSERT_TRUE(waitFor("later bridge", round));
  }
  for (const NSArray& values : all("later bridge")) EXPECT_EQ(ValueText(PropertyValue(values)), "array[bool:true]");
}

TEST_F(RuntimeTest, DestroyingABridgeWaitsForAModuleCallThatStillRuns) {
  board::holdGate();
  auto view = show("events.js", NSDictionary{{"emitLater", true}});
  ASSERT_TRUE(RunMainLoopUntil(board::gateWaiting));
  view->bridge()->reload("going away");
  std::thread opener([] {
    std::this_thread::sleep_for(20ms);
    board::releaseGate();
  });
  view.reset();
  opener.join();
  EXPECT_EQ(log.count("Tavrel: BeaconModule.emitLater settled after its start was torn down; dropped"), 1u);
  EXPECT_FALSE(board::withBeacon([](EventEmitter&) {}));
}

// A runtime script with a deferred part, as fetch is made: the part runs at the first call that needs
// it, not at the start, and what it throws names its own URL and line.
const bool kDeferredRegistered = runtime_scripts::registerScript(
    "tavrel:test-deferred",
    "\"use strict\";\n"
    "let made;\n"
    "globalThis.lazyAnswer = () => (made === undefined ? (made = deferred()) : made).answer;\n"
    "globalThis.lazyThrow = () => { throw deferred().error; };\n",
    "globalThis.deferredRuns = (globalThis.deferredRuns || 0) + 1;\n"
    "if (globalThis.deferredRuns === 2) throw new Error(\"the deferred part's second run\");\n"
    "({ answer: 42 });\n");

TEST_F(RuntimeTest, ADeferredScriptPartRunsAtItsFirstUseOnly) {
  ASSERT_TRUE(kDeferredRegistered);
  auto view = show("deferred.js");
  ASSERT_TRUE(waitFor("thrown"));
  EXPECT_EQ(reported("before"), "array[string:undefined,string:function]");
  EXPECT_EQ(reported("answers"), "array[int:42,int:42,int:1]");
  EXPECT_EQ(reported("thrown"),
            "array[string:Error: the deferred part's second run,string:tavrel:test-deferred/deferred:2]");
}

TEST(MethodRecordTest, TheExposedNameIsTheScriptNameOrTheNativeNameUpToItsFirstPart) {
  struct Case {
    const char* scriptName;
    const char* nativeSignature;
    const char* exposed;
  };
  const Case cases[] = {
      {"", "setNewBundle:(NSString *)name resolver:(resolve)resolve rejecter:(reject)reject", "setNewBundle"},
      {"", "getBinaryVersion", "getBinaryVersion"},
      {"", "  spaced :(id)value", "spaced"},
      {"renamed", "original:(id)value", "renamed"},
  };
  for (const Case& c : cases) {
    MethodRecord record;
    record.scriptName = c.scriptName;
    record.nativeSignature = c.nativeSignature;
    EXPECT_EQ(record.exposedName(), c.exposed) << c.nativeSignature;
  }
}

}  // namespace
