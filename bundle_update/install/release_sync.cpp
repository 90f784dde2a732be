/*
 * Asks a host for the signed manifest of a channel, decides whether this device takes a release
 * from it and, for a sync, puts that release in place and enters it in the bundle record. A Flow
 * carries one request through a chain of callbacks: key list, manifest, decision, then assembly
 * and record, each step starting the next. It begins with what release_state kept and the keys in
 * the package, and a manifest checked recently enough skips the network. Failures of earlier
 * starts are noted before anything else, because the decision leaves out content that failed here.
 * noteFailures and situation read the same record and notes without a flow.
 */
#include "bundle_update/install/release_sync.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <set>

#include "bundle_update/install/bundle_installer.h"
#include "bundle_update/install/release_assembly.h"
#include "bundle_update/install/release_cleanup.h"
#include "bundle_update/install/release_offer.h"
#include "bundle_update/install/release_state.h"
#include "bundle_update/record/bundle_layout.h"
#include "bundle_update/record/bundle_record.h"
#include "bundle_update/record/start_history.h"
#include "platform/foundation/ns_bundle.h"
#include "platform/foundation/regular_file.h"
#include "platform/foundation/text_escaping.h"
#include "platform/net/sha256.h"

namespace release_sync {

namespace {

constexpr size_t kMaxKeyFileBytes = 64 * 1024;
// folderOf puts this before a release's id. With another prefix, releases installed earlier would
// no longer be found in their own folder.
constexpr const char* kReleasePrefix = "release-";

// Wall-clock seconds, since checkedAt is stored and compared after a restart, which a monotonic
// clock would not survive. GLib counts microseconds, so 1700000000500000 gives 1700000000.
int64_t now() { return g_get_real_time() / G_USEC_PER_SEC; }

// Paths are appended to the result directly, so "host/app" must become "host/app/"; a URL that
// ends in a slash stays as it is.
std::string withSlash(std::string url) {
  if (url.empty() || url.back() != '/') url += '/';
  return url;
}

// The package's key file `name`: no keys when it is not there.
Result<std::vector<minisign::PublicKey>> keysIn(const std::string& name) {
  std::string path = NSBundle::mainBundle().bundlePath() + "/" + name;
  Result<std::string> text = ReadRegularFile(path, kMaxKeyFileBytes);
  if (!text.ok()) {
    // A missing file alone means no keys. Any other read error is passed on, so that an unreadable
    // key file is not mistaken for a package without one.
    if (IsNoSuchFile(text.status())) return std::vector<minisign::PublicKey>{};
    return text.status().withContext("cannot read " + path + ": ");
  }
  Result<std::vector<minisign::PublicKey>> keys = minisign::parsePublicKeys(*text);
  if (!keys.ok()) return keys.status().withContext(path + ": ");
  return keys;
}

// The SHA-256 and size of a regular file, read in pieces.
Result<std::pair<std::string, uint64_t>> hashFile(const std::string& path) {
  // The whole content is in memory while it is hashed, with kMaxBundleBytes given as the bound of
  // the read. This is the costly step behind contentOf and heldFiles.
  Result<std::string> contents = ReadRegularFile(path, bundle_layout::kMaxBundleBytes);
  if (!contents.ok()) return contents.status();
  unsigned char digest[net::kSha256Bytes];
  if (Status hashed = net::sha256(contents->data(), contents->size(), digest); !hashed.ok()) return hashed;
  return std::make_pair(HexText(digest, sizeof digest), uint64_t(contents->size()));
}

// Without a bundles folder, the paths built from this lead nowhere, so reading them fails and the
// callers treat the content as unknown; an empty string would have made them paths from the root.
std::string bundlesFolder() { return bundle_layout::bundlesFolder().value_or("/nonexistent"); }

std::string bundlePathOf(const std::string& folder) {
  return bundlesFolder() + "/" + folder + "/" + bundle_layout::kBundleFile;
}

// The text is copied into the returned string before g_autofree releases it. Units are decimal:
// 1500 bytes read as 1.5 kB.
std::string sizeText(uint64_t bytes) {
  g_autofree char* text = g_format_size(bytes);
  return text;
}

// The content key of what the bundle name `name` holds: the built-in bundle's, a release folder's as
// noted when it was installed, else that of its one bundle file (a folder of the earlier flow with the
// same file is taken as that release).
std::optional<std::string> contentOf(const std::string& name) {
  // A stand-alone Release filled with just what identifies the content, so that the key comes from
  // the same contentKey as a manifest's releases and the two can be compared.
  release::Release r;
  if (name == bundle_record::builtInName()) {
    std::optional<NSURL> builtIn = bundle_record::builtInLocation();
    if (!builtIn || !builtIn->path()) return std::nullopt;
    Result<std::pair<std::string, uint64_t>> hashed = hashFile(*builtIn->path());
    // No value means that the content could not be told, not that it differs. Callers choose what
    // that means: mayFallBackTo allows such a bundle, holder does not count it as a match.
    if (!hashed.ok()) return std::nullopt;
    r.builtInSha256 = hashed->first;
  } else {
    // The noted key is taken without reading the folder, which spares hashing a whole release;
    // holder therefore asks madeBy as well before it relies on a folder.
    if (Result<std::optional<release_state::Installed>> noted = release_state::installedIn(name); noted.ok() && *noted)
      return (*noted)->contentKey;
    Result<std::pair<std::string, uint64_t>> hashed = hashFile(bundlePathOf(name));
    if (!hashed.ok()) return std::nullopt;
    r.files.push_back({bundle_layout::kBundleFile, hashed->first, hashed->second, {}});
  }
  Result<std::string> key = release::contentKey(r);
  if (!key.ok()) return std::nullopt;
  return *key;
}

// Narrows the verification codes to the reasons a check reports. An unsigned document, an unknown
// key and a bad signature all become "untrusted", while the exact code stays in Check::code; a
// code not listed here gives "invalid".
std::string reasonOfRefusal(const std::string& code) {
  if (code == release::kExpired) return "manifest-expired";
  if (code == release::kOlder) return "manifest-older";
  if (code == release::kConflict) return "manifest-conflict";
  if (code == release::kUnsigned || code == release::kUnknownKey || code == release::kBadSignature) return "untrusted";
  return "invalid";
}

// Covers failures of the connection. An answer such as 503 is not among them: the transfer itself
// ended well, so the status goes to the step that asked, which fails without a retry.
bool isRetryable(const Status& status) {
  const std::string& c = status.code();
  return c == http::kRefused || c == http::kLost || c == http::kTimeout || c == http::kNetwork ||
         c == http::kHostNotFound;
}

// One document from the host, conditionally.
struct Fetched {
  // Stays 0 until the response headers arrive.
  unsigned status = 0;
  std::string body;
  std::optional<std::string> etag, lastModified;
};

// HTTP header names ignore case, so "etag" matches "ETag". The first match wins when a header is
// repeated.
std::optional<std::string> header(const http::Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (g_ascii_strcasecmp(key.c_str(), std::string(name).c_str()) == 0) return value;
  return std::nullopt;
}

// The flow of one check or sync: a chain of steps on the main context, ended once by finish().
class Flow : public Operation, public std::enable_shared_from_this<Flow> {
 public:
  Flow(Options options, bool syncing) : options_(std::move(options)), syncing_(syncing) {
    options_.url = withSlash(options_.url);
  }

