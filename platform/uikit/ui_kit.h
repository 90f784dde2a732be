// The application framework's small surface that the shell and the script runtime use: views and
// colours, the window and the screen, the view controller, user activities, orientation masks and the
// operating-system version. The application loop and its delegate are in ui_application.h.
//
// REQUIRES: main thread for everything here, as on the platform.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/cg_geometry.h"
#include "platform/foundation/ns_url.h"

// A colour by name, which is all this platform needs to show which one a view was given.
class UIColor {
 public:
  static std::shared_ptr<UIColor> systemBackgroundColor();
  static std::shared_ptr<UIColor> whiteColor();
  explicit UIColor(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

class UIView {
 public:
  virtual ~UIView() = default;
  void setBackgroundColor(std::shared_ptr<UIColor> color) { backgroundColor_ = std::move(color); }
  const std::shared_ptr<UIColor>& backgroundColor() const { return backgroundColor_; }

 private:
  std::shared_ptr<UIColor> backgroundColor_;
};

class UIViewController {
 public:
  void setView(std::shared_ptr<UIView> view) { view_ = std::move(view); }
  const std::shared_ptr<UIView>& view() const { return view_; }

 private:
  std::shared_ptr<UIView> view_;
};

class UIScreen {
 public:
  // The device's main screen; its bounds come from the device profile.
  static UIScreen& mainScreen();
  CGRect bounds() const;
};

class UIWindow {
 public:
  explicit UIWindow(CGRect frame) : frame_(frame) {}  // initWithFrame:
  ~UIWindow();                                        // stops being the application's key window
  UIWindow(const UIWindow&) = delete;
  UIWindow& operator=(const UIWindow&) = delete;
  void setRootViewController(std::shared_ptr<UIViewController> controller);
  // Makes this the application's key window (the previous one stops being key) and shows it. Logs
  // "UIWindow: key and visible, frame X Y WIDTH HEIGHT, background COLOUR", where COLOUR is the name of
  // the root view's background colour, or "none" when there is no root view or it has no colour.
  void makeKeyAndVisible();
  const std::shared_ptr<UIViewController>& rootViewController() const { return rootViewController_; }
  CGRect frame() const { return frame_; }
  bool isKeyWindow() const { return isKey_; }

 private:
  CGRect frame_;
  std::shared_ptr<UIViewController> rootViewController_;
  bool isKey_ = false;
};

// The interface orientations a window may take, as a bit mask.
using UIInterfaceOrientationMask = uint32_t;
inline constexpr UIInterfaceOrientationMask UIInterfaceOrientationMaskPortrait = 1 << 1;
inline constexpr UIInterfaceOrientationMask UIInterfaceOrientationMaskPortraitUpsideDown = 1 << 2;
inline constexpr UIInterfaceOrientationMask UIInterfaceOrientationMaskLandscapeRight = 1 << 3;
inline constexpr UIInterfaceOrientationMask UIInterfaceOrientationMaskLandscapeLeft = 1 << 4;
inline constexpr UIInterfaceOrientationMask UIInterfaceOrientationMaskLandscape =
    UIInterfaceOrientationMaskLandscapeLeft | UIInterfaceOrientationMaskLandscapeRight;
inline constexpr UIInterfaceOrientationMask UIInterfaceOrientationMaskAll =
    UIInterfaceOrientationMaskPortrait | UIInterfaceOrientationMaskPortraitUpsideDown |
    UIInterfaceOrientationMaskLandscape;

// A user activity handed to the application, such as a web page the user was browsing elsewhere.
inline constexpr const char* NSUserActivityTypeBrowsingWeb = "NSUserActivityTypeBrowsingWeb";
struct NSUserActivity {
  std::string activityType;
  std::optional<NSURL> webpageURL;
};
using UIRestorationHandler = std::function<void(const std::vector<std::string>& restorableObjects)>;

// The operating-system version test: true when the device's version is at least major.minor.
bool isOperatingSystemAtLeast(int major, int minor = 0);

// The names of the orientations in `mask`, comma separated, in this order: portrait,
// portrait-upside-down, landscape-left, landscape-right. Empty for a mask without any of them.
std::string UIInterfaceOrientationMaskNames(UIInterfaceOrientationMask mask);
