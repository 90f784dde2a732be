/*
 * Hands closures from any thread to one worker, which takes them from a locked deque and runs them
 * unlocked. running_ covers the task already taken out, so that an empty deque alone does not
 * count as idle. The destructor sets stopping_, and work() returns only when the deque is empty
 * too.
 */
#include "platform/runtime/serial_queue.h"

#include <pthread.h>

#include "platform/runtime/fatal.h"
#include "platform/runtime/spin_wait.h"

SerialQueue::SerialQueue(std::string name) : name_(std::move(name)) {}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (worker_.joinable()) worker_.join();
}

void SerialQueue::push(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    pushes_.fetch_add(1, std::memory_order_release);
    if (!worker_.joinable()) {
      try {
        worker_ = std::thread([this] { work(); });
      } catch (...) {
        // Still under the lock, so the last task is the one just added; it will not run once the
        // caller gets the exception.
        tasks_.pop_back();
        throw;
      }
    }
  }
  wake_.notify_one();
}

bool SerialQueue::idle() const {
  std::lock_guard lock(mutex_);
  return tasks_.empty() && !running_;
}

bool SerialQueue::whenIdle(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  // Checked and registered under one lock, which the worker also holds when it looks for
  // callbacks, so none is left behind.
  if (tasks_.empty() && !running_) return false;
  idleCallbacks_.push_back(std::move(callback));
  return true;
}

void SerialQueue::work() {
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  std::unique_lock lock(mutex_);
  for (;;) {
    if (tasks_.empty() && !stopping_ && spin_wait::worthwhile()) {
      // The next call of a script that awaits one after another comes a few microseconds after the
      // settlement of the last: taken here, it needs no wake-up.
      uint64_t seen = pushes_.load(std::memory_order_relaxed);
      lock.unlock();
      spin_wait::until([&] { return pushes_.load(std::memory_order_acquire) != seen; });
      lock.lock();
    }
    wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    if (tasks_.empty()) return;  // stopping, and everything pushed has run
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    running_ = true;
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      ScriptFatal("internal error on the queue " + name_ + ": " + e.what());
    }
    // The closure and what it captured go before the queue counts as idle, and outside the lock.
    task = nullptr;
    lock.lock();
    running_ = false;
    // A callback may push: the new task waits until the whole batch has run.
    if (tasks_.empty() && !idleCallbacks_.empty()) {
      std::vector<std::function<void()>> callbacks;
      callbacks.swap(idleCallbacks_);
      lock.unlock();
      for (auto& callback : callbacks) callback();
      lock.lock();
    }
  }
}
