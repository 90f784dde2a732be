#include "shell/app_delegate.h"

#include "bundle_update/modules/js_bundle_update.h"
#include "bundle_update/record/bundle_layout.h"
#include "platform/cast/cast_context.h"
#include "platform/orientation/orientation.h"
#include "platform/runtime/bundle_file.h"

// The runtime reads no file larger than the bundles the update cycle takes.
static_assert(kMaxBundleBytes == bundle_layout::kMaxBundleBytes);

// Runs at program load, before main asks for the class name. Without it NSStringFromClass gives an
// empty string and the loop finds no delegate to create.
UI_REGISTER_DELEGATE_CLASS(AppDelegate);

bool AppDelegate::didFinishLaunchingWithOptions(UIApplication& /*application*/,
                                                const std::optional<NSDictionary>& launchOptions) {
  CastDiscoveryCriteria criteria(kCastDefaultMediaReceiverApplicationID);
  CastOptions options(criteria);
  CastContext::setSharedInstanceWithOptions(options);

  auto bridge = std::make_shared<ScriptBridge>(*this, launchOptions);
  NSMutableDictionary initProps;
  auto rootView = std::make_shared<RootView>(bridge, "Tavrel", initProps);

  if (isOperatingSystemAtLeast(13, 0)) {
    rootView->setBackgroundColor(UIColor::systemBackgroundColor());
  } else {
    rootView->setBackgroundColor(UIColor::whiteColor());
  }

  window = std::make_shared<UIWindow>(UIScreen::mainScreen().bounds());
  auto rootViewController = std::make_shared<UIViewController>();
  rootViewController->setView(rootView);
  window->setRootViewController(rootViewController);
  // Comes last because it logs the background colour through the controller and the view, which
  // must be in place by now.
  window->makeKeyAndVisible();
  return true;
}

bool AppDelegate::openURL(UIApplication& application, const NSURL& url, const NSDictionary& options) {
  return LinkForwarder::openURL(application, url, options);
}

bool AppDelegate::continueUserActivity(UIApplication& application, const NSUserActivity& userActivity,
                                       const UIRestorationHandler& restorationHandler) {
  return LinkForwarder::continueUserActivity(application, userActivity, restorationHandler);
}

UIInterfaceOrientationMask AppDelegate::supportedInterfaceOrientationsForWindow(UIApplication& /*application*/,
                                                                                UIWindow* /*window*/) {
  return Orientation::getOrientation();
}

std::optional<NSURL> AppDelegate::bundleURLForBridge(ScriptBridge& /*bridge*/) {
  return JsBundleUpdate::getBundleURL();
}

std::string AppDelegate::bundleFolderForBridge(ScriptBridge& /*bridge*/) {
  return bundle_layout::bundlesFolder().value_or(std::string());
}
