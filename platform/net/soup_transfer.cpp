// The transfers of libtavrel-net.so: libsoup on the default main context.
#include <libsoup/soup.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/run_later.h"
#include "platform/net/net_library.h"
#include "platform/net/uri_text.h"

namespace http {

namespace {

// The most one read of the body takes: large enough that a fast transfer turns the main loop a few
// times a megabyte, not dozens.
constexpr gsize kChunk = 256 * 1024;
constexpr int kMaxConnections = 128;  // of the session, to all hosts: far above what the limit per host needs

// The one session of the process, made on the main context and used only there. It decodes no
// content encodings: the bytes counted and hashed are the bytes published.
SoupSession* session() {
  static SoupSession* instance = [] {
    SoupSession* s = soup_session_new_with_options("user-agent", "Tavrel/1.0 ", "timeout", 0u, "max-conns-per-host",
                                                   kMaxConnectionsPerHost, "max-conns", kMaxConnections, nullptr);
    soup_session_remove_feature_by_type(s, SOUP_TYPE_CONTENT_DECODER);
    return s;
  }();
  return instance;
}

// Other 3xx codes, such as 304, are not followed: they reach onResponse like any ordinary
// response.
bool isRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string millisecondsText(std::chrono::milliseconds time) { return std::to_string(time.count()) + " ms"; }

// The length the response's Content-Length headers announce (none without one), or why they announce
// none: a value that is not a non-negative decimal number, or two values that differ.
Result<std::optional<uint64_t>> announcedLength(SoupMessageHeaders* headers) {
  std::vector<std::string> values;
  soup_message_headers_foreach(
      headers,
      [](const char* name, const char* value, gpointer list) {
        if (g_ascii_strcasecmp(name, "Content-Length") == 0)
          static_cast<std::vector<std::string>*>(list)->push_back(value);
      },
      &values);
  std::optional<uint64_t> length;
  for (const std::string& value : values) {
    guint64 number = 0;
    if (!g_ascii_string_to_unsigned(value.c_str(), 10, 0, G_MAXUINT64, &number, nullptr))
      return Status::Coded(
          kNetwork, "the server broke the protocol: its Content-Length \"" + value + "\" is not a number of bytes");
    if (length && *length != number)
      return Status::Coded(kNetwork, "the server broke the protocol: two different Content-Length headers (" +
                                         std::to_string(*length) + " and " + value + ")");
    length = number;
  }
  return length;
}

// A timer on the default main context: `fire` runs after `after`, and again each `after` while it
// returns true.
template <class Owner>
GSource* attachTimer(std::chrono::milliseconds after, Owner* owner, bool (Owner::*fire)()) {
  struct Tick {
    Owner* owner;
    bool (Owner::*fire)();
  };
  GSource* source = g_timeout_source_new(guint(std::clamp<int64_t>(after.count(), 1, G_MAXUINT)));
  g_source_set_callback(
      source,
      [](gpointer data) {
        auto* tick = static_cast<Tick*>(data);
        return (tick->owner->*tick->fire)() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      new Tick{owner, fire}, [](gpointer data) { delete static_cast<Tick*>(data); });
  g_source_attach(source, g_main_context_default());
  return source;
}

void dropTimer(GSource*& timer) {
  if (!timer) return;
  g_source_destroy(timer);
  g_source_unref(timer);
  timer = nullptr;
}

class SoupTransfer : public Transfer, public std::enable_shared_from_this<SoupTransfer> {
 public:
  SoupTransfer(Request request, Handlers handlers)
      : request_(std::move(request)), handlers_(std::move(handlers)), cancellable_(g_cancellable_new()) {}
  ~SoupTransfer() override {
    stopTimers();
    g_clear_object(&stream_);
    dropMessage();
    g_clear_pointer(&uri_, g_uri_unref);
    g_object_unref(cancellable_);
  }

  void cancel() override {
    cancelled_.store(true);
    g_cancellable_cancel(cancellable_);
    std::weak_ptr<SoupTransfer> weak = weak_from_this();
    RunLater([weak] {
      if (std::shared_ptr<SoupTransfer> self = weak.lock()) self->endSend();
    });
  }

  // On the main context.
  void begin() {
    self_ = shared_from_this();
    if (cancelled_.load()) return finish(Status::Coded(kCancelled, "cancelled before it began"));
    g_autoptr(GError) error = nullptr;
    uri_ = g_uri_parse(request_.url.c_str(), kURIParseFlags, &error);
    if (!uri_) return finish(Status::Coded(kBadURL, "not a URL: " + shownURL(request_.url)));
    if (Status problem = schemeProblem(uri_); !problem.ok()) return finish(problem);
    if (request_.deadline) deadlineTimer_ = attachTimer(*request_.deadline, this, &SoupTransfer::deadlinePassed);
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
      return Status::Coded(kInsecureURL,
                           "an http: URL where only https: is allowed (allowHTTP: true in the script's options, "
                           "--allow-http for tavrel-device, allows it): " +
                               shownURI(uri));
    return Status::OK();
  }

  void send() {
    dropMessage();
    message_ = soup_message_new_from_uri(request_.method.c_str(), uri_);
    if (!message_) return finish(Status::Coded(kBadURL, "cannot make a request for " + shownURI(uri_)));
    soup_message_add_flags(message_, SOUP_MESSAGE_NO_REDIRECT);
    watchConnection();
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
    waitForConnection();
    // The send holds the transfer: it may end (endSend()) before the send does.
    sending_ = true;
    soup_session_send_async(session(), message_, G_PRIORITY_DEFAULT, cancellable_, &SoupTransfer::sent,
                            new std::shared_ptr<SoupTransfer>(shared_from_this()));
  }

  static void sent(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<SoupTransfer>> hold(static_cast<std::shared_ptr<SoupTransfer>*>(data));
    SoupTransfer* self = hold->get();
    g_autoptr(GError) error = nullptr;
    GInputStream* stream = soup_session_send_finish(session(), result, &error);
    self->sending_ = false;
    if (self->finished_) {
      if (stream) g_object_unref(stream);
      return;
    }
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
    Result<std::optional<uint64_t>> length = announcedLength(headers);
    if (!length.ok())
      return finish(Status::Coded(length.status().code(), length.status().message() + " (" + shownURI(uri_) + ")"));
    if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH) response.contentLength = *length;
    response.url = shownURI(uri_);
    response.redirects = redirects_;
    if (handlers_.onResponse && !handlers_.onResponse(response))
      return finish(Status::Coded(kStopped, "stopped at the response"));
    onWire();
    read();
  }

  // Into the transfer's one buffer, which outlives the read: the transfer ends only once the read has
  // reported (a cancel or a timer cancels it, and it reports that).
  void read() {
    if (!buffer_) buffer_ = std::make_unique_for_overwrite<uint8_t[]>(kChunk);
    g_input_stream_read_async(stream_, buffer_.get(), kChunk, G_PRIORITY_DEFAULT, cancellable_, &SoupTransfer::received,
                              this);
  }

  static void received(GObject*, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<SoupTransfer*>(data);
    g_autoptr(GError) error = nullptr;
    gssize got = g_input_stream_read_finish(self->stream_, result, &error);
    if (got < 0) return self->finish(self->errorFrom(error));
    auto size = gsize(got);
    const uint8_t* piece = self->buffer_.get();
    if (size == 0) return self->finish(Status::OK());
    self->windowBytes_ += size;
    self->onWire();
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
    if (timeout_) return Status::Coded(kTimeout, *timeout_ + where);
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

  // Until the message is on the wire (a connection is being made for it, or it is sent on one), it
  // waits for one of the host's connections, up to queueTimeout.
  void watchConnection() {
    g_signal_connect_swapped(
        message_, "network-event",
        G_CALLBACK(+[](SoupTransfer* self, GSocketClientEvent, GIOStream*, SoupMessage*) { self->onWire(); }), this);
    g_signal_connect_swapped(message_, "starting",
                             G_CALLBACK(+[](SoupTransfer* self, SoupMessage*) { self->onWire(); }), this);
  }
  void dropMessage() {
    if (!message_) return;
    g_signal_handlers_disconnect_by_data(message_, this);
    g_clear_object(&message_);
  }
  void waitForConnection() {
    onWire_ = false;
    dropTimer(rateTimer_);
    dropTimer(timer_);
    if (request_.queueTimeout.count() > 0) timer_ = attachTimer(request_.queueTimeout, this, &SoupTransfer::queued);
  }
  // Something happened on the wire: the stall timer starts again, and the rate is measured from the
  // first time.
  void onWire() {
    if (!onWire_ && request_.minimumRate) {
      windowBytes_ = 0;
      rateTimer_ = attachTimer(request_.minimumRate->during, this, &SoupTransfer::rateChecked);
    }
    onWire_ = true;
    dropTimer(timer_);
    if (request_.stallTimeout.count() > 0) timer_ = attachTimer(request_.stallTimeout, this, &SoupTransfer::stalled);
  }

  // libsoup ends a send that is cancelled while it waits for a connection only once it has one, so
  // the transfer ends here.
  bool queued() {
    return timeOut("waited " + millisecondsText(request_.queueTimeout) + " for a connection to " +
                   g_uri_get_host(uri_) + ", whose " + std::to_string(kMaxConnectionsPerHost) +
                   " connections were all busy; try again later");
  }
  bool stalled() { return timeOut("nothing arrived for " + millisecondsText(request_.stallTimeout)); }
  bool deadlinePassed() {
    return timeOut("the request took longer than its deadline of " + millisecondsText(*request_.deadline));
  }
  bool rateChecked() {
    const MinimumRate& rate = *request_.minimumRate;
    if (double(windowBytes_) * 1000 >= double(rate.bytesPerSecond) * double(rate.during.count())) {
      windowBytes_ = 0;
      return true;
    }
    return timeOut("fewer than " + std::to_string(rate.bytesPerSecond) + " bytes a second arrived over " +
                   millisecondsText(rate.during));
  }
  // Ends the request with kTimeout for `why`; false, to end the timer.
  bool timeOut(std::string why) {
    if (!timeout_) timeout_ = std::move(why);
    g_cancellable_cancel(cancellable_);
    endSend();
    return false;
  }
  // After the cancellable is cancelled: libsoup ends a send that waits for a connection only once it
  // has one, so a transfer whose send has not ended ends here (the send holds it until then).
  void endSend() {
    if (sending_) finish(errorFrom(nullptr));
  }
  void stopTimers() {
    dropTimer(timer_);
    dropTimer(deadlineTimer_);
    dropTimer(rateTimer_);
  }

  void finish(const Status& end) {
    if (finished_) return;
    finished_ = true;
    stopTimers();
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
  std::optional<std::string> timeout_;  // why a timer ended the request
  bool finished_ = false;
  bool sending_ = false;      // soup_session_send_async has not called sent()
  bool onWire_ = false;       // the message has a connection
  uint64_t windowBytes_ = 0;  // what arrived since the minimum rate was last checked
  int redirects_ = 0;
  GUri* uri_ = nullptr;
  SoupMessage* message_ = nullptr;
  GInputStream* stream_ = nullptr;
  std::unique_ptr<uint8_t[]> buffer_;   // what read() reads into
  GSource* timer_ = nullptr;            // the wait for a connection, then the stall timer
  GSource* deadlineTimer_ = nullptr;    // from begin()
  GSource* rateTimer_ = nullptr;        // checks the minimum rate each of its windows, on the wire
  std::shared_ptr<SoupTransfer> self_;  // from begin() to finish()
};

}  // namespace

std::shared_ptr<Transfer> startSoupTransfer(Request request, Handlers handlers) {
  // The queued call holds a reference until begin() takes its own, so the caller may drop the
  // returned pointer without ending the request.
  auto transfer = std::make_shared<SoupTransfer>(std::move(request), std::move(handlers));
  // Always later, also on the main thread, so that no handler runs within the caller.
  RunLater([transfer] { transfer->begin(); });
  return transfer;
}

}  // namespace http
