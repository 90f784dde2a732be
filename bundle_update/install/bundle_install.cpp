#include "bundle_update/install/bundle_install.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "bundle_update/install/bundle_installer.h"
#include "bundle_update/record/bundle_layout.h"
#include "bundle_update/record/bundle_record.h"
#include "platform/foundation/file_descriptor.h"
#include "platform/foundation/ns_bundle.h"
#include "platform/foundation/regular_file.h"
#include "platform/foundation/run_later.h"
#include "platform/foundation/text_escaping.h"
#include "platform/net/http_client.h"
#include "platform/net/net_library.h"
#include "platform/net/sha256.h"

namespace bundle_install {
namespace {

namespace fs = std::filesystem;

constexpr const char* kKeyFile = "update-key.pub";
constexpr size_t kMaxKeyFileBytes = 4096;         // far above the one line of 45 bytes a key file holds
constexpr gint64 kProgressInterval = 100 * 1000;  // microseconds between progress reports

// Base64 (the standard alphabet, padding and white space allowed) of exactly `size` bytes. GLib's
// decoder skips what is not of the alphabet, so the text is checked first.
bool decodeBase64(const std::string& text, unsigned char* out, size_t size) {
  std::string compact;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (!g_ascii_isalnum(c) && c != '+' && c != '/' && c != '=') return false;
    compact += c;
  }
  size_t padding = compact.size() - std::min(compact.size(), compact.find_last_not_of('=') + 1);
  if (compact.size() % 4 != 0 || padding > 2 || compact.find('=') < compact.size() - padding) return false;
  gsize length = 0;
  g_autofree guchar* bytes = g_base64_decode(compact.c_str(), &length);
  if (length != size) return false;
  std::memcpy(out, bytes, size);
  return true;
}

constexpr size_t kDigestBytes = net::kSha256Bytes;

struct Key {
  bool present = false;
  std::optional<std::string> problem;
  unsigned char bytes[net::kPublicKeyBytes] = {};
};

// Anything at the name that is not a small regular file (a link, even a dangling one, a FIFO, a
// device) is an unusable key, never "no key": else it would turn the signature check off or stall.
Key loadKey() {
  Key key;
  std::string path = keyPath();
  Result<std::string> contents = ReadRegularFile(path, kMaxKeyFileBytes);
  if (!contents.ok()) {
    if (IsNoSuchFile(contents.status())) return key;
    key.present = true;
    key.problem = "the public key cannot be used: " + contents.status().message();
    return key;
  }
  key.present = true;
  if (!decodeBase64(*contents, key.bytes, sizeof key.bytes))
    key.problem = "the public key " + path + " is not the base64 of a 32-byte Ed25519 key";
  return key;
}

// Where `name` is installed: the bundles folder and the name of the entry in it, as the record's
// name rules form them.
struct Target {
  std::string bundles, entry, file, location;
};

Result<Target> targetFor(const std::string& name) {
  if (Status usable = bundle_record::checkName(name); !usable.ok())
    return Status::Coded(kBadName, "the name " + PrintableText(name) + " forms no location: " + usable.message());
  if (name == bundle_record::builtInName())
    return Status::Coded(kBadName, "\"" + name + "\" names the built-in bundle, which cannot be downloaded");
  std::optional<NSURL> location = bundle_record::locationForName(name);
  std::optional<std::string> path = location ? location->path() : std::nullopt;
  if (!path) return Status::Coded(kBadName, "the name " + PrintableText(name) + " forms no location here");
  fs::path folder = fs::path(*path).parent_path();
  return Target{folder.parent_path().string(), folder.filename().string(), *path, location->absoluteString()};
}

std::string inUseMessage(const std::string& name) {
  return "the record names " + PrintableText(name) +
         " as the current or the old bundle; download the update under a new name";
}

// Ok when the record names `name` neither as the current nor as the old bundle.
Status inUse(const std::string& name) {
  bundle_record::Inspection found = bundle_record::inspect();
  if (found.store == bundle_record::Inspection::Store::unopenable)
    return Status::Coded(kRecordUnreadable, "the bundle record cannot be read (" + found.error +
                                                "), so it is not known whether the name is in use");
  if (found.store == bundle_record::Inspection::Store::readable && bundle_record::names(found.record, name))
    return Status::Coded(kBundleInUse, inUseMessage(name));
  return Status::OK();
}

// A file operation that failed with `error`: kNoSpace when the disk (or a limit) is full, else kIO.
const char* fileCode(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG ? kNoSpace : kIO; }
Status fileFailure(const char* what, int error) {
  return Status::Coded(fileCode(error), std::string(what) + ": " + std::strerror(error), error);
}

// An error when the name is taken and this download may not replace what is there.
Status taken(const Target& target, const std::string& name, bundle_installer::Replace replace) {
  std::error_code error;
  if (replace == bundle_installer::Replace::any ||
      !fs::exists(fs::symlink_status(fs::path(target.bundles) / target.entry, error)))
    return Status::OK();
  if (replace == bundle_installer::Replace::never)
    return Status::Coded(kExists, "a bundle " + PrintableText(name) +
                                      " is installed already; download it with replace: true to replace it");
  if (!bundle_installer::madeBy(name))
    return Status::Coded(kExists, "the folder of " + PrintableText(name) +
                                      " was not made by a download, a release or the tool, so no download replaces it");
  return Status::OK();
}

// The failure of a commit or a stage as a download reports it: the installer's refusals keep their
// codes (two with the download's own words), a file error gets kNoSpace or kIO.
Status failureOf(const Status& status, const std::string& name) {
  const std::string& code = status.code();
  if (code == bundle_installer::kInUse) return Status::Coded(kBundleInUse, inUseMessage(name));
  if (code == bundle_installer::kBusy)
    return Status::Coded(kBusy, "another download of " + PrintableText(name) + " is under way");
  if (!code.empty()) return status;
  return Status::Coded(fileCode(status.errorNumber()), status.message(), status.errorNumber());
}

// Hashes the staged file as it grows, on a thread of its own, and starts the writeback of what it
// hashed, so that the final fsync has little left to wait for: the main loop only receives and
// writes. It reads back what was written (from the page cache), so no buffer passes between the
// threads and memory stays bounded whatever the file's size.
class FileHasher {
 public:
  // Hashes the bytes of `fd` from `from` on into `hash`, which is the hasher's until it goes; nothing
  // when no thread can be started.
  static std::unique_ptr<FileHasher> start(int fd, net::Sha256& hash, uint64_t from) {
    std::unique_ptr<FileHasher> hasher(new FileHasher(fd, hash, from));
    try {
      hasher->thread_ = std::thread([raw = hasher.get()] { raw->run(); });
    } catch (const std::system_error&) {
      return nullptr;
    }
    return hasher;
  }
  ~FileHasher() {
    {
      std::lock_guard lock(mutex_);
      stop_.store(true);
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // The file holds its bytes up to `end`.
  void written(uint64_t end) {
    bool wake;
    {
      std::lock_guard lock(mutex_);
      written_ = end;
      wake = idle_;
    }
    if (wake) wake_.notify_all();
  }

  // Waits until everything written is hashed; 0, or the errno of a read that failed.
  int finish() {
    std::unique_lock lock(mutex_);
    closing_ = true;
    wake_.notify_all();
    wake_.wait(lock, [&] { return ended_; });
    return error_;
  }

 private:
  static constexpr size_t kBlock = 256 * 1024;
  static constexpr uint64_t kWritebackEvery = 1 << 20;

  FileHasher(int fd, net::Sha256& hash, uint64_t from)
      : fd_(fd), hash_(hash), hashed_(from), writtenBack_(from), written_(from) {}

  void run() {
    std::vector<unsigned char> buffer(kBlock);
    for (;;) {
      uint64_t end;
      {
        std::unique_lock lock(mutex_);
        idle_ = true;
        wake_.wait(lock, [&] { return stop_.load() || closing_ || written_ > hashed_; });
        idle_ = false;
        if (stop_.load()) return;
        end = written_;
        if (end == hashed_) return endWith(lock, 0);
      }
      while (hashed_ < end && !stop_.load()) {
        ssize_t n = pread(fd_, buffer.data(), size_t(std::min<uint64_t>(kBlock, end - hashed_)), off_t(hashed_));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          int error = n < 0 ? errno : EIO;
          std::unique_lock lock(mutex_);
          return endWith(lock, error);
        }
        hash_.update(buffer.data(), size_t(n));
        hashed_ += uint64_t(n);
        if (hashed_ - writtenBack_ >= kWritebackEvery) {
          // Only a hint to start writing: the fsync before the commit is what makes the file durable.
          sync_file_range(fd_, off_t(writtenBack_), off_t(hashed_ - writtenBack_), SYNC_FILE_RANGE_WRITE);
          writtenBack_ = hashed_;
        }
      }
    }
  }
  void endWith(std::unique_lock<std::mutex>&, int error) {
    error_ = error;
    ended_ = true;
    wake_.notify_all();
  }

  const int fd_;
  net::Sha256& hash_;
  uint64_t hashed_;       // the hasher thread's own
  uint64_t writtenBack_;  // so is this: where the last writeback hint ended
  std::mutex mutex_;
  std::condition_variable wake_;
  uint64_t written_;
  bool idle_ = false;              // the thread waits for bytes
  bool closing_ = false;           // no more bytes come: end once all are hashed
  std::atomic<bool> stop_{false};  // set under the mutex, read between reads too
  bool ended_ = false;
  int error_ = 0;
  std::thread thread_;
};

class Job : public Download, public std::enable_shared_from_this<Job> {
 public:
  Job(Options options, std::function<void(const Progress&)> progress,
      std::function<void(const Result<Installed>&)> done)
      : options_(std::move(options)), progress_(std::move(progress)), done_(std::move(done)) {}

