// fetch as the Fetch and Encoding standards describe it, where the subset applications use meets
// them: the methods and headers it refuses before anything is sent, how it decodes bodies and
// header values, what it reports after a redirect, the cap on bytes under way, and how much memory
// a large body costs. Against a libsoup server in this process that counts every request it sees.
#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "platform/runtime/script_bridge.h"
#include "platform/uikit/ui_kit.h"
#include "platform/web/fetch.h"
#include "tests/support/runtime_harness.h"
#include "tests/support/sanitizer.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_container.h"

namespace {

// Answers each path with its body and headers (written as the bytes given), "/redirect" with a
// redirect to "/text", "/again" with a redirect to itself the first time and "again" after, "/echo"
// with "<method> <X-A header or -> <body>", anything else with 404; counts every request.
class Server {
 public:
  Server() {
    server_ = soup_server_new("server-header", "tavrel-test", nullptr);
    g_autoptr(GInetAddress) loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    g_autoptr(GSocketAddress) address = g_inet_socket_address_new(loopback, 0);
    g_autoptr(GError) error = nullptr;
    if (!soup_server_listen(server_, address, SoupServerListenOptions(0), &error)) ADD_FAILURE() << error->message;
    GSList* uris = soup_server_get_uris(server_);
    port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    soup_server_add_handler(server_, nullptr, &Server::handle, this, nullptr);
  }
  ~Server() {
    soup_server_disconnect(server_);
    g_object_unref(server_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // `body` must outlive the server: it is sent without a copy.
  void serve(const std::string& path, const std::string& body, std::map<std::string, std::string> headers = {}) {
    routes_[path] = {&body, std::move(headers)};
  }
  int requests = 0;

 private:
  struct Route {
    const std::string* body;
    std::map<std::string, std::string> headers;
  };
  static void handle(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data) {
    auto* self = static_cast<Server*>(data);
    self->requests++;
    SoupMessageHeaders* out = soup_server_message_get_response_headers(message);
    if (std::string(path) == "/redirect") {
      soup_server_message_set_redirect(message, 302, "/text");
      return;
    }
    if (std::string(path) == "/again") {
      if (self->again_++ == 0) return soup_server_message_set_redirect(message, 302, "/again");
      soup_server_message_set_status(message, 200, nullptr);
      return soup_server_message_set_response(message, "text/plain", SOUP_MEMORY_STATIC, "again", 5);
    }
    if (std::string(path) == "/echo") {
      const char* a = soup_message_headers_get_one(soup_server_message_get_request_headers(message), "X-A");
      g_autoptr(GBytes) bytes = soup_message_body_flatten(soup_server_message_get_request_body(message));
      gsize size = 0;
      const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      std::string text = std::string(soup_server_message_get_method(message)) + " " + (a ? a : "-") + " " +
                         std::string(data ? data : "", size);
      soup_server_message_set_status(message, 200, nullptr);
      soup_server_message_set_response(message, "text/plain", SOUP_MEMORY_COPY, text.data(), text.size());
      return;
    }
    auto it = self->routes_.find(path);
    if (it == self->routes_.end()) return soup_server_message_set_status(message, 404, nullptr);
    soup_server_message_set_status(message, 200, nullptr);
    for (const auto& [name, value] : it->second.headers) soup_message_headers_replace(out, name.c_str(), value.c_str());
    const std::string& body = *it->second.body;
    soup_server_message_set_response(message, "application/octet-stream", SOUP_MEMORY_STATIC, body.data(), body.size());
  }
  SoupServer* server_ = nullptr;
  int port_ = 0;
  int again_ = 0;  // the requests for "/again"
  std::map<std::string, Route> routes_;
};

// Runs `body`, the text of an async function of `server` (the server's URL), in a start, and returns
// what its promise settles with, as text.
std::string RunCase(const TempContainer& container, const std::string& server, const std::string& body) {
  std::string script = "async function run(server) {\n" + body +
                       "\n}\n"
                       "tavrel.registerComponent('Test', () => {\n"
                       "  run(tavrel.launchOptions.server).then((v) => console.log('case: ' + v + ' :end'),\n"
                       "    (e) => console.log('case: threw ' + e + ' :end'));\n"
                       "});\n";
  std::string path = container.documents() + "/case.js";
  TempContainer::writeFile(path, script);
  StderrCapture log;
  ScriptedDelegate delegate;
  delegate.answerNext(NSURL::fileURLWithPath(path));
  auto bridge = std::make_shared<ScriptBridge>(delegate, NSDictionary{{"server", server}});
  auto root = std::make_shared<RootView>(bridge, "Test", NSDictionary{});
  if (!RunMainLoopUntil([&] { return log.count(" :end") > 0; })) return "no result: " + log.text();
  std::string line = log.linesWith(" :end").front();
  line = line.substr(line.find("case: ") + 6);
  return line.substr(0, line.size() - 5);
}

struct Row {
  const char* name;
  const char* body;      // of `async function run(server)`
  const char* expected;  // what it returns
  bool reachesServer;
};

// `refused(promise)`: "TypeError" when the fetch is refused with one, else what happened.
#define REFUSED                                                                               \
  "const refused = (p) => p.then((r) => 'sent ' + r.status, (e) => e instanceof TypeError ? " \
  "'TypeError' : 'other ' + e);\n"

const Row kRows[] = {
    {"a method that is not a token",
     REFUSED
     "return refused(fetch(server + '/text', {method: 'GET /x HTTP/1.1\\r\\nX-Injected: yes\\r\\n\\r\\nGET'}));",
     "TypeError", false},
    {"CONNECT", REFUSED "return refused(fetch(server + '/text', {method: 'connect'}));", "TypeError", false},
    {"TRACE", REFUSED "return refused(fetch(server + '/text', {method: 'TRACE'}));", "TypeError", false},
    {"TRACK", REFUSED "return refused(fetch(server + '/text', {method: 'track'}));", "TypeError", false},
    {"a header name with CR LF",
     REFUSED "return refused(fetch(server + '/text', {headers: [['X-A\\r\\nX-Injected', 'yes']]}));", "TypeError",
     false},
    {"a header value with CR LF inside",
     REFUSED "return refused(fetch(server + '/text', {headers: {'X-A': 'a\\r\\nX-Injected: yes'}}));", "TypeError",
     false},
    {"a header value with NUL", REFUSED "return refused(fetch(server + '/text', {headers: {'X-A': 'a\\0b'}}));",
     "TypeError", false},
    {"a header value trimmed of whitespace and CR LF",
     "return (await fetch(server + '/echo', {headers: {'X-A': ' \\tv\\r\\n'}})).text();", "GET v ", true},
    {"patch kept as the script wrote it", "return (await fetch(server + '/echo', {method: 'patch'})).text();",
     "patch - ", true},
    {"json with a byte-order mark", "return JSON.stringify(await (await fetch(server + '/bom')).json());", "{\"a\":1}",
     true},
    {"text with a byte-order mark", "return (await (await fetch(server + '/bom')).text()).charCodeAt(0);", "123", true},
    {"a NUL byte in text", "return [...(await (await fetch(server + '/nul')).text())].map((c) => c.charCodeAt(0));",
     "97,0,98", true},
    {"redirected and the final url",
     "const r = await fetch(server + '/redirect'); return r.redirected + ' ' + (r.url === server + '/text');",
     "true true", true},
    {"redirected by a redirect back to the same url",
     "const r = await fetch(server + '/again');"
     "return r.redirected + ' ' + (r.url === server + '/again') + ' ' + (await r.text());",
     "true true again", true},
};

class FetchStandards : public testing::TestWithParam<Row> {};

TEST_P(FetchStandards, Case) {
  const Row& row = GetParam();
  TempContainer container;
  Server server;
  static const std::string text = "hello", bom = "\xEF\xBB\xBF{\"a\":1}", nul("a\0b", 3);
  server.serve("/text", text);
  server.serve("/bom", bom);
  server.serve("/nul", nul);
  EXPECT_EQ(RunCase(container, server.url(), row.body), row.expected);
  if (!row.reachesServer) {
    EXPECT_EQ(server.requests, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, FetchStandards, testing::ValuesIn(kRows), [](const auto& info) {
  std::string name;
  for (const char* c = info.param.name; *c; ++c) name += g_ascii_isalnum(*c) ? *c : '_';
  return name;
});

// Bodies larger than the pieces text() decodes them in (256 KiB): sequences cut at a piece's end, a
// BOM, NUL and ill-formed bytes at the boundary, ASCII and non-ASCII pieces mixed. text() must equal
// TextDecoder's decode of the whole arrayBuffer() of the same body, which decodes it in one go.
TEST(FetchPieces, TextAcrossPieceBoundariesIsTheWholeDecode) {
  TempContainer container;
  Server server;
  const size_t piece = 256u << 10;
  auto around = [&](size_t at, const std::string& middle) {
    std::string body(at, 'a');
    return body + middle + std::string(1000, 'z');
  };
  static const std::vector<std::pair<const char*, std::string>> bodies = {
      {"two-byte sequence cut at the end", around(piece - 1, "\xC3\xA9")},
      {"three-byte sequence cut at the end", around(piece - 2, "\xE2\x82\xAC")},
      {"four-byte sequence cut at the end", around(piece - 3, "\xF0\x9F\x98\x80")},
      {"a truncated sequence at the end", around(piece - 1, "\xE2\x82")},
      {"a lone continuation byte after it", around(piece, "\x80\x80")},
      {"a NUL at the end", around(piece - 1, std::string(1, '\0'))},
      {"a byte-order mark and exactly one piece", "\xEF\xBB\xBF" + std::string(piece - 3, 'b')},
      {"exactly two pieces", std::string(2 * piece, 'c')},
      {"non-ASCII throughout",
       [] {
         std::string s;
         while (s.size() < 3 * (256u << 10)) s += "\xD0\x96\xE2\x82\xAC\xF0\x9F\x98\x80x";
         return s;
       }()},
      {"ill-formed throughout", std::string(300000, '\xFF')},
      {"a body ending in a cut sequence", std::string(piece + 5, 'd') + "\xF0\x9F"},
  };
  for (size_t i = 0; i < bodies.size(); ++i) server.serve("/b" + std::to_string(i), bodies[i].second);
  for (size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE(bodies[i].first);
    std::string path = "server + '/b" + std::to_string(i) + "'";
    std::string seen =
        RunCase(container, server.url(),
                "const text = await (await fetch(" + path +
                    ")).text();"
                    "const whole = new TextDecoder().decode(await (await fetch(" +
                    path +
                    ")).arrayBuffer());"
                    "if (text === whole) return 'same';"
                    "let at = 0; while (text[at] === whole[at]) at++;"
                    "return 'differs at ' + at + ' of ' + whole.length + ': ' + text.charCodeAt(at) + ' for ' +"
                    "whole.charCodeAt(at);");
    EXPECT_EQ(seen, "same");
  }
}

// At the cap on bytes in flight a fetch is refused with a TypeError that names the cap.
TEST(FetchCap, ABodyPastTheCapIsRefused) {
  TempContainer container;
  Server server;
  static const std::string text = "hello";
  server.serve("/text", text);
  Fetch::setMaxBytesInFlightForTesting(4);
  std::string seen = RunCase(container, server.url(),
                             "try { await fetch(server + '/text'); return 'resolved'; }"
                             "catch (e) { return (e instanceof TypeError) + ' ' + e.message; }");
  Fetch::setMaxBytesInFlightForTesting(Fetch::kMaxBytesInFlight);
  EXPECT_EQ(seen.rfind("true fetch failed: ", 0), 0u) << seen;
  EXPECT_NE(seen.find("more than 4 bytes"), std::string::npos) << seen;
}

// The peak resident memory since the last reset, and the resident memory now, in bytes.
uint64_t StatusField(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::string(field).size())) * 1024;
  return 0;
}
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The memory a large body costs: the peak over the resident memory before, for one text() and for
// four arrayBuffer() at once, as a multiple of the body's size. The body is held once, in the form the
// script reads: bytes until text() decodes them into a string, bytes alone for arrayBuffer().
// TAVREL_FETCH_MEMORY_MIB sets the size (16 MiB unless set). Sanitizers hold freed memory back, so
// the bound holds without them only.
TEST(FetchMemory, APeakBoundedByTheBody) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer keeps freed memory resident";
  const char* mib = std::getenv("TAVREL_FETCH_MEMORY_MIB");
  const size_t size = size_t(mib ? std::atoi(mib) : 16) << 20;
  TempContainer container;
  Server server;
  static std::string big;
  big.assign(size, 'x');
  server.serve("/big", big);
  struct Case {
    const char* name;
    const char* body;
    double bound;  // the peak over the memory before, in body sizes
  };
  const Case cases[] = {
      {"one text()", "return (await (await fetch(server + '/big')).text()).length;", 8},
      {"four arrayBuffer() at once",
       "const all = await Promise.all([1, 2, 3, 4].map(async () => (await fetch(server + '/big')).arrayBuffer()));"
       "return all.reduce((sum, b) => sum + b.byteLength, 0) / 4;",
       8},
  };
  for (const Case& c : cases) {
    uint64_t before = StatusField("VmRSS:");
    ResetPeak();
    EXPECT_EQ(RunCase(container, server.url(), c.body), std::to_string(size)) << c.name;
    double peak = double(StatusField("VmHWM:") - before) / double(size);
    std::cout << c.name << ": " << (size >> 20) << " MiB body, peak " << (StatusField("VmHWM:") >> 20) << " MiB, "
              << peak << " body sizes over the " << (before >> 20) << " MiB before\n";
    EXPECT_LT(peak, c.bound) << c.name;
  }
}

}  // namespace
