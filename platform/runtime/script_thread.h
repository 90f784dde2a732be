// The script thread: one thread with a GLib main context of its own, pushed as the thread's default
// context so that the engine's own timers run on it too. Work reaches it as tasks, run one at a time in
// the order they were posted.
//
// Tasks travel through our own locked queue, which one GLib source of the context watches; a thread
// sanitizer then sees every hand-off, which it cannot through GLib's futex-based locks. Before the
// context sleeps in its poll, the thread spins briefly for a task (spin_wait.h), and a task posted
// while it spins needs no wake-up; one posted while it sleeps wakes the context.
#pragma once

#include <glib.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class ScriptThread {
 public:
  // Starts the thread.
  explicit ScriptThread(std::string name);
  // Stops the thread if stop() has not.
  ~ScriptThread();
  ScriptThread(const ScriptThread&) = delete;
  ScriptThread& operator=(const ScriptThread&) = delete;

  // Queues `task`. Any thread. Tasks posted after stop() never run; they are destroyed with the queue.
  void post(std::function<void()> task);

  // Runs every task posted before this call, then ends the thread and joins it.
  // REQUIRES: not the script thread itself.
  void stop();

  // The thread's main context, for timers. Attach sources only from the script thread.
  GMainContext* context() const { return context_; }

 private:
  struct TaskSource;
  static gboolean prepare(GSource* source, gint* timeout);
  static gboolean check(GSource* source);
  static gboolean dispatch(GSource* source, GSourceFunc, gpointer);
  static gint poll(GPollFD* fds, guint count, gint timeout);
  void main();
  bool runOne();

  std::string name_;
  GMainContext* context_;
  GMainLoop* loop_;
  GSource* source_;

  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;  // guarded
  bool stopped_ = false;                     // guarded
  bool sleeping_ = false;                    // guarded: the thread polls without a task to run
  std::atomic<size_t> queued_{0};            // the size of tasks_, read without the lock
  std::thread thread_;
};