  // The callbacks must be set before begin(), which can reach the end of the flow before it
  // returns. `checked` ends a check and `synced` a sync; an empty one is skipped.
  std::function<void(const Result<Check>&)> checked;
  std::function<void(const Result<Synced>&)> synced;
  std::function<void(const std::string&)> stage;
  std::function<void(const bundle_install::Progress&)> progress;

  // Loads what the later steps rely on, in order: failures into the store that decide() reads, the
  // package's keys, then the stored manifest and key list. Trouble noting failures is only logged,
  // but an unreadable store ends the flow with kState.
  void begin() {
    if (syncing_ && stage) stage("checking");
    if (Status noted = noteFailures(); !noted.ok()) g_warning("release state: %s", noted.message().c_str());
    Result<release::Trust> trust = packageTrust();
    if (!trust.ok()) return fail(trust.status());
    trust_ = std::move(trust).value();
    Result<std::optional<release_state::Channel>> stored = release_state::channel(options_.channel);
    if (!stored.ok()) return fail(Status::Coded(kState, stored.status().message()));
    stored_ = std::move(stored).value();
    Result<std::optional<release_state::KeyList>> keys = release_state::keyList();
    if (!keys.ok()) return fail(Status::Coded(kState, keys.status().message()));
    storedKeys_ = std::move(keys).value();
    if (storedKeys_) {
      // The stored list is verified again on each flow, against the keys of the package now
      // running, so an application update that changes those keys also changes which list counts.
      // There is no earlier list to compare it with, hence no Seen.
      Result<release::KeyList> list = release::verifyKeyList(storedKeys_->document, trust_, std::nullopt);
      if (list.ok()) keyList_ = std::move(list).value();
    }
    // With a minInterval of 600 seconds, a manifest checked at 1000 is used again at 1500 (500 <
    // 600) and asked for again at 1600. The stored document still goes through full verification
    // in decideOn, so an expiry is noticed without the network; `force` skips this shortcut.
    if (stored_ && !options_.force && now() - stored_->checkedAt < options_.minInterval.count()) {
      answer_.fromCache = true;
      return decideOn(stored_->document);
    }
    fetchKeyList();
  }

