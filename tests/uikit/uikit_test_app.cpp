// A small application for the end-to-end tests of UIApplicationMain: its delegate builds a window as
// the shell does and logs every call it gets with its arguments, as "TestDelegate: ..." lines.
//
// Its answers: openURL is true unless the URL contains "refuse", and raises for one that contains
// "raise"; continueUserActivity is true for web browsing only; the orientations are portrait and
// landscape-left (mask 18).
//
// Environment, for the tests only: TEST_DELEGATE_CLASS names another delegate class;
// TEST_LAUNCH_SLEEP_MS makes the launch handler take that long after its first log line.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/foundation/ns_exception.h"
#include "platform/foundation/ns_log.h"
#include "platform/uikit/ui_application.h"

namespace {

std::string describe(const std::optional<NSDictionary>& options) {
  if (!options) return "none";
  std::string text = "{";
  for (const auto& [key, value] : *options) {
    if (text.size() > 1) text += ", ";
    const std::string* s = value.get<std::string>();
    text += key + "=" + (s ? *s : std::string("?"));
  }
  return text + "}";
}

}  // namespace

class TestDelegate : public UIResponder, public UIApplicationDelegate {
 public:
  bool didFinishLaunchingWithOptions(UIApplication& /*application*/,
                                     const std::optional<NSDictionary>& launchOptions) override {
    NSLog("TestDelegate: didFinishLaunchingWithOptions launchOptions=%@", describe(launchOptions));
    if (const char* sleep = std::getenv("TEST_LAUNCH_SLEEP_MS")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(sleep)));
      NSLog("TestDelegate: launch done");
    }
    auto view = std::make_shared<UIView>();
    view->setBackgroundColor(isOperatingSystemAtLeast(13, 0) ? UIColor::systemBackgroundColor()
                                                             : UIColor::whiteColor());
    window_ = std::make_shared<UIWindow>(UIScreen::mainScreen().bounds());
    auto controller = std::make_shared<UIViewController>();
    controller->setView(view);
    window_->setRootViewController(controller);
    window_->makeKeyAndVisible();
    return true;
  }

  bool openURL(UIApplication& /*application*/, const NSURL& url, const NSDictionary& options) override {
    NSLog("TestDelegate: openURL url=%@ options=%@", url, options.size());
    if (url.absoluteString().find("raise") != std::string::npos)
      throw NSException(NSInvalidArgumentException, "TestDelegate cannot open this URL");
    return url.absoluteString().find("refuse") == std::string::npos;
  }

  bool continueUserActivity(UIApplication& /*application*/, const NSUserActivity& activity,
                            const UIRestorationHandler& restorationHandler) override {
    NSLog("TestDelegate: continueUserActivity type=%@ webpageURL=%@ handler=%@", activity.activityType,
          activity.webpageURL, restorationHandler ? "set" : "empty");
    return activity.activityType == NSUserActivityTypeBrowsingWeb;
  }

  UIInterfaceOrientationMask supportedInterfaceOrientationsForWindow(UIApplication& application,
                                                                     UIWindow* window) override {
    const char* which = window == nullptr ? "null" : window == window_.get() ? "own" : "other";
    NSLog("TestDelegate: supportedInterfaceOrientationsForWindow window=%@ key=%@", which,
          application.keyWindow() == window_.get() ? "own" : "other");
    return UIInterfaceOrientationMaskPortrait | UIInterfaceOrientationMaskLandscapeLeft;
  }

 private:
  std::shared_ptr<UIWindow> window_;
};

UI_REGISTER_DELEGATE_CLASS(TestDelegate);

int main(int argc, char* argv[]) {
  std::string delegateClassName = NSStringFromClass<TestDelegate>();
  if (const char* other = std::getenv("TEST_DELEGATE_CLASS")) delegateClassName = other;
  return UIApplicationMain(argc, argv, std::nullopt, delegateClassName);
}
