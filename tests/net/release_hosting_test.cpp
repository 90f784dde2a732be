// A published release folder on the hosts docs/hosting.md describes, asked as a device asks: the real
// nginx with the documented server block (docs/hosting/nginx.conf itself, included by path), and
// python3's static server for development. Manifests are revalidated (304 while unchanged, 200 once
// replaced), hash-named files, their zstd forms and their patches are immutable and resume with
// ranges, and nothing else is served.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "bundle_update/install/release_manifest.h"
#include "platform/net/http_client.h"
#include "platform/net/sha256.h"
#include "platform/net/zstd.h"
#include "tests/net/test_server.h"
#include "tests/support/nginx_server.h"
#include "tests/support/shell_process.h"
#include "tests/support/temp_container.h"

namespace {

namespace fs = std::filesystem;

const char* const kMissing = " is missing: bash scripts/install-deps.sh installs it";
const std::string kNoCache = "no-cache, no-transform";
const std::string kImmutable = "public, max-age=31536000, immutable, no-transform";

std::string Python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

std::string Hex(const unsigned char (&digest)[net::kSha256Bytes]) {
  std::string hex;
  char two[3];
  for (unsigned char byte : digest) {
    std::snprintf(two, sizeof two, "%02x", byte);
    hex += two;
  }
  return hex;
}

// An HTTP date as Last-Modified and If-Modified-Since carry it.
std::string HttpDate(time_t when) {
  struct tm parts {};
  gmtime_r(&when, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

struct Reply {
  Status end;
  unsigned status = 0;
  http::Headers headers;
  std::string body;

  // The value of header `name` (any case); nullopt when it is absent.
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [key, value] : headers)
      if (g_ascii_strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    return std::nullopt;
  }
};

// GET `url` with the project's client, as a device's check or download sends it.
Reply Get(const std::string& url, http::Headers headers = {}) {
  Reply reply;
  bool done = false;
  http::Request request;
  request.url = url;
  request.headers = std::move(headers);
  http::Handlers handlers;
  handlers.onResponse = [&](const http::Response& response) {
    reply.status = response.status;
    reply.headers = response.headers;
    return true;
  };
  handlers.onData = [&](const uint8_t* data, size_t size) {
    reply.body.append(reinterpret_cast<const char*>(data), size);
    return true;
  };
  handlers.onDone = [&](const Status& end) {
    reply.end = end;
    done = true;
  };
  auto transfer = http::start(std::move(request), std::move(handlers));
  if (!TurnMainLoopUntil([&] { return done; })) ADD_FAILURE() << "no end of GET " << url;
  EXPECT_TRUE(reply.end.ok()) << url << ": " << reply.end.code() << " " << reply.end.message();
  return reply;
}

// A published folder made by hand: one file under its hash with its zstd form, the key list and one
// channel's manifest (any text: their format is not what a host sees), plus what a publisher's folder
// may also hold.
class PublishedFolder {
 public:
  ~PublishedFolder() { fs::remove(path() + "-outside"); }
  PublishedFolder() : folder_(NginxPrivateFolder("release-site")) {
    ::chmod(path().c_str(), 0755);
    for (size_t i = 0; i < 3000; ++i) file_ += char('a' + (i * 7 + i / 13) % 26);  // compressible
    unsigned char digest[net::kSha256Bytes];
    Status hashed = net::sha256(file_.data(), file_.size(), digest);
    if (!hashed.ok()) throw std::runtime_error(hashed.message());
    sha256_ = Hex(digest);
    write("files/" + sha256_, file_, kPublished);
    Result<std::string> packed = zstd::compress(file_, 19);
    if (!packed.ok()) throw std::runtime_error(packed.status().message());
    compressed_ = *packed;
    write("files/" + sha256_ + ".zst", compressed_, kPublished);
    // A patch to the file from another that devices hold (its base, with a few bytes changed).
    base_ = file_;
    for (size_t i = 100; i < base_.size(); i += 700) base_[i] = '#';
    if (Status hashed = net::sha256(base_.data(), base_.size(), digest); !hashed.ok())
      throw std::runtime_error(hashed.message());
    patchName_ = sha256_ + ".from-" + Hex(digest) + ".zst";
    size_t at = 0;
    Status made = zstd::compress(
        19, file_.size(),
        [&](uint8_t* data, size_t size) -> Result<size_t> {
          size_t n = std::min(size, file_.size() - at);
          std::copy_n(file_.data() + at, n, data);
          at += n;
          return n;
        },
        [&](const uint8_t* data, size_t size) {
          patch_.append(reinterpret_cast<const char*>(data), size);
          return Status::OK();
        },
        base_, 13);
    if (!made.ok()) throw std::runtime_error(made.message());
    write("files/" + patchName_, patch_, kPublished);
    write("files/." + patchName_ + ".tmp-4242", patch_.substr(0, 10), kPublished);
    write("keys.signed", "untrusted comment: the key list\nkeys one\n", kPublished);
    write("channels/production.signed", "untrusted comment: production\nsequence 1\n", kPublished);
    // An upload cut short (a sync tool's temporary names) and a file that was never meant for devices.
    write("files/." + sha256_ + ".Xq3v9a", file_.substr(0, 100), kPublished);
    write("files/." + sha256_ + ".zst.tmp-4242", compressed_.substr(0, 10), kPublished);
    write("channels/.production.signed.Kd81sz", "half", kPublished);
    write("release-key", "a secret key left in the folder\n", kPublished);
    // Special files where a host expects plain ones: a link to a file outside the folder under a hash
    // name, and a FIFO that nobody writes under a channel's.
    TempContainer::writeFile(path() + "-outside", "outside\n");
    fs::create_symlink(path() + "-outside", path() + "/files/" + std::string(64, 'e'));
    if (::mkfifo((path() + "/channels/fifo.signed").c_str(), 0644) != 0) throw std::runtime_error("cannot make a FIFO");
  }

  const std::string& path() const { return folder_->path(); }
  const std::string& sha256() const { return sha256_; }
  const std::string& file() const { return file_; }
  const std::string& compressed() const { return compressed_; }
  const std::string& base() const { return base_; }
  const std::string& patchName() const { return patchName_; }
  const std::string& patch() const { return patch_; }

  // Replaces `name` as a deployment does: a new file with its own mtime, renamed over the old one.
  void write(const std::string& name, const std::string& contents, time_t mtime) {
    std::string final = path() + "/" + name;
    std::string next = final + ".next";
    TempContainer::writeFile(next, contents);
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    if (::utimensat(AT_FDCWD, next.c_str(), times, 0) != 0) throw std::runtime_error("cannot set the mtime of " + next);
    fs::rename(next, final);
  }

  static constexpr time_t kPublished = 1767225600;  // 2026-01-01 00:00:00 UTC

 private:
  std::unique_ptr<ShortTempFolder> folder_;
  std::string file_, sha256_, compressed_, base_, patchName_, patch_;
};

// The http {} defaults of a host that would break a release folder (listings, compression of
// everything, expiry, cached file metadata, no ETag, a type and a charset for everything, no ranges):
// the documented block must state everything it depends on.
const char* const kHostileDefaults = R"(
  autoindex on; gzip on; gzip_types *; gzip_min_length 1; expires 1h; etag off; max_ranges 0;
  if_modified_since before; open_file_cache max=64 inactive=60s; open_file_cache_valid 60s;
  types { text/html html signed; application/zstd zst; } default_type text/html; charset koi8-r;
  charset_types *;
)";

class ReleaseHosting : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(NginxServer::kBinary)) << NginxServer::kBinary << kMissing;
    ASSERT_NO_THROW(site_ = std::make_unique<PublishedFolder>());
  }
  void startNginx() { ASSERT_NO_THROW(nginx_ = std::make_unique<NginxServer>(site_->path(), kHostileDefaults)); }

  std::unique_ptr<PublishedFolder> site_;
  std::unique_ptr<NginxServer> nginx_;
};

