// JSON text as the parser reads it: refused with a kParseError that names a byte, or read as a value
// whose written text reads back as the same value and is written the same again; so whatever the
// writer writes, the parser takes, and nothing changes on the way.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/foundation/json.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Result<json::Value> parsed = json::parse(input);
  if (!parsed.ok()) {
    const std::string& message = parsed.status().message();
    FUZZ_CHECK(parsed.status().code() == json::kParseError && message.rfind("at byte ", 0) == 0,
               "refusal " + Printable(message) + " for " + Printable(std::string(input)));
    return 0;
  }
  std::string text = parsed->text();
  Result<json::Value> again = json::parse(text);
  FUZZ_CHECK(again.ok(), "the text of " + Printable(std::string(input)) +
                             " is refused: " + Printable(again.status().message()) + " in " + Printable(text));
  FUZZ_CHECK(*again == *parsed, "the text " + Printable(text) + " reads back as another value");
  FUZZ_CHECK(again->text() == text, "the text " + Printable(text) + " is written again as " + Printable(again->text()));
  return 0;
}
