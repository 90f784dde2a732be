// The JSON the tool prints with --json: json::Value (platform/foundation/json.h), whose one stable
// layout lets scripts parse the answers and tests look for exact lines.
#pragma once

#include <string>

#include "platform/foundation/json.h"

namespace device_tool {

using Json = json::Value;

// The version of the layout of the tool's JSON answers, the first member of every answer. It goes up
// when a member changes its meaning or goes away; a member that is added leaves it as it is.
inline constexpr int kJsonAnswerVersion = 1;

// An answer: an object whose first member is "version"; the subcommand adds its own after it.
Json jsonAnswer();

// The answer of a run that failed with the exit status `status`:
// {"version", "error": {"code": a word for the status (as exitCode gives it), "status", "message"}}.
Json jsonErrorAnswer(int status, const std::string& message);

}  // namespace device_tool
