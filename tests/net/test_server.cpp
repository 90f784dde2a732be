#include "tests/net/test_server.h"

#include <gio/gio.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

TestServer::TestServer(bool https) : https_(https) {
  g_autoptr(GError) error = nullptr;
  if (https) {
    std::string pem = std::string(std::getenv("TAVREL_FIXTURES")) + "/net/self_signed.pem";
    g_autoptr(GTlsCertificate) certificate = g_tls_certificate_new_from_file(pem.c_str(), &error);
    if (!certificate) throw std::runtime_error(std::string("cannot read the certificate: ") + error->message);
    server_ = soup_server_new("server-header", "tavrel-test", "tls-certificate", certificate, nullptr);
  } else {
    server_ = soup_server_new("server-header", "tavrel-test", nullptr);
  }
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
  g_object_unref(loopback);
  bool listening =
      soup_server_listen(server_, address, https ? SOUP_SERVER_LISTEN_HTTPS : SoupServerListenOptions(0), &error);
  g_object_unref(address);
  if (!listening) throw std::runtime_error(std::string("cannot listen: ") + error->message);
  GSList* uris = soup_server_get_uris(server_);
  port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  soup_server_add_handler(server_, nullptr, &TestServer::handle, this, nullptr);
}

TestServer::~TestServer() {
  for (Trickle& trickle : trickles_)
    if (trickle.source) g_source_remove(trickle.source);
  for (GIOStream* stream : held_) {
    g_io_stream_close(stream, nullptr, nullptr);
    g_object_unref(stream);
  }
  soup_server_disconnect(server_);
  g_object_unref(server_);
}

std::string TestServer::url(const std::string& path) const {
  return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

void TestServer::handle(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data) {
  auto* self = static_cast<TestServer*>(data);
  self->hits_[path]++;
  std::map<std::string, std::string> headers;
  soup_message_headers_foreach(
      soup_server_message_get_request_headers(message),
      [](const char* name, const char* value, gpointer list) {
        g_autofree char* lower = g_ascii_strdown(name, -1);
        (*static_cast<std::map<std::string, std::string>*>(list))[lower] = value;
      },
      &headers);
  self->headers_[path] = headers;
  self->allHeaders_[path].push_back(headers);
  self->methods_[path] = soup_server_message_get_method(message);
  SoupMessageBody* body = soup_server_message_get_request_body(message);
  g_autoptr(GBytes) bytes = soup_message_body_flatten(body);
  gsize size = 0;
  const char* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  self->bodies_[path] = std::string(text ? text : "", size);
  auto it = self->routes_.find(path);
  if (it == self->routes_.end()) {
    soup_server_message_set_status(message, 404, nullptr);
    return;
  }
  it->second.answer(message);
}

void TestServer::serve(const std::string& path, unsigned status, std::string body,
                       std::map<std::string, std::string> headers) {
  routes_[path].answer = [status, body, headers](SoupServerMessage* message) {
    soup_server_message_set_status(message, status, nullptr);
    SoupMessageHeaders* out = soup_server_message_get_response_headers(message);
    for (const auto& [name, value] : headers) soup_message_headers_replace(out, name.c_str(), value.c_str());
    soup_server_message_set_response(message, "application/octet-stream", SOUP_MEMORY_COPY, body.data(), body.size());
  };
}

void TestServer::redirect(const std::string& path, const std::string& location, unsigned status) {
  routes_[path].answer = [location, status](SoupServerMessage* message) {
    soup_server_message_set_redirect(message, status, location.c_str());
  };
}

void TestServer::raw(const std::string& path, std::string raw, bool hold) {
  routes_[path].answer = [this, raw, hold](SoupServerMessage* message) {
    GIOStream* stream = soup_server_message_steal_connection(message);
    GOutputStream* out = g_io_stream_get_output_stream(stream);
    g_output_stream_write_all(out, raw.data(), raw.size(), nullptr, nullptr, nullptr);
    g_output_stream_flush(out, nullptr, nullptr);
    if (hold) {
      held_.push_back(stream);
      return;
    }
    g_io_stream_close(stream, nullptr, nullptr);
    g_object_unref(stream);
  };
}

void TestServer::echo(const std::string& path) {
  routes_[path].answer = [](SoupServerMessage* message) {
    SoupMessageHeaders* in = soup_server_message_get_request_headers(message);
    const char* who = soup_message_headers_get_one(in, "X-Who");
    const char* type = soup_message_headers_get_one(in, "Content-Type");
    g_autoptr(GBytes) body = soup_message_body_flatten(soup_server_message_get_request_body(message));
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(body, &size));
    std::string text = std::string(soup_server_message_get_method(message)) + " " + (who ? who : "-") + " " +
                       (type ? type : "-") + " " + std::string(data ? data : "", size);
    soup_server_message_set_status(message, 200, nullptr);
    soup_server_message_set_response(message, "text/plain", SOUP_MEMORY_COPY, text.data(), text.size());
  };
}

void TestServer::chunked(const std::string& path, std::string body) {
  routes_[path].answer = [body](SoupServerMessage* message) {
    soup_server_message_set_status(message, 200, nullptr);
    SoupMessageHeaders* out = soup_server_message_get_response_headers(message);
    soup_message_headers_set_encoding(out, SOUP_ENCODING_CHUNKED);
    SoupMessageBody* response = soup_server_message_get_response_body(message);
    for (size_t at = 0; at < body.size(); at += 65536) {
      std::string piece = body.substr(at, 65536);
      soup_message_body_append(response, SOUP_MEMORY_COPY, piece.data(), piece.size());
    }
    soup_message_body_complete(response);
  };
}

