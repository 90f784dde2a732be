// The subcommands of tavrel-device. Each gets its parsed command line and returns the exit status.
#pragma once

#include "tools/device_tool.h"

namespace device_tool {

// Operating-system events for a running shell (os_events.cpp).
Exit runOpenURL(const Invocation& invocation);
Exit runContinueActivity(const Invocation& invocation);
Exit runOrientations(const Invocation& invocation);

// The update cycle (status.cpp, bundle_folders.cpp, reset.cpp, logs.cpp).
Exit runStatus(const Invocation& invocation);
Exit runInstallBundle(const Invocation& invocation);
Exit runRemoveBundle(const Invocation& invocation);
Exit runReset(const Invocation& invocation);
Exit runLogs(const Invocation& invocation);
// The start history (history.cpp).
Exit runHistory(const Invocation& invocation);

// Downloads (download.cpp): install-bundle with a URL in place of DIR.
bool isDownloadSource(const std::string& operand);
Exit runInstallBundleURL(const Invocation& invocation);

// Publishing an update (publish.cpp): a signing key pair, and a bundle hashed and signed for a server.
Exit runMakeKey(const Invocation& invocation);
Exit runPublish(const Invocation& invocation);

// Releases in channels (releases.cpp): keys in minisign's format, and the commands that publish into a
// channel and change it afterwards.
Exit runMakeReleaseKey(const Invocation& invocation);
Exit runPublishRelease(const Invocation& invocation);  // publish with --channel
Exit runPublishBuiltIn(const Invocation& invocation);
Exit runPromote(const Invocation& invocation);
Exit runRollout(const Invocation& invocation);
Exit runWithdraw(const Invocation& invocation);
Exit runRollback(const Invocation& invocation);
Exit runRefresh(const Invocation& invocation);
Exit runReleases(const Invocation& invocation);
Exit runKeys(const Invocation& invocation);

// The device's side (release_device.cpp): what a channel offers this container, and the override.
Exit runCheckRelease(const Invocation& invocation);
Exit runReleaseOverride(const Invocation& invocation);

}  // namespace device_tool