  void cancel() override {
    cancelled_.store(true);
    std::shared_ptr<http::Transfer> transfer;
    {
      std::lock_guard lock(mutex_);
      transfer = transfer_;
    }
    if (transfer) transfer->cancel();
  }

  void run() {
    if (Status problem = prepare(); !problem.ok()) return failSoon(problem);
    request();
  }

 private:
  // Asks for the file, from byte bytes_ on when the staged file holds that many already.
  void request() {
    http::Request request;
    request.url = options_.url;
    request.maxRedirects = options_.maxRedirects;
    request.allowHTTP = (!key_.present && !options_.verifiedByManifest) || options_.allowHTTP;
    request.stallTimeout = options_.timeout;
    request.deadline = options_.deadline;
    request.minimumRate = options_.minimumRate;
    if (bytes_ > 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(bytes_) + "-");
    auto self = shared_from_this();
    http::Handlers handlers;
    handlers.onResponse = [self](const http::Response& response) { return self->responded(response); };
    handlers.onData = [self](const uint8_t* data, size_t size) { return self->received(data, size); };
    handlers.onDone = [self](const Status& end) { self->ended(end); };
    std::shared_ptr<http::Transfer> transfer = http::start(std::move(request), std::move(handlers));
    {
      std::lock_guard lock(mutex_);
      transfer_ = transfer;
    }
    if (cancelled_.load()) transfer->cancel();
  }

