#include "bundle_update/install/release_assembly.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "bundle_update/install/bundle_installer.h"
#include "bundle_update/record/bundle_layout.h"
#include "bundle_update/record/bundle_record.h"
#include "platform/foundation/file_descriptor.h"
#include "platform/foundation/run_later.h"
#include "platform/foundation/text_escaping.h"
#include "platform/net/http_client.h"
#include "platform/net/sha256.h"
#include "platform/net/zstd.h"

namespace release_assembly {

namespace {

using bundle_install::kHashMismatch;
using bundle_install::kIO;
using bundle_install::kNoSpace;
using bundle_install::kTooLarge;

constexpr size_t kBlock = 256 * 1024;
constexpr gint64 kProgressInterval = 100 * 1000;  // microseconds between progress reports

Status fileFailure(const std::string& what, int error) {
  bool full = error == ENOSPC || error == EDQUOT || error == EFBIG;
  return Status::Coded(full ? kNoSpace : kIO, what + ": " + std::strerror(error), error);
}

bool isCut(const Status& status) {
  const std::string& c = status.code();
  return c == http::kLost || c == http::kTimeout || c == http::kNetwork || c == http::kRefused ||
         c == http::kHostNotFound;
}

// The installer's refusals as an install reports them; a file error gets kNoSpace or kIO.
Status failureOf(const Status& status) {
  if (!status.code().empty()) return status;
  return fileFailure(status.message(), status.errorNumber() ? status.errorNumber() : EIO);
}

std::string sizeText(uint64_t bytes) {
  g_autofree char* text = g_format_size(bytes);
  return text;
}

Status writeAll(int fd, const uint8_t* data, size_t size, uint64_t at, const char* what) {
  for (size_t done = 0; done < size;) {
    ssize_t n = pwrite(fd, data + done, size - done, off_t(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fileFailure(what, n < 0 ? errno : EIO);
    done += size_t(n);
  }
  return Status::OK();
}

// Reads `size` bytes of `fd` from 0 into `each`, in blocks.
Status readAll(int fd, uint64_t size, const std::function<Status(const uint8_t*, size_t)>& each, const char* what) {
  std::vector<uint8_t> buffer(kBlock);
  for (uint64_t at = 0; at < size;) {
    ssize_t n = pread(fd, buffer.data(), size_t(std::min<uint64_t>(kBlock, size - at)), off_t(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fileFailure(what, n < 0 ? errno : EIO);
    if (Status s = each(buffer.data(), size_t(n)); !s.ok()) return s;
    at += uint64_t(n);
  }
  return Status::OK();
}

std::string digestText(net::Sha256& hash) {
  unsigned char digest[net::kSha256Bytes];
  hash.finish(digest);
  return HexText(digest, sizeof digest);
}

// The file `path` within the folder `root`: its folder opened (made, as needed), and its last part. A
// part that is there as anything but a folder is kAssetPath.
Result<std::pair<FileDescriptor, std::string>> parentOf(int root, const std::string& path) {
  FileDescriptor at(fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (at.get() < 0) return fileFailure("cannot open the bundle's folder", errno);
  size_t start = 0;
  for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
    std::string part = path.substr(start, slash - start);
    if (mkdirat(at.get(), part.c_str(), 0755) != 0 && errno != EEXIST)
      return fileFailure("cannot make the folder of " + PrintableText(path), errno);
    FileDescriptor next(openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      if (errno == ENOTDIR || errno == ELOOP)
        return Status::Coded(kAssetPath, "a file is where the folder " + PrintableText(path.substr(0, slash)) + " of " +
                                             PrintableText(path) + " must be");
      return fileFailure("cannot open the folder of " + PrintableText(path), errno);
    }
    at = std::move(next);
  }
  return std::make_pair(std::move(at), path.substr(start));
}

// The base of a patch, mapped read-only: a copy, in the stage's scratch folder, of a regular file whose
// bytes hash to what the manifest says the patch applies to, and that, with the file it makes, fits the
// patch window. A copy, and unlinked once mapped, so that nothing another process does to the held
// file (truncating it, say) can change the bytes, or take away the pages, the decoder reads.
class MappedBase {
 public:
  static std::optional<MappedBase> open(const std::string& path, uint64_t fileSize, const std::string& sha256,
                                        net::Sha256& hash, int scratch) {
    FileDescriptor from(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (from.get() < 0 || fstat(from.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        uint64_t(st.st_size) + fileSize > (uint64_t(1) << release::kPatchWindowLog))
      return std::nullopt;
    std::string name = sha256 + ".base";
    FileDescriptor copy(openat(scratch, name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    unlinkat(scratch, name.c_str(), 0);
    if (copy.get() < 0) return std::nullopt;
    uint64_t at = 0;
    Status copied = readAll(
        from.get(), uint64_t(st.st_size),
        [&](const uint8_t* data, size_t size) {
          hash.update(data, size);
          Status wrote = writeAll(copy.get(), data, size, at, "cannot copy a patch's base");
          at += size;
          return wrote;
        },
        "cannot read a patch's base");
    // Finished either way, so that the hash starts again on nothing.
    std::string digest = digestText(hash);
    if (!copied.ok() || digest != sha256) return std::nullopt;
    void* mapped = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, copy.get(), 0);
    if (mapped == MAP_FAILED) return std::nullopt;
    return MappedBase(mapped, size_t(st.st_size));
  }
  MappedBase(MappedBase&& other) noexcept : at_(std::exchange(other.at_, nullptr)), size_(other.size_) {}
  MappedBase& operator=(MappedBase&& other) noexcept {
    if (this != &other) {
      if (at_) munmap(at_, size_);
      at_ = std::exchange(other.at_, nullptr);
      size_ = other.size_;
    }
    return *this;
  }
  ~MappedBase() {
    if (at_) munmap(at_, size_);
  }
  std::string_view bytes() const { return {static_cast<const char*>(at_), size_}; }

 private:
  MappedBase(void* at, size_t size) : at_(at), size_(size) {}
  void* at_;
  size_t size_;
};

class Job : public Assembly, public std::enable_shared_from_this<Job> {
 public:
  Job(Options options, std::function<void(const bundle_install::Progress&)> progress,
      std::function<void(const Result<release_state::Transfer>&)> done)
      : options_(std::move(options)), progress_(std::move(progress)), done_(std::move(done)) {}

  void run() {
    if (Status problem = prepare(); !problem.ok()) {
      auto self = shared_from_this();
      return RunLater([self, problem] { self->fail(problem); });
    }
    // Never within start(): the caller may still be setting up.
    auto self = shared_from_this();
    RunLater([self] { self->next(); });
  }

  void cancel() override {
    cancelled_.store(true);
    std::shared_ptr<http::Transfer> transfer;
    {
      std::lock_guard lock(mutex_);
      transfer = transfer_;
    }
    if (transfer) transfer->cancel();
  }

 private:
  const std::vector<release::File>& files() const { return options_.release.files; }

  Status prepare() {
    for (const release::File& f : files())
      if (Status ok = release::checkFilePath(f.path); !ok.ok()) return Status::Coded(kAssetPath, ok.message());
    if (Status ok = release::checkFileSet(files()); !ok.ok()) return Status::Coded(kAssetPath, ok.message());
    Result<net::Sha256> hash = net::Sha256::begin();
    if (!hash.ok()) return Status::Coded(kIO, "the cryptography library cannot start: " + hash.status().message());
    hash_.emplace(std::move(hash).value());
    Result<std::string> content = release::contentKey(options_.release);
    if (!content.ok()) return content.status();
    std::string what = options_.filesURL + "\n" + *content;
    g_autofree gchar* note = g_compute_checksum_for_string(G_CHECKSUM_SHA256, what.data(), gssize(what.size()));

    // What killed runs left goes first; an assembly that cannot clean up still runs.
    (void)bundle_installer::cleanUp();
    Result<std::unique_ptr<bundle_installer::Staged>> staged =
        bundle_installer::stage(options_.folder, false, std::string("release ") + note);
    if (!staged.ok()) return failureOf(staged.status());
    staged_ = std::move(staged).value();
    Result<int> scratch = staged_->scratch();
    if (!scratch.ok()) return failureOf(scratch.status());
    scratch_ = *scratch;
    placed_.assign(files().size(), false);
    if (staged_->adopted())
      if (Status kept = keepPlaced(); !kept.ok()) return kept;

    figures_.files = files().size();
    figures_.bytes = options_.release.size();
    uint64_t needed = 1 << 20, largestCompressed = 0;
    release::Release left = options_.release;
    left.files.clear();
    for (size_t i = 0; i < files().size(); ++i) {
      if (placed_[i]) continue;
      left.files.push_back(files()[i]);
      needed += files()[i].size;
      largestCompressed = std::max(largestCompressed, files()[i].zstdSize.value_or(0));
    }
    total_ = wireBytes(left, options_.held);
    planned_.assign(files().size(), 0);
    for (size_t i = 0; i < files().size(); ++i) {
      release::Release one;
      one.files.push_back(files()[i]);
      planned_[i] = placed_[i] ? 0 : wireBytes(one, options_.held);
    }
    needed += largestCompressed;
    struct statvfs fs;
    if (fstatvfs(scratch_, &fs) == 0) {
      uint64_t free = uint64_t(fs.f_bavail) * fs.f_frsize;
      if (free < needed)
        return Status::Coded(kNoSpace, "the release " + options_.release.id + " needs " + sizeText(needed) +
                                           " and the disk has " + sizeText(free) + " free; nothing was fetched");
    }
    return Status::OK();
  }

  // An adopted stage: the files it placed are kept when they are still right, the others removed.
  Status keepPlaced() {
    for (size_t i = 0; i < files().size(); ++i) {
      const release::File& f = files()[i];
      FileDescriptor fd(openat(staged_->folder(), f.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (fd.get() < 0) continue;
      struct stat st {};
      bool right = fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) == f.size;
      if (right) {
        Status read = readAll(
            fd.get(), f.size,
            [&](const uint8_t* data, size_t size) {
              hash_->update(data, size);
              return Status::OK();
            },
            "cannot read a file of the interrupted assembly");
        // Finished either way, so that the hash starts again on nothing.
        std::string digest = digestText(*hash_);
        right = read.ok() && digest == f.sha256;
      }
      if (right) {
        placed_[i] = true;
        figures_.resumed += f.size;
        placedAt_[f.sha256].push_back(staged_->path() + "/" + f.path);
      } else if (S_ISREG(st.st_mode) && unlinkat(staged_->folder(), f.path.c_str(), 0) != 0) {
        return fileFailure("cannot remove a wrong file of the interrupted assembly", errno);
      }
    }
    return Status::OK();
  }

  // Copies, then fetches, the files not placed yet, one after another; commits once all are.
  void next() {
    for (;;) {
      if (cancelled_.load()) return fail(Status::Coded(http::kCancelled, "the update was cancelled"));
      auto missing = std::find(placed_.begin(), placed_.end(), false);
      if (missing == placed_.end()) return commit();
      size_t i = size_t(missing - placed_.begin());
      Result<bool> copied = copyHeld(i);
      if (!copied.ok()) return fail(copied.status());
      if (*copied) continue;
      return fetch(i);
    }
  }

  // Whether a file the device holds (or one placed already) was copied to file i's place; an error
  // only when writing the copy fails.
  Result<bool> copyHeld(size_t i) {
    const release::File& f = files()[i];
    std::vector<std::string> candidates = placedAt_[f.sha256];
    if (auto held = options_.held.find(f.sha256); held != options_.held.end())
      candidates.insert(candidates.end(), held->second.begin(), held->second.end());
    std::string name = f.sha256 + ".copy";
    for (const std::string& path : candidates) {
      FileDescriptor from(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      struct stat st;
      if (from.get() < 0 || fstat(from.get(), &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) != f.size)
        continue;
      FileDescriptor to(openat(scratch_, name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
      if (to.get() < 0) return fileFailure("cannot make a copy of " + PrintableText(f.path), errno);
      uint64_t at = 0;
      Status wrote;
      Status read = readAll(
          from.get(), f.size,
          [&](const uint8_t* data, size_t size) {
            hash_->update(data, size);
            wrote = writeAll(to.get(), data, size, at, "cannot write a copy");
            at += size;
            return wrote.ok() ? Status::OK() : Status::Error("not written");
          },
          "cannot read a held file");
      if (!wrote.ok()) return wrote;
      // Changed or damaged (the hash is finished either way, so it starts again on nothing).
      if (std::string digest = digestText(*hash_); !read.ok() || digest != f.sha256) continue;
      if (fsync(to.get()) != 0) return fileFailure("cannot sync a copy", errno);
      if (Status placed = place(i, name); !placed.ok()) return placed;
      figures_.reused += f.size;
      figures_.reusedFiles += 1;
      return true;
    }
    return false;
  }

  // Moves the checked scratch file `name` to file i's path in the folder.
  Status place(size_t i, const std::string& name) {
    const release::File& f = files()[i];
    Result<std::pair<FileDescriptor, std::string>> parent = parentOf(staged_->folder(), f.path);
    if (!parent.ok()) return parent.status();
    if (renameat2(scratch_, name.c_str(), parent->first.get(), parent->second.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) return Status::Coded(kAssetPath, "something is at " + PrintableText(f.path) + " already");
      return fileFailure("cannot move " + PrintableText(f.path) + " into the bundle's folder", errno);
    }
    placed_[i] = true;
    placedAt_[f.sha256].push_back(staged_->path() + "/" + f.path);
    return Status::OK();
  }

  // --- Fetching file i: its zstd form when there is one, decoded as it arrives, else the file itself.

  void fetch(size_t i) {
    const release::File& f = files()[i];
    current_ = i;
    keptNow_ = 0;
    failure_ = Status::OK();
    again_ = false;
    decoder_.reset();
    patch_ = nullptr;
    base_.reset();
    if (!patchFailed_.count(i)) choosePatch(f);
    compressed_ = patch_ || f.zstdSize.has_value();
    expected_ = patch_ ? patch_->size : f.zstdSize.value_or(f.size);
    // The plan counted the smallest patch with a base held: what comes instead grows the total.
    if (expected_ > planned_[i]) total_ += expected_ - planned_[i];
    planned_[i] = std::max(planned_[i], expected_);
    wireNow_ = 0;
    out_.reset(openat(scratch_, (f.sha256 + ".out").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out_.get() < 0) return fail(fileFailure("cannot make the file for " + PrintableText(f.path), errno));
    if (compressed_) {
      wire_.reset(openat(scratch_, wireName().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
      if (wire_.get() < 0) return fail(fileFailure("cannot make the file for " + PrintableText(f.path), errno));
    }
    if (Status resumed = resume(); !resumed.ok()) return failFile(resumed);
    if (have_ == expected_) return fetched();
    request();
  }

  // The name of what comes over the wire for the file being fetched, in files/ and in scratch.
  std::string wireName() const {
    const release::File& f = files()[current_];
    if (patch_) return release::patchName(f.sha256, patch_->from);
    return compressed_ ? release::compressedName(f.sha256) : f.sha256;
  }

  // The smallest of the file's patches whose base the device holds, whole and right, within the
  // window: its base mapped into base_. None when no patch fits.
  void choosePatch(const release::File& f) {
    std::vector<const release::Patch*> patches;
    for (const release::Patch& p : f.patches) patches.push_back(&p);
    std::sort(patches.begin(), patches.end(),
              [](const release::Patch* a, const release::Patch* b) { return a->size < b->size; });
    bool held = false;  // a base was held under a patch's hash
    for (const release::Patch* p : patches) {
      // Not worth it when the file's zstd form is no larger.
      if (p->size >= f.zstdSize.value_or(f.size)) break;
      std::vector<std::string> candidates = placedAt_[p->from];
      if (auto found = options_.held.find(p->from); found != options_.held.end())
        candidates.insert(candidates.end(), found->second.begin(), found->second.end());
      held = held || !candidates.empty();
      for (const std::string& path : candidates) {
        std::optional<MappedBase> base = MappedBase::open(path, f.size, p->from, *hash_, scratch_);
        if (!base) continue;
        patch_ = p;
        base_ = std::move(base);
        basePath_ = path;
        return;
      }
    }
    // A base the device holds that is not what the manifest says, or too large for the window: the
    // patch gives way as one that failed does.
    if (held) figures_.patchFallbacks += 1;
  }

  // A failure of the file being fetched: a patch that cannot be had or applied gives way to the whole
  // file; a cut, a cancel or a local file error ends the assembly as any other failure does.
  void failFile(const Status& failure) {
    const std::string& code = failure.code();
    bool local = code == kNoSpace || code == kIO || code == http::kCancelled;
    if (isCut(failure) || local || cancelled_.load()) return fail(failure);
    // Bytes kept from a cut attempt may be what is wrong (changed on disk since): once, the file is
    // fetched again from its first byte before anything else is concluded.
    if (keptNow_ > 0 && refetched_.insert(current_).second) {
      g_message("release %s: %s, resumed from kept bytes, is not right (%s); fetching it again from its start",
                options_.release.id.c_str(), PrintableText(files()[current_].path).c_str(), failure.message().c_str());
      figures_.resumed -= keptNow_;
      fetchedBytes_ -= keptNow_;
      keptNow_ = 0;
      decoder_.reset();
      wire_.reset();
      out_.reset();
      unlinkat(scratch_, wireName().c_str(), 0);
      unlinkat(scratch_, (files()[current_].sha256 + ".out").c_str(), 0);
      return fetch(current_);
    }
    if (!patch_) return fail(failure);
    g_message("release %s: the patch to %s failed (%s); fetching the file whole", options_.release.id.c_str(),
              PrintableText(files()[current_].path).c_str(), failure.message().c_str());
    figures_.patchFallbacks += 1;
    decoder_.reset();
    wire_.reset();
    unlinkat(scratch_, wireName().c_str(), 0);
    patchFailed_.insert(current_);
    fetch(current_);
  }

  int wireFd() const { return compressed_ ? wire_.get() : out_.get(); }

  // Starts file i again from nothing: empty scratch files, a fresh hash and decoder.
  // With `keepWire`, the wire bytes stay on disk, to be read again (a resume).
  Status restart(bool keepWire = false) {
    (void)digestText(*hash_);
    have_ = 0;
    decoded_ = 0;
    // What a resume counted as kept no longer is.
    figures_.resumed -= keptNow_;
    fetchedBytes_ -= keptNow_;
    keptNow_ = 0;
    bool emptyOut = !keepWire || compressed_;
    if ((emptyOut && ftruncate(out_.get(), 0) != 0) || (compressed_ && !keepWire && ftruncate(wire_.get(), 0) != 0))
      return fileFailure("cannot empty a file of the update", errno);
    decoder_.reset();
    if (!compressed_) return Status::OK();
    const release::File& f = files()[current_];
    Result<zstd::Decoder> decoder = zstd::Decoder::begin(
        f.size, patch_ ? release::kPatchWindowLog : zstd::kWholeFileWindowLog,
        [this](const uint8_t* data, size_t size) {
          Status wrote = writeAll(out_.get(), data, size, decoded_, "cannot write a decoded file");
          if (!wrote.ok()) return wrote;
          hash_->update(data, size);
          decoded_ += size;
          return Status::OK();
        },
        base_ ? base_->bytes() : std::string_view());
    if (!decoder.ok()) return Status::Coded(kIO, "zstd cannot start: " + decoder.status().message());
    decoder_.emplace(std::move(decoder).value());
    return Status::OK();
  }

  // Takes up what a cut fetch of this file left in scratch: its wire bytes count (what is on disk:
  // synced first), decoded or hashed again from the start. Bytes that do not decode start it again.
  Status resume() {
    struct stat st;
    if (fsync(wireFd()) != 0 || fstat(wireFd(), &st) != 0)
      return fileFailure("cannot read a file of the interrupted update", errno);
    uint64_t kept = uint64_t(st.st_size);
    if (kept == 0 || kept > expected_) return restart();
    if (Status fresh = restart(true); !fresh.ok()) return fresh;
    Status again = readAll(
        wireFd(), kept,
        [&](const uint8_t* data, size_t size) {
          if (decoder_) return decoder_->feed(data, size);
          hash_->update(data, size);
          return Status::OK();
        },
        "cannot read a file of the interrupted update");
    if (!again.ok()) {
      if (again.code() == kNoSpace || again.code() == kIO) return again;
      return restart();
    }
    have_ = kept;
    keptNow_ = kept;
    figures_.resumed += kept;
    fetchedBytes_ += kept;
    return Status::OK();
  }

  void request() {
    http::Request request;
    request.url = options_.filesURL + wireName();
    request.allowHTTP = options_.allowHTTP;
    request.stallTimeout = options_.timeout;
    if (have_ > 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(have_) + "-");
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

  bool stop(Status why) {
    failure_ = std::move(why);
    return false;
  }

  bool responded(const http::Response& response) {
    if (have_ > 0) {
      if (http::rangeToEnd(response, have_) == expected_) return true;
      if (Status emptied = restart(); !emptied.ok()) return stop(emptied);
      if (response.status == 206 || response.status == 416) {
        again_ = true;  // asked again, whole, once this request ends
        return false;
      }
    }
    if (response.status != 200)
      return stop(Status::Coded(bundle_install::kHTTPStatus,
                                "the server answered " + std::to_string(response.status) +
                                    (response.reason.empty() ? "" : " " + response.reason) + " for " + response.url));
    if (response.contentLength && *response.contentLength != expected_)
      return stop(Status::Coded(*response.contentLength > expected_ ? kTooLarge : kHashMismatch,
                                "the server announced " + std::to_string(*response.contentLength) + " bytes for " +
                                    response.url + ", and the manifest " + std::to_string(expected_)));
    return true;
  }

  bool received(const uint8_t* data, size_t size) {
    if (size > expected_ - have_)
      return stop(Status::Coded(kTooLarge, "the server sent more than the " + std::to_string(expected_) +
                                               " bytes the manifest gives " + PrintableText(files()[current_].path)));
    if (Status wrote = writeAll(wireFd(), data, size, have_, "cannot write the update"); !wrote.ok())
      return stop(wrote);
    if (decoder_) {
      if (Status decoded = decoder_->feed(data, size); !decoded.ok()) return stop(decoded);
    } else {
      hash_->update(data, size);
    }
    have_ += size;
    wireNow_ += size;
    fetchedBytes_ += size;
    report(false);
    return true;
  }

  void report(bool now) {
    gint64 time = g_get_monotonic_time();
    if (!now && time - lastReport_ < kProgressInterval) return;
    lastReport_ = time;
    // Bytes of a patch that failed came over the wire as well.
    if (progress_) progress_(bundle_install::Progress{fetchedBytes_, std::max(total_, fetchedBytes_)});
  }

  void ended(const Status& end) {
    {
      std::lock_guard lock(mutex_);
      transfer_.reset();
    }
    countWire();
    if (!failure_.ok()) return failFile(failure_);
    if (cancelled_.load()) return fail(Status::Coded(http::kCancelled, "the update was cancelled"));
    if (again_) {
      again_ = false;
      return request();
    }
    if (end.code() == http::kStopped) return fail(Status::Coded(http::kNetwork, end.message()));
    if (!end.ok()) return failFile(end);
    if (have_ != expected_)
      return fail(Status::Coded(http::kLost, "the connection ended after " + std::to_string(have_) + " of " +
                                                 std::to_string(expected_) + " bytes"));
    fetched();
  }

  // What came over the wire for this file so far counts, whatever comes of it.
  void countWire() {
    figures_.wire += wireNow_;
    if (patch_)
      figures_.patched += wireNow_;
    else if (compressed_)
      figures_.compressed += wireNow_;
    wireNow_ = 0;
  }

  // Where the base of the patch applied was, in words: its bundle folder and path, or the built-in
  // bundle.
  std::string baseText() const {
    std::optional<std::string> bundles = bundle_layout::bundlesFolder();
    if (bundles && basePath_.rfind(*bundles + "/", 0) == 0) return basePath_.substr(bundles->size() + 1);
    if (basePath_.rfind(staged_->path() + "/", 0) == 0) return basePath_.substr(staged_->path().size() + 1);
    std::optional<NSURL> builtIn = bundle_record::builtInLocation();
    if (builtIn && builtIn->path() == basePath_) return "the built-in bundle";
    return basePath_;
  }

  // All the file's wire bytes are here: it is checked, synced and placed.
  void fetched() {
    const release::File& f = files()[current_];
    if (decoder_) {
      if (Status ended = decoder_->finish(); !ended.ok()) return failFile(ended);
    } else {
      decoded_ = have_;
    }
    if (decoded_ != f.size)
      return failFile(Status::Coded(kHashMismatch, PrintableText(f.path) + " came to " + std::to_string(decoded_) +
                                                       " bytes, not the " + std::to_string(f.size) +
                                                       " of the manifest"));
    std::string digest = digestText(*hash_);
    if (digest != f.sha256)
      return failFile(Status::Coded(kHashMismatch, "the SHA-256 of " + PrintableText(f.path) + " is " + digest +
                                                       ", not the manifest's " + f.sha256));
    if (fsync(out_.get()) != 0) return fail(fileFailure("cannot sync " + PrintableText(f.path), errno));
    out_.reset();
    decoder_.reset();
    if (Status placed = place(current_, f.sha256 + ".out"); !placed.ok()) return fail(placed);
    if (patch_) {
      figures_.patchedFiles += 1;
      figures_.patches.push_back({f.path, patch_->from, baseText(), patch_->size});
    } else if (compressed_) {
      figures_.compressedFiles += 1;
      figures_.decoded += f.size;
    }
    if (compressed_) {
      wire_.reset();
      unlinkat(scratch_, wireName().c_str(), 0);
    }
    base_.reset();
    patch_ = nullptr;
    have_ = 0;
    next();
  }

  void commit() {
    report(true);
    Result<bundle_installer::Committed> committed = bundle_installer::commit(
        std::move(staged_), bundle_installer::Origin::release, bundle_installer::Replace::madeHere);
    if (!committed.ok()) return fail(failureOf(committed.status()));
    finish(figures_);
  }

  // A cut fetch keeps the stage for the next assembly of the same to resume; any other failure
  // removes it. Either frees the name.
  void fail(const Status& failure) {
    if (staged_ && isCut(failure) && (wireFd() < 0 || fsync(wireFd()) == 0)) {
      out_.reset();
      wire_.reset();
      bundle_installer::keep(std::move(staged_));
    }
    decoder_.reset();
    out_.reset();
    wire_.reset();
    staged_.reset();
    finish(failure);
  }

  void finish(const Result<release_state::Transfer>& result) {
    auto done = std::move(done_);
    done_ = nullptr;
    progress_ = nullptr;
    if (done) done(result);
  }

  Options options_;
  std::function<void(const bundle_install::Progress&)> progress_;
  std::function<void(const Result<release_state::Transfer>&)> done_;
  std::unique_ptr<bundle_installer::Staged> staged_;
  int scratch_ = -1;                                          // the stage's, open while it is
  std::vector<bool> placed_;                                  // by file: in the folder, checked
  std::map<std::string, std::vector<std::string>> placedAt_;  // SHA-256 to the paths placed with it
  std::optional<net::Sha256> hash_;
  release_state::Transfer figures_;
  uint64_t total_ = 0;             // the wire bytes to fetch, as planned
  std::vector<uint64_t> planned_;  // by file: its part of total_
  uint64_t fetchedBytes_ = 0;      // of them, fetched (or kept from a cut attempt)
  gint64 lastReport_ = 0;

  // The file being fetched.
  size_t current_ = 0;
  bool compressed_ = false;
  uint64_t expected_ = 0;                  // its wire bytes
  uint64_t have_ = 0;                      // of them, in scratch
  uint64_t wireNow_ = 0;                   // of them, fetched by the request under way
  uint64_t decoded_ = 0;                   // bytes in the decoded file
  uint64_t keptNow_ = 0;                   // of have_, what a cut attempt had left and resume() took up
  FileDescriptor out_;                     // scratch/<sha>.out: the file, decoded
  FileDescriptor wire_;                    // scratch/<sha>.zst: its zstd form as it arrives
  const release::Patch* patch_ = nullptr;  // the patch it comes as, when it does
  std::optional<MappedBase> base_;         // the patch's base, while the decoder needs it
  std::string basePath_;
  std::set<size_t> patchFailed_;          // files whose patch failed: fetched whole
  std::set<size_t> refetched_;            // files whose kept bytes were dropped once for being wrong
  std::optional<zstd::Decoder> decoder_;  // after base_, which it uses: it goes first
  bool again_ = false;
  Status failure_;

  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::shared_ptr<http::Transfer> transfer_;
};

}  // namespace

uint64_t wireBytes(const release::Release& release, const std::map<std::string, std::vector<std::string>>& held) {
  uint64_t total = 0;
  std::set<std::string> counted;
  for (const release::File& f : release.files) {
    if (held.count(f.sha256) || !counted.insert(f.sha256).second) continue;
    uint64_t bytes = f.zstdSize.value_or(f.size);
    for (const release::Patch& p : f.patches)
      if (held.count(p.from)) bytes = std::min(bytes, p.size);
    total += bytes;
  }
  return total;
}

std::shared_ptr<Assembly> start(Options options, std::function<void(const bundle_install::Progress&)> progress,
                                std::function<void(const Result<release_state::Transfer>&)> done) {
  auto job = std::make_shared<Job>(std::move(options), std::move(progress), std::move(done));
  job->run();
  return job;
}

}  // namespace release_assembly