  // Any thread: the flow runs on the main context, a script's cancel comes from its module's queue.
  void cancel() override {
    // The flag is set before the slots are read, while hold() fills a slot before it reads the
    // flag. Whichever comes first, an operation that is just starting is cancelled by one side or
    // the other.
    cancelled_ = true;
    std::shared_ptr<http::Transfer> transfer;
    std::shared_ptr<release_assembly::Assembly> assembly;
    {
      std::lock_guard lock(runningMutex_);
      transfer = transfer_;
      assembly = assembly_;
    }
    // Called after the lock is released: a cancel that ends the operation at once would come back
    // through hold(), which takes the same non-recursive mutex.
    if (transfer) transfer->cancel();
    if (assembly) assembly->cancel();
  }

 private:
  // GETs `path` of the published folder with the validators of the copy kept.
  void fetch(const std::string& path, const std::optional<std::string>& etag,
             const std::optional<std::string>& lastModified, size_t maxBytes,
             std::function<void(const Result<Fetched>&)> done, int attempt = 0) {
    // Catches a cancel that came between two steps or during the wait before a retry, when there
    // is no transfer to cancel. The flow then ends here, once that wait is over.
    if (cancelled_) return fail(Status::Coded(http::kCancelled, "cancelled"));
    http::Request request;
    request.url = options_.url + path;
    request.allowHTTP = options_.allowHTTP;
    request.stallTimeout = options_.timeout;
    // The validators let the host answer 304 without a body. They belong to the stored document,
    // so they are sent only when one is kept.
    if (etag) request.headers.emplace_back("If-None-Match", *etag);
    if (lastModified) request.headers.emplace_back("If-Modified-Since", *lastModified);
    auto fetched = std::make_shared<Fetched>();
    auto self = shared_from_this();
    http::Handlers handlers;
    handlers.onResponse = [fetched](const http::Response& response) {
      fetched->status = response.status;
      fetched->etag = header(response.headers, "ETag");
      fetched->lastModified = header(response.headers, "Last-Modified");
      return true;
    };
    handlers.onData = [fetched, maxBytes](const uint8_t* data, size_t size) {
      // Up to one byte more than the limit is kept, so that verification can see that a document
      // is too long. With a limit of 100, a body may reach 101 bytes; the piece that would make it
      // 102 is dropped whole and ends the transfer.
      if (fetched->body.size() + size > maxBytes + 1) return false;
      fetched->body.append(reinterpret_cast<const char*>(data), size);
      return true;
    };
    handlers.onDone = [self, fetched, path, etag, lastModified, maxBytes, done, attempt](const Status& end) {
      // Empties the slot first, so that a later cancel does not reach a finished transfer and the
      // flow no longer holds on to it.
      self->hold(self->transfer_, {});
      // A transfer stopped by onData counts as answered: what was collected goes on to the next
      // step, whose verification judges it.
      if (end.ok() || end.code() == http::kStopped) return done(*fetched);
      if (self->cancelled_ || !isRetryable(end) || attempt >= self->options_.retries) return done(end);
      // Back off, with jitter, so that devices that failed together do not come back together.
      static thread_local std::minstd_rand random(std::random_device{}());
      double jitter = 0.5 + std::uniform_real_distribution<double>(0, 1)(random);
      // The wait doubles with each attempt and is spread from half to one and a half times. With a
      // retryDelay of 1000 ms, attempt 2 gives 4000 ms, so between 2000 and 6000 ms. The exponent
      // stops at 10, which keeps the shift and the wait bounded however many retries are allowed.
      auto delay = std::chrono::milliseconds(
          int64_t(double(self->options_.retryDelay.count()) * double(1 << std::min(attempt, 10)) * jitter));
      // GLib takes a plain function and a pointer, so the closure lives on the heap and belongs to
      // the timer, whose destroy function deletes it. The captured `self` keeps the flow alive
      // while no transfer is running.
      g_timeout_add_full(G_PRIORITY_DEFAULT, guint(delay.count()), &Flow::retryLater,
                         new std::function<void()>([self, path, etag, lastModified, maxBytes, done, attempt] {
                           self->fetch(path, etag, lastModified, maxBytes, done, attempt + 1);
                         }),
                         [](gpointer f) { delete static_cast<std::function<void()>*>(f); });
    };
    // Goes through hold() so that a cancel made while the transfer was being started still reaches
    // it.
    hold(transfer_, http::start(std::move(request), std::move(handlers)));
  }

  // Returning G_SOURCE_REMOVE makes the timer fire once; GLib then runs the destroy function,
  // which frees the closure and its reference to the flow.
  static gboolean retryLater(gpointer f) {
    (*static_cast<std::function<void()>*>(f))();
    return G_SOURCE_REMOVE;
  }

