/*
 * Moves the key-window role between windows, hands out the shared colours and screen, and answers
 * questions about the system version and orientation masks. The application holds a plain,
 * non-owning pointer to the key window: makeKeyAndVisible sets it and the window's destructor
 * clears it. The log line reads the root view's colour at the moment of the call, so the
 * controller, its view and the colour must be set first.
 */
#include "platform/uikit/ui_kit.h"

#include <cmath>
#include <cstdio>

#include "platform/device/device_profile.h"
#include "platform/foundation/ns_log.h"
#include "platform/uikit/ui_application.h"

namespace {

// Whole points as integers ("390"), anything else with the digits it needs ("390.5").
std::string describeCoordinate(double value) {
  // The limit keeps the cast within the range of long long. NaN fails the first test and infinity
  // the second, so snprintf prints both.
  if (std::nearbyint(value) == value && std::fabs(value) < 1e15) return std::to_string(static_cast<long long>(value));
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

}  // namespace

std::shared_ptr<UIColor> UIColor::systemBackgroundColor() {
  static const auto color = std::make_shared<UIColor>("systemBackgroundColor");
  return color;
}

std::shared_ptr<UIColor> UIColor::whiteColor() {
  static const auto color = std::make_shared<UIColor>("white");
  return color;
}

UIScreen& UIScreen::mainScreen() {
  static UIScreen screen;
  return screen;
}

CGRect UIScreen::bounds() const { return DeviceProfile::current().screenBounds; }

UIWindow::~UIWindow() {
  UIApplication& app = UIApplication::sharedApplication();
  // Another window may have become key since, and its entry must stay; this window's own entry
  // would dangle if it were left.
  if (app.keyWindow_ == this) app.keyWindow_ = nullptr;
}

void UIWindow::setRootViewController(std::shared_ptr<UIViewController> controller) {
  rootViewController_ = std::move(controller);
}

void UIWindow::makeKeyAndVisible() {
  UIApplication& app = UIApplication::sharedApplication();
  // At most one window has its flag set, so the previous key window loses it before the pointer
  // moves on.
  if (app.keyWindow_ != nullptr && app.keyWindow_ != this) app.keyWindow_->isKey_ = false;
  app.keyWindow_ = this;
  isKey_ = true;
  std::string background = "none";
  if (rootViewController_ && rootViewController_->view() && rootViewController_->view()->backgroundColor())
    background = rootViewController_->view()->backgroundColor()->name();
  NSLog("UIWindow: key and visible, frame %@ %@ %@ %@, background %@", describeCoordinate(frame_.x),
        describeCoordinate(frame_.y), describeCoordinate(frame_.width), describeCoordinate(frame_.height), background);
}

bool isOperatingSystemAtLeast(int major, int minor) {
  const NSOperatingSystemVersion& v = DeviceProfile::current().operatingSystemVersion;
  // With patch 0 the first release counts: for 13.0, version 13.0.0 passes and 12.9.9 does not.
  return v >= NSOperatingSystemVersion{major, minor, 0};
}

std::string UIInterfaceOrientationMaskNames(UIInterfaceOrientationMask mask) {
  static constexpr std::pair<UIInterfaceOrientationMask, const char*> kNames[] = {
      {UIInterfaceOrientationMaskPortrait, "portrait"},
      {UIInterfaceOrientationMaskPortraitUpsideDown, "portrait-upside-down"},
      {UIInterfaceOrientationMaskLandscapeLeft, "landscape-left"},
      {UIInterfaceOrientationMaskLandscapeRight, "landscape-right"},
  };
  std::string names;
  for (const auto& [bit, name] : kNames) {
    if ((mask & bit) == 0) continue;
    if (!names.empty()) names += ',';
    names += name;
  }
  return names;
}
