#include "platform/runtime/script_bridge.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <utility>

#include "platform/device/device_profile.h"
#include "platform/foundation/ns_log.h"
#include "platform/runtime/fatal.h"
#include "platform/runtime/js_value.h"
#include "platform/runtime/native_module_host.h"
#include "platform/runtime/script_bridge_impl.h"
#include "platform/runtime/script_start.h"
#include "platform/runtime/script_thread.h"

namespace {

// Every bridge that exists, for the link forwarder.
struct LiveBridges {
  std::mutex mutex;
  std::vector<ScriptBridge::Impl*> bridges;
};

LiveBridges& liveBridges() {
  static LiveBridges instance;
  return instance;
}

}  // namespace

// --- ScriptBridge::Impl

ScriptBridge::Impl::Impl(ScriptBridge& bridge, ScriptBridgeDelegate& delegate,
                         std::optional<NSDictionary> launchOptions)
    : bridge_(bridge), delegate_(delegate), launchOptions_(std::move(launchOptions)) {
  thread_ = std::make_shared<ScriptThread>("tavrel script");
  LiveBridges& live = liveBridges();
  std::lock_guard lock(live.mutex);
  live.bridges.push_back(this);
}

void ScriptBridge::Impl::firstStart() {
  prepareContext();
  std::optional<NSURL> location = delegate_.bundleURLForBridge(bridge_);
  if (!location) ScriptFatal("the delegate gave no bundle location for the first start");
  std::optional<NSDictionary> launchOptions;
  {
    std::lock_guard lock(mutex_);
    location_ = location;
    launchOptions = launchOptions_;
  }
  launch(*location, std::move(launchOptions));
}

ScriptBridge::Impl::~Impl() {
  {
    LiveBridges& live = liveBridges();
    std::lock_guard lock(live.mutex);
    std::erase(live.bridges, this);
  }
  std::shared_ptr<ScriptStart> ended;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    if (reloadSource_ != 0) g_source_remove(reloadSource_);
    reloadSource_ = 0;
    ended = std::move(current_);
  }
  if (ended) {
    ended->end();
    thread_->post([this, ended] { releaseWhenIdle(ended->tearDown()); });
  }
  thread_->post([this] {
    running_.reset();
    if (nextContext_) JSGlobalContextRelease(nextContext_);
    nextContext_ = nullptr;
  });
  thread_->stop();
  // Module calls still running finish here; what they settle is dropped, a reload they ask for ignored.
  endedHosts_.clear();
}

void ScriptBridge::Impl::launch(const NSURL& location, std::optional<NSDictionary> launchOptions) {
  NSLogSetBundle(location.absoluteString());
  auto start = std::make_shared<ScriptStart>(bridge_, thread_, location, delegate_.bundleFolderForBridge(bridge_),
                                             std::move(launchOptions));
  // Queued before the start is published, so that anything sent to it arrives after its run.
  thread_->post([this, start] { runStart(start); });
  std::lock_guard lock(mutex_);
  current_ = std::move(start);
}

// Making a global context is most of a start on a small bundle: it is made while the delegate answers.
void ScriptBridge::Impl::prepareContext() {
  thread_->post([this] {
    if (nextContext_) JSGlobalContextRelease(nextContext_);
    nextContext_ = JSGlobalContextCreate(nullptr);
  });
}

void ScriptBridge::Impl::reload(const std::string& reason) {
  {
    std::lock_guard lock(mutex_);
    if (closing_) return;
    if (current_) current_->end();
    launchOptions_.reset();
    // One that comes while a reload waits for the ended start's calls joins it: it has not asked yet.
    if (reloadSource_ == 0 && !finishingCalls_)
      reloadSource_ = g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::reloadNow, this, nullptr);
  }
  NSLog("Tavrel: reloading: %@", reason);
}

gboolean ScriptBridge::Impl::reloadNow(gpointer data) {
  // Nothing may unwind into GLib's dispatch; a delegate that throws here leaves no start to run.
  try {
    static_cast<Impl*>(data)->performReload();
  } catch (const std::exception& e) {
    ScriptFatal(std::string("the reload failed: ") + e.what());
  }
  return G_SOURCE_REMOVE;
}

void ScriptBridge::Impl::performReload() {
  std::shared_ptr<ScriptStart> ended;
  {
    std::lock_guard lock(mutex_);
    reloadSource_ = 0;
    ended = std::move(current_);
    finishingCalls_ = ended != nullptr;
  }
  if (ended) ended->end();

  prepareContext();
  if (ended) finishCalls(*ended);
  std::optional<NSURL> answer = delegate_.bundleURLForBridge(bridge_);
  NSURL location = [&] {
    std::lock_guard lock(mutex_);
    if (answer) location_ = answer;
    return *location_;
  }();
  if (!answer) NSLog("Tavrel: no bundle location at the reload; running %@ again", location);
  launch(location, std::nullopt);
  // The ended start has run its last: nothing reaches it any more. Its context goes once the new
  // start has mounted, so that giving the old one's memory back is not part of the reload's wait.
  if (ended) {
    thread_->post([this, ended] {
      releaseWhenIdle(ended->tearDown());
      if (running_ == ended) running_.reset();
    });
  }
}

