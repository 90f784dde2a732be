// What status and history share of the start history: one start as JSON and as a line of text.
#pragma once

#include <string>

#include "bundle_update/record/start_history.h"
#include "tools/json_text.h"

namespace device_tool {

Json startJson(const start_history::Start& start);
// "<time>  launch|reload pid N  "<bundle>" (<why>): <outcome>[: <reason>]"
std::string startLine(const start_history::Start& start);

}  // namespace device_tool
