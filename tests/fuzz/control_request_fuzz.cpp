// Request lines on the control socket, decoded as the instance decodes them: a line is refused with a
// one-line reason, or it is a request whose encoding is that same line, which decodes to the same
// request again; so a request handed on can never split into two.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "platform/control/control_socket.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  Result<ControlRequest> decoded = ControlDecodeRequest(line);
  if (!decoded.ok()) {
    const std::string& reason = decoded.status().message();
    FUZZ_CHECK(!reason.empty() && reason.find('\n') == std::string::npos,
               "refusal reason " + Printable(reason) + " for " + Printable(std::string(line)));
    return 0;
  }
  const ControlRequest& request = *decoded;
  std::string encoded = ControlEncodeRequest(request);
  FUZZ_CHECK(!encoded.empty() && encoded.back() == '\n' && encoded.find('\n') == encoded.size() - 1,
             "encoded request is not one line: " + Printable(encoded));
  // Nothing is normalised on the way: what the instance hands on is what the client sent.
  FUZZ_CHECK(encoded == std::string(line) + "\n",
             "the line " + Printable(std::string(line)) + " is encoded as " + Printable(encoded));
  Result<ControlRequest> again = ControlDecodeRequest(std::string_view(encoded).substr(0, encoded.size() - 1));
  FUZZ_CHECK(again.ok(),
             "the encoding of " + Printable(std::string(line)) + " is refused: " + Printable(again.status().message()));
  FUZZ_CHECK(again->index() == request.index() && ControlEncodeRequest(*again) == encoded,
             "decoding the encoding of " + Printable(std::string(line)) + " gives another request");
  return 0;
}