  // Comes before the manifest because the list has a say in which keys may sign it. Each outcome
  // that does not fail the flow ends in fetchManifest().
  void fetchKeyList() {
    auto self = shared_from_this();
    std::optional<std::string> etag, lastModified;
    if (storedKeys_) etag = storedKeys_->etag, lastModified = storedKeys_->lastModified;
    fetch(release::kKeyListFile, etag, lastModified, release::kMaxKeyListBytes, [self](const Result<Fetched>& got) {
      if (!got.ok()) return self->fail(got.status().withContext("the key list: "));
      if (got->status == 304 && self->storedKeys_) {
        // Unchanged: the list verified at the start of the check stands.
      } else if (got->status == 200) {
        std::optional<release::Seen> seen;
        // The stored sequence and digest let verification recognise a list older than the one
        // kept, or another list under the same sequence.
        if (self->storedKeys_) seen = release::Seen{self->storedKeys_->sequence, self->storedKeys_->sha256};
        Result<release::KeyList> list = release::verifyKeyList(got->body, self->trust_, seen);
        if (list.ok()) {
          // Saved with its headers once verified, and put into keyList_ last, so that the manifest
          // fetched next is checked with the new keys.
          Result<std::string> digest = release::documentDigest(got->body);
          if (!digest.ok()) return self->fail(digest.status());
          Result<bool> saved =
              release_state::saveKeyList({list->sequence, *digest, got->body, got->etag, got->lastModified});
          if (!saved.ok()) return self->fail(Status::Coded(kState, saved.status().message()));
          self->keyList_ = std::move(list).value();
        } else if (list.status().code() != release::kOlder) {
          // A key list that does not verify changes nothing: the manifest is checked with the keys known.
          g_warning("release key list refused: %s", list.status().message().c_str());
        }
      } else if (got->status != 404) {
        // A 404 is accepted: a host need not publish a key list, and the flow goes on with the
        // package's keys and the stored list, if there is one. A 304 when nothing is stored also
        // ends here, as there is no copy it could refer to.
        return self->fail(Status::Coded(kHTTPStatus, "the key list " +
                                                         http::shownURL(self->options_.url + release::kKeyListFile) +
                                                         " answered " + std::to_string(got->status)));
      }
      self->fetchManifest();
    });
  }

  std::string manifestPath() const {
    return std::string(release::kChannelsFolder) + "/" + options_.channel + release::kSignedSuffix;
  }

  // Three answers lead on: 304 decides on the stored copy, 404 ends with an answer rather than an
  // error, and 200 is verified as a fresh document.
  void fetchManifest() {
    auto self = shared_from_this();
    std::optional<std::string> etag, lastModified;
    if (stored_) etag = stored_->etag, lastModified = stored_->lastModified;
    fetch(manifestPath(), etag, lastModified, release::kMaxManifestBytes, [self](const Result<Fetched>& got) {
      if (!got.ok()) return self->fail(got.status().withContext("the manifest: "));
      if (got->status == 304 && self->stored_) {
        self->answer_.unchanged = true;
        // Moves checkedAt forward, so that minInterval counts from this check and not from the
        // last time the manifest changed.
        if (Status noted = release_state::noteChecked(self->options_.channel, now()); !noted.ok())
          return self->fail(Status::Coded(kState, noted.message()));
        return self->decideOn(self->stored_->document);
      }
      if (got->status == 404) {
        // Built anew instead of from answer_, and the stored manifest is left alone: a channel
        // missing from the host now may come back, and its sequence must still be known then.
        Check none;
        none.reason = "no-manifest";
        none.message = "the host has no manifest for the channel " + JsonQuoted(self->options_.channel) + " (" +
                       http::shownURL(self->options_.url + self->manifestPath()) + ")";
        return self->finishCheck(std::move(none));
      }
      if (got->status != 200)
        return self->fail(Status::Coded(kHTTPStatus, "the manifest " +
                                                         http::shownURL(self->options_.url + self->manifestPath()) +
                                                         " answered " + std::to_string(got->status)));
      // Held here until decideOn has verified the body. Storing the headers of a refused document
      // would make the host answer 304 for something this device never kept.
      self->fetchedEtag_ = got->etag;
      self->fetchedLastModified_ = got->lastModified;
      self->decideOn(got->body, true);
    });
  }

  // Worked out when asked for, not in begin(), because fetchKeyList() may have replaced keyList_
  // in between.
  std::vector<minisign::PublicKey> trustedKeys() const { return release::trustedReleaseKeys(trust_, keyList_); }

  // Verifies `document` (fresh from the host, or the copy kept), keeps a fresh one, and decides.
  void decideOn(const std::string& document, bool fresh = false) {
    release::Expectation expectation{options_.channel, now(), 3600, std::nullopt};
    // Only a fresh document is compared with the stored one, to refuse a lower sequence or another
    // text under the same sequence. The stored copy would merely be compared with itself.
    if (fresh && stored_) expectation.seen = release::Seen{stored_->sequence, stored_->sha256};
    Result<release::Manifest> manifest = release::verifyManifest(document, trustedKeys(), keyList_, expectation);
    if (!manifest.ok()) {
      // A refusal with a code is an answer, with a reason the caller can show, and nothing of the
      // document is stored. An error without a code ends the flow as a failure instead.
      Check refused;
      refused.code = manifest.status().code();
      refused.reason = reasonOfRefusal(refused.code.value_or(""));
      refused.message = manifest.status().message();
      if (refused.code->empty()) return fail(manifest.status());
      return finishCheck(std::move(refused));
    }
    if (fresh) {
      Result<std::string> digest = release::documentDigest(document);
      if (!digest.ok()) return fail(digest.status());
      // Reached after verification, so the store receives verified documents. The current time as
      // checkedAt starts a new minInterval.
      release_state::Channel kept{manifest->sequence, *digest, document, fetchedEtag_, fetchedLastModified_, now()};
      Result<bool> saved = release_state::saveChannel(options_.channel, kept);
      if (!saved.ok()) return fail(Status::Coded(kState, saved.status().message()));
    }
    manifest_ = std::move(manifest).value();
    decide();
  }