  // Ok when the download may begin: its options checked, the signature verified, the name free, the
  // staged file made.
  Status prepare() {
    std::string scheme = http::schemeOf(options_.url);
    if (options_.url.empty() || (scheme != "http" && scheme != "https"))
      return Status::Coded(kBadURL, "not an http: or https: URL: " + http::shownURL(options_.url));
    if (!ParseHex(options_.sha256, expected_, sizeof expected_))
      return Status::Coded(kBadArgument, "sha256 must be the file's SHA-256 as 64 hexadecimal digits");
    if (options_.maxBytes == 0 || options_.maxBytes > bundle_layout::kMaxBundleBytes)
      return Status::Coded(kBadArgument, "the size limit must be between 1 and " +
                                             std::to_string(bundle_layout::kMaxBundleBytes) + " bytes");
    if (options_.timeout.count() <= 0 || (options_.deadline && options_.deadline->count() <= 0))
      return Status::Coded(kBadArgument, "the timeout and the deadline must be positive numbers of milliseconds");
    if (options_.minimumRate && options_.minimumRate->during.count() <= 0)
      return Status::Coded(kBadArgument, "the minimum rate's window must be a positive number of milliseconds");
    // A release's hash comes from a manifest verified with the package's release keys.
    if (!options_.verifiedByManifest) key_ = loadKey();
    if (key_.problem)
      return Status::Coded(kKeyUnusable, *key_.problem + "; every download is refused until it is fixed");
    if (options_.signature && !decodeBase64(*options_.signature, signature_, sizeof signature_))
      return Status::Coded(kSignatureInvalid, "the signature is not the base64 of a 64-byte Ed25519 signature");
    // The signature is over the expected hash, so it is checked before anything is fetched; the file
    // must then have that hash.
    if (key_.present && options_.signature) {
      Result<bool> verified = net::verifySignature(signature_, expected_, sizeof expected_, key_.bytes);
      if (!verified.ok())
        return Status::Coded(kIO, "the cryptography library cannot start: " + verified.status().message());
      if (!*verified)
        return Status::Coded(kSignatureInvalid,
                             "the signature does not verify with the application's key " + keyPath());
    }
    if (key_.present && !options_.signature)
      return Status::Coded(kSignatureMissing, "the application requires signed updates (" + keyPath() +
                                                  ") and this download carries no signature");
    if (key_.present && scheme == "http" && !options_.allowHTTP)
      return Status::Coded(kInsecureURL,
                           "the application requires signed updates, which come over https: only (allowHTTP: true in "
                           "the script's options, --allow-http for tavrel-device, allows http:): " +
                               http::shownURL(options_.url));
    return claim();
  }

