/*
 * Builds answers by chaining members onto one versioned object, so a failure carries the same
 * leading version as a success.
 */
#include "tools/json_text.h"

#include "tools/device_tool.h"

namespace device_tool {

Json jsonAnswer() { return Json::object().set("version", kJsonAnswerVersion); }

Json jsonErrorAnswer(int status, const std::string& message) {
  return jsonAnswer().set("error",
                          Json::object().set("code", exitCode(status)).set("status", status).set("message", message));
}

}  // namespace device_tool