  // Whether the release flow may fall back to `name`: not to a release that is withdrawn in the
  // channel or failed here.
  bool mayFallBackTo(const std::string& name) const {
    // The built-in bundle is allowed without a look at its content, even if that content failed or
    // was withdrawn, so there is something left to fall back to.
    if (name == bundle_record::builtInName()) return true;
    std::optional<std::string> content = contentOf(name);
    if (!content) return true;
    // Compares content, not names: if the files of "v2" failed here, a folder that holds the same
    // files as "v3" is refused too. This needs failed_ and manifest_ to be filled, as decide() and
    // decideOn() do before this is first called.
    if (failed_.count(*content)) return false;
    for (const release::Release& r : manifest_.releases)
      if (r.withdrawn) {
        Result<std::string> key = release::contentKey(r);
        if (key.ok() && *key == *content) return false;
      }
    return true;
  }

  // Gathers what the device knows about itself, leaves the choice to release_offer::decide and
  // turns the decision into a Check. It runs once in a flow, after manifest_ is set.
  void decide() {
    Result<std::vector<std::pair<std::string, release_state::Failure>>> failures = release_state::failures();
    if (!failures.ok()) return fail(Status::Coded(kState, failures.status().message()));
    for (const auto& [key, failure] : *failures) failed_.insert(key);
    Result<std::string> id = release_state::deviceId();
    if (!id.ok()) return fail(Status::Coded(kState, id.status().message()));
    Result<std::optional<std::string>> override = release_state::rolloutOverride();
    if (!override.ok()) return fail(Status::Coded(kState, override.status().message()));

    release_offer::Device device;
    device.binaryVersion = bundle_record::binaryVersion();
    device.deviceId = *id;
    device.failedContent = failed_;
    // An empty `running` stands for the built-in bundle. The value is absent when the content
    // cannot be read.
    device.runningContent = contentOf(options_.running.empty() ? bundle_record::builtInName() : options_.running);
    device.rolloutOverride = *override;
    Result<release_offer::Decision> decision = release_offer::decide(manifest_, device);
    if (!decision.ok()) return fail(decision.status());

    // A withdrawal learnt now takes a withdrawn old bundle out of the record.
    Result<bool> dropped = bundle_record::dropOld([this](const std::string& name) { return mayFallBackTo(name); });
    if (!dropped.ok()) g_warning("release flow: %s", dropped.status().message().c_str());

    // Takes over the fromCache or unchanged mark set by the earlier steps; the rest is filled in
    // from the decision.
    Check check = std::move(answer_);
    check.reason = release_offer::reasonName(decision->reason);
    check.message = decision->message;
    check.sequence = manifest_.sequence;
    if (decision->release) check.release = *decision->release;
    if (decision->newest) check.newest = *decision->newest;
    if (decision->running) check.running = decision->running->id;
    if (decision->reason == release_offer::Reason::offered) {
      const release::Release& offer = *decision->release;
      // Installed already, waiting for the next start.
      Result<bundle_record::Record> record = bundle_record::read();
      std::string folder = offer.isBuiltIn() ? bundle_record::builtInName() : folderOf(offer);
      // With "release-v2" current in the record while "release-v1" runs, an offer of v2 becomes
      // "pending". That also keeps a sync from installing it again, since finishCheck goes on to
      // install only for "offered". If the record cannot be read, the offer stands.
      if (record.ok() && record->current == folder && options_.running != folder) {
        check.reason = "pending";
        check.message = offer.id + " is installed and runs at the next start";
      } else {
        // Content held under any folder costs no download, since its files can be copied.
        // Otherwise the files already on the device are left to wireBytes to take into account.
        check.downloadBytes = held(offer) ? 0 : release_assembly::wireBytes(offer, heldFiles());
      }
    }
    // A folder that holds the offer's content is copied from, not fetched: it may go at a later check.
    if (check.reason != "offered" || !held(*check.release)) tidyUp();
    finishCheck(std::move(check));
  }

