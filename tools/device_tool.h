// What the subcommands of tavrel-device share: exit statuses, the parsed command line, messages, the
// application package the tool answers for, and text that is safe to show in a terminal.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/foundation/status.h"
#include "platform/foundation/text_escaping.h"

namespace device_tool {

inline constexpr const char* kProgram = "tavrel-device";

// Exit statuses, after sysexits.h, so that scripts can tell the cases apart.
inline constexpr int kExitOK = 0;
inline constexpr int kExitDeclined = 1;      // reset: the answer at the prompt was not yes
inline constexpr int kExitUsage = 64;        // bad command line, a NAME that forms no location, reset without --yes
inline constexpr int kExitErrorReply = 65;   // the shell replied with an error
inline constexpr int kExitNoInput = 66;      // DIR holds no bundle; the bundle to remove is not there
inline constexpr int kExitUnavailable = 69;  // no shell runs; no journal to follow
inline constexpr int kExitExists = 73;       // NAME is already installed (install-bundle without --replace)
inline constexpr int kExitIOError = 74;      // a file or the store could not be read or written
inline constexpr int kExitTryLater = 75;     // install-bundle URL: another download of NAME is under way
inline constexpr int kExitRefused = 77;      // replace or remove: the record names the bundle as current or old

// The command line of one subcommand: its operands in order, the flags it was given, and the values
// of the flags that take one (listed as "--flag=", given as "--flag VALUE" or "--flag=VALUE").
struct Invocation {
  const char* subcommand = "";
  std::vector<std::string> operands;
  std::set<std::string> flags;
  std::map<std::string, std::string> values;
  bool has(const char* flag) const { return flags.count(flag) != 0; }
  std::optional<std::string> value(const char* flag) const {
    auto it = values.find(flag);
    return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
};

// How a subcommand ended: its exit status and, when it failed, why. The tool prints the error once the
// subcommand has returned: "tavrel-device: <message>" on standard error (for a usage error followed by
// the pointer to --help), and in a --json run the JSON error answer on standard output too.
struct [[nodiscard]] Exit {
  Exit(int status = kExitOK) : status(status) {}  // implicit: an end with no message of its own
  Exit(int status, Status error) : status(status), error(std::move(error)) {}
  int status = kExitOK;
  Status error;                // ok when there is no message
  bool usage = false;          // a usage error: the message is followed by the pointer to --help
  const char* help = nullptr;  // for a usage error: the subcommand whose --help it points to
};

// A usage error: kExitUsage with `message`.
Exit usageError(const std::string& message, const char* subcommand = nullptr);
// A failure with the exit status `status`.
Exit fail(int status, const std::string& message);
Exit fail(int status, const Status& error);

// A word for an exit status, for scripts: "usage", "io-error", ... ("ok" for 0).
const char* exitCode(int status);

// Ends a run: prints the error of an `exit` that failed, as Exit says; `json` (--json on its command
// line) adds its JSON error answer (tools/json_text.h) on standard output, so that a script reading
// standard output learns why. Returns the exit status.
int endRun(const Exit& exit, bool json);

// The application package whose built-in bundle the tool reports: Tavrel.app in the tool's folder
// (the build folder), else <prefix>/Tavrel.app for a tool installed as <prefix>/bin/tavrel-device.
// When neither is a folder, the first, so that messages name where the package was looked for.
std::string tavrelPackagePath();

// Documents/bundles/ of the current container, through the platform's documents lookup (which makes
// Documents/ when it is missing, as it does for the shell).
std::string bundlesFolder();

// A size for people, e.g. "1.0 kB", "8 bytes".
std::string sizeText(uint64_t bytes);

// The link that makes the built-in application install `name`, with the name percent-encoded.
std::string installLink(std::string_view name);

}  // namespace device_tool
