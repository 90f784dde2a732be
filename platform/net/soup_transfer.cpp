// The transfers of libtavrel-net.so: libsoup on the default main context.
#include <libsoup/soup.h>

#include <atomic>

#include "platform/foundation/run_later.h"
#include "platform/net/net_library.h"
#include "platform/net/uri_text.h"

namespace http {

namespace {

constexpr gsize kChunk = 64 * 1024;

// The one session of the process, made on the main context and used only there. It decodes no
// content encodings: the bytes counted and hashed are the bytes published.
SoupSession* session() {
  static SoupSession* instance = [] {
    SoupSession* s = soup_session_new_with_options("user-agent", "Tavrel/1.0 ", "timeout", 0u, nullptr);
    soup_session_remove_feature_by_type(s, SOUP_TYPE_CONTENT_DECODER);
    return s;
  }();
  return instance;
}

bool isRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

class SoupTransfer : public Transfer, public std::enable_shared_from_this<SoupTransfer> {
 public:
  SoupTransfer(Request request, Handlers handlers)
      : request_(std::move(request)), handlers_(std::move(handlers)), cancellable_(g_cancellable_new()) {}
  ~SoupTransfer() override {
    stopTimer();
    g_clear_object(&stream_);
    g_clear_object(&message_);
    g_clear_pointer(&uri_, g_uri_unref);
    g_object_unref(cancellable_);
  }

  void cancel() override {
    cancelled_.store(true);
    g_cancellable_cancel(cancellable_);
  }

  // On the main context.
  void begin() {
    self_ = shared_from_this();
    if (cancelled_.load()) return finish(Status::Coded(kCancelled, "cancelled before it began"));
    g_autoptr(GError) error = nullptr;
    uri_ = g_uri_parse(request_.url.c_str(), kURIParseFlags, &error);
    if (!uri_) return finish(Status::Coded(kBadURL, "not a URL: " + shownURL(request_.url)));
    if (Status problem = schemeProblem(uri_); !problem.ok()) return finish(problem);
    send();
  }

 private:
  // Ok when the request may go to `uri`.
  Status schemeProblem(GUri* uri) {
    std::string scheme = g_uri_get_scheme(uri);
    for (char& c : scheme) c = char(g_ascii_tolower(c));
    if (scheme != "http" && scheme != "https")
      return Status::Coded(kBadURL, "not an http: or https: URL: " + shownURI(uri));
    if (!g_uri_get_host(uri) || !*g_uri_get_host(uri))
      return Status::Coded(kBadURL, "a URL without a host: " + shownURI(uri));
    if (scheme == "http" && !request_.allowHTTP)
      return Status::Coded(kInsecureURL, "an http: URL where only https: is allowed: " + shownURI(uri));
    return Status::OK();
  }

  void send() {
    g_clear_object(&message_);
    message_ = soup_message_new_from_uri(request_.method.c_str(), uri_);
    if (!message_) return finish(Status::Coded(kBadURL, "cannot make a request for " + shownURI(uri_)));
    soup_message_add_flags(message_, SOUP_MESSAGE_NO_REDIRECT);
    SoupMessageHeaders* headers = soup_message_get_request_headers(message_);
    std::string contentType;
    for (const auto& [name, value] : request_.headers) {
      if (g_ascii_strcasecmp(name.c_str(), "content-type") == 0) contentType = value;
      soup_message_headers_replace(headers, name.c_str(), value.c_str());
    }
    if (request_.body) {
      // NOLINTNEXTLINE(clang-analyzer-cplusplus.InnerPointer): operator-> of the optional changes no string.
      g_autoptr(GBytes) body = g_bytes_new(request_.body->data(), request_.body->size());
      soup_message_set_request_body_from_bytes(message_, contentType.empty() ? nullptr : contentType.c_str(), body);
    }
    armTimer();
    soup_session_send_async(session(), message_, G_PRIORITY_DEFAULT, cancellable_, &SoupTransfer::sent, this);
  }

  static void sent(GObject*, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<SoupTransfer*>(data);
    g_autoptr(GError) error = nullptr;
    GInputStream* stream = soup_session_send_finish(session(), result, &error);
    if (!stream) return self->finish(self->errorFrom(error));
    self->stream_ = stream;
    self->responded();
  }