  // --- Cleanup: only once the running bundle is the confirmed current one, so that no rollback of
  // this start needs what goes (and before a download, which then finds the space).
  void tidyUp() const {
    // An empty `running` and a record without a current bundle both mean the built-in one, so the
    // two can be compared as names.
    const std::string runs = options_.running.empty() ? bundle_record::builtInName() : options_.running;
    Result<bundle_record::Record> record = bundle_record::read();
    if (!record.ok() || record->current.value_or(bundle_record::builtInName()) != runs || record->retryValue() != -1)
      return;
    Result<release_cleanup::Outcome> cleaned = release_cleanup::cleanUp(options_.keepBytes, runs);
    if (!cleaned.ok()) return g_warning("release cleanup: %s", cleaned.status().message().c_str());
    for (const std::string& warning : cleaned->warnings) g_warning("release cleanup: %s", warning.c_str());
    // What was removed is held no more.
    if (!cleaned->removed.empty()) held_.reset();
    if (!cleaned->removed.empty())
      g_message("release cleanup: removed %zu release folders, %s", cleaned->removed.size(),
                sizeText(cleaned->freed).c_str());
  }

  // The name of a folder that holds `release`'s content, its own first.
  std::optional<std::string> holder(const release::Release& r) const {
    // Prefers the release's own folder, because install() can use that one in place, then looks at
    // the other noted folders. The running bundle comes last and needs no madeBy, so a folder of
    // the earlier flow with the same single file also counts.
    Result<std::string> key = release::contentKey(r);
    if (!key.ok()) return std::nullopt;
    std::string own = folderOf(r);
    if (contentOf(own) == *key && bundle_installer::madeBy(own)) return own;
    Result<std::vector<release_state::Installed>> all = release_state::installed();
    if (all.ok())
      for (const release_state::Installed& i : *all)
        if (i.contentKey == *key && i.folder != own && bundle_installer::madeBy(i.folder)) return i.folder;
    if (!options_.running.empty() && options_.running != bundle_record::builtInName() &&
        contentOf(options_.running) == *key)
      return options_.running;
    return std::nullopt;
  }
  bool held(const release::Release& r) const { return r.isBuiltIn() || holder(r).has_value(); }

  void finishCheck(Check check) {
    // Where the answers of a check and of the checking half of a sync meet. A plain check ends
    // here, a sync without an offer ends with installed unset, and a sync with an offer goes on to
    // install().
    if (!syncing_ || check.reason != "offered") {
      if (syncing_) {
        Synced nothing;
        nothing.check = std::move(check);
        return finishSync(nothing);
      }
      return finish(Result<Check>(std::move(check)));
    }
    synced_.check = std::move(check);
    install();
  }

  // Takes the cheapest way that works: the built-in bundle needs just the record, a complete
  // folder of its own is used again, and anything else is assembled.
  void install() {
    const release::Release& offer = *synced_.check.release;
    if (offer.isBuiltIn()) return record(bundle_record::builtInName());
    std::string folder = folderOf(offer);
    // Another folder with the same content is not enough, as the record is to name this release's
    // own folder. Its files are in heldFiles(), so the assembly can copy them instead of fetching
    // them.
    if (holder(offer) == folder) {
      synced_.reused = true;
      return record(folder);
    }
    if (stage) stage("downloading");
    release_assembly::Options o;
    o.filesURL = options_.url + release::kFilesFolder + "/";
    o.folder = folder;
    o.release = offer;
    o.allowHTTP = options_.allowHTTP;
    o.timeout = options_.timeout;
    o.held = heldFiles();
    auto self = shared_from_this();
    hold(assembly_, release_assembly::start(
                        std::move(o),
                        [self](const bundle_install::Progress& p) {
                          if (self->progress) self->progress(p);
                        },
                        [self, folder](const ::Result<release_state::Transfer>& transfer) {
                          self->hold(self->assembly_, {});
                          if (!transfer.ok()) return self->fail(transfer.status());
                          // Must be set before record(), which notes the transfer together with
                          // the folder.
                          self->synced_.transfer = *transfer;
                          // Bytes kept from an earlier, cut attempt are not part of this number:
                          // with 4 MB kept and 6 MB fetched now, downloaded is 6 MB and
                          // resumedFrom 4 MB.
                          self->synced_.downloaded = transfer->wire;
                          self->synced_.resumedFrom = transfer->resumed;
                          self->synced_.reused = transfer->reusedFiles > 0;
                          if (self->stage) self->stage("installing");
                          self->record(folder);
                        }));
  }

