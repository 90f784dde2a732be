// A serial queue: tasks run one at a time, in the order they were pushed, on a worker thread of the
// queue's own, started with the first task. Each native module instance has one for its promise methods.
// A worker that runs out of tasks spins briefly before it sleeps (spin_wait.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class SerialQueue {
 public:
  // `name` names the worker thread (the first 15 bytes).
  explicit SerialQueue(std::string name);
  // Runs every task already pushed, then joins the worker.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Any thread. Throws std::system_error when no worker thread can be started.
  void push(std::function<void()> task);
  // True when no task waits or runs. Any thread.
  bool idle() const;
  // Runs `callback` on the worker as soon as no task waits or runs, idle() already true, and returns
  // true; returns false, keeping nothing, when the queue is idle now. Any thread.
  bool whenIdle(std::function<void()> callback);

 private:
  void work();

  std::string name_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::function<void()>> idleCallbacks_;
  bool running_ = false;
  bool stopping_ = false;
  // Counts the tasks pushed, so that the worker can spin on it before it sleeps, without the lock.
  std::atomic<uint64_t> pushes_{0};
  std::thread worker_;
};
