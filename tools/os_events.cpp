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

// The code of an exchange's error when the shell replied with an error.
constexpr const char* kErrorReply = "error-reply";

// The fields of the shell's "ok" reply to `request`, sent to the shell of the current container; else
// why not, coded kErrorReply when the shell replied with an error.
Result<std::vector<std::string>> exchange(const ControlRequest& request) {
  std::string socketPath = ControlSocketPath(NSApplicationContainerPath());
  Result<ControlReply> reply = ControlExchange(socketPath, request);
  if (reply.ok() && reply->ok) return reply->fields;
  if (reply.ok()) return Status::Coded(kErrorReply, "the shell refused the request: " + reply->reason);
  if (ControlNobodyListens(reply.status()))
    return Status::Error("no shell runs for the container " + NSApplicationContainerPath() + " (" +
                         reply.status().message() + ")");
  return reply.status();
}

// How a subcommand ends whose exchange failed with `error`.
Exit exchangeFailure(const Status& error) {
  return fail(error.code() == kErrorReply ? kExitErrorReply : kExitUnavailable, error);
}

// The first field of a true/false answer, printed.
Result<std::string> printAnswer(const ControlRequest& request) {
  Result<std::vector<std::string>> fields = exchange(request);
  if (!fields.ok()) return fields.status();
  std::string first = fields->empty() ? "" : fields->front();
  std::printf("%s\n", first.c_str());
  return first;
}

// What became of an activity the application answered `answer` for, as the shell's link forwarder
// treats it: a web-browsing activity reaches the scripts as the event "url" with its web page URL;
// any other reaches none, and is answered true all the same.
std::string activityOutcome(const ControlContinueActivity& activity, const std::string& answer) {
  if (answer != "true") return "The application did not take the activity.";
  if (activity.activityType != NSUserActivityTypeBrowsingWeb)
    return "No script receives it: only web-browsing activities (TYPE browsing-web) reach the scripts; the "
           "shell answers true for an activity of type " +
           PrintableText(activity.activityType) + " all the same.";
  if (!activity.webpageURL)
    return "No script receives it: a web-browsing activity reaches the scripts only with its web page URL; the "
           "shell answers true all the same.";
  return "The scripts receive it as the event \"url\" with " + PrintableText(activity.webpageURL->absoluteString()) +
         ".";
}

}  // namespace

Exit runOpenURL(const Invocation& invocation) {
  const auto& arguments = invocation.operands;
  if (arguments.size() != 1) return usageError("open-url takes exactly one URL", "open-url");
  std::optional<NSURL> url = ControlParseURL(arguments[0]);
  if (!url) return usageError("not an absolute URL: " + PrintableText(arguments[0]), "open-url");
  Result<std::string> answer = printAnswer(ControlOpenURL{*url});
  if (!answer.ok()) return exchangeFailure(answer.status());
  return kExitOK;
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
    if (!activity.webpageURL)
      return usageError("not an absolute URL: " + PrintableText(arguments[1]), "continue-activity");
  }
  Result<std::string> answer = printAnswer(activity);
  if (!answer.ok()) return exchangeFailure(answer.status());
  std::printf("%s\n", activityOutcome(activity, *answer).c_str());
  return kExitOK;
}

Exit runOrientations(const Invocation& invocation) {
  if (!invocation.operands.empty()) return usageError("orientations takes no arguments", "orientations");
  Result<std::vector<std::string>> fields = exchange(ControlOrientations{});
  if (!fields.ok()) return exchangeFailure(fields.status());
  if (fields->size() != 2) return fail(kExitUnavailable, "the shell's answer is not a mask and names");
  const std::string &mask = (*fields)[0], &names = (*fields)[1];
  std::printf("%s (mask %s)\n", names.empty() ? "none" : names.c_str(), mask.c_str());
  return kExitOK;
}

}  // namespace device_tool
