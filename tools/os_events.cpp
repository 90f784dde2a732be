// The operating system's events for a running shell: each subcommand turns its arguments into one
// control-socket request (platform/control/control_socket.h), sends it to the shell of the current
// application container and prints the answer.
#include <cstdio>

#include "platform/control/control_socket.h"
#include "platform/foundation/ns_path_utilities.h"
#include "platform/uikit/ui_kit.h"
#include "tools/subcommands.h"

namespace device_tool {

namespace {

// Sends `request` to the shell of the current container. On an "ok" reply, returns true and leaves its
// fields in `fields`; otherwise prints why and sets `status`.
bool exchange(const ControlRequest& request, std::vector<std::string>& fields, Exit& status) {
  std::string socketPath = ControlSocketPath(NSApplicationContainerPath());
  Result<ControlReply> reply = ControlExchange(socketPath, request);
  if (reply.ok() && reply->ok) {
    fields = reply->fields;
    return true;
  }
  if (reply.ok())
    status = fail(kExitErrorReply, "the shell refused the request: " + reply->reason);
  else if (ControlNobodyListens(reply.status()))
    status = fail(kExitUnavailable, "no shell runs for the container " + NSApplicationContainerPath() + " (" +
                                        reply.status().message() + ")");
  else
    status = fail(kExitUnavailable, reply.status().message());
  return false;
}

// Prints the first field of a true/false answer; returns it in `answer`.
Exit printAnswer(const ControlRequest& request, std::string* answer = nullptr) {
  std::vector<std::string> fields;
  Exit status;
  if (!exchange(request, fields, status)) return status;
  std::string first = fields.empty() ? "" : fields[0];
  std::printf("%s\n", first.c_str());
  if (answer) *answer = first;
  return kExitOK;
}

// What became of an activity the application answered `answer` for, as the shell's link forwarder
// treats it: a web-browsing activity reaches the scripts as the event "url" with its web page URL;
// any other reaches none, and is answered true all the same.
std::string activityOutcome(const ControlContinueActivity& activity, const std::string& answer) {
  if (answer != "true") return "The application did not take the activity.";
  if (activity.activityType != NSUserActivityTypeBrowsingWeb)
    return "No script receives it: only web-browsing activities (TYPE browsing-web) reach the scripts; the "
           "shell answers true for an activity of type " +
           Printable(activity.activityType) + " all the same.";
  if (!activity.webpageURL)
    return "No script receives it: a web-browsing activity reaches the scripts only with its web page URL; the "
           "shell answers true all the same.";
  return "The scripts receive it as the event \"url\" with " + Printable(activity.webpageURL->absoluteString()) + ".";
}

}  // namespace

Exit runOpenURL(const Invocation& invocation) {
  const auto& arguments = invocation.operands;
  if (arguments.size() != 1) return usageError("open-url takes exactly one URL", "open-url");
  std::optional<NSURL> url = ControlParseURL(arguments[0]);
  if (!url) return usageError("not an absolute URL: " + Printable(arguments[0]), "open-url");
  return printAnswer(ControlOpenURL{*url});
}

Exit runContinueActivity(const Invocation& invocation) {
  const auto& arguments = invocation.operands;
  if (arguments.empty() || arguments.size() > 2)
    return usageError("continue-activity takes a TYPE and at most one URL", "continue-activity");
  ControlContinueActivity activity;
  activity.activityType = arguments[0] == "browsing-web" ? NSUserActivityTypeBrowsingWeb : arguments[0];
  if (activity.activityType.empty()) return usageError("the activity TYPE is empty", "continue-activity");
  for (unsigned char c : activity.activityType)
    if (c < ' ' || c == 0x7f) return usageError("the activity TYPE has a control character", "continue-activity");
  if (arguments.size() == 2) {
    activity.webpageURL = ControlParseURL(arguments[1]);
    if (!activity.webpageURL) return usageError("not an absolute URL: " + Printable(arguments[1]), "continue-activity");
  }
  std::string answer;
  Exit status = printAnswer(activity, &answer);
  if (status.status == kExitOK) std::printf("%s\n", activityOutcome(activity, answer).c_str());
  return status;
}

Exit runOrientations(const Invocation& invocation) {
  if (!invocation.operands.empty()) return usageError("orientations takes no arguments", "orientations");
  std::vector<std::string> fields;
  Exit status;
  if (!exchange(ControlOrientations{}, fields, status)) return status;
  if (fields.size() != 2) return fail(kExitUnavailable, "the shell's answer is not a mask and names");
  std::printf("%s (mask %s)\n", fields[1].empty() ? "none" : fields[1].c_str(), fields[0].c_str());
  return kExitOK;
}

}  // namespace device_tool