  // Ok when the name is free for this download, its folder staged and the file made in it.
  Status claim() {
    Result<Target> target = targetFor(options_.name);
    if (!target.ok()) return target.status();
    target_ = *target;
    if (Status used = inUse(options_.name); !used.ok()) return used;
    // Before anything is fetched; the commit looks again.
    if (Status refused = taken(target_, options_.name, options_.replace); !refused.ok()) return refused;
    // The hash comes from the network library, as the request does: begun here, it cannot fail later.
    Result<net::Sha256> hash = net::Sha256::begin();
    if (!hash.ok()) return Status::Coded(kIO, "the cryptography library cannot start: " + hash.status().message());
    hash_.emplace(std::move(hash).value());

    // What killed runs left goes first; a download that cannot clean up still runs.
    (void)bundle_installer::cleanUp();
    Result<std::unique_ptr<bundle_installer::Staged>> staged =
        bundle_installer::stage(options_.name, false, resumeNote());
    if (!staged.ok()) return failureOf(staged.status(), options_.name);
    staged_ = std::move(*staged);
    if (staged_->adopted()) return resume();
    file_.reset(openat(staged_->folder(), bundle_layout::kBundleFile,
                       O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file_.get() < 0) return fileFailure("cannot make the file for the download", errno);
    return Status::OK();
  }

  // What a staged download is of, for a later one to resume it only when it is of the same: the URL and
  // the expected hash (the name is the folder's key already). Their digest, so that no password in
  // the URL is written down.
  std::string resumeNote() const {
    std::string what = options_.url + "\n" + HexText(expected_, sizeof expected_);
    g_autofree gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, what.data(), gssize(what.size()));
    return std::string("download ") + digest;
  }