  // The files this device holds, by SHA-256: those of the release folders it installed (as noted, or
  // as the manifest lists them), the running bundle's and the built-in one. The assembly checks each
  // by its hash as it copies it. Looked for once a flow: the check's answer and the sync's install
  // take the same (hashing the built-in and the running bundle each time would read them again).
  const std::map<std::string, std::vector<std::string>>& heldFiles() const {
    // The reference stays valid until tidyUp() removes folders and resets the map; take it again
    // after that rather than keeping it.
    if (held_) return *held_;
    std::map<std::string, std::vector<std::string>>& held = held_.emplace();
    Result<std::vector<release_state::Installed>> all = release_state::installed();
    if (all.ok())
      for (const release_state::Installed& i : *all) {
        if (!bundle_installer::madeBy(i.folder)) continue;
        std::vector<release::File> files = i.files;
        if (files.empty())
          if (const release::Release* r = manifest_.find(i.releaseId)) {
            // An entry without a file list borrows the manifest's, provided the content keys
            // agree: the id alone may by now stand for other files than those in the folder.
            Result<std::string> key = release::contentKey(*r);
            if (key.ok() && *key == i.contentKey) files = r->files;
          }
        // One hash can have several paths, since the same file often sits in more than one
        // release.
        for (const release::File& f : files) held[f.sha256].push_back(bundlesFolder() + "/" + i.folder + "/" + f.path);
      }
    auto single = [&](const std::optional<std::string>& path) {
      if (!path) return;
      // A bundle that cannot be read is left out, which costs a download at most.
      Result<std::pair<std::string, uint64_t>> hashed = hashFile(*path);
      if (hashed.ok()) held[hashed->first].push_back(*path);
    };
    if (!options_.running.empty() && options_.running != bundle_record::builtInName())
      single(bundlePathOf(options_.running));
    if (std::optional<NSURL> builtIn = bundle_record::builtInLocation()) single(builtIn->path());
    return held;
  }

  // Notes the folder first and changes the bundle record second. If the process ends in between,
  // there is a note about a folder that is not current; the other way round, a current folder
  // would have no release known for it, and noteFailures could not mark it if it failed.
  void record(const std::string& folder) {
    const release::Release& offer = *synced_.check.release;
    Result<std::string> key = release::contentKey(offer);
    if (!key.ok()) return fail(key.status());
    if (folder != bundle_record::builtInName())
      if (Status noted = release_state::noteInstalled(
              {folder, offer.id, options_.channel, *key, std::nullopt, offer.files, synced_.transfer});
          !noted.ok())
        return fail(Status::Coded(kState, noted.message()));
    // The predicate keeps withdrawn and failed content from being the fallback of the new release.
    Result<bool> installed =
        bundle_record::installRelease(folder, [this](const std::string& name) { return mayFallBackTo(name); });
    if (!installed.ok()) return fail(installed.status());
    if (Status cleared = release_state::setRolledBackFrom(std::nullopt); !cleared.ok())
      return fail(Status::Coded(kState, cleared.message()));
    synced_.installed = true;
    synced_.folder = folder;
    // Passed to the caller as advice: the flow itself restarts nothing.
    synced_.applyNow = offer.mandatory;
    finishSync(synced_);
  }

  // Sends an error to the callback that fits the kind of flow, so that the steps need not know
  // which one they serve.
  void fail(const Status& status) {
    if (syncing_)
      finishSync(Result<Synced>(status));
    else
      finish(Result<Check>(status));
  }
  void finish(const Result<Check>& result) {
    // The first ending wins, and a later one, such as a cancel that arrives after the answer, is
    // dropped. The caller thus hears of the end at most once.
    if (done_.exchange(true)) return;
    if (checked) checked(result);
  }
  void finishSync(const Result<Synced>& result) {
    if (done_.exchange(true)) return;
    if (synced) synced(result);
  }

  Options options_;
  bool syncing_;
  // Atomic because cancel() may run on another thread than the steps.
  std::atomic<bool> cancelled_{false}, done_{false};
  // What is under way, in `slot`; one that begins after a cancel is cancelled at once.
  template <typename Work>
  void hold(std::shared_ptr<Work>& slot, std::shared_ptr<Work> operation) {
    {
      std::lock_guard lock(runningMutex_);
      slot = operation;
    }
    // Read after the slot is filled; see cancel() for why the order matters.
    if (operation && cancelled_) operation->cancel();
  }

