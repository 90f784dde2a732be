/*
 * Runs posted closures on a thread that sits in its own GLib main loop. post() fills a locked
 * deque and mirrors its size in queued_, which a custom GSource reads without the lock to decide
 * whether GLib should call dispatch. post() and poll() share sleeping_ under the mutex, so a
 * wake-up is sent only while the loop may be asleep.
 */
#include "platform/runtime/script_thread.h"

#include <pthread.h>

#include <algorithm>

#include "platform/runtime/fatal.h"
#include "platform/runtime/spin_wait.h"

namespace {
// The script thread that runs on this thread, for the poll function, which GLib calls without data.
thread_local ScriptThread* runningHere = nullptr;
}  // namespace

// GLib allocates this block and handles it as a GSource, so `source` has to stay the first member.
struct ScriptThread::TaskSource {
  GSource source;
  ScriptThread* thread;
};

ScriptThread::ScriptThread(std::string name)
    : name_(std::move(name)), context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
  static GSourceFuncs functions = {
      &ScriptThread::prepare, &ScriptThread::check, &ScriptThread::dispatch, nullptr, nullptr, nullptr};
  source_ = g_source_new(&functions, sizeof(TaskSource));
  reinterpret_cast<TaskSource*>(source_)->thread = this;
  g_source_set_priority(source_, G_PRIORITY_DEFAULT);
  g_source_attach(source_, context_);
  g_main_context_set_poll_func(context_, &ScriptThread::poll);
  // Started last: main() enters the loop at once and needs the context, source and poll function
  // in place.
  thread_ = std::thread([this] { main(); });
}

ScriptThread::~ScriptThread() {
  if (thread_.joinable()) stop();
  g_source_destroy(source_);
  g_source_unref(source_);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void ScriptThread::main() {
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  runningHere = this;
  g_main_context_push_thread_default(context_);
  g_main_loop_run(loop_);
  g_main_context_pop_thread_default(context_);
  runningHere = nullptr;
}

void ScriptThread::post(std::function<void()> task) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    tasks_.push_back(std::move(task));
    queued_.store(tasks_.size(), std::memory_order_release);
    wake = sleeping_;
  }
  if (wake) g_main_context_wakeup(context_);
}

gboolean ScriptThread::prepare(GSource* source, gint* timeout) {
  *timeout = -1;
  return reinterpret_cast<TaskSource*>(source)->thread->queued_.load(std::memory_order_acquire) > 0;
}

gboolean ScriptThread::check(GSource* source) {
  return reinterpret_cast<TaskSource*>(source)->thread->queued_.load(std::memory_order_acquire) > 0;
}

// When stop()'s task is the third of five, it empties the deque, and the next runOne() returns
// false with n at 2, which ends the loop early.
gboolean ScriptThread::dispatch(GSource* source, GSourceFunc, gpointer) {
  ScriptThread& thread = *reinterpret_cast<TaskSource*>(source)->thread;
  // The tasks queued now, oldest first; those they post wait for the next turn, after other sources.
  for (size_t n = thread.queued_.load(std::memory_order_acquire); n > 0 && thread.runOne(); --n) {
  }
  return G_SOURCE_CONTINUE;
}

bool ScriptThread::runOne() {
  std::function<void()> task;
  {
    std::lock_guard lock(mutex_);
    if (tasks_.empty()) return false;
    task = std::move(tasks_.front());
    tasks_.pop_front();
    queued_.store(tasks_.size(), std::memory_order_release);
  }
  try {
    task();
  } catch (const std::exception& e) {
    ScriptFatal(std::string("internal error on the script thread: ") + e.what());
  }
  return true;
}

gint ScriptThread::poll(GPollFD* fds, guint count, gint timeout) {
  ScriptThread* thread = runningHere;
  if (!thread || timeout == 0) return g_poll(fds, count, timeout);
  auto waiting = [thread] { return thread->queued_.load(std::memory_order_acquire) > 0; };
  if (spin_wait::worthwhile()) {
    // A negative timeout means no deadline and must stay out of the min, where it would cut the
    // spin to one round.
    auto limit = timeout < 0
                     ? spin_wait::kSpin
                     : std::min<std::chrono::microseconds>(spin_wait::kSpin, std::chrono::milliseconds(timeout));
    if (spin_wait::until(waiting, limit)) return g_poll(fds, count, 0);
  }
  {
    std::lock_guard lock(thread->mutex_);
    // A task posted between the end of the spin and this lock saw sleeping_ false and sent no
    // wake-up, so the deque is checked again.
    if (!thread->tasks_.empty()) return g_poll(fds, count, 0);
    thread->sleeping_ = true;
  }
  gint ready = g_poll(fds, count, timeout);
  std::lock_guard lock(thread->mutex_);
  thread->sleeping_ = false;
  return ready;
}

void ScriptThread::stop() {
  if (!thread_.joinable()) return;
  post([this] {
    // Declared outside the lock: the closures left over are destroyed after its release, so a
    // destructor that calls post() does not deadlock.
    std::deque<std::function<void()>> unrun;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      unrun.swap(tasks_);
      queued_.store(0, std::memory_order_release);
    }
    // Quitting from a task finds the loop running; g_main_loop_run would undo a quit made before
    // it.
    g_main_loop_quit(loop_);
  });
  thread_.join();
}
