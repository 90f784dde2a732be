// The hand-offs between threads that a promise call makes: a task posted to the script thread and
// one pushed to a module's serial queue. Each case runs with every CPU the test may use, where both
// threads spin before they sleep, and again pinned to one CPU, where they only sleep: a wake-up lost
// between the spin and the sleep would hang the case (its timeout), a task run twice or out of order
// would show in what it recorded.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/runtime/script_thread.h"
#include "platform/runtime/serial_queue.h"

namespace {

using namespace std::chrono_literals;

// Runs the test body on a thread limited to one CPU, or not; the threads it starts inherit that.
class HandOffTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!GetParam()) return;
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &allowed)) ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  }
};

// Gaps between hand-offs: none, within a spin, beyond it so that the other side sleeps.
const std::chrono::microseconds kGaps[] = {0us, 10us, 300us, 2ms};

TEST_P(HandOffTest, APingPongBetweenTheScriptThreadAndAQueueLosesNoWakeUp) {
  ScriptThread script("test script");
  SerialQueue queue("test queue");
  std::mutex mutex;
  std::condition_variable done;
  std::vector<int> seen;  // guarded
  constexpr int kRounds = 200;

  // Each round: the script thread pushes to the queue, whose task posts back, which starts the next.
  std::function<void(int)> round = [&](int n) {
    if (n == kRounds) {
      std::lock_guard lock(mutex);
      done.notify_all();
      return;
    }
    queue.push([&, n] {
      std::this_thread::sleep_for(kGaps[n % std::size(kGaps)]);
      script.post([&, n] {
        {
          std::lock_guard lock(mutex);
          seen.push_back(n);
        }
        round(n + 1);
      });
    });
  };
  script.post([&] { round(0); });
  std::unique_lock lock(mutex);
  ASSERT_TRUE(done.wait_for(lock, 60s, [&] { return seen.size() == kRounds; })) << seen.size() << " rounds";
  for (int n = 0; n < kRounds; ++n) ASSERT_EQ(seen[n], n);
}

TEST_P(HandOffTest, TasksFromManyThreadsRunOnceEachInEachPostersOrder) {
  ScriptThread script("test script");
  SerialQueue queue("test queue");
  constexpr int kPosters = 4, kTasks = 300;
  std::vector<std::vector<int>> onScript(kPosters), onQueue(kPosters);  // each written by one thread only
  std::thread::id scriptThread;
  std::atomic<bool> elsewhere{false};
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int t = 0; t < kTasks; ++t) {
        script.post([&, p, t] {
          if (scriptThread == std::thread::id()) scriptThread = std::this_thread::get_id();
          if (scriptThread != std::this_thread::get_id()) elsewhere = true;
          onScript[p].push_back(t);
        });
        queue.push([&, p, t] { onQueue[p].push_back(t); });
        if (t % 50 == 0) std::this_thread::sleep_for(kGaps[(t / 50) % std::size(kGaps)]);
      }
    });
  }
  for (std::thread& poster : posters) poster.join();
  script.stop();  // runs every task posted before it
  std::promise<void> idle;
  if (queue.whenIdle([&] { idle.set_value(); })) {
    ASSERT_EQ(idle.get_future().wait_for(60s), std::future_status::ready);
  }
  EXPECT_FALSE(elsewhere);
  std::vector<int> expected(kTasks);
  for (int t = 0; t < kTasks; ++t) expected[t] = t;
  for (int p = 0; p < kPosters; ++p) {
    EXPECT_EQ(onScript[p], expected) << "poster " << p << " on the script thread";
    EXPECT_EQ(onQueue[p], expected) << "poster " << p << " on the queue";
  }
}

TEST_P(HandOffTest, TimersOfTheScriptThreadFireWhileItWaitsForTasks) {
  ScriptThread script("test script");
  std::promise<std::chrono::steady_clock::duration> fired;
  auto begin = std::chrono::steady_clock::now();
  script.post([&] {
    GSource* timer = g_timeout_source_new(20);
    g_source_set_callback(
        timer,
        [](gpointer data) {
          static_cast<std::function<void()>*>(data)->operator()();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>([&] { fired.set_value(std::chrono::steady_clock::now() - begin); }),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(timer, script.context());
    g_source_unref(timer);
  });
  auto future = fired.get_future();
  ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
  EXPECT_GE(future.get(), 20ms);
}

TEST_P(HandOffTest, TasksPostedAfterStopNeverRun) {
  auto script = std::make_unique<ScriptThread>("test script");
  std::atomic<int> ran{0};
  for (int t = 0; t < 100; ++t) script->post([&] { ++ran; });
  script->stop();
  EXPECT_EQ(ran, 100);
  script->post([&] { ++ran; });
  script.reset();
  EXPECT_EQ(ran, 100);
}

INSTANTIATE_TEST_SUITE_P(Cpus, HandOffTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "OneCpu" : "AllCpus"; });

}  // namespace