  // Guards the two slots below and nothing else; the members after them are used by the steps of
  // the flow, not by cancel().
  std::mutex runningMutex_;
  std::shared_ptr<http::Transfer> transfer_;
  std::shared_ptr<release_assembly::Assembly> assembly_;
  release::Trust trust_;
  // The manifest as it was stored when the flow began. It is not replaced by a fresh one, so
  // validators and sequence checks refer to the earlier copy throughout.
  std::optional<release_state::Channel> stored_;
  std::optional<release_state::KeyList> storedKeys_;
  // The verified list in use, whether from storedKeys_ or from the host; empty when neither
  // verified, and then trustedReleaseKeys works from the package's keys.
  std::optional<release::KeyList> keyList_;
  std::optional<std::string> fetchedEtag_, fetchedLastModified_;
  release::Manifest manifest_;
  // Content keys, not release ids.
  std::set<std::string> failed_;
  mutable std::optional<std::map<std::string, std::vector<std::string>>> held_;  // see heldFiles()
  Check answer_;
  Synced synced_;
};

}  // namespace

// Either file is enough: release keys can sign directly, while root keys alone are accepted for a
// package that relies on a key list. Both empty or missing is kNoKeys, but a file that is there
// and cannot be parsed is an error even if the other one is good.
Result<release::Trust> packageTrust() {
  Result<std::vector<minisign::PublicKey>> release = keysIn(kReleaseKeysFile);
  if (!release.ok()) return release.status();
  Result<std::vector<minisign::PublicKey>> root = keysIn(kRootKeysFile);
  if (!root.ok()) return root.status();
  if (release->empty() && root->empty())
    return Status::Coded(kNoKeys, "the package trusts no release key: put the release key's public half in " +
                                      NSBundle::mainBundle().bundlePath() + "/" + kReleaseKeysFile);
  return release::Trust{std::move(release).value(), std::move(root).value()};
}

// For a release with the id "v1" this is "release-v1". Callers here handle a built-in release
// before they ask, as that one has no folder.
std::string folderOf(const release::Release& release) { return kReleasePrefix + release.id; }

// `done` can run before this returns, for example when the stored manifest is recent enough, so a
// caller must not count on having the Operation by then. The flow has to be owned by a shared_ptr,
// since its steps keep it alive through shared_from_this().
std::shared_ptr<Operation> check(Options options, std::function<void(const Result<Check>&)> done) {
  auto flow = std::make_shared<Flow>(std::move(options), false);
  flow->checked = std::move(done);
  flow->begin();
  return flow;
}

// Reports "checking" first, already during this call. "downloading" and "installing" follow only
// when files have to be assembled, not for the built-in bundle or a folder used again.
std::shared_ptr<Operation> sync(Options options, std::function<void(const std::string& stage)> stage,
                                std::function<void(const bundle_install::Progress&)> progress,
                                std::function<void(const Result<Synced>&)> done) {
  auto flow = std::make_shared<Flow>(std::move(options), true);
  flow->synced = std::move(done);
  flow->stage = std::move(stage);
  flow->progress = std::move(progress);
  flow->begin();
  return flow;
}

// Works out from the record and the recent starts which bundle the crash rules reject, and marks
// its content as failed. The start history is bounded, so this has to happen while the failed
// starts are still in it.
Status noteFailures() {
  Result<bundle_record::Record> record = bundle_record::read();
  if (!record.ok()) return record.status();
  bundle_record::Choice choice =
      bundle_record::decide(*record, start_history::past(start_history::readRecent(), false));
  auto note = [&](const std::optional<std::string>& name, const char* role) -> Status {
    if (!name) return Status::OK();
    Result<std::optional<release_state::Installed>> noted = release_state::installedIn(*name);
    if (!noted.ok()) return noted.status();
    // A bundle the release flow did not install has no note and so no release to mark.
    if (!*noted) return Status::OK();
    Result<bool> already = release_state::isFailed((*noted)->contentKey);
    if (!already.ok()) return already.status();
    // Leaves early for content marked before, and so does not set rolledBackFrom again. After v2
    // failed and v3 was installed, which cleared it, the old failed starts of v2 would otherwise
    // bring it back.
    if (*already) return Status::OK();
    if (Status marked = release_state::markFailed((*noted)->contentKey, {(*noted)->releaseId, role, now()});
        !marked.ok())
      return marked;
    if (std::string(role) == "current") return release_state::setRolledBackFrom((*noted)->releaseId);
    return Status::OK();
  };
  // `lastResort` counts for both bundles: the current one failed, and the old one, marked below as
  // "fallback", did as well.
  bool currentFailed =
      choice.reason == bundle_record::Reason::failed || choice.reason == bundle_record::Reason::lastResort;
  if (currentFailed)
    if (Status s = note(record->current, "current"); !s.ok()) return s;
  if (choice.reason == bundle_record::Reason::lastResort)
    if (Status s = note(record->old, "fallback"); !s.ok()) return s;
  return Status::OK();
}

// Describes where the device stands in terms of releases, by comparing the bundle that runs with
// the one the record names as current.
Result<Situation> situation(const std::string& runningName) {
  Situation s;
  Result<bundle_record::Record> record = bundle_record::read();
  if (!record.ok()) return record.status();
  auto releaseIn = [](const std::optional<std::string>& name) -> std::optional<std::string> {
    if (!name) return std::nullopt;
    Result<std::optional<release_state::Installed>> noted = release_state::installedIn(*name);
    // A note that cannot be read counts as no release, while an unreadable record or
    // rolledBackFrom is returned as an error.
    if (!noted.ok() || !*noted) return std::nullopt;
    return (*noted)->releaseId;
  };
  s.running = releaseIn(runningName);
  std::string current = record->current.value_or(bundle_record::builtInName());
  if (current != runningName) {
    // Running "release-v1" with "release-v2" current means that v2 waits for the next start,
    // unless it has failed: then v1 runs because of a rollback, and nothing is pending.
    if (!bundle_record::isCurrentFailed(record->retryValue())) s.pending = releaseIn(current);
  } else {
    // Set for a release and not for the built-in bundle, which has no note and leaves `running`
    // empty.
    s.firstStart = s.running && record->retryValue() == 1;
  }
  Result<std::optional<std::string>> back = release_state::rolledBackFrom();
  if (!back.ok()) return back.status();
  s.rolledBackFrom = *back;
  return s;
}

}  // namespace release_sync
