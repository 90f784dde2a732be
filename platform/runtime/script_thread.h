// The script thread: one thread with a GLib main context of its own, pushed as the thread's default
// context so that the engine's own timers run on it too. Work reaches it as tasks, run one at a time in
// the order they were posted.
//
// Tasks travel through our own locked queue; the GLib source that wakes the thread carries no data. A
// thread sanitizer then sees every hand-off, which it cannot through GLib's futex-based locks.
#pragma once

#include <glib.h>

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
  struct Queue {
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    bool stopped = false;
  };
  static gboolean runOne(gpointer data);
  void main();

  std::string name_;
  GMainContext* context_;
  GMainLoop* loop_;
  // Made before the thread starts, so the thread sees it whole; wake-ups carry only its address.
  Queue queue_;
  std::thread thread_;
};