// Each signed document: 200 with its validators and no-cache; 304 without a body for every form of
// conditional request a device may send while it is unchanged; 200 again once a publish replaced it,
// also when the new copy kept an older mtime than the one devices saw.
TEST_F(ReleaseHosting, NginxRevalidatesManifestsAndAnswers304UntilOneChanges) {
  startNginx();
  for (const std::string name : {"keys.signed", "channels/production.signed"}) {
    SCOPED_TRACE(name);
    const std::string url = nginx_->url("/" + name);
    Reply first = Get(url);
    ASSERT_EQ(first.status, 200u) << nginx_->errorLog();
    EXPECT_EQ(first.body, TempContainer::readFile(site_->path() + "/" + name));
    EXPECT_EQ(first.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(first.header("Cache-Control"), kNoCache);
    EXPECT_EQ(first.header("Expires"), std::nullopt);
    EXPECT_EQ(first.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(first.header("Last-Modified"), HttpDate(PublishedFolder::kPublished));
    std::string etag = first.header("ETag").value_or("");
    EXPECT_TRUE(std::regex_match(etag, std::regex("\"[0-9a-f]+-[0-9a-f]+\""))) << "not a strong ETag: " << etag;

    const std::string lastModified = HttpDate(PublishedFolder::kPublished);
    const http::Headers unchanged[] = {
        {{"If-None-Match", etag}},
        {{"If-Modified-Since", lastModified}},
        {{"If-None-Match", etag}, {"If-Modified-Since", lastModified}},
    };
    for (const http::Headers& conditions : unchanged) {
      SCOPED_TRACE(conditions.front().first);
      Reply again = Get(url, conditions);
      EXPECT_EQ(again.status, 304u);
      EXPECT_EQ(again.body, "");
      EXPECT_EQ(again.header("ETag"), etag);
      EXPECT_EQ(again.header("Cache-Control"), kNoCache);
    }

    // Published again: new content, a new mtime (later, then earlier than the copy devices hold).
    for (time_t mtime : {PublishedFolder::kPublished + 60, PublishedFolder::kPublished - 3600}) {
      SCOPED_TRACE(HttpDate(mtime));
      std::string contents = "untrusted comment: republished\n" + HttpDate(mtime) + "\n";
      site_->write(name, contents, mtime);
      for (const http::Headers& conditions : unchanged) {
        SCOPED_TRACE(conditions.front().first);
        Reply changed = Get(url, conditions);
        EXPECT_EQ(changed.status, 200u);
        EXPECT_EQ(changed.body, contents);
        EXPECT_EQ(changed.header("Last-Modified"), HttpDate(mtime));
        EXPECT_NE(changed.header("ETag"), etag);
      }
    }
  }
}

// A file under its hash and its zstd form beside it, each alike: whole with the immutable
// Cache-Control, as bytes (never compressed again nor labelled with a Content-Encoding, the .zst not
// typed by its extension); resumed with a range; and a hash not uploaded yet is a 404 that no cache
// may keep.
TEST_F(ReleaseHosting, NginxServesHashNamedFilesImmutableWholeAndInRanges) {
  startNginx();
  const struct {
    std::string name;
    const std::string& bytes;
  } served[] = {{site_->sha256(), site_->file()},
                {site_->sha256() + ".zst", site_->compressed()},
                {site_->patchName(), site_->patch()}};
  for (const auto& [name, file] : served) {
    SCOPED_TRACE(name);
    const std::string url = nginx_->url("/files/" + name);
    Reply whole = Get(url, {{"Accept-Encoding", "gzip, zstd"}});
    ASSERT_EQ(whole.status, 200u) << nginx_->errorLog();
    EXPECT_EQ(whole.body, file);
    EXPECT_EQ(whole.header("Content-Encoding"), std::nullopt);
    EXPECT_EQ(whole.header("Content-Length"), std::to_string(file.size()));
    EXPECT_EQ(whole.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(whole.header("Cache-Control"), kImmutable);
    EXPECT_EQ(whole.header("Expires"), std::nullopt);
    EXPECT_EQ(whole.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");

    const std::string size = std::to_string(file.size());
    const size_t from = file.size() / 2;
    struct Case {
      std::string range;
      unsigned status;
      std::string body, contentRange;
    } cases[] = {
        {"bytes=" + std::to_string(from) + "-", 206, file.substr(from),
         "bytes " + std::to_string(from) + "-" + std::to_string(file.size() - 1) + "/" + size},
        {"bytes=5-12", 206, file.substr(5, 8), "bytes 5-12/" + size},
        {"bytes=" + size + "-", 416, "", "bytes */" + size},  // a resumption of a file already complete
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.range);
      Reply part = Get(url, {{"Range", c.range}, {"Accept-Encoding", "gzip, zstd"}});
      EXPECT_EQ(part.status, c.status);
      EXPECT_EQ(part.header("Content-Range"), c.contentRange);
      if (c.status == 206) {
        EXPECT_EQ(part.body, c.body);
        EXPECT_EQ(part.header("Cache-Control"), kImmutable);
        EXPECT_EQ(part.header("Content-Encoding"), std::nullopt);
      }
    }
  }
  // What was served decodes to the file of the name.
  std::string decoded;
  Result<zstd::Decoder> decoder =
      zstd::Decoder::begin(site_->file().size(), zstd::kWholeFileWindowLog, [&](const uint8_t* data, size_t size) {
        decoded.append(reinterpret_cast<const char*>(data), size);
        return Status::OK();
      });
  ASSERT_TRUE(decoder.ok()) << decoder.status().message();
  std::string body = Get(nginx_->url("/files/" + site_->sha256() + ".zst")).body;
  EXPECT_TRUE(decoder->feed(reinterpret_cast<const uint8_t*>(body.data()), body.size()).ok());
  EXPECT_TRUE(decoder->finish().ok());
  EXPECT_EQ(decoded, site_->file());
  // And the patch, applied to its base, too.
  std::string patched;
  Result<zstd::Decoder> patcher = zstd::Decoder::begin(
      site_->file().size(), release::kPatchWindowLog,
      [&](const uint8_t* data, size_t size) {
        patched.append(reinterpret_cast<const char*>(data), size);
        return Status::OK();
      },
      site_->base());
  ASSERT_TRUE(patcher.ok()) << patcher.status().message();
  body = Get(nginx_->url("/files/" + site_->patchName())).body;
  EXPECT_TRUE(patcher->feed(reinterpret_cast<const uint8_t*>(body.data()), body.size()).ok());
  EXPECT_TRUE(patcher->finish().ok());
  EXPECT_EQ(patched, site_->file());

  for (const std::string& name : {std::string(64, '0'), std::string(64, '0') + ".zst",
                                  release::patchName(std::string(64, '0'), std::string(64, '1'))}) {
    Reply missing = Get(nginx_->url("/files/" + name));
    EXPECT_EQ(missing.status, 404u) << name;
    EXPECT_EQ(missing.header("Cache-Control"), std::nullopt) << name;
  }
}

// Only complete published names are served: no folder is listed, and an upload's temporary file, a
// file the publisher left in the folder, a name outside the layout, a link out of the folder or a FIFO
// is a 403 or 404 that shows none of them.
TEST_F(ReleaseHosting, NginxServesNothingButThePublishedNames) {
  startNginx();
  const std::string paths[] = {
      "/",
      "/files/",
      "/files",
      "/channels/",
      "/files/." + site_->sha256() + ".Xq3v9a",
      "/channels/.production.signed.Kd81sz",
      "/release-key",
      "/files/" + site_->sha256() + "/",
      "/files/." + site_->sha256() + ".zst.tmp-4242",
      "/files/" + site_->sha256() + ".zstd",
      "/files/" + site_->sha256() + ".zst.zst",
      "/files/" + site_->sha256() + ".ZST",
      "/files/." + site_->patchName() + ".tmp-4242",
      "/files/" + site_->patchName().substr(0, site_->patchName().size() - 4),  // no .zst
      "/files/" + site_->sha256() + ".from-" + std::string(63, 'a') + ".zst",
      "/files/" + site_->sha256() + ".from-" + std::string(64, 'A') + ".zst",
      "/files/" + site_->sha256() + ".zst.from-" + std::string(64, 'a') + ".zst",
      "/files/" + site_->patchName() + ".zst",
      "/files/" + std::string(64, 'e'),
      "/channels/fifo.signed",
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    Reply reply = Get(nginx_->url(path));
    EXPECT_TRUE(reply.status == 403 || reply.status == 404) << reply.status;
    EXPECT_EQ(reply.body.find(site_->sha256()), std::string::npos) << reply.body;
    EXPECT_EQ(reply.body.find("production"), std::string::npos) << reply.body;
    EXPECT_EQ(reply.header("Cache-Control"), std::nullopt);
    EXPECT_EQ(reply.body.find("outside"), std::string::npos) << reply.body;
  }
  // Still serving.
  EXPECT_EQ(Get(nginx_->url("/keys.signed")).status, 200u) << nginx_->errorLog();
}

// python3 -m http.server, for development: Last-Modified and If-Modified-Since only (no ETag, no
// Cache-Control), which is still enough for a device's check to cost a 304 until a publish.
TEST_F(ReleaseHosting, PythonServerAnswers304ToIfModifiedSinceUntilTheManifestChanges) {
  ShellProcess server({Python(), "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", site_->path()});
  ASSERT_TRUE(server.waitForLine("Serving HTTP")) << "python3" << kMissing << "\n" << server.output();
  std::smatch port;
  std::string said = server.output();
  ASSERT_TRUE(std::regex_search(said, port, std::regex("port ([0-9]+)"))) << said;
  const std::string url = "http://127.0.0.1:" + port[1].str() + "/channels/production.signed";

  Reply first = Get(url);
  ASSERT_EQ(first.status, 200u) << server.output();
  EXPECT_EQ(first.body, TempContainer::readFile(site_->path() + "/channels/production.signed"));
  EXPECT_EQ(first.header("Last-Modified"), HttpDate(PublishedFolder::kPublished));
  EXPECT_EQ(first.header("ETag"), std::nullopt);
  EXPECT_EQ(first.header("Cache-Control"), std::nullopt);

  Reply again = Get(url, {{"If-Modified-Since", *first.header("Last-Modified")}});
  EXPECT_EQ(again.status, 304u);
  EXPECT_EQ(again.body, "");

  const std::string contents = "untrusted comment: republished\nsequence 2\n";
  site_->write("channels/production.signed", contents, PublishedFolder::kPublished + 60);
  Reply changed = Get(url, {{"If-Modified-Since", *first.header("Last-Modified")}});
  EXPECT_EQ(changed.status, 200u);
  EXPECT_EQ(changed.body, contents);
  EXPECT_EQ(changed.header("Last-Modified"), HttpDate(PublishedFolder::kPublished + 60));

  Reply hash = Get(url.substr(0, url.find("/channels/")) + "/files/" + site_->sha256());
  EXPECT_EQ(hash.status, 200u);
  EXPECT_EQ(hash.body, site_->file());
}

}  // namespace
