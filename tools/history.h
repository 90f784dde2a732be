// What status and history share of the start history: one start as JSON and as a line of text.
#pragma once

#include <map>
#include <string>

#include "bundle_update/install/release_state.h"
#include "bundle_update/record/start_history.h"
#include "tools/json_text.h"

namespace device_tool {

Json startJson(const start_history::Start& start);
// "<time>  launch|reload pid N  "<bundle>" (<why>): <outcome>[: <reason>]"
std::string startLine(const start_history::Start& start);

// The bundle folders the release flow installed, by name, with how each came (none when its suite
// cannot be read: the history and the status are shown without them).
std::map<std::string, release_state::Installed> releaseInstalls();
// A release install as --json shows it: {release, channel, transfer} (transfer null when unknown).
Json releaseInstallJson(const release_state::Installed& installed);
// In words: "release v2 of production: 12 kB over the wire ...".
std::string releaseInstallText(const release_state::Installed& installed);

}  // namespace device_tool