  // Takes up the file an interrupted download of the same kept: what is on disk counts (synced first;
  // a kill mid-write leaves a shorter file, never a wrong byte), and the hash is computed again over
  // it. A file that is no regular file or over the limit is started again from nothing.
  Status resume() {
    file_.reset(openat(staged_->folder(), bundle_layout::kBundleFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file_.get() < 0) return fileFailure("cannot open the file of the interrupted download", errno);
    struct stat st;
    if (fsync(file_.get()) != 0 || fstat(file_.get(), &st) != 0)
      return fileFailure("cannot read the file of the interrupted download", errno);
    // Resumed only when the length the server announced for the file is known (see announced()).
    keptTotal_ = parseTotal(staged_->memo());
    if (!S_ISREG(st.st_mode) || !keptTotal_ || uint64_t(st.st_size) >= *keptTotal_) return restart();
    char buffer[1 << 16];
    for (;;) {
      ssize_t n = read(file_.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fileFailure("cannot read the file of the interrupted download", errno);
      if (n == 0) break;
      hash_->update(buffer, size_t(n));
      bytes_ += uint64_t(n);
    }
    resumedFrom_ = bytes_;
    return Status::OK();
  }

  // Empties the staged file and the hash: the download starts again from byte 0.
  Status restart() {
    unsigned char discarded[kDigestBytes];
    hash_->finish(discarded);
    bytes_ = 0;
    resumedFrom_ = 0;
    if (ftruncate(file_.get(), 0) != 0 || lseek(file_.get(), 0, SEEK_SET) != 0)
      return fileFailure("cannot empty the file of the interrupted download", errno);
    return Status::OK();
  }

  bool responded(const http::Response& response) {
    if (resumedFrom_ > 0) return respondedToRange(response);
    if (response.status != 200) {
      failure_ = Status::Coded(kHTTPStatus, "the server answered " + std::to_string(response.status) +
                                                (response.reason.empty() ? "" : " " + response.reason) + " for " +
                                                response.url);
      return false;
    }
    return announced(response.contentLength);
  }

  // The file's length as the server announced it (when it did): within the limit, and kept with the
  // staged folder before any byte, so that a resume can tell the file is still of that length.
  bool announced(std::optional<uint64_t> total) {
    total_ = total;
    if (total_ && *total_ > options_.maxBytes) {
      failure_ = Status::Coded(kTooLarge, "the server announced " + std::to_string(*total_) +
                                              " bytes, more than the limit of " + std::to_string(options_.maxBytes));
      return false;
    }
    if (Status kept = staged_->setMemo(total_ ? "length " + std::to_string(*total_) : ""); !kept.ok()) {
      failure_ = failureOf(kept, options_.name);
      return false;
    }
    report(true);
    return true;
  }

  static std::optional<uint64_t> parseTotal(const std::string& memo) {
    unsigned long long total = 0;
    char end = 0;
    if (std::sscanf(memo.c_str(), "length %llu%c", &total, &end) != 1) return std::nullopt;
    return total;
  }

  // The answer to a request for the rest of the file: 206 with the range asked for of a file of the
  // length announced before is appended; 200 (a server without ranges) starts the file again with
  // its body; 416, or 206 of another range or length, empties the file for a fresh request without a
  // range once this one ends; any other status fails as it would without a range.
  bool respondedToRange(const http::Response& response) {
    std::optional<uint64_t> total = http::rangeToEnd(response, bytes_);
    if (total && total == keptTotal_) return announced(total);
    if (Status emptied = restart(); !emptied.ok()) {
      failure_ = emptied;
      return false;
    }
    if (response.status == 200) return responded(response);
    if (response.status != 206 && response.status != 416) return responded(response);  // fails with kHTTPStatus
    again_ = true;
    return false;
  }

  bool received(const uint8_t* data, size_t size) {
    if (total_ && bytes_ + size > *total_) {
      failure_ =
          Status::Coded(kTooLarge, "the server sent more than the " + std::to_string(*total_) + " bytes it announced");
      return false;
    }
    if (bytes_ + size > options_.maxBytes) {
      failure_ = Status::Coded(kTooLarge,
                               "the file is larger than the limit of " + std::to_string(options_.maxBytes) + " bytes");
      return false;
    }
    for (size_t done = 0; done < size;) {
      ssize_t n = write(file_.get(), data + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failure_ = fileFailure("cannot write the download", n < 0 ? errno : EIO);
        return false;
      }
      done += size_t(n);
    }
    bytes_ += size;
    if (!hasher_ && !hashInline_) {
      hasher_ = FileHasher::start(file_.get(), *hash_, bytes_ - size);
      hashInline_ = !hasher_;  // slower, but the download goes on
    }
    if (hasher_)
      hasher_->written(bytes_);
    else
      hash_->update(data, size);
    report(false);
    return true;
  }

  void report(bool now) {
    gint64 time = g_get_monotonic_time();
    if (!now && time - lastReport_ < kProgressInterval) return;
    lastReport_ = time;
    if (progress_) progress_(Progress{bytes_, total_});
  }

  void ended(const Status& end) {
    {
      std::lock_guard lock(mutex_);
      transfer_.reset();
    }
    if (!failure_.ok()) return fail(failure_);
    if (cancelled_.load()) return fail(Status::Coded(kCancelled, "the download was cancelled"));
    if (again_) {  // the resume was refused: the whole file, from byte 0
      again_ = false;
      hasher_.reset();
      return request();
    }
    // The request's codes are the download's, but for a stop: that is this job's own, with failure_ set;
    // one without would be a network error like any other.
    if (end.code() == http::kStopped) return fail(Status::Coded(kNetwork, end.message()));
    if (!end.ok()) return fail(end);
    if (total_ && bytes_ != *total_)
      return fail(Status::Coded(
          kLost, "the connection ended after " + std::to_string(bytes_) + " of " + std::to_string(*total_) + " bytes"));
    if (progress_) progress_(Progress{bytes_, total_});

    // The sync runs while the hasher reads the last bytes back; a wrong file is still reported as
    // wrong first, and nothing is committed before both are done.
    int synced = fsync(file_.get()) == 0 ? 0 : errno;
    if (hasher_) {
      int error = hasher_->finish();
      hasher_.reset();
      if (error != 0) return fail(fileFailure("cannot read the download back to hash it", error));
    }
    unsigned char digest[kDigestBytes];
    hash_->finish(digest);
    if (std::memcmp(digest, expected_, sizeof digest) != 0)
      return fail(Status::Coded(kHashMismatch, "the file's SHA-256 is " + HexText(digest, sizeof digest) +
                                                   ", not the expected " + HexText(expected_, sizeof expected_)));
    // Equal to the expected hash, whose signature was checked before the download began.
    bool signatureChecked = key_.present;
    if (synced != 0) return fail(fileFailure("cannot sync the download", synced));
    if (int error = file_.close(); error != 0) return fail(fileFailure("cannot close the download", error));
    // The commit reads the record again, under its write lock: it may have changed while the file arrived.
    Result<bundle_installer::Committed> committed =
        bundle_installer::commit(std::move(staged_), options_.origin, options_.replace);
    if (!committed.ok()) return fail(failureOf(committed.status(), options_.name));
    Installed installed{options_.name, target_.file,     target_.location,    HexText(digest, sizeof digest),
                        bytes_,        signatureChecked, committed->replaced, resumedFrom_};
    finish(installed);
  }

  // A download of a file of announced length that was cut keeps what it received, for the next one of
  // the same to resume; any other failure removes the staged folder. Either frees the name.
  void fail(const Status& failure) {
    hasher_.reset();
    const std::string& code = failure.code();
    bool cut = code == kLost || code == kTimeout || code == kNetwork || code == kRefused || code == kHostNotFound;
    if (cut && staged_ && bytes_ > 0 && (total_ || keptTotal_) && fsync(file_.get()) == 0) {
      file_.reset();
      bundle_installer::keep(std::move(staged_));
    }
    file_.reset();
    staged_.reset();  // removes the staged folder, unless it is kept
    finish(failure);
  }
  void failSoon(const Status& failure) {
    auto self = shared_from_this();
    RunLater([self, failure] { self->fail(failure); });
  }
  void finish(const Result<Installed>& result) {
    auto done = std::move(done_);
    done_ = nullptr;
    progress_ = nullptr;
    if (done) done(result);
  }

  Options options_;
  std::function<void(const Progress&)> progress_;
  std::function<void(const Result<Installed>&)> done_;
  Key key_;
  unsigned char expected_[kDigestBytes] = {};
  unsigned char signature_[net::kSignatureBytes] = {};
  Target target_;
  std::unique_ptr<bundle_installer::Staged> staged_;
  FileDescriptor file_;              // the bundle file in the staged folder, until it is synced
  std::optional<net::Sha256> hash_;  // begun by claim(), before anything is fetched
  // Hashes what received() writes, from its first byte to the end of the request; after file_ and
  // hash_, which it uses, so that it goes before them.
  std::unique_ptr<FileHasher> hasher_;
  bool hashInline_ = false;   // no thread for the hash could be started: received() hashes
  uint64_t bytes_ = 0;        // in the staged file
  uint64_t resumedFrom_ = 0;  // what an interrupted download left in it, while it counts
  bool again_ = false;        // the resume was refused: ask for the whole file once the request ends
  std::optional<uint64_t> total_;
  std::optional<uint64_t> keptTotal_;  // the length announced to the download resumed
  gint64 lastReport_ = 0;
  Status failure_;  // why a handler stopped the request
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::shared_ptr<http::Transfer> transfer_;
};

}  // namespace

std::shared_ptr<Download> start(Options options, std::function<void(const Progress&)> progress,
                                std::function<void(const Result<Installed>&)> done) {
  auto job = std::make_shared<Job>(std::move(options), std::move(progress), std::move(done));
  job->run();
  return job;
}

std::string keyPath() { return NSBundle::mainBundle().bundlePath() + "/" + kKeyFile; }

bool signatureRequired() { return loadKey().present; }

Status cleanUp() {
  Result<std::vector<std::string>> removed = bundle_installer::cleanUp();
  return removed.ok() ? Status::OK() : removed.status();
}

}  // namespace bundle_install