  void responded() {
    unsigned status = soup_message_get_status(message_);
    SoupMessageHeaders* headers = soup_message_get_response_headers(message_);
    if (isRedirect(status)) {
      const char* location = soup_message_headers_get_one(headers, "Location");
      if (redirects_ >= request_.maxRedirects)
        return finish(Status::Coded(kRedirects, "more than " + std::to_string(request_.maxRedirects) +
                                                    " redirects, the last from " + shownURI(uri_)));
      g_autoptr(GError) error = nullptr;
      GUri* next = location ? g_uri_parse_relative(uri_, location, kURIParseFlags, &error) : nullptr;
      if (!next)
        return finish(Status::Coded(kRedirects, "a redirect without a usable Location from " + shownURI(uri_)));
      g_uri_unref(uri_);
      uri_ = next;
      ++redirects_;
      if (Status problem = schemeProblem(uri_); !problem.ok()) return finish(problem);
      // As browsers do: a 303, and a 301 or 302 of a POST, become a GET without a body.
      if (status == 303 || ((status == 301 || status == 302) && request_.method == "POST")) {
        if (request_.method != "HEAD") request_.method = "GET";
        request_.body.reset();
      }
      g_clear_object(&stream_);
      return send();
    }
    Response response;
    response.status = status;
    if (const char* reason = soup_message_get_reason_phrase(message_)) response.reason = reason;
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer list) {
          static_cast<Headers*>(list)->emplace_back(name, value);
        },
        &response.headers);
    if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH)
      response.contentLength = uint64_t(soup_message_headers_get_content_length(headers));
    response.url = shownURI(uri_);
    if (handlers_.onResponse && !handlers_.onResponse(response))
      return finish(Status::Coded(kStopped, "stopped at the response"));
    armTimer();
    read();
  }

  void read() {
    g_input_stream_read_bytes_async(stream_, kChunk, G_PRIORITY_DEFAULT, cancellable_, &SoupTransfer::received, this);
  }

  static void received(GObject*, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<SoupTransfer*>(data);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GBytes) bytes = g_input_stream_read_bytes_finish(self->stream_, result, &error);
    if (!bytes) return self->finish(self->errorFrom(error));
    gsize size = 0;
    const auto* piece = static_cast<const uint8_t*>(g_bytes_get_data(bytes, &size));
    if (size == 0) return self->finish(Status::OK());
    self->armTimer();
    if (self->handlers_.onData && !self->handlers_.onData(piece, size))
      return self->finish(Status::Coded(kStopped, "stopped while receiving"));
    self->read();
  }

  // A failure that the peer's certificate explains: a TLS error as well.
  bool failedOnCertificate(const GError* error) const {
    return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_FAILED) && message_ &&
           soup_message_get_tls_peer_certificate_errors(message_) != 0;
  }

  // Why the request ended with `error`, with its code.
  Status errorFrom(const GError* error) {
    std::string where = " (" + shownURI(uri_) + ")";
    if (timedOut_)
      return Status::Coded(kTimeout,
                           "nothing arrived for " + std::to_string(request_.stallTimeout.count()) + " ms" + where);
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) || cancelled_.load())
      return Status::Coded(kCancelled, "cancelled" + where);
    std::string text = error ? error->message : "unknown error";
    const char* code = kNetwork;
    if ((error && error->domain == G_TLS_ERROR) || failedOnCertificate(error))
      code = kTLS;
    else if (error && error->domain == G_RESOLVER_ERROR)
      code = kHostNotFound;
    else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED))
      code = kRefused;
    else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
      code = kTimeout;
    else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT) ||
             g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED) ||
             g_error_matches(error, G_IO_ERROR, G_IO_ERROR_BROKEN_PIPE) ||
             g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED))
      code = kLost;
    return Status::Coded(code, text + where);
  }

  void armTimer() {
    stopTimer();
    if (request_.stallTimeout.count() <= 0) return;
    timer_ = g_timeout_source_new(guint(std::min<int64_t>(request_.stallTimeout.count(), G_MAXUINT)));
    g_source_set_callback(
        timer_,
        [](gpointer data) {
          auto* self = static_cast<SoupTransfer*>(data);
          self->timedOut_ = true;
          g_cancellable_cancel(self->cancellable_);
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(timer_, g_main_context_default());
  }
  void stopTimer() {
    if (!timer_) return;
    g_source_destroy(timer_);
    g_source_unref(timer_);
    timer_ = nullptr;
  }

  void finish(const Status& end) {
    stopTimer();
    if (stream_) g_input_stream_close_async(stream_, G_PRIORITY_DEFAULT, nullptr, nullptr, nullptr);
    Handlers handlers = std::move(handlers_);
    handlers_ = {};
    if (handlers.onDone) handlers.onDone(end);
    // Last: this may be the last reference.
    std::shared_ptr<SoupTransfer> keep = std::move(self_);
  }

  Request request_;
  Handlers handlers_;
  GCancellable* cancellable_;
  std::atomic<bool> cancelled_{false};
  bool timedOut_ = false;
  int redirects_ = 0;
  GUri* uri_ = nullptr;
  SoupMessage* message_ = nullptr;
  GInputStream* stream_ = nullptr;
  GSource* timer_ = nullptr;
  std::shared_ptr<SoupTransfer> self_;  // from begin() to finish()
};

}  // namespace

std::shared_ptr<Transfer> startSoupTransfer(Request request, Handlers handlers) {
  auto transfer = std::make_shared<SoupTransfer>(std::move(request), std::move(handlers));
  // Always later, also on the main thread, so that no handler runs within the caller.
  RunLater([transfer] { transfer->begin(); });
  return transfer;
}

}  // namespace http
