// The instance's line reader: a client connects, sends the input and says it is done. Whatever the
// bytes, the instance answers with exactly the reply that decoding their first line calls for (or
// refuses a line cut short or too long), closes the connection, and goes on serving.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <variant>

#include "platform/control/control_server.h"
#include "platform/control/control_socket.h"
#include "platform/uikit/control_requests.h"
#include "platform/uikit/ui_application.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// Answers that depend on the request, so that a reply shows which request reached the delegate.
class Delegate : public UIApplicationDelegate {
 public:
  bool didFinishLaunchingWithOptions(UIApplication&, const std::optional<NSDictionary>&) override { return true; }
  bool openURL(UIApplication&, const NSURL& url, const NSDictionary&) override { return url.scheme() == "tavrel"; }
  bool continueUserActivity(UIApplication&, const NSUserActivity& activity, const UIRestorationHandler&) override {
    return activity.activityType == NSUserActivityTypeBrowsingWeb && activity.webpageURL.has_value();
  }
  UIInterfaceOrientationMask supportedInterfaceOrientationsForWindow(UIApplication&, UIWindow*) override {
    return UIInterfaceOrientationMaskLandscape;
  }
};

// Works out the reply without the socket: the newline and the limit are judged first, then the
// decoder, and only a decoded request gets an answer.
std::string expectedReply(const std::string& input) {
  size_t newline = input.find('\n');
  // The newline must lie within the first kControlMessageLimit bytes: at index
  // kControlMessageLimit - 1 the line still counts, at kControlMessageLimit it is too long.
  // Without a newline the size alone picks the reason, so an empty input is cut short.
  if (newline == std::string::npos || newline >= kControlMessageLimit) {
    std::string reason = input.size() >= kControlMessageLimit ? "request too long" : "request cut short (no newline)";
    return ControlEncodeReply(ControlReply{false, {}, reason});
  }
  Result<ControlRequest> decoded = ControlDecodeRequest(std::string_view(input).substr(0, newline));
  if (!decoded.ok()) return ControlEncodeReply(ControlReply{false, {}, decoded.status().message()});
  // Mirrors what Delegate answers, so the two must change together. std::visit needs an overload
  // for each alternative, so a new request kind does not compile until it has an answer here.
  struct Answer {
    ControlReply operator()(const ControlOpenURL& r) const {
      return ControlReply{true, {r.url.scheme() == "tavrel" ? "true" : "false"}, {}};
    }
    ControlReply operator()(const ControlContinueActivity& r) const {
      bool web = r.activityType == NSUserActivityTypeBrowsingWeb && r.webpageURL.has_value();
      return ControlReply{true, {web ? "true" : "false"}, {}};
    }
    ControlReply operator()(const ControlOrientations&) const {
      return ControlReply{true,
                          {std::to_string(UIInterfaceOrientationMaskLandscape),
                           UIInterfaceOrientationMaskNames(UIInterfaceOrientationMaskLandscape)},
                          {}};
    }
  };
  return ControlEncodeReply(std::visit(Answer{}, *decoded));
}

std::unique_ptr<ControlServer> gServer;
Delegate gDelegate;

// One client exchange, driven together with the instance's main context on this one thread.
std::string exchange(const std::string& bytes) {
  // Non-blocking, because client and server share this thread: a blocking recv would wait for a
  // reply that only the main context below can produce.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, gServer->socketPath().c_str(), sizeof address.sun_path - 1);
  FUZZ_CHECK(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0,
             std::string("cannot connect: ") + std::strerror(errno));
  size_t sent = 0;
  bool writing = true;
  std::string reply;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Each round sends what fits, lets the server run, then reads what has arrived.
  for (;;) {
    FUZZ_CHECK(std::chrono::steady_clock::now() < deadline, "no end of the reply within 20 s");
    if (writing) {
      if (sent < bytes.size()) {
        // Without MSG_NOSIGNAL, sending to a connection the server has closed would raise SIGPIPE
        // and end the run.
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<size_t>(n);
        // The instance may answer and close before it has read everything.
        if (n < 0 && errno != EAGAIN) writing = false;
      }
      // Half-closing shows the server the end of the input while the reply can still be read.
      // Empty input skips the send and comes here in the first round.
      if (writing && sent == bytes.size()) {
        ::shutdown(fd, SHUT_WR);
        writing = false;
      }
    }
    g_main_context_iteration(nullptr, FALSE);
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) reply.append(buffer, static_cast<size_t>(n));
    // Zero is the server's close. An error other than EAGAIN ends the exchange too, and the caller
    // compares whatever was read until then.
    if (n == 0 || (n < 0 && errno != EAGAIN)) break;
    // Reached only on EAGAIN, to wait for an event without spinning. After data the loop reads
    // again at once, since more bytes or the close may be there already.
    if (n < 0) g_main_context_iteration(nullptr, TRUE);
  }
  ::close(fd);
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::InitializeContainer();
  ControlServer::Claim claim = ControlServer::claim(fuzz::Container());
  if (auto* failed = std::get_if<ControlServer::Failed>(&claim)) fuzz::Fail("cannot claim: " + failed->reason);
  FUZZ_CHECK(std::holds_alternative<std::unique_ptr<ControlServer>>(claim), "the container is claimed already");
  // The server must outlive this function, since each input opens a new connection to it.
  gServer = std::move(std::get<std::unique_ptr<ControlServer>>(claim));
  gServer->serve(UIApplicationControlHandler(UIApplication::sharedApplication(), gDelegate));
  return 0;
}

// One server takes the inputs in turn, so damage done by one can show as a wrong reply to a later
// one.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::string reply = exchange(bytes);
  std::string expected = expectedReply(bytes);
  FUZZ_CHECK(reply == expected, "for " + Printable(bytes) + " the instance replied " + Printable(reply) +
                                    ", expected " + Printable(expected));
  return 0;
}
