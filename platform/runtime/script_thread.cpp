#include "platform/runtime/script_thread.h"

#include <pthread.h>

#include "platform/runtime/fatal.h"

ScriptThread::ScriptThread(std::string name)
    : name_(std::move(name)), context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
  thread_ = std::thread([this] { main(); });
}

ScriptThread::~ScriptThread() {
  if (thread_.joinable()) stop();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void ScriptThread::main() {
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  g_main_context_push_thread_default(context_);
  g_main_loop_run(loop_);
  g_main_context_pop_thread_default(context_);
}

void ScriptThread::post(std::function<void()> task) {
  {
    std::lock_guard lock(queue_.mutex);
    if (queue_.stopped) return;
    queue_.tasks.push_back(std::move(task));
  }
  // One wake-up per task; each takes the oldest task, so the order is ours, whatever GLib's. Wake-ups
  // left when the thread has gone are destroyed with the context, unrun.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, runOne, &queue_, nullptr);
  g_source_attach(source, context_);
  g_source_unref(source);
}

gboolean ScriptThread::runOne(gpointer data) {
  Queue& queue = *static_cast<Queue*>(data);
  std::function<void()> task;
  {
    std::lock_guard lock(queue.mutex);
    if (queue.tasks.empty()) return G_SOURCE_REMOVE;
    task = std::move(queue.tasks.front());
    queue.tasks.pop_front();
  }
  try {
    task();
  } catch (const std::exception& e) {
    ScriptFatal(std::string("internal error on the script thread: ") + e.what());
  }
  return G_SOURCE_REMOVE;
}

void ScriptThread::stop() {
  if (!thread_.joinable()) return;
  post([this] {
    std::deque<std::function<void()>> unrun;
    {
      std::lock_guard lock(queue_.mutex);
      queue_.stopped = true;
      unrun.swap(queue_.tasks);
    }
    g_main_loop_quit(loop_);
  });
  thread_.join();
}