// What the ended start's modules do may change what the delegate answers (a module call that
// installs a bundle writes the record the answer is read from), so the question waits until the
// callback of the start that runs, if any, has returned and every promise call the start queued has
// run. The main loop turns meanwhile, so that a call that itself waits for the main thread finishes
// too; the bridge's lock is not held. Mostly nothing runs, and this returns at once.
void ScriptBridge::Impl::finishCalls(ScriptStart& ended) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  ended.finishCalls([finished] {
    finished->store(true, std::memory_order_release);
    g_main_context_wakeup(nullptr);
  });
  while (!finished->load(std::memory_order_acquire)) g_main_context_iteration(nullptr, TRUE);
  std::lock_guard lock(mutex_);
  finishingCalls_ = false;
}

void ScriptBridge::Impl::runStart(const std::shared_ptr<ScriptStart>& start) {
  start->run(std::exchange(nextContext_, nullptr));
  if (!start->loaded()) return;
  running_ = start;
  for (const Root& root : roots_) mountRoot(*start, root);
}

void ScriptBridge::Impl::mountRoot(ScriptStart& start, const Root& root) {
  if (!start.mount(root.id, root.componentName, root.initialProperties)) return;
  {
    std::lock_guard lock(mountMutex_);
    ++mounts_;
  }
  mounted_.notify_all();
  // A device that ends the application at its first screen, for launch benchmarks.
  if (DeviceProfile::current().exitAfterMount) {
    NSLog("Tavrel: ending the process after the mount, as the device profile asks");
    std::fflush(nullptr);
    ::_exit(0);
  }
}

void ScriptBridge::Impl::releaseWhenIdle(std::vector<std::unique_ptr<NativeModuleHost>> hosts) {
  for (auto& host : hosts) endedHosts_.push_back(std::move(host));
  // Hosts with nothing left to run go now; the others when the bridge goes.
  std::erase_if(endedHosts_, [](const std::unique_ptr<NativeModuleHost>& host) { return host->idle(); });
}

std::optional<NSDictionary> ScriptBridge::Impl::launchOptions() const {
  std::lock_guard lock(mutex_);
  return launchOptions_;
}

std::optional<NSURL> ScriptBridge::Impl::bundleURL() const {
  std::lock_guard lock(mutex_);
  return location_;
}

void ScriptBridge::Impl::attachRoot(const RootView* view, std::string componentName, NSDictionary initialProperties) {
  uint64_t id = nextRootId_++;
  rootIds_[view] = id;
  thread_->post([this, root = Root{id, std::move(componentName), std::move(initialProperties)}] {
    roots_.push_back(root);
    if (running_) mountRoot(*running_, roots_.back());
  });
}

void ScriptBridge::Impl::detachRoot(const RootView* view) {
  auto it = rootIds_.find(view);
  if (it == rootIds_.end()) return;
  uint64_t id = it->second;
  rootIds_.erase(it);
  thread_->post([this, id] { std::erase_if(roots_, [id](const Root& root) { return root.id == id; }); });
}

void ScriptBridge::Impl::sendEvent(const std::string& name, const PropertyValue& body) {
  std::shared_ptr<ScriptStart> start;
  {
    std::lock_guard lock(mutex_);
    start = current_;
  }
  if (start) start->sendEvent(name, body);
}

void ScriptBridge::Impl::sendEventToAll(const std::string& name, const PropertyValue& body) {
  LiveBridges& live = liveBridges();
  std::lock_guard lock(live.mutex);
  for (Impl* bridge : live.bridges) bridge->sendEvent(name, body);
}

bool ScriptBridge::Impl::waitForMountCount(uint64_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mountMutex_);
  return mounted_.wait_for(lock, timeout, [&] { return mounts_ >= count; });
}

// --- ScriptBridge

ScriptBridge::ScriptBridge(ScriptBridgeDelegate& delegate, std::optional<NSDictionary> launchOptions)
    : impl_(std::make_unique<Impl>(*this, delegate, std::move(launchOptions))) {
  impl_->firstStart();
}

ScriptBridge::~ScriptBridge() = default;

void ScriptBridge::reload(const std::string& reason) { impl_->reload(reason); }

std::optional<NSDictionary> ScriptBridge::launchOptions() const { return impl_->launchOptions(); }

std::optional<NSURL> ScriptBridge::bundleURL() const { return impl_->bundleURL(); }

// --- RootView

RootView::RootView(std::shared_ptr<ScriptBridge> bridge, std::string moduleName, NSDictionary initialProperties)
    : bridge_(std::move(bridge)), moduleName_(std::move(moduleName)) {
  bridge_->impl().attachRoot(this, moduleName_, std::move(initialProperties));
}

RootView::~RootView() { bridge_->impl().detachRoot(this); }

// --- LinkForwarder

namespace {

void sendOpenURL(const NSURL& url) {
  ScriptBridge::Impl::sendEventToAll("url", PropertyValue(NSDictionary{{"url", PropertyValue(url.absoluteString())}}));
}

}  // namespace

bool LinkForwarder::openURL(UIApplication& /*application*/, const NSURL& url, const NSDictionary& /*options*/) {
  sendOpenURL(url);
  return true;
}

bool LinkForwarder::continueUserActivity(UIApplication& /*application*/, const NSUserActivity& userActivity,
                                         const UIRestorationHandler& /*restorationHandler*/) {
  if (userActivity.activityType == NSUserActivityTypeBrowsingWeb && userActivity.webpageURL)
    sendOpenURL(*userActivity.webpageURL);
  return true;
}
