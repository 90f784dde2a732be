// tavrel-device: plays the operating system towards a running shell. Each subcommand turns its
// arguments into one control-socket request (platform/uikit/control_socket.h), sends it to the shell of
// the current application container and prints the answer.
//
// A new subcommand is one entry in kSubcommands: its name, its arguments, its help, and a function
// that gets the arguments after the name and returns the exit status.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/foundation/ns_path_utilities.h"
#include "platform/uikit/control_socket.h"

namespace {

constexpr int kExitOK = 0;
constexpr int kExitUsage = 64;
constexpr int kExitErrorReply = 65;
constexpr int kExitNoShell = 69;

constexpr const char* kProgram = "tavrel-device";

using Arguments = std::vector<std::string>;

struct Subcommand {
  const char* name;
  const char* synopsis;  // the arguments, as the usage line shows them
  const char* summary;   // one line for the overview
  const char* help;      // the rest of the subcommand's --help
  int (*run)(const Arguments& arguments);
};

int usageError(const std::string& message, const char* subcommand = nullptr) {
  std::string more =
      subcommand ? std::string(kProgram) + " " + subcommand + " --help" : std::string(kProgram) + " --help";
  std::fprintf(stderr, "%s: %s\nTry '%s' for more information.\n", kProgram, message.c_str(), more.c_str());
  return kExitUsage;
}

// Sends `request` to the shell of the current container. On an "ok" reply, returns true and leaves its
// fields in `fields`; otherwise prints why and sets `status`.
bool exchange(const ControlRequest& request, std::vector<std::string>& fields, int& status) {
  std::string socketPath = ControlSocketPath(NSApplicationContainerPath());
  ControlResult result = ControlSendRequest(socketPath, request);
  switch (result.status) {
    case ControlResult::Status::replied:
      if (result.reply.ok) {
        fields = result.reply.fields;
        return true;
      }
      std::fprintf(stderr, "%s: the shell refused the request: %s\n", kProgram, result.reply.reason.c_str());
      status = kExitErrorReply;
      return false;
    case ControlResult::Status::noInstance:
      std::fprintf(stderr, "%s: no shell runs for the container %s (%s)\n", kProgram,
                   NSApplicationContainerPath().c_str(), result.detail.c_str());
      status = kExitNoShell;
      return false;
    case ControlResult::Status::failed:
      break;
  }
  std::fprintf(stderr, "%s: %s\n", kProgram, result.detail.c_str());
  status = kExitNoShell;
  return false;
}

// Prints the first field of a true/false answer.
int printAnswer(const ControlRequest& request) {
  std::vector<std::string> fields;
  int status = kExitOK;
  if (!exchange(request, fields, status)) return status;
  std::printf("%s\n", fields.empty() ? "" : fields[0].c_str());
  return kExitOK;
}

int runOpenURL(const Arguments& arguments) {
  if (arguments.size() != 1) return usageError("open-url takes exactly one URL", "open-url");
  std::optional<NSURL> url = ControlParseURL(arguments[0]);
  if (!url) return usageError("not an absolute URL: " + arguments[0], "open-url");
  return printAnswer(ControlOpenURL{*url});
}

int runContinueActivity(const Arguments& arguments) {
  if (arguments.empty() || arguments.size() > 2)
    return usageError("continue-activity takes a TYPE and at most one URL", "continue-activity");
  ControlContinueActivity activity;
  activity.activityType = arguments[0] == "browsing-web" ? NSUserActivityTypeBrowsingWeb : arguments[0];
  if (activity.activityType.empty()) return usageError("the activity TYPE is empty", "continue-activity");
  for (unsigned char c : activity.activityType)
    if (c < ' ' || c == 0x7f) return usageError("the activity TYPE has a control character", "continue-activity");
  if (arguments.size() == 2) {
    activity.webpageURL = ControlParseURL(arguments[1]);
    if (!activity.webpageURL) return usageError("not an absolute URL: " + arguments[1], "continue-activity");
  }
  return printAnswer(activity);
}

int runOrientations(const Arguments& arguments) {
  if (!arguments.empty()) return usageError("orientations takes no arguments", "orientations");
  std::vector<std::string> fields;
  int status = kExitOK;
  if (!exchange(ControlOrientations{}, fields, status)) return status;
  if (fields.size() != 2) {
    std::fprintf(stderr, "%s: the shell's answer is not a mask and names\n", kProgram);
    return kExitNoShell;
  }
  std::printf("%s (mask %s)\n", fields[1].empty() ? "none" : fields[1].c_str(), fields[0].c_str());
  return kExitOK;
}

constexpr Subcommand kSubcommands[] = {
    {"open-url", "URL", "open a URL in the running shell",
     "Hands URL to the shell as the operating system's open-URL event and prints the application's\n"
     "answer, true or false.\n",
     runOpenURL},
    {"continue-activity", "TYPE [URL]", "continue a user activity in the running shell",
     "Hands a user activity of TYPE, with URL as its web page, to the shell and prints the\n"
     "application's answer, true or false. TYPE browsing-web stands for NSUserActivityTypeBrowsingWeb;\n"
     "any other TYPE is passed as it is.\n",
     runContinueActivity},
    {"orientations", "", "ask which interface orientations the running shell supports",
     "Asks the shell for the orientations its window supports now and prints their names and the mask,\n"
     "e.g. \"portrait,landscape-left (mask 18)\".\n",
     runOrientations},
};

const char* kExitStatusHelp =
    "Exit status:\n"
    "  0   the shell answered\n"
    "  64  usage error\n"
    "  65  the shell replied with an error\n"
    "  69  no shell runs for this container (or it did not answer)\n";

void printOverview() {
  std::string container = NSApplicationContainerPath();
  std::printf("Usage: %s SUBCOMMAND [ARGUMENTS]\n       %s [SUBCOMMAND] --help\n\n", kProgram, kProgram);
  std::printf(
      "Sends the operating system's events to the shell that runs for the application container\n"
      "%s ($XDG_DATA_HOME/Tavrel), through its control socket\n%s.\n\nSubcommands:\n",
      container.c_str(), ControlSocketPath(container).c_str());
  for (const Subcommand& s : kSubcommands) {
    std::string usage = std::string(s.name) + (*s.synopsis ? std::string(" ") + s.synopsis : "");
    std::printf("  %-30s %s\n", usage.c_str(), s.summary);
  }
  std::printf("\n%s", kExitStatusHelp);
}

void printSubcommandHelp(const Subcommand& s) {
  std::printf("Usage: %s %s%s%s\n\n%s\n%s", kProgram, s.name, *s.synopsis ? " " : "", s.synopsis, s.help,
              kExitStatusHelp);
}

bool isHelp(const std::string& argument) { return argument == "--help" || argument == "-h"; }

}  // namespace

int main(int argc, char* argv[]) {
  Arguments arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (arguments.empty()) return usageError("no subcommand given");
  if (isHelp(arguments[0])) {
    printOverview();
    return kExitOK;
  }
  for (const Subcommand& s : kSubcommands) {
    if (arguments[0] != s.name) continue;
    Arguments rest(arguments.begin() + 1, arguments.end());
    for (const std::string& a : rest) {
      if (isHelp(a)) {
        printSubcommandHelp(s);
        return kExitOK;
      }
    }
    return s.run(rest);
  }
  return usageError("unknown subcommand: " + arguments[0]);
}
