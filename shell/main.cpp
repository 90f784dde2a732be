// Process entry: the platform's application loop, run with the AppDelegate class.
#include "platform/foundation/ns_autorelease_pool.h"
#include "platform/uikit/ui_application.h"
#include "shell/app_delegate.h"
#include "shell/help_text.h"

int main(int argc, char* argv[]) {
  [[maybe_unused]] NSAutoreleasePool pool;
  UIApplicationSetFatalCausesHelp(BundleFatalCausesHelp());
  std::string appDelegateClassName = NSStringFromClass<AppDelegate>();
  return UIApplicationMain(argc, argv, std::nullopt, appDelegateClassName);
}
