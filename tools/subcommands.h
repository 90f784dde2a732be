// The subcommands of tavrel-device. Each gets its parsed command line and returns the exit status.
#pragma once

#include "tools/device_tool.h"

namespace device_tool {

// Operating-system events for a running shell (os_events.cpp).
int runOpenURL(const Invocation& invocation);
int runContinueActivity(const Invocation& invocation);
int runOrientations(const Invocation& invocation);

// The update cycle (status.cpp, bundle_folders.cpp, reset.cpp, logs.cpp).
int runStatus(const Invocation& invocation);
int runInstallBundle(const Invocation& invocation);
int runRemoveBundle(const Invocation& invocation);
int runReset(const Invocation& invocation);
int runLogs(const Invocation& invocation);
// The start history (history.cpp).
int runHistory(const Invocation& invocation);

// Downloads (download.cpp): install-bundle with a URL in place of DIR.
bool IsDownloadSource(const std::string& operand);
int runInstallBundleURL(const Invocation& invocation);

// Publishing an update (publish.cpp): a signing key pair, and a bundle hashed and signed for a server.
int runMakeKey(const Invocation& invocation);
int runPublish(const Invocation& invocation);

}  // namespace device_tool
