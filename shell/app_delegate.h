// AppDelegate: the application's delegate towards the operating system and the bridge delegate
// towards the script runtime. It builds the window at launch, forwards links, user activities and the
// orientation question, and answers the runtime's bundle-location question with the bundle selection.
#pragma once

#include <memory>

#include "platform/runtime/script_bridge.h"
#include "platform/uikit/ui_application.h"

class AppDelegate : public UIResponder, public UIApplicationDelegate, public ScriptBridgeDelegate {
 public:
  // The main window, set once during launch.
  std::shared_ptr<UIWindow> window;

  bool didFinishLaunchingWithOptions(UIApplication& application,
                                     const std::optional<NSDictionary>& launchOptions) override;
  bool openURL(UIApplication& application, const NSURL& url, const NSDictionary& options) override;
  bool continueUserActivity(UIApplication& application, const NSUserActivity& userActivity,
                            const UIRestorationHandler& restorationHandler) override;
  UIInterfaceOrientationMask supportedInterfaceOrientationsForWindow(UIApplication& application,
                                                                     UIWindow* window) override;
  std::optional<NSURL> bundleURLForBridge(ScriptBridge& bridge) override;
  // Documents/bundles: downloaded bundles are read from inside the container only.
  std::string bundleFolderForBridge(ScriptBridge& bridge) override;
};
