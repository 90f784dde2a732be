// The application loop and its delegate.
//
// UIApplicationMain is the platform's process entry: it reads the "operating system's" side of this
// platform (a URL on the command line becomes the launch options' URL; a URL given while another
// instance runs is handed to that instance over the private control socket), creates the delegate from
// its registered class name, calls its launch handler once, serves the control socket and runs GLib's
// main loop on the main thread until SIGINT or SIGTERM, which end it with status 0.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>

#include "platform/foundation/ns_url.h"
#include "platform/foundation/property_list.h"
#include "platform/uikit/ui_kit.h"

// The launch options' key for the URL the application was opened with; its value is the URL string.
inline constexpr const char* UIApplicationLaunchOptionsURLKey = "UIApplicationLaunchOptionsURLKey";

class UIApplication {
 public:
  static UIApplication& sharedApplication();
  UIApplication(const UIApplication&) = delete;
  UIApplication& operator=(const UIApplication&) = delete;

  // The window that the last makeKeyAndVisible made key, or null (none yet, or it is gone).
  UIWindow* keyWindow() const { return keyWindow_; }

 private:
  friend class UIWindow;
  UIApplication() = default;
  UIWindow* keyWindow_ = nullptr;
};

class UIResponder {
 public:
  virtual ~UIResponder() = default;
};

// What the operating system asks of the application. Every call arrives on the main thread.
class UIApplicationDelegate {
 public:
  virtual ~UIApplicationDelegate() = default;
  // application:didFinishLaunchingWithOptions:, called once. Launch options are absent when the
  // application was started without any.
  virtual bool didFinishLaunchingWithOptions(UIApplication& application,
                                             const std::optional<NSDictionary>& launchOptions) = 0;
  // application:openURL:options:
  virtual bool openURL(UIApplication& application, const NSURL& url, const NSDictionary& options) = 0;
  // application:continueUserActivity:restorationHandler:
  virtual bool continueUserActivity(UIApplication& application, const NSUserActivity& userActivity,
                                    const UIRestorationHandler& restorationHandler) = 0;
  // application:supportedInterfaceOrientationsForWindow:
  virtual UIInterfaceOrientationMask supportedInterfaceOrientationsForWindow(UIApplication& application,
                                                                             UIWindow* window) = 0;
};

// Adds an observer of the platform's will-terminate notification: told once, on the main thread, when
// SIGINT or SIGTERM has ended the application loop and before the process exits. Any thread.
void UIApplicationAddWillTerminateObserver(std::function<void()> observer);

// Classes by name, filled at program load, so that the loop can make the delegate from its name.
namespace ui_class_registry {
using Factory = std::function<std::unique_ptr<UIApplicationDelegate>()>;
// Returns false, and keeps the first, when `name` is taken. nameOf gives "" and make nothing for a
// class or name that is not registered.
bool registerClass(std::type_index type, std::string name, Factory factory);
std::string nameOf(std::type_index type);
std::unique_ptr<UIApplicationDelegate> make(const std::string& name);
}  // namespace ui_class_registry

// Registers a delegate class under its own name; put it in the class's source file.
#define UI_REGISTER_DELEGATE_CLASS(Class)                                  \
  static const bool Class##_registered = ui_class_registry::registerClass( \
      typeid(Class), #Class, [] { return std::unique_ptr<UIApplicationDelegate>(new Class()); })

// The registered name of class T.
template <typename T>
std::string NSStringFromClass() {
  return ui_class_registry::nameOf(typeid(T));
}

// The causes of the fatal path (status 70) that the application's own rules make, for --help: text that
// follows "after one line ...: " and ends before "; also an unknown delegate ...", its lines broken and
// indented by six blanks as the help text is. REQUIRES: called before UIApplicationMain.
void UIApplicationSetFatalCausesHelp(std::string text);

// Runs the application loop. `principalClassName` absent (or "UIApplication") means the default
// application class, the only one there is. Returns the process's exit status:
//   0   the loop ended through SIGINT or SIGTERM, `--help`, or a URL handed to the running instance
//   64  usage: an argument that is not an absolute URL, or more than one argument
//   65  the running instance refused the URL that was handed to it
//   69  an instance of this container already runs and no URL was given, or it does not answer
//   70  no delegate class of that name, or an unknown principal class; the script runtime's fatal path
//       ends the process with the same status after its "Tavrel: fatal: <reason>" line, without
//       returning here (platform/runtime/fatal.h)
//   71  the control socket cannot be set up (for example its folder is unsafe)
// REQUIRES: main thread; called once.
int UIApplicationMain(int argc, char* argv[], const std::optional<std::string>& principalClassName,
                      const std::optional<std::string>& delegateClassName);
