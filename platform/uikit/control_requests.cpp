/*
 * Answers a control request by calling the delegate and packing what it returns into the text
 * fields of a ControlReply; std::visit picks the Dispatch overload by the request's type, so a
 * type without one fails to compile.
 */
#include "platform/uikit/control_requests.h"

#include <string>
#include <vector>

namespace {

// The reply is ok even when the delegate returns false, so a second start whose URL was declined
// logs "false" and still ends with status 0.
ControlReply answerBool(bool handled) { return ControlReply{true, {handled ? "true" : "false"}, {}}; }

struct Dispatch {
  UIApplication& application;
  UIApplicationDelegate& delegate;

  ControlReply operator()(const ControlOpenURL& r) const {
    return answerBool(delegate.openURL(application, r.url, NSDictionary{}));
  }
  ControlReply operator()(const ControlContinueActivity& r) const {
    NSUserActivity activity{r.activityType, r.webpageURL};
    // Nothing here can be restored, so the handler has nobody to hand objects to.
    UIRestorationHandler handler = [](const std::vector<std::string>&) {};
    return answerBool(delegate.continueUserActivity(application, activity, handler));
  }
  ControlReply operator()(const ControlOrientations&) const {
    // Asked anew for each request, so nothing cached can go stale.
    UIInterfaceOrientationMask mask =
        delegate.supportedInterfaceOrientationsForWindow(application, application.keyWindow());
    // Field 0 is the mask in decimal, field 1 its names.
    return ControlReply{true, {std::to_string(mask), UIInterfaceOrientationMaskNames(mask)}, {}};
  }
};

}  // namespace

ControlServer::Handler UIApplicationControlHandler(UIApplication& application, UIApplicationDelegate& delegate) {
  return [&application, &delegate](const ControlRequest& request) {
    return std::visit(Dispatch{application, delegate}, request);
  };
}