void TestServer::trickle(const std::string& path, std::string body, size_t piece, std::chrono::milliseconds interval) {
  routes_[path].answer = [this, body, piece, interval](SoupServerMessage* message) {
    soup_server_message_set_status(message, 200, nullptr);
    soup_message_headers_set_encoding(soup_server_message_get_response_headers(message), SOUP_ENCODING_CHUNKED);
    Trickle& trickle = trickles_.emplace_back(Trickle{message, body, piece});
    trickle.source = g_timeout_add(guint(interval.count()), &TestServer::sendPiece, &trickle);
    // A client that goes away ends the message: nothing more is sent.
    g_signal_connect_swapped(message, "finished", G_CALLBACK(+[](Trickle* ended) {
                               if (ended->source) g_source_remove(ended->source);
                               ended->source = 0;
                               ended->message = nullptr;
                             }),
                             &trickle);
    sendPiece(&trickle);
  };
}

namespace {

// The N of a request's "Range: bytes=N-", when it has that form; else npos.
size_t rangeStart(SoupServerMessage* message) {
  const char* range = soup_message_headers_get_one(soup_server_message_get_request_headers(message), "Range");
  if (!range || !g_str_has_prefix(range, "bytes=") || !g_str_has_suffix(range, "-")) return std::string::npos;
  std::string digits(range + 6, std::strlen(range) - 7);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::string::npos;
  return size_t(std::stoull(digits));
}

}  // namespace

void TestServer::file(const std::string& path, std::string body, bool ranges, std::optional<size_t> cutFirstAfter) {
  auto answered = std::make_shared<int>(0);
  routes_[path].answer = [body, ranges, cutFirstAfter, answered](SoupServerMessage* message) {
    size_t from = ranges ? rangeStart(message) : std::string::npos;
    std::string head, sent = body;
    if (from != std::string::npos && from >= body.size()) {
      head = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(body.size()) + "\r\n";
      sent.clear();
    } else if (from != std::string::npos) {
      head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
             std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) + "\r\n";
      sent = body.substr(from);
    } else {
      head = "HTTP/1.1 200 OK\r\n";
    }
    head += "Content-Length: " + std::to_string(sent.size()) + "\r\nConnection: close\r\n\r\n";
    if (cutFirstAfter && (*answered)++ == 0) sent.resize(std::min(sent.size(), *cutFirstAfter));
    GIOStream* stream = soup_server_message_steal_connection(message);
    GOutputStream* out = g_io_stream_get_output_stream(stream);
    std::string raw = head + sent;
    g_output_stream_write_all(out, raw.data(), raw.size(), nullptr, nullptr, nullptr);
    g_output_stream_flush(out, nullptr, nullptr);
    g_io_stream_close(stream, nullptr, nullptr);
    g_object_unref(stream);
  };
}

gboolean TestServer::sendPiece(gpointer data) {
  auto* trickle = static_cast<Trickle*>(data);
  if (!trickle->message) return G_SOURCE_REMOVE;
  SoupMessageBody* out = soup_server_message_get_response_body(trickle->message);
  size_t size = std::min(trickle->piece, trickle->body.size() - trickle->at);
  soup_message_body_append(out, SOUP_MEMORY_COPY, trickle->body.data() + trickle->at, size);
  trickle->at += size;
  bool complete = trickle->at == trickle->body.size();
  if (complete) {
    soup_message_body_complete(out);
    if (trickle->source) g_source_remove(trickle->source);
    trickle->source = 0;
  }
  // The server pauses a chunked response that has run out of body; this goes on.
  soup_server_message_unpause(trickle->message);
  return G_SOURCE_CONTINUE;  // removed above once complete
}

int TestServer::hits(const std::string& path) const {
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}
std::map<std::string, std::string> TestServer::lastHeaders(const std::string& path) const {
  auto it = headers_.find(path);
  return it == headers_.end() ? std::map<std::string, std::string>{} : it->second;
}
std::string TestServer::lastBody(const std::string& path) const {
  auto it = bodies_.find(path);
  return it == bodies_.end() ? std::string() : it->second;
}
std::string TestServer::lastMethod(const std::string& path) const {
  auto it = methods_.find(path);
  return it == methods_.end() ? std::string() : it->second;
}

std::vector<std::string> TestServer::headerOfEach(const std::string& path, const std::string& name) const {
  std::vector<std::string> values;
  auto it = allHeaders_.find(path);
  if (it == allHeaders_.end()) return values;
  for (const auto& headers : it->second) {
    auto value = headers.find(name);
    values.push_back(value == headers.end() ? std::string() : value->second);
  }
  return values;
}

int UnusedLoopbackPort() {
  GSocket* socket = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
  g_socket_bind(socket, address, false, nullptr);
  GSocketAddress* bound = g_socket_get_local_address(socket, nullptr);
  int port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
  g_object_unref(bound);
  g_object_unref(address);
  g_object_unref(loopback);
  g_socket_close(socket, nullptr);
  g_object_unref(socket);
  return port;
}

bool TurnMainLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, false)) g_usleep(1000);
  }
  return true;
}
