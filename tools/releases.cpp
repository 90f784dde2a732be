// The publisher's release commands: release and root keys in minisign's format, releases published
// into channels, and every later change to a channel (promote, rollout, withdraw, rollback, refresh),
// each signed and written into the folder a static web server serves (release_folder.h).
//
// A command that changes a channel reads its manifest, checks that the key given (or one of the key
// list's) signed it, makes its change and writes it only if the manifest is still the one it read, so
// that two publishers at once never lose a change: the second is told to run its command again.
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <variant>

#include "bundle_update/install/release_manifest.h"
#include "bundle_update/install/release_verify.h"
#include "bundle_update/record/bundle_layout.h"
#include "bundle_update/record/bundle_record.h"
#include "platform/foundation/regular_file.h"
#include "platform/net/minisign.h"
#include "platform/net/sha256.h"
#include "tools/json_text.h"
#include "tools/release_folder.h"
#include "tools/subcommands.h"

namespace device_tool {

namespace {

constexpr int kExitBadFolder = 65;  // the folder holds a document that does not verify, or a special file
constexpr int64_t kDay = 24 * 3600;
// Thirty days are 2,592,000 seconds. commit falls back to this value when it is handed a lifetime
// of 0, and runRefresh passes it explicitly, which makes commit treat it like a lifetime the user
// chose.
constexpr int64_t kDefaultLifetime = 30 * kDay;  // how long a manifest is taken after it was signed
// The upper bound lifetimeOf gives to the number parser. 3650 days are 315,360,000 seconds, so
// multiplying by kDay and adding the current time stays far inside an int64_t.
constexpr int64_t kMaxLifetimeDays = 3650;
// 65,536 bytes, the limit handed to ReadRegularFile for secret keys, public keys and the package's
// key files alike, so a wrong path given as a key cannot pull a huge file into memory.
constexpr size_t kMaxKeyFileBytes = 64 << 10;
constexpr size_t kMaxPasswordBytes = 4096;
// The path that marks the bundle among a release's files. runPublishRelease compares a single file
// with it to decide whether the release must carry release::kAssets, and patchBases adds the
// built-in bundles as bases for this path alone.
constexpr const char* kBundleFile = "index.ios.bundle";
constexpr const char* kReleaseKeysFile = "release-keys.pub";  // in the package, beside main.jsbundle
constexpr const char* kRootKeysFile = "root-keys.pub";
// It is both the default of --zstd-level and the highest level that flag accepts, so raising it
// changes what users may ask for as well as what they get without the flag.
constexpr int kZstdLevel = 19;    // the compressed forms' level: what zstd -19 writes, the smallest in its window
// The count patchBases stops at when --patch-from is not given. Built-in bundles come on top of it
// and do not use it up.
constexpr size_t kPatchFrom = 3;  // the earlier releases whose files a new release's are patched from

// Either a step's value or the Exit the command must end with. Callers look for the Exit with
// std::get_if and return it before they call std::get, which throws std::bad_variant_access when
// the other alternative is held.
template <typename T>
using Outcome = std::variant<T, Exit>;

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

// %g drops trailing zeros and keeps six significant digits: 100 gives "100%", 12.5 gives "12.5%"
// and 33.3333333 gives "33.3333%". The result is for people; the JSON answers carry the number
// itself.
std::string percentText(double percent) {
  char text[32];
  std::snprintf(text, sizeof text, "%g%%", percent);
  return text;
}

// Passes each word through PrintableText and puts `between` ahead of those after the first, so
// {"1.0.0", "1.1.0"} with " or " reads "1.0.0 or 1.1.0". An empty list gives a phrase rather than
// an empty string, which keeps the sentences built around it readable.
std::string joinedText(const std::vector<std::string>& words, const char* between = ", ") {
  std::string text;
  for (const std::string& w : words) text += (text.empty() ? "" : between) + PrintableText(w);
  return text.empty() ? "no binary version" : text;
}

// "in 29 days", "in 5 hours", "3 days ago".
std::string timeLeftText(int64_t seconds) {
  // The sign is set aside here and comes back only in the wording at the end. A unit is used from
  // two of it upwards, so days, hours and minutes are plural: 169,200 seconds are "47 hours",
  // 172,800 are "2 days". The division drops the rest, so 2 days and 23 hours also read "2 days".
  int64_t size = std::llabs(seconds);
  std::string amount = size >= 2 * kDay   ? std::to_string(size / kDay) + " days"
                       : size >= 2 * 3600 ? std::to_string(size / 3600) + " hours"
                       : size >= 120      ? std::to_string(size / 60) + " minutes"
                                          : std::to_string(size) + " seconds";
  // Zero counts as the future ("in 0 seconds"), in step with runReleases, which calls a manifest
  // expired only when the time left is negative.
  return seconds >= 0 ? "in " + amount : amount + " ago";
}

// ---- the command line

// The values of a flag that may be given more than once (tavrel_device.cpp keeps them one a line).
std::vector<std::string> valuesOf(const Invocation& invocation, const char* flag) {
  // A flag that is absent gives an empty list, and so does one with an empty text, because
  // g_strsplit splits "" into no parts. "1.0.0\n1.1.0" gives two values, in the order they were
  // given. Callers take the empty list as leave to use their default version.
  std::vector<std::string> values;
  std::optional<std::string> text = invocation.value(flag);
  if (!text) return values;
  // The limit of -1 splits at each newline, and g_auto frees the array and its strings at the end
  // of the scope; the values are copied into std::string before that.
  g_auto(GStrv) parts = g_strsplit(text->c_str(), "\n", -1);
  for (gchar** p = parts; *p; ++p) values.emplace_back(*p);
  return values;
}

// Reads a percentage with g_ascii_strtod, which takes "." as the decimal point whatever the
// locale, so "12.5" means the same on every publisher's machine. 0 and 100 are both accepted.
std::optional<double> percentOf(const std::string& text) {
  char* end = nullptr;
  double value = g_ascii_strtod(text.c_str(), &end);
  // An empty text needs its own test, as strtod reads it as 0 with nothing left over. *end refuses
  // trailing text such as "50%". NaN would pass both range comparisons, since each is false for
  // it, so isfinite has to catch it.
  if (text.empty() || *end || !std::isfinite(value) || value < 0 || value > 100) return std::nullopt;
  return value;
}

// The manifest's lifetime: --expires-in DAYS, else 0 (see commit).
Outcome<int64_t> lifetimeOf(const Invocation& invocation) {
  // 0 stands for "not given" and cannot be typed, because the accepted range starts at 1. commit
  // depends on that difference: 0 lets it keep a later expiry, while a positive number is applied
  // as it is. "7" becomes 604,800 seconds.
  std::optional<std::string> days = invocation.value("--expires-in");
  if (!days) return int64_t{0};
  guint64 number = 0;
  if (!g_ascii_string_to_unsigned(days->c_str(), 10, 1, kMaxLifetimeDays, &number, nullptr))
    return usageError("--expires-in takes a number of days, 1 to " + std::to_string(kMaxLifetimeDays),
                      invocation.subcommand);
  return static_cast<int64_t>(number) * kDay;
}

// Takes the channel from whichever flag the command uses (--channel, --from or --to). The name is
// checked here, before it becomes part of the document's path in PublishedFolder::channelDocument,
// so later code can use it without testing it again.
Outcome<std::string> channelOf(const Invocation& invocation, const char* flag) {
  std::optional<std::string> channel = invocation.value(flag);
  if (!channel)
    return usageError(std::string(invocation.subcommand) + " needs " + flag + " CHANNEL", invocation.subcommand);
  if (Status usable = release::checkChannelName(*channel); !usable.ok())
    return usageError("the channel " + PrintableText(*channel) + " cannot be: " + usable.message(),
                      invocation.subcommand);
  return *channel;
}

// Answers kExitOK when the id can be used, so callers compare `.status` and return the Exit
// otherwise. The failure is a usage error of the subcommand `self`, since the id comes from the
// command line or is made from a version given there.
Exit checkedReleaseId(const std::string& id, const char* self) {
  if (Status usable = release::checkReleaseId(id); !usable.ok())
    return usageError("the release " + PrintableText(id) + " cannot be: " + usable.message(), self);
  return kExitOK;
}

// ---- keys

// The first line of the password file; never from an argument or the environment, where others see it.
Result<std::string> readPassword(const std::string& file) {
  // A FIFO is fine here (a shell's <(...)): it is read to its end, at most a few KiB.
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  // The descriptor is owned by FileDescriptor, so the returns below need no close. O_NOCTTY keeps
  // a terminal device named here from becoming the process's controlling terminal.
  if (fd.get() < 0) return Status::FromErrno("cannot open the password file " + PrintableText(file), errno);
  // The buffer has its full size from the start, so it is not reallocated while the password is in
  // it, and the loop below ends after kMaxPasswordBytes even when a pipe goes on sending.
  std::string text(kMaxPasswordBytes, '\0');
  size_t length = 0;
  int error = 0;
  // A pipe may hand over its content in pieces, so the loop goes on until end of file, an error or
  // a full buffer. A read interrupted by a signal (EINTR) is simply tried again.
  while (length < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + length, text.size() - length);
    if (n < 0 && errno == EINTR) continue;
    // errno is kept at once, because the calls between here and the report may change it.
    if (n < 0) error = errno;
    if (n <= 0) break;
    length += static_cast<size_t>(n);
  }
  // Without a newline find gives npos, and the minimum with `length` then takes what was read:
  // "abc\n" and "abc" both give "abc". After a read error the password stays empty, so a partly
  // read one is not used.
  std::string password = error ? std::string() : text.substr(0, std::min(text.find('\n'), length));
  std::fill(text.begin(), text.end(), '\0');
  if (error) return Status::FromErrno("cannot read the password file " + PrintableText(file), error);
  // A file with Windows line endings leaves a carriage return at the end of the line: "pw\r\n" was
  // cut to "pw\r" above and becomes "pw" here. This has to come before the empty test, so that a
  // line holding just "\r" counts as no password.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty())
    return Status::Error("the password file " + PrintableText(file) + " holds no password on its first line");
  return password;
}

// A key pair as the commands use it: `key` signs, `publicKey` is derived from it and verifies both
// what was read and what was just made, and `file` is kept so that messages can name the key's
// origin.
struct Signer {
  minisign::SecretKey key;
  minisign::PublicKey publicKey;
  std::string file;
  std::string id() const { return minisign::keyIdText(key.id); }
};

// The secret key named by `flag` (--key, --root-key), decrypted with --password-file when it is.
Outcome<Signer> signerOf(const Invocation& invocation, const char* flag) {
  // The flag is a parameter because channel commands sign with --key and runKeys with --root-key.
  // A missing flag, or an encrypted key without its password file, is a usage error; a file that
  // cannot be read or parsed ends with kExitNoInput.
  const char* self = invocation.subcommand;
  std::optional<std::string> file = invocation.value(flag);
  if (!file) return usageError(std::string(self) + " needs " + flag + " SECRET-KEY-FILE", self);
  Result<std::string> text = ReadRegularFile(*file, kMaxKeyFileBytes);
  if (!text.ok()) return fail(kExitNoInput, text.status().withContext("cannot read the secret key: "));
  // Stays empty without --password-file. parseSecretKey then reports kNeedsPassword for an
  // encrypted key, which is turned below into advice on the missing flag.
  std::string password;
  if (std::optional<std::string> passwordFile = invocation.value("--password-file")) {
    Result<std::string> read = readPassword(*passwordFile);
    if (!read.ok()) return fail(kExitNoInput, read.status());
    password = std::move(read).value();
  }
  Result<minisign::SecretKey> key = minisign::parseSecretKey(*text, password);
  // Both texts are overwritten before the result is looked at, so the error returns below pass
  // through these lines too. Keep new returns after them.
  std::fill(password.begin(), password.end(), '\0');
  std::fill(text->begin(), text->end(), '\0');
  if (!key.ok()) {
    if (key.status().code() == minisign::kNeedsPassword)
      return usageError("the secret key " + PrintableText(*file) +
                            " is encrypted: give --password-file FILE, a file whose first line is its password",
                        self);
    return fail(kExitNoInput, key.status().withContext(PrintableText(*file) + ": "));
  }
  // The key is moved into the signer first and its public half is then derived from signer.key;
  // `key` must not be read after the move.
  Signer signer{std::move(key).value(), {}, *file};
  signer.publicKey = signer.key.publicKey();
  return signer;
}

// The keys in the package's `name`; none when it has no such file.
Result<std::vector<minisign::PublicKey>> packageKeys(const std::string& name) {
  // A missing file is an empty list, not an error, since a package need not have such keys. A file
  // that is there but cannot be read or parsed is an error, so that a damaged key file is not
  // mistaken for having no keys.
  std::string path = tavrelPackagePath() + "/" + name;
  Result<std::string> text = ReadRegularFile(path, kMaxKeyFileBytes);
  if (!text.ok() && IsNoSuchFile(text.status())) return std::vector<minisign::PublicKey>();
  if (!text.ok()) return text.status();
  Result<std::vector<minisign::PublicKey>> keys = minisign::parsePublicKeys(*text);
  if (!keys.ok()) return keys.status().withContext(PrintableText(path) + ": ");
  return keys;
}

// Tells a folder whose content is wrong (a link or special file, or other bytes than the name
// promises) from one that could not be read or written: the first ends with kExitBadFolder, the
// rest with kExitIOError. kDocumentChanged must be handled before calling this, or a conflict
// between publishers would be reported as an I/O error.
Exit folderFailure(const Status& problem) {
  bool bad = problem.code() == kNotRegular || problem.code() == kWrongFile;
  return fail(bad ? kExitBadFolder : kExitIOError, problem);
}

// A release source that cannot be published: a link or special file, or names no device can lay out,
// 65; no bundle, or a file that cannot be read or is too large, 66; a file that changed while it was
// read, 75 (run again).
Exit sourceFailure(const Status& problem, bool folder) {
  // The change while reading is tested first, because it means "run again" for a FILE and a folder
  // alike. The kExitBadFolder case holds for folders only: a bundle FILE that is a link ends with
  // kExitNoInput, with the words "cannot read the bundle: " in front.
  const std::string& code = problem.code();
  if (code == kChangedWhileRead) return fail(kExitTryLater, problem);
  if (folder && (code == kNotRegular || code == kBadSource)) return fail(kExitBadFolder, problem);
  return fail(kExitNoInput, folder ? problem : problem.withContext("cannot read the bundle: "));
}

// --zstd-level N, 1 to 19; the compressed forms are written with 19 without it.
Outcome<int> zstdLevelOf(const Invocation& invocation) {
  // The level found here serves twice in runPublishRelease: for the compressed forms made by
  // putFile and for the patches made by makePatches.
  std::optional<std::string> text = invocation.value("--zstd-level");
  if (!text) return kZstdLevel;
  guint64 number = 0;
  if (!g_ascii_string_to_unsigned(text->c_str(), 10, 1, kZstdLevel, &number, nullptr))
    return usageError("--zstd-level takes a level of zstd, 1 to " + std::to_string(kZstdLevel), invocation.subcommand);
  return static_cast<int>(number);
}

// --patch-from N, 0 to release::kMaxPatches: from how many earlier releases of the channel each file
// gets patches (0: none at all, from the built-in bundles neither); 3 without it.
Outcome<size_t> patchFromOf(const Invocation& invocation) {
  // 0 is a valid answer and not a sign of a missing flag; patchBases returns no bases for it. The
  // upper limit is the number of patches a file may keep, so asking for more releases than that is
  // refused.
  std::optional<std::string> text = invocation.value("--patch-from");
  if (!text) return kPatchFrom;
  guint64 number = 0;
  if (!g_ascii_string_to_unsigned(text->c_str(), 10, 0, release::kMaxPatches, &number, nullptr))
    return usageError("--patch-from takes a number of releases, 0 to " + std::to_string(release::kMaxPatches),
                      invocation.subcommand);
  return static_cast<size_t>(number);
}

// The folder's key list when it verifies with the package's root keys (and `extraRoot`); nullopt when
// there is none or nothing here can check it, so that only the key given counts.
Outcome<std::optional<release::KeyList>> keyListOf(const PublishedFolder& folder) {
  // Three results are kept apart: a document that cannot be read, or a bad root key file in the
  // package, ends the command; a folder without a list gives nullopt; a list that verifies is
  // returned. The roots used are those of the package alone.
  Result<std::optional<std::string>> text = folder.read(PublishedFolder::keyListDocument(), release::kMaxKeyListBytes);
  if (!text.ok()) return folderFailure(text.status());
  if (!*text) return std::optional<release::KeyList>();
  Result<std::vector<minisign::PublicKey>> roots = packageKeys(kRootKeysFile);
  if (!roots.ok()) return fail(kExitNoInput, roots.status());
  release::Trust trust;
  trust.rootKeys = *roots;
  Result<release::KeyList> list = release::verifyKeyList(**text, trust, std::nullopt);
  if (!list.ok()) return std::optional<release::KeyList>();
  return std::optional<release::KeyList>(std::move(list).value());
}

// ---- channels

struct Channel {
  // A channel between reading and writing. Commands leave it as it was read and edit a copy of the
  // manifest, because commit needs the old sequence and expiry from it as well as the old bytes.
  std::string name;
  // commit passes these exact bytes to PublishedFolder::replace as the expected content. nullopt
  // there means the document must still be absent, so two first publishes into one channel also
  // conflict instead of one replacing the other.
  std::optional<std::string> bytes;  // the document as read; nullopt for a channel not published yet
  release::Manifest manifest;
};

// The channel as the folder holds it. With `signer`, its manifest must be signed by the signer's key or
// one the key list trusts, and the signer must not be revoked.
Outcome<Channel> readChannel(const PublishedFolder& folder, const std::string& name, const Signer* signer,
                             bool mustExist) {
  // Two ways of reading: with a signer the manifest's signature is verified, for commands that
  // will write; without one the document is only split and parsed, for listing and for looking up
  // ids in other channels. An absent channel is an empty manifest under its name, or a failure
  // when `mustExist` is set.
  Channel channel{name, std::nullopt, {}};
  channel.manifest.channel = name;
  // A revoked key signs nothing, a new channel neither.
  Outcome<std::optional<release::KeyList>> list =
      signer ? keyListOf(folder) : Outcome<std::optional<release::KeyList>>(std::optional<release::KeyList>());
  if (const Exit* failed = std::get_if<Exit>(&list)) return *failed;
  const std::optional<release::KeyList>& keyList = std::get<std::optional<release::KeyList>>(list);
  // Ids are compared as parsed numbers, not as text, because the list may write one with leading
  // zeros. The test stands before the document is read, so a revoked key is refused for a channel
  // that does not exist yet as well.
  if (signer && keyList && std::any_of(keyList->revoked.begin(), keyList->revoked.end(), [&](const std::string& r) {
        return minisign::parseKeyIdText(r) == signer->key.id;
      }))
    return fail(kExitRefused, "the key " + signer->id() + " of " + PrintableText(signer->file) +
                                  " is revoked by keys.signed: devices refuse what it signs; nothing was written");
  std::string shown = PrintableText(folder.path() + "/" + PublishedFolder::channelDocument(name));
  Result<std::optional<std::string>> text =
      folder.read(PublishedFolder::channelDocument(name), release::kMaxManifestBytes);
  if (!text.ok()) return folderFailure(text.status());
  // A channel not yet published is returned with `bytes` still nullopt and the manifest holding
  // just the name set above; the first commit then creates the document.
  if (!*text) {
    if (mustExist)
      return fail(kExitNoInput, "there is no channel " + PrintableText(name) + " in " + PrintableText(folder.path()));
    return channel;
  }
  channel.bytes = **text;
  // No signature is checked on this path, so what it returns shows what the document says, not who
  // said it. runReleases verifies the same bytes separately when --public-key is given.
  if (!signer) {
    Result<release::SignedDocument> document = release::splitSigned(*channel.bytes, release::kMaxManifestBytes);
    if (!document.ok()) return fail(kExitBadFolder, document.status().withContext(shown + ": "));
    Result<release::Manifest> manifest = release::parseManifest(document->body);
    if (!manifest.ok()) return fail(kExitBadFolder, manifest.status().withContext(shown + ": "));
    // Catches a document copied or renamed to another channel's file name. On the path with a
    // signer the name goes to verifyManifest in the expectation instead.
    if (manifest->channel != name)
      return fail(kExitBadFolder, shown + " holds the channel " + PrintableText(manifest->channel) + "'s manifest");
    channel.manifest = std::move(manifest).value();
    return channel;
  }
  release::Trust trust;
  // The signer's own key is always among those tried, and trustedReleaseKeys combines it with the
  // key list. So a publisher can go on with a channel last signed by a colleague whose key the
  // list holds.
  trust.releaseKeys = {signer->publicKey};
  release::Expectation expectation;
  expectation.channel = name;
  expectation.now = 0;  // an expired channel is one to refresh, not to refuse
  Result<release::Manifest> manifest =
      release::verifyManifest(*channel.bytes, release::trustedReleaseKeys(trust, keyList), keyList, expectation);
  if (!manifest.ok()) {
    const Status& problem = manifest.status();
    // A signature by a key nobody here knows is a refusal (kExitRefused) and names the key that
    // was tried; the other failures mean the document itself is bad and end with kExitBadFolder.
    if (problem.code() == release::kUnknownKey)
      return fail(kExitRefused, problem.withContext(shown + ": ", "; it is not the key " + signer->id() + " of " +
                                                                      PrintableText(signer->file) +
                                                                      " nor one of keys.signed; nothing was written"));
    return fail(kExitBadFolder, problem.withContext(shown + ": ", "; nothing was written"));
  }
  channel.manifest = std::move(manifest).value();
  return channel;
}

// The sequence of the document now at the channel's name, for the message of a conflict.
std::string sequenceNow(const PublishedFolder& folder, const std::string& name) {
  // Answers a word instead of an error when it cannot tell, since the command has failed already
  // and this only completes its message. The document is read again without the lock and its
  // signature is not checked, so the number may be out of date by the time it is printed and
  // nothing should be decided on it.
  Result<std::optional<std::string>> text =
      folder.read(PublishedFolder::channelDocument(name), release::kMaxManifestBytes);
  if (!text.ok()) return "unreadable";
  if (!*text) return "removed";
  Result<release::SignedDocument> document = release::splitSigned(**text, release::kMaxManifestBytes);
  if (!document.ok()) return "unreadable";
  Result<release::Manifest> manifest = release::parseManifest(document->body);
  return manifest.ok() ? std::to_string(manifest->sequence) : "unreadable";
}

// Builds the comment that minisign::sign is given along with the text, with tabs between the
// fields. For the key list at sequence 8 it reads "timestamp:<seconds>", "file:keys.signed",
// "sequence:8".
std::string trustedComment(const std::string& document, int64_t sequence) {
  return "timestamp:" + std::to_string(now()) + "\tfile:" + document + "\tsequence:" + std::to_string(sequence);
}

// Signs `next` as the channel's manifest after `read`, and writes it if the channel is still as read.
Exit commit(const PublishedFolder& folder, const Channel& read, release::Manifest& next, const Signer& signer,
            int64_t lifetime) {
  // Fills in the fields that belong to the whole manifest, then signs, verifies and replaces, in
  // that order, so each failure before the replace leaves the published document alone. `next` is
  // changed in place: callers hand it to reportChange afterwards, which prints the new sequence
  // and expiry. A manifest read at sequence 7 goes out as 8.
  next.format = release::kFormat;
  next.channel = read.name;
  next.sequence = read.manifest.sequence + 1;
  // Without --expires-in a change keeps a later expiry a refresh gave the channel: a rollout does not
  // shorten a year to the default month.
  next.expires = now() + (lifetime > 0 ? lifetime : kDefaultLifetime);
  // With 200 days left and no --expires-in, the 30 days computed above lose to the 200. With
  // --expires-in 7 the lifetime is positive, this line is skipped and the channel expires in 7
  // days, earlier than before.
  if (lifetime == 0) next.expires = std::max(next.expires, read.manifest.expires);
  // The text is made once, and the same string is signed and then published. Making it a second
  // time for the document would risk bytes the signature does not cover.
  std::string body = release::manifestText(next);
  std::string document = PublishedFolder::channelDocument(read.name);
  Result<minisign::Signature> signature =
      minisign::sign(signer.key, body, trustedComment(read.name + release::kSignedSuffix, next.sequence));
  if (!signature.ok()) return fail(kExitIOError, signature.status().withContext("cannot sign the manifest: "));
  std::string text = release::signedText(*signature, body);
  // What a device would refuse is never published.
  release::Expectation expectation;
  // The check uses the signer's key alone, with no key list, and the real time instead of the 0
  // that readChannel uses, so the new expiry is tested too.
  expectation.channel = read.name;
  expectation.now = now();
  if (Result<release::Manifest> checked = release::verifyManifest(text, {signer.publicKey}, std::nullopt, expectation);
      !checked.ok())
    return fail(kExitIOError,
                checked.status().withContext("the manifest made would not verify: ", "; nothing was written"));
  // The comparison with `read.bytes` happens under the folder's lock, inside replace. Comparing
  // here first would leave a gap in which another publisher could write.
  Status written = folder.replace(document, read.bytes, text);
  // Singled out before folderFailure, which would turn it into an I/O error. kExitTryLater tells
  // scripts that running the command again, on the channel as it is now, may succeed.
  if (written.code() == kDocumentChanged)
    return fail(kExitTryLater, "the channel changed since this command read it (sequence " +
                                   std::to_string(read.manifest.sequence) + ", now " + sequenceNow(folder, read.name) +
                                   "); nothing was written; run the command again");
  if (!written.ok()) return folderFailure(written);
  return kExitOK;
}

// Tells whether two releases install the same content: the same built-in hash and the same paths,
// hashes and sizes. Files are compared position by position, so both lists must be in the same
// order. Compressed sizes and patches are left out, as they depend on the zstd level and on the
// channel's earlier releases, not on what a device ends up with.
bool sameFiles(const release::Release& a, const release::Release& b) {
  if (a.builtInSha256 != b.builtInSha256 || a.files.size() != b.files.size()) return false;
  for (size_t i = 0; i < a.files.size(); ++i)
    if (a.files[i].path != b.files[i].path || a.files[i].sha256 != b.files[i].sha256 ||
        a.files[i].size != b.files[i].size)
      return false;
  return true;
}

// Refuses an id that another release has in any channel, or that this one has in `channel` already.
Exit checkIdFree(const PublishedFolder& folder, const Channel& channel, const release::Release& candidate) {
  // In its own channel an id that is taken is refused even with identical files; sameFiles only
  // chooses the advice given. In other channels identical files are accepted, which is what lets a
  // promoted release keep its id.
  if (const release::Release* there = channel.manifest.find(candidate.id))
    return fail(kExitExists,
                "the release " + PrintableText(candidate.id) + " is in the channel " + PrintableText(channel.name) +
                    " already (sequence " + std::to_string(there->sequence) +
                    (sameFiles(*there, candidate) ? "); change it with rollout, or promote it to another channel"
                                                  : ") with other files; give the new one another id"));
  for (const std::string& other : folder.channels()) {
    if (other == channel.name) continue;
    // Read without a signer, so another channel may be signed by a key this publisher does not
    // hold. A channel that cannot be read or parsed stops the command, because its ids cannot be
    // ruled out.
    Outcome<Channel> read = readChannel(folder, other, nullptr, true);
    if (const Exit* failed = std::get_if<Exit>(&read)) return *failed;
    const release::Release* there = std::get<Channel>(read).manifest.find(candidate.id);
    if (there && !sameFiles(*there, candidate))
      return fail(kExitExists, "the release " + PrintableText(candidate.id) + " is in the channel " +
                                   PrintableText(other) + " with other files; a release id names one set of files");
  }
  return kExitOK;
}

// ---- what is printed

std::string deviceText(const release::Release& r, const std::string& channel) {
  // The order of the tests is the order of precedence: withdrawn hides paused, and paused hides
  // the rollout. A release at 25% for 1.0.0 and 1.1.0 that is not mandatory reads "25% of devices
  // on 1.0.0 or 1.1.0 take it, at the next check."
  std::string versions = joinedText(r.binaryVersions, " or ");
  if (r.withdrawn)
    return "No device takes it or keeps it as a fallback; devices that run it go back to the newest release of " +
           PrintableText(channel) + " they may take, or their built-in bundle.";
  if (r.paused) return "Paused: no new device on " + versions + " takes it; devices that run it keep it.";
  if (r.rollout <= 0) return "No device takes it yet (rollout 0%); raise it with rollout --percent.";
  // Chooses between singular and plural for both halves of the sentence: "Every device ... takes
  // it" against "25% of devices ... take it".
  const bool all = r.rollout >= 100;
  std::string who = all ? "Every device on " + versions : percentText(r.rollout) + " of devices on " + versions;
  std::string what = r.isBuiltIn() ? (all ? " runs its" : " run their") + std::string(" built-in bundle again")
                                   : (all ? " takes it" : " take it");
  return who + what + (r.mandatory ? ", at once (mandatory)." : ", at the next check.");
}

// The bytes a shell that takes the compressed forms fetches: each file's zstd form where it has one.
uint64_t compressedSize(const release::Release& r) {
  // A file without a compressed form counts at its full size. Files of 1000 bytes (400 compressed)
  // and 50 bytes (no compressed form) add up to 450. Patches are not counted, as which of them a
  // device can use depends on what it holds.
  uint64_t total = 0;
  for (const release::File& f : r.files) total += f.zstdSize.value_or(f.size);
  return total;
}

// "3 files, 1.2 MB (410 kB compressed), 2 patches of 9 kB in all", or "the built-in bundle".
std::string filesText(const release::Release& r) {
  if (r.isBuiltIn()) return "the built-in bundle";
  std::string text =
      std::to_string(r.files.size()) + (r.files.size() == 1 ? " file, " : " files, ") + sizeText(r.size());
  // Mentioned only when it saves something; for a release with no compressed form the two sums are
  // equal and the brackets are left out.
  uint64_t compressed = compressedSize(r);
  if (compressed < r.size()) text += " (" + sizeText(compressed) + " compressed)";
  // Adds up the patches of the release's files. A patch named at two paths is counted twice,
  // though the folder holds it as one file.
  size_t patches = 0;
  uint64_t patchBytes = 0;
  for (const release::File& f : r.files)
    for (const release::Patch& p : f.patches) {
      ++patches;
      patchBytes += p.size;
    }
  if (patches > 0)
    text += ", " + std::to_string(patches) + (patches == 1 ? " patch of " : " patches of ") + sizeText(patchBytes) +
            " in all";
  return text;
}

// The machine-readable form of a release, shared by reportChange and runReleases so that scripts
// see the same fields after a change as in a listing. Texts go in as they are, without
// PrintableText, since they are data here and not terminal output.
Json releaseJson(const release::Release& r) {
  Json versions = Json::array();
  for (const std::string& v : r.binaryVersions) versions.push(v);
  Json files = Json::array();
  for (const release::File& f : r.files) {
    Json patches = Json::array();
    for (const release::Patch& p : f.patches) patches.push(Json::object().set("from", p.from).set("size", p.size));
    files.push(Json::object()
                   .set("path", f.path)
                   .set("sha256", f.sha256)
                   .set("size", f.size)
                   .set("zstdSize", f.zstdSize)
                   .set("patches", patches));
  }
  // The trailing underscore is needed because `requires` is a keyword from C++20 on; the JSON
  // field keeps the plain name.
  Json requires_ = Json::array();
  for (const std::string& word : r.requires_) requires_.push(word);
  // The rollout is written as an integer when it is whole (25.0 becomes 25) and as a fraction
  // otherwise (12.5), so the usual percentages appear as they were typed.
  return Json::object()
      .set("sequence", r.sequence)
      .set("id", r.id)
      .set("builtIn", r.isBuiltIn())
      .set("builtInSha256", r.builtInSha256)
      .set("binaryVersions", versions)
      .set("rollout", r.rollout == std::floor(r.rollout) ? Json(static_cast<int64_t>(r.rollout)) : Json(r.rollout))
      .set("paused", r.paused)
      .set("mandatory", r.mandatory)
      .set("withdrawn", r.withdrawn)
      .set("usable", r.usable())
      .set("requires", requires_)
      .set("fileCount", static_cast<int64_t>(r.files.size()))
      .set("size", r.size())
      .set("compressedSize", compressedSize(r))
      .set("created", release::timeText(r.created))
      .set("notes", r.notes)
      .set("files", files);
}

// What a command that changed a channel prints: the channel, then each release it changed.
Exit reportChange(const Invocation& invocation, const std::string& what, const PublishedFolder& folder,
                  const release::Manifest& m, const std::vector<std::string>& changed) {
  // `m` must be the manifest as it stands after the command: the one commit filled in, or the one
  // read when there was nothing to do. Ids in `changed` that it does not hold are skipped, and an
  // empty list, as from runRefresh, reports the channel alone. With --json nothing but the JSON
  // goes to standard output.
  if (invocation.has("--json")) {
    Json releases = Json::array();
    for (const std::string& id : changed)
      if (const release::Release* r = m.find(id)) releases.push(releaseJson(*r));
    std::fputs(jsonAnswer()
                   .set("done", what)
                   .set("channel", m.channel)
                   .set("document", folder.path() + "/" + PublishedFolder::channelDocument(m.channel))
                   .set("sequence", m.sequence)
                   .set("expires", release::timeText(m.expires))
                   .set("releases", releases)
                   .text()
                   .c_str(),
               stdout);
    return kExitOK;
  }
  std::printf("%s in the channel %s of %s: its manifest has sequence %lld and expires %s (%s).\n", what.c_str(),
              PrintableText(m.channel).c_str(), PrintableText(folder.path()).c_str(),
              static_cast<long long>(m.sequence), release::timeText(m.expires).c_str(),
              timeLeftText(m.expires - now()).c_str());
  for (const std::string& id : changed) {
    const release::Release* r = m.find(id);
    if (!r) continue;
    std::printf("  %s (release sequence %lld, %s, for %s): %s\n", PrintableText(r->id).c_str(),
                static_cast<long long>(r->sequence), filesText(*r).c_str(), joinedText(r->binaryVersions).c_str(),
                deviceText(*r, m.channel).c_str());
  }
  return kExitOK;
}

// ---- the package's built-in bundle

// The binary version a start of the package at `package` records: the tool's own for its own package,
// else what that package's executable says it is.
Result<std::string> binaryVersionOf(const std::string& package) {
  // Both paths are resolved first, so the tool's own package is recognised through a link or a
  // relative path. If its own path cannot be resolved, the comparison is skipped and the
  // executable is asked instead.
  g_autofree char* ours = realpath(tavrelPackagePath().c_str(), nullptr);
  g_autofree char* theirs = realpath(package.c_str(), nullptr);
  if (!theirs) return Status::FromErrno("cannot find the package " + PrintableText(package), errno);
  if (ours && std::string(ours) == theirs) return bundle_record::binaryVersion();
  std::string executable = std::string(theirs) + "/Tavrel";
  // The arguments go straight to the program, with no shell between, so spaces or quotes in the
  // package's path need no escaping. The array must end with a null pointer.
  const char* argv[] = {executable.c_str(), "--version", nullptr};
  g_autofree char* out = nullptr;
  gint status = 0;
  g_autoptr(GError) error = nullptr;
  // A true result means that the program ran and was waited for, not that it succeeded; its exit
  // status is judged below. Its standard error is discarded and `out` is freed by g_autofree.
  if (!g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr, &out,
                    nullptr, &status, &error))
    return Status::Error("cannot ask " + PrintableText(executable) + " for its version: " + error->message +
                         "; give --binary-version V");
  // "Tavrel 1.0.0"
  std::string line = out ? out : "";
  // Only the first line counts, so further lines the program prints do not end up in the version.
  line = line.substr(0, line.find('\n'));
  // "Tavrel " is 7 characters long, and something must follow it: "Tavrel 1.0.0" gives "1.0.0",
  // while "Tavrel " alone is refused. A nonzero exit status is refused whatever was printed.
  if (!g_spawn_check_wait_status(status, nullptr) || line.rfind("Tavrel ", 0) != 0 || line.size() <= 7)
    return Status::Error(PrintableText(executable) + " --version does not say its version; give --binary-version V");
  return line.substr(7);
}

// What builtInOf found out about a package. `binaryVersions` holds at least one entry when
// builtInOf succeeds, which its callers rely on when they take the first for the release id.
struct BuiltIn {
  std::string sha256;
  std::vector<std::string> binaryVersions;
  std::string bytes;  // main.jsbundle as hashed
};

Outcome<BuiltIn> builtInOf(const Invocation& invocation) {
  // The package is the tool's own unless --package names another. The bundle is read once, and
  // hash and bytes come from that one reading, which putBytes requires of its caller.
  std::string package = invocation.value("--package").value_or(tavrelPackagePath());
  std::string path = package + "/main.jsbundle";
  Result<std::string> bundle = ReadRegularFile(path, bundle_layout::kMaxBundleBytes);
  if (!bundle.ok()) return fail(kExitNoInput, bundle.status().withContext("cannot read the built-in bundle: "));
  unsigned char digest[net::kSha256Bytes];
  if (Status hashed = net::sha256(bundle->data(), bundle->size(), digest); !hashed.ok())
    return fail(kExitIOError, hashed.withContext("cannot hash the built-in bundle: "));
  BuiltIn builtIn{HexText(digest, sizeof digest), valuesOf(invocation, "--binary-version"), std::move(bundle).value()};
  // Versions given by the user win, and the package's executable is then not run at all; this is
  // the way out when it cannot be started on the publisher's machine.
  if (builtIn.binaryVersions.empty()) {
    Result<std::string> version = binaryVersionOf(package);
    if (!version.ok()) return fail(kExitNoInput, version.status());
    builtIn.binaryVersions.push_back(*version);
  }
  return builtIn;
}

// "built-in-<version>" as a release id may be, and another one when the channel has it already.
std::string builtInId(const std::string& version, const release::Manifest& m) {
  // Characters outside ASCII letters, digits, '.', '_' and '-' become '-': version "1.2 beta+3"
  // gives "built-in-1.2-beta-3".
  std::string id = "built-in-" + version;
  for (char& c : id)
    if (!g_ascii_isalnum(c) && c != '.' && c != '_' && c != '-') c = '-';
  // "built-in-" takes 9 of the 48 characters, which leaves 39 for the version. The cut comes
  // before the suffix below, so a long version cannot push the distinguishing number off the end.
  id.resize(std::min<size_t>(id.size(), 48));
  // The number is the sequence addRelease will give the release. If the channel's last release is
  // 6 and "built-in-1.0.0" is taken, the id becomes "built-in-1.0.0-7".
  if (m.find(id)) id += "-" + std::to_string(m.lastReleaseSequence() + 1);
  return id;
}

// ---- the commands' common start

struct Change {
  // Everything a changing command needs from startChange to commit. The open folder stays in it,
  // so the document is written through the same descriptors it was read through.
  PublishedFolder folder;
  Signer signer;
  Channel channel;
  int64_t lifetime = 0;  // --expires-in, or 0 when it is not given
};

// The folder, the key and the channel of `flag`, read and checked, for a command that changes it.
Outcome<Change> startChange(const Invocation& invocation, const std::string& dir, const char* flag, bool mustExist) {
  // The flags and the key are checked before the folder is opened, because opening creates it when
  // it is missing: a mistyped channel name or an unreadable key leaves no new folder behind.
  Outcome<std::string> name = channelOf(invocation, flag);
  if (const Exit* failed = std::get_if<Exit>(&name)) return *failed;
  Outcome<int64_t> lifetime = lifetimeOf(invocation);
  if (const Exit* failed = std::get_if<Exit>(&lifetime)) return *failed;
  Outcome<Signer> signer = signerOf(invocation, "--key");
  if (Exit* failed = std::get_if<Exit>(&signer)) return *failed;
  Result<PublishedFolder> folder = PublishedFolder::open(dir, true);
  if (!folder.ok()) return folderFailure(folder.status());
  // readChannel receives a pointer to the signer inside the Outcome, so the signer may be moved
  // out only after this call, as the return below does.
  Outcome<Channel> channel = readChannel(*folder, std::get<std::string>(name), &std::get<Signer>(signer), mustExist);
  if (const Exit* failed = std::get_if<Exit>(&channel)) return *failed;
  return Change{std::move(folder).value(), std::move(std::get<Signer>(signer)), std::move(std::get<Channel>(channel)),
                std::get<int64_t>(lifetime)};
}

// The release `id` of the channel, to change.
Outcome<release::Release*> releaseIn(release::Manifest& m, const std::string& id, const char* self) {
  // The pointer goes into m.releases: a change made through it changes `m`, and it stops being
  // valid when the vector grows or `m` is gone. Callers that edit pass their copy of the manifest,
  // not the one commit compares with.
  if (Exit bad = checkedReleaseId(id, self); bad.status != kExitOK) return bad;
  for (release::Release& r : m.releases)
    if (r.id == id) return &r;
  return fail(kExitNoInput, "the channel " + PrintableText(m.channel) + " has no release " + PrintableText(id));
}

// A new release's flags: --rollout, --mandatory, --binary-version, --notes.
Outcome<release::Release> newRelease(const Invocation& invocation, const std::string& id) {
  // Fills in what the command line says and leaves the sequence to addRelease. Without --rollout
  // the Release's own default stands. The list of versions may come back empty, and the caller
  // must then supply one: the tool's own in runPublishRelease, the package's in runPublishBuiltIn.
  release::Release r;
  r.id = id;
  r.created = now();
  r.mandatory = invocation.has("--mandatory");
  if (std::optional<std::string> rollout = invocation.value("--rollout")) {
    std::optional<double> percent = percentOf(*rollout);
    if (!percent) return usageError("--rollout takes a percentage, 0 to 100", invocation.subcommand);
    r.rollout = *percent;
  }
  r.notes = invocation.value("--notes").value_or("");
  r.binaryVersions = valuesOf(invocation, "--binary-version");
  // A version that PrintableText would alter is refused, since it could not be shown as it really
  // is and devices compare it with their own. An empty one is refused too.
  for (const std::string& v : r.binaryVersions)
    if (v.empty() || PrintableText(v) != v)
      return usageError("--binary-version takes a version such as 1.0.0, not " + PrintableText(v),
                        invocation.subcommand);
  return r;
}

// ---- patches

bool shareABinaryVersion(const release::Release& a, const release::Release& b) {
  // Versions are compared as exact texts, so "1.0" and "1.0.0" are different. A release with no
  // versions shares none, and gives or gets no patches.
  for (const std::string& v : a.binaryVersions)
    if (std::find(b.binaryVersions.begin(), b.binaryVersions.end(), v) != b.binaryVersions.end()) return true;
  return false;
}

// The files a device may hold when it takes `r` for the file at `path`, by hash: that path's file in
// each of the channel's last `releases` releases with files, before `r`, that are not withdrawn and
// share a binary version with it; and for the bundle, the built-in bundles of the binary versions it
// is for (a device always holds its own, whatever the channel did with the release that stands for it).
std::vector<std::string> patchBases(const release::Manifest& m, const release::Release& r, const std::string& path,
                                    size_t releases) {
  std::vector<std::string> bases;
  // Keeps the first place of a hash and drops repeats: a file that did not change over three
  // releases is one base, not three.
  auto add = [&](const std::string& sha) {
    if (std::find(bases.begin(), bases.end(), sha) == bases.end()) bases.push_back(sha);
  };
  // Returns ahead of both parts below, so --patch-from 0 switches off patches from built-in
  // bundles as well.
  if (releases == 0) return bases;
  size_t taken = 0;
  // Walks from the end, where addRelease appends, so the newest releases are taken first.
  for (auto other = m.releases.rbegin(); other != m.releases.rend() && taken < releases; ++other) {
    // r.sequence must be set before this is called. With r at 8 and two releases wanted, a channel
    // holding 7 (withdrawn), 6, 5 (built-in) and 4, all for the same version, gives the files of 6
    // and 4.
    if (other->isBuiltIn() || other->withdrawn || other->sequence >= r.sequence || !shareABinaryVersion(*other, r))
      continue;
    // A release counts once it qualifies, even if it has no file at this path. A path added lately
    // may therefore have fewer bases than `releases`.
    ++taken;
    for (const release::File& f : other->files)
      if (f.path == path) add(f.sha256);
  }
  // These are not counted against `releases`, and a withdrawn release is not skipped, because the
  // bundle it stands for is still inside the installed package.
  if (path == kBundleFile)
    for (const release::Release& other : m.releases)
      if (other.isBuiltIn() && shareABinaryVersion(other, r)) add(*other.builtInSha256);
  return bases;
}

// Makes each file's patches from its bases that files/ holds whole (patchBases), keeping those smaller
// than what a device fetches without them, at most release::kMaxPatches, smallest first. Every file of
// `r` is in files/ already; the patches go in before the manifest that names them.
Exit makePatches(const PublishedFolder& folder, const release::Manifest& m, release::Release& r, int level,
                 size_t releases) {
  // The most bytes a base and its file may have together, since the patch's window must cover
  // both.
  const uint64_t window = uint64_t{1} << release::kPatchWindowLog;
  struct Pair {
    size_t file;
    std::string from;
  };
  std::vector<Pair> pairs;
  uint64_t bytes = 0;
  // A base equal to the file needs no patch. A file that fills the window alone is left out as
  // well, which also keeps the subtraction `window - f.size` below from wrapping round: it is at
  // least 1 for each pair.
  for (size_t i = 0; i < r.files.size(); ++i)
    for (const std::string& base : patchBases(m, r, r.files[i].path, releases))
      if (base != r.files[i].sha256 && r.files[i].size < window) {
        pairs.push_back({i, base});
        bytes += r.files[i].size;
      }
  // The same two files at two paths make one patch.
  std::map<std::pair<std::string, std::string>, std::optional<uint64_t>> made;
  Progress progress("making patches", pairs.size(), bytes);
  for (const Pair& pair : pairs) {
    release::File& f = r.files[pair.file];
    // The result is kept by the hashes of file and base. "No patch" is stored too, as nullopt, so
    // a pair that gave nothing is not tried again for a second path.
    auto key = std::make_pair(f.sha256, pair.from);
    auto done = made.find(key);
    if (done == made.end()) {
      std::optional<uint64_t> size;
      // The limit is the room the file leaves in the window. A larger base comes back as nullopt,
      // like a missing one, and is passed over; a link or special file at its name ends the
      // command.
      Result<std::optional<std::string>> base = folder.readWhole(pair.from, window - f.size);
      if (!base.ok()) return folderFailure(base.status());
      // A base not there whole (or too large to share a window with the file) gives no patch.
      if (*base) {
        // The patch has to beat what a device would fetch otherwise, the compressed form where
        // there is one. For a file of 1000 bytes with 400 compressed, a patch of 450 bytes is not
        // used.
        Result<std::optional<uint64_t>> patch =
            folder.putPatch(f.sha256, f.size, pair.from, **base, level, f.zstdSize.value_or(f.size), &progress);
        if (!patch.ok()) return folderFailure(patch.status());
        size = *patch;
      }
      done = made.emplace(key, size).first;
    }
    // Runs for repeated pairs too, so that each path with this file names the patch, although it
    // was made once.
    if (done->second) f.patches.push_back({pair.from, *done->second, {}});
    // putPatch reports the bytes it reads itself, so only the finished pair is added here.
    progress.advance(0, true);
  }
  progress.finish();
  for (release::File& f : r.files) {
    // Ties in size are broken by the base's hash, which makes the order depend on the patches
    // alone and not on the order they were made in.
    std::sort(f.patches.begin(), f.patches.end(), [](const release::Patch& a, const release::Patch& b) {
      return a.size != b.size ? a.size < b.size : a.from < b.from;
    });
    // Cuts after the sort, so the largest patches are the ones left out. More can arise than
    // --patch-from allows for, because built-in bundles are added to the releases counted.
    if (f.patches.size() > release::kMaxPatches) f.patches.resize(release::kMaxPatches);
  }
  return kExitOK;
}

// The last step shared by publishing, promoting and rolling back to the built-in bundle: it checks
// the id, gives the release its sequence, commits and reports. `after` is appended to the message
// behind the release's id.
Exit addRelease(const Invocation& invocation, Change& change, release::Release release, const std::string& what,
                const std::string& after = {}) {
  // Publishing commands have made this check before they wrote any file; for promote and rollback
  // this is the only place it is made, so it cannot be dropped here.
  if (Exit taken = checkIdFree(change.folder, change.channel, release); taken.status != kExitOK) return taken;
  // A copy is extended, because commit needs change.channel as it was read. The release's sequence
  // follows the last release's, while the manifest's own sequence is raised separately in commit.
  release::Manifest next = change.channel.manifest;
  release.sequence = next.lastReleaseSequence() + 1;
  next.releases.push_back(release);
  if (Exit written = commit(change.folder, change.channel, next, change.signer, change.lifetime);
      written.status != kExitOK)
    return written;
  return reportChange(invocation, what + " " + PrintableText(release.id) + after, change.folder, next, {release.id});
}

}  // namespace

// ---- the subcommands

Exit runMakeReleaseKey(const Invocation& invocation) {
  // Makes a key pair, for releases or with --root for the key list. Both names are looked at
  // before a key is generated, and the public file is written after the secret one, so that a
  // failure leaves no half pair. The package itself is not changed; the command prints the line
  // that adds the public key to it.
  const char* self = invocation.subcommand;
  if (invocation.operands.size() != 1)
    return usageError("make-release-key takes the folder DIR to put the key in", self);
  const bool root = invocation.has("--root");
  const std::string& dir = invocation.operands[0];
  const std::string kind = root ? "root" : "release";
  std::string secretPath = dir + "/" + kind + ".key", publicPath = dir + "/" + kind + ".pub";
  // Mode 0700 applies to the folders made here, which keeps other users out of the one with the
  // secret key. A folder that exists keeps its own mode.
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0)
    return fail(kExitIOError, Status::FromErrno("cannot make " + PrintableText(dir), errno));
  // lstat does not follow links, so a link whose target is missing also counts as something
  // already there.
  struct stat st {};
  for (const std::string& path : {secretPath, publicPath})
    if (lstat(path.c_str(), &st) == 0)
      return fail(kExitExists, PrintableText(path) + " is there already; nothing made (keep it, or move it away)");
  Result<minisign::SecretKey> key = minisign::generate();
  if (!key.ok()) return fail(kExitIOError, key.status().withContext("cannot make a key: "));
  std::string id = minisign::keyIdText(key->id);
  Result<std::string> secret = minisign::secretKeyFileText(*key);
  if (!secret.ok()) return fail(kExitIOError, secret.status());
  // writeNewFile refuses to replace a file, so one that appeared since the lstat above is kept and
  // the command fails instead.
  Status written = writeNewFile(secretPath, *secret, 0600);
  std::fill(secret->begin(), secret->end(), '\0');
  if (!written.ok()) return fail(kExitIOError, written);
  if (Status madePublic = writeNewFile(publicPath, key->publicKey().fileText("minisign public key " + id), 0644);
      !madePublic.ok()) {
    // Takes the secret key away again when its public half could not be written. Otherwise the
    // next attempt would be refused because of a file whose partner does not exist.
    unlink(secretPath.c_str());
    return fail(kExitIOError, madePublic);
  }
  std::string packageFile = tavrelPackagePath() + "/" + (root ? kRootKeysFile : kReleaseKeysFile);
  if (invocation.has("--json")) {
    std::fputs(jsonAnswer()
                   .set("kind", kind)
                   .set("keyId", id)
                   .set("secretKey", secretPath)
                   .set("publicKey", publicPath)
                   .set("packageFile", packageFile)
                   .text()
                   .c_str(),
               stdout);
    return kExitOK;
  }
  std::printf(
      "Made the %s key %s:\n  %s  the secret key (mode 0600, unencrypted): keep it private, out of the package\n"
      "  %s  the public key\n",
      kind.c_str(), id.c_str(), PrintableText(secretPath).c_str(), PrintableText(publicPath).c_str());
  // The paths are quoted for a shell, as the line is meant to be pasted. ">>" appends, so keys
  // already in the package's file stay in force.
  std::printf(
      "Add the public key to the package (several keys may stand in the file, one after another):\n"
      "  cat %s >> %s\n",
      ShellQuoted(publicPath).c_str(), ShellQuoted(packageFile).c_str());
  if (root)
    std::printf(
        "A root key signs the key list only (tavrel-device keys --root-key %s ...); replacing it takes a new binary.\n",
        ShellQuoted(secretPath).c_str());
  else
    std::printf(
        "Devices then take the channels it signs (tavrel-device publish FILE RELEASE DIR --channel C --key %s).\n",
        ShellQuoted(secretPath).c_str());
  return kExitOK;
}

Exit runPublishRelease(const Invocation& invocation) {
  // Order matters throughout: flags, then the source walked and hashed, then key and channel, then
  // the id, then the files, the patches and last the signed manifest. A failure on the way can
  // leave files in files/ that no manifest names, but not a manifest that names missing files.
  const char* self = invocation.subcommand;
  if (invocation.operands.size() != 3)
    return usageError("publish --channel takes the bundle FILE or folder, the RELEASE id and the folder DIR", self);
  const std::string &source = invocation.operands[0], &id = invocation.operands[1], &dir = invocation.operands[2];
  if (Exit bad = checkedReleaseId(id, self); bad.status != kExitOK) return bad;
  Outcome<int> level = zstdLevelOf(invocation);
  if (const Exit* failed = std::get_if<Exit>(&level)) return *failed;
  Outcome<size_t> patchFrom = patchFromOf(invocation);
  if (const Exit* failed = std::get_if<Exit>(&patchFrom)) return *failed;
  Outcome<release::Release> made = newRelease(invocation, id);
  if (const Exit* failed = std::get_if<Exit>(&made)) return *failed;
  release::Release& r = std::get<release::Release>(made);
  // Without --binary-version the release is for the version of the tool that publishes it.
  if (r.binaryVersions.empty()) r.binaryVersions.push_back(bundle_record::binaryVersion());

  // Every file walked and hashed before the published folder is touched: a source refused writes nothing.
  Result<ReleaseSource> files = ReleaseSource::open(source);
  if (!files.ok()) {
    // stat follows links, matching ReleaseSource::open, which lets the folder itself be named
    // through one. When the path cannot be looked at, the failure is reported as that of a bundle
    // FILE.
    struct stat st {};
    return sourceFailure(files.status(), stat(source.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  }
  // r.files takes the order of files->files(). The publishing loop below depends on it when it
  // stores the compressed size of source file i in r.files[i].
  for (const SourceFile& f : files->files()) {
    release::File file;
    file.path = f.path;
    file.sha256 = f.sha256;
    file.size = f.size;
    r.files.push_back(file);
  }
  // An older shell installs one bundle file only: it must skip a release with more.
  if (r.files.size() != 1 || r.files[0].path != kBundleFile) r.requires_ = {release::kAssets};

  // `mustExist` is false, so the first publish into a channel creates it.
  Outcome<Change> change = startChange(invocation, dir, "--channel", false);
  if (const Exit* failed = std::get_if<Exit>(&change)) return *failed;
  Change& c = std::get<Change>(change);
  // Checked here although addRelease checks again: a taken id is thereby refused before bytes are
  // copied into the folder.
  if (Exit taken = checkIdFree(c.folder, c.channel, r); taken.status != kExitOK) return taken;
  // The files before the manifest that names them: a server never announces what it does not hold.
  Progress progress("publishing", files->files().size(), files->totalBytes());
  std::map<std::string, std::optional<uint64_t>> put;  // by hash: a file a release holds twice goes in once
  for (size_t i = 0; i < files->files().size(); ++i) {
    const SourceFile& f = files->files()[i];
    auto done = put.find(f.sha256);
    if (done == put.end()) {
      Result<ByteReader> reader = files->reader(f);
      if (!reader.ok()) return sourceFailure(reader.status(), files->isFolder());
      Result<PutOutcome> outcome =
          c.folder.putFile(f.sha256, f.size, *reader, files->shown(f), std::get<int>(level), &progress);
      if (!outcome.ok()) {
        // This code speaks of the source, not of the published folder, so it goes to sourceFailure
        // and ends with kExitTryLater; folderFailure would call it an I/O error.
        if (outcome.status().code() == kChangedWhileRead) return sourceFailure(outcome.status(), files->isFolder());
        return folderFailure(outcome.status());
      }
      done = put.emplace(f.sha256, outcome->zstdSize).first;
    } else {
      // A repeated file is not read again, but its bytes and count are in the totals given to
      // Progress, so they are added here to let the display reach its end.
      progress.advance(f.size, true);
    }
    // Set for repeated files as well, from the stored outcome. It must be in place before
    // makePatches, which measures each patch against it.
    r.files[i].zstdSize = done->second;
  }
  progress.finish();
  // patchBases compares sequences, so the number is needed before addRelease sets it. Both work
  // from the same manifest and reach the same value.
  r.sequence = c.channel.manifest.lastReleaseSequence() + 1;
  if (Exit patched = makePatches(c.folder, c.channel.manifest, r, std::get<int>(level), std::get<size_t>(patchFrom));
      patched.status != kExitOK)
    return patched;
  return addRelease(invocation, c, r, "Published");
}

Exit runPublishBuiltIn(const Invocation& invocation) {
  // Publishes a release that stands for the bundle already inside the package, so it carries a
  // hash instead of files. The package is read before startChange, and an unreadable one therefore
  // leaves the published folder untouched.
  const char* self = invocation.subcommand;
  if (invocation.operands.size() != 1) return usageError("publish-built-in takes the folder DIR", self);
  Outcome<BuiltIn> builtIn = builtInOf(invocation);
  if (const Exit* failed = std::get_if<Exit>(&builtIn)) return *failed;
  Outcome<Change> change = startChange(invocation, invocation.operands[0], "--channel", false);
  if (const Exit* failed = std::get_if<Exit>(&change)) return *failed;
  Change& c = std::get<Change>(change);
  const BuiltIn& b = std::get<BuiltIn>(builtIn);
  // The default id depends on which ids the channel has, so it can be made only after the channel
  // was read. An id given with --release is checked like any other and gets no suffix when it is
  // taken.
  std::string id = invocation.value("--release").value_or(builtInId(b.binaryVersions[0], c.channel.manifest));
  if (Exit bad = checkedReleaseId(id, self); bad.status != kExitOK) return bad;
  Outcome<release::Release> made = newRelease(invocation, id);
  if (const Exit* failed = std::get_if<Exit>(&made)) return *failed;
  release::Release& r = std::get<release::Release>(made);
  r.builtInSha256 = b.sha256;
  // Replaces what newRelease read from the same flag: builtInOf has filled in the package's
  // version when the flag was not given, so this list is not empty.
  r.binaryVersions = b.binaryVersions;
  if (Exit taken = checkIdFree(c.folder, c.channel, r); taken.status != kExitOK) return taken;
  // Devices never fetch it (they hold it), but later releases are patched from it.
  if (Status put = c.folder.putBytes(b.sha256, b.bytes); !put.ok()) return folderFailure(put);
  return addRelease(invocation, c, r, "Published the built-in bundle as");
}

Exit runPromote(const Invocation& invocation) {
  // Copies a release's entry from one channel to another, under a new sequence and with its
  // rollout set afresh. The files stay where they are, since the channels of a folder share
  // files/.
  const char* self = invocation.subcommand;
  if (invocation.operands.size() != 2) return usageError("promote takes the RELEASE and the folder DIR", self);
  const std::string &id = invocation.operands[0], &dir = invocation.operands[1];
  Outcome<std::string> from = channelOf(invocation, "--from");
  if (const Exit* failed = std::get_if<Exit>(&from)) return *failed;
  Outcome<Change> change = startChange(invocation, dir, "--to", false);
  if (const Exit* failed = std::get_if<Exit>(&change)) return *failed;
  Change& c = std::get<Change>(change);
  if (std::get<std::string>(from) == c.channel.name) return usageError("--from and --to name the same channel", self);
  // Read with the signer, so the source manifest must be signed by this key or by one the key list
  // trusts. An entry from a channel that cannot be verified is not signed into another.
  Outcome<Channel> source = readChannel(c.folder, std::get<std::string>(from), &c.signer, true);
  if (const Exit* failed = std::get_if<Exit>(&source)) return *failed;
  Outcome<release::Release*> found = releaseIn(std::get<Channel>(source).manifest, id, self);
  if (const Exit* failed = std::get_if<Exit>(&found)) return *failed;
  // A copy, so the edits below do not reach the source channel's manifest, which is not written.
  release::Release r = *std::get<release::Release*>(found);
  if (r.withdrawn)
    return fail(kExitRefused, "the release " + PrintableText(id) + " is withdrawn from " +
                                  PrintableText(std::get<std::string>(from)) + "; it is not promoted");
  // Shared, not copied: each file the release names must be whole in files/ already.
  for (const release::File& f : r.files) {
    // The hash of each file is checked again, not just its presence, because the new manifest
    // vouches for it anew. A compressed form or patch that the entry names must be whole too, or
    // the promotion stops.
    if (Status there = c.folder.checkFile(f.sha256, f.size); !there.ok()) return folderFailure(there);
    if (f.zstdSize)
      if (Status there = c.folder.checkCompressed(f.sha256, f.size, *f.zstdSize); !there.ok())
        return folderFailure(there);
    // A patch is tested by applying it to files/<from>, so the base must still be whole in the
    // folder as well.
    for (const release::Patch& p : f.patches)
      if (Status there = c.folder.checkPatch(f.sha256, f.size, p.from, p.size); !there.ok())
        return folderFailure(there);
  }
  // Pausing, rollout and urgency belong to the channel, not to the release. One that was paused at
  // 10% in the source starts unpaused at 100% in the target, unless --rollout says otherwise, and
  // is mandatory only when the flag is given here.
  r.paused = false;
  r.rollout = 100;
  r.mandatory = invocation.has("--mandatory");
  if (std::optional<std::string> rollout = invocation.value("--rollout")) {
    std::optional<double> percent = percentOf(*rollout);
    if (!percent) return usageError("--rollout takes a percentage, 0 to 100", self);
    r.rollout = *percent;
  }
  return addRelease(invocation, c, r, "Promoted", " from " + PrintableText(std::get<std::string>(from)));
}

Exit runRollout(const Invocation& invocation) {
  // Changes the delivery settings of one release and leaves its files and sequence alone. Flags
  // that contradict each other, or none at all, are refused before the key is read; several
  // changes that fit together go out in one manifest.
  const char* self = invocation.subcommand;
  if (invocation.operands.size() != 2) return usageError("rollout takes the RELEASE and the folder DIR", self);
  if (invocation.has("--pause") && invocation.has("--resume"))
    return usageError("--pause and --resume exclude each other", self);
  if (invocation.has("--mandatory") && invocation.has("--optional"))
    return usageError("--mandatory and --optional exclude each other", self);
  // An optional keeps "--percent 0", which is a real change, apart from the flag not being given.
  std::optional<double> percent;
  if (std::optional<std::string> text = invocation.value("--percent")) {
    percent = percentOf(*text);
    if (!percent) return usageError("--percent takes a percentage, 0 to 100", self);
  }
  if (!percent && !invocation.has("--pause") && !invocation.has("--resume") && !invocation.has("--mandatory") &&
      !invocation.has("--optional"))
    return usageError("rollout needs a change: --percent P, --pause, --resume, --mandatory or --optional", self);
  Outcome<Change> change = startChange(invocation, invocation.operands[1], "--channel", true);
  if (const Exit* failed = std::get_if<Exit>(&change)) return *failed;
  Change& c = std::get<Change>(change);
  // The edits go into a copy. c.channel has to stay as read, since commit takes the previous
  // sequence, expiry and bytes from it.
  release::Manifest next = c.channel.manifest;
  Outcome<release::Release*> found = releaseIn(next, invocation.operands[0], self);
  if (const Exit* failed = std::get_if<Exit>(&found)) return *failed;
  release::Release& r = *std::get<release::Release*>(found);
  if (r.withdrawn)
    return fail(kExitRefused, "the release " + PrintableText(r.id) + " is withdrawn; a withdrawn release stays so");
  // The percentage and the pause are independent. Pausing leaves the percentage in place, so
  // --resume goes on from it, and "--percent 50 --resume" sets both in one step.
  if (percent) r.rollout = *percent;
  if (invocation.has("--pause")) r.paused = true;
  if (invocation.has("--resume")) r.paused = false;
  if (invocation.has("--mandatory")) r.mandatory = true;
  if (invocation.has("--optional")) r.mandatory = false;
  if (Exit written = commit(c.folder, c.channel, next, c.signer, c.lifetime); written.status != kExitOK) return written;
  return reportChange(invocation, "Changed the rollout of " + PrintableText(r.id), c.folder, next, {r.id});
}

Exit runWithdraw(const Invocation& invocation) {
  // Marks the release instead of deleting it: its entry stays in the manifest, so devices that run
  // it learn that it is withdrawn, and its id stays taken in this channel.
  const char* self = invocation.subcommand;
  if (invocation.operands.size() != 2) return usageError("withdraw takes the RELEASE and the folder DIR", self);
  Outcome<Change> change = startChange(invocation, invocation.operands[1], "--channel", true);
  if (const Exit* failed = std::get_if<Exit>(&change)) return *failed;
  Change& c = std::get<Change>(change);
  release::Manifest next = c.channel.manifest;
  Outcome<release::Release*> found = releaseIn(next, invocation.operands[0], self);
  if (const Exit* failed = std::get_if<Exit>(&found)) return *failed;
  release::Release& r = *std::get<release::Release*>(found);
  // Repeating the command is a success without a new manifest, so the sequence and expiry printed
  // are those already published.
  if (r.withdrawn) return reportChange(invocation, "Nothing to do: already withdrawn", c.folder, next, {r.id});
  r.withdrawn = true;
  if (Exit written = commit(c.folder, c.channel, next, c.signer, c.lifetime); written.status != kExitOK) return written;
  return reportChange(invocation, "Withdrew " + PrintableText(r.id), c.folder, next, {r.id});
}

Exit runRollback(const Invocation& invocation) {
  // Works in three ways: --to built-in adds a release that stands for the package's bundle; --to
  // RELEASE withdraws the releases newer than that one; without --to the newest release not yet
  // withdrawn is withdrawn.
  const char* self = invocation.subcommand;
  if (invocation.operands.size() != 1) return usageError("rollback takes the folder DIR", self);
  std::optional<std::string> to = invocation.value("--to");
  // An absent --to compares unequal to "built-in", so --package is refused both without --to and
  // with a release id.
  if (invocation.value("--package") && to != "built-in") return usageError("--package goes with --to built-in", self);
  if (to == "built-in") {
    Outcome<BuiltIn> builtIn = builtInOf(invocation);
    if (const Exit* failed = std::get_if<Exit>(&builtIn)) return *failed;
    Outcome<Change> change = startChange(invocation, invocation.operands[0], "--channel", true);
    if (const Exit* failed = std::get_if<Exit>(&change)) return *failed;
    Change& c = std::get<Change>(change);
    const BuiltIn& b = std::get<BuiltIn>(builtIn);
    // Made directly and not through newRelease, so the publishing flags --rollout, --mandatory and
    // --notes are not read here and the Release's defaults apply.
    release::Release r;
    // A second rollback for the same version finds the first id taken, and builtInId then adds the
    // next sequence number.
    r.id = builtInId(b.binaryVersions[0], c.channel.manifest);
    r.created = now();
    r.builtInSha256 = b.sha256;
    r.binaryVersions = b.binaryVersions;
    return addRelease(invocation, c, r, "Rolled back to the built-in bundle with");
  }
  if (to) {
    // Refuses an unusable id before the key file is read and the folder is opened; releaseIn would
    // notice it only afterwards.
    if (Exit bad = checkedReleaseId(*to, self); bad.status != kExitOK) return bad;
  }
  Outcome<Change> change = startChange(invocation, invocation.operands[0], "--channel", true);
  if (const Exit* failed = std::get_if<Exit>(&change)) return *failed;
  Change& c = std::get<Change>(change);
  release::Manifest next = c.channel.manifest;
  std::vector<std::string> withdrawn;
  if (to) {
    Outcome<release::Release*> found = releaseIn(next, *to, self);
    if (const Exit* failed = std::get_if<Exit>(&found)) return *failed;
    const release::Release& target = *std::get<release::Release*>(found);
    if (target.withdrawn)
      return fail(kExitRefused, "the release " + PrintableText(*to) + " is withdrawn; roll back to one that is not");
    // "Newer" goes by release sequence, not by creation time. With releases 3, 4 and 5, --to 3
    // withdraws 4 and 5, and 3 becomes the newest one left. Releases withdrawn earlier are not
    // listed again.
    int64_t from = target.sequence;
    for (release::Release& r : next.releases)
      if (r.sequence > from && !r.withdrawn) {
        r.withdrawn = true;
        withdrawn.push_back(r.id);
      }
    // The target is the newest one standing already, so nothing is signed and the command succeeds
    // with the channel unchanged.
    if (withdrawn.empty())
      return reportChange(invocation, "Nothing to do: no release is newer than " + PrintableText(*to), c.folder, next,
                          {*to});
  } else {
    // Goes from the newest end and stops at the first release not withdrawn: with 3, 4 and 5 where
    // 5 is withdrawn, 4 goes. Running the command again therefore steps back one release further
    // each time.
    for (auto r = next.releases.rbegin(); r != next.releases.rend(); ++r)
      if (!r->withdrawn) {
        r->withdrawn = true;
        withdrawn.push_back(r->id);
        break;
      }
    if (withdrawn.empty())
      return fail(kExitNoInput, "the channel " + PrintableText(next.channel) + " has no release to roll back");
  }
  if (Exit written = commit(c.folder, c.channel, next, c.signer, c.lifetime); written.status != kExitOK) return written;
  return reportChange(invocation, "Rolled back", c.folder, next, withdrawn);
}

Exit runRefresh(const Invocation& invocation) {
  // Signs the channel's manifest again with its releases unchanged, to move the expiry. The
  // sequence still rises by one, as with any commit.
  const char* self = invocation.subcommand;
  if (invocation.operands.size() != 1) return usageError("refresh takes the folder DIR", self);
  Outcome<Change> change = startChange(invocation, invocation.operands[0], "--channel", true);
  if (const Exit* failed = std::get_if<Exit>(&change)) return *failed;
  Change& c = std::get<Change>(change);
  release::Manifest next = c.channel.manifest;
  // A refresh sets the expiry anew, the default month when no --expires-in is given.
  int64_t lifetime = c.lifetime > 0 ? c.lifetime : kDefaultLifetime;
  // The lifetime passed is positive in either case, so commit does not compare it with the old
  // expiry. A refresh can therefore shorten the channel's life: 200 days left become 30 without
  // the flag.
  if (Exit written = commit(c.folder, c.channel, next, c.signer, lifetime); written.status != kExitOK) return written;
  return reportChange(invocation, "Refreshed", c.folder, next, {});
}

Exit runReleases(const Invocation& invocation) {
  // Lists a channel without changing anything: the folder is opened without creating it and no
  // secret key is needed. An expired channel is still shown, with a hint to refresh it.
  const char* self = invocation.subcommand;
  if (invocation.operands.size() != 1) return usageError("releases takes the folder DIR", self);
  Outcome<std::string> name = channelOf(invocation, "--channel");
  if (const Exit* failed = std::get_if<Exit>(&name)) return *failed;
  Result<PublishedFolder> folder = PublishedFolder::open(invocation.operands[0], false);
  if (!folder.ok()) return folderFailure(folder.status());
  Outcome<Channel> read = readChannel(*folder, std::get<std::string>(name), nullptr, true);
  if (const Exit* failed = std::get_if<Exit>(&read)) return *failed;
  const release::Manifest& m = std::get<Channel>(read).manifest;

  // Stays nullopt when no --public-key was given. Both outputs use that to say that the signature
  // was not checked, instead of leaving the reader to assume it was.
  std::optional<std::string> signedBy;
  if (std::optional<std::string> keyFile = invocation.value("--public-key")) {
    Result<std::string> text = ReadRegularFile(*keyFile, kMaxKeyFileBytes);
    if (!text.ok()) return fail(kExitNoInput, text.status().withContext("cannot read the public key: "));
    Result<std::vector<minisign::PublicKey>> keys = minisign::parsePublicKeys(*text);
    if (!keys.ok()) return fail(kExitNoInput, keys.status().withContext(PrintableText(*keyFile) + ": "));
    Outcome<std::optional<release::KeyList>> list = keyListOf(*folder);
    if (const Exit* failed = std::get_if<Exit>(&list)) return *failed;
    const std::optional<release::KeyList>& keyList = std::get<std::optional<release::KeyList>>(list);
    release::Trust trust;
    trust.releaseKeys = *keys;
    release::Expectation expectation;
    expectation.channel = m.channel;
    expectation.now = 0;  // its expiry is shown below, not refused
    // The same bytes that were parsed for the listing are verified, not a second reading, so the
    // answer about the signature holds for what is printed. They are present, because readChannel
    // was told that the channel must exist.
    const std::string& bytes = *std::get<Channel>(read).bytes;
    Result<release::Manifest> verified =
        release::verifyManifest(bytes, release::trustedReleaseKeys(trust, keyList), keyList, expectation);
    if (!verified.ok()) {
      // A signature by a key outside the given ones and the key list ends with kExitRefused; a
      // document that fails otherwise ends with kExitBadFolder. In both cases no listing is
      // printed.
      int status = verified.status().code() == release::kUnknownKey ? kExitRefused : kExitBadFolder;
      return fail(status, verified.status());
    }
    // verifyManifest answers the manifest but not who signed it, so the document is split once
    // more to get the key's id.
    Result<release::SignedDocument> document = release::splitSigned(bytes, release::kMaxManifestBytes);
    signedBy = document.ok() ? minisign::keyIdText(document->signature.keyId) : "?";
  }

  // Computed once, so that the seconds, the expired flag and the text agree. Negative means
  // expired; exactly 0 does not.
  const int64_t left = m.expires - now();
  if (invocation.has("--json")) {
    Json releases = Json::array();
    for (const release::Release& r : m.releases) releases.push(releaseJson(r));
    std::fputs(jsonAnswer()
                   .set("channel", m.channel)
                   .set("sequence", m.sequence)
                   .set("expires", release::timeText(m.expires))
                   .set("secondsLeft", left)
                   .set("expired", left < 0)
                   .set("signatureChecked", signedBy.has_value())
                   .set("signedBy", signedBy)
                   .set("releases", releases)
                   .text()
                   .c_str(),
               stdout);
    return kExitOK;
  }
  std::printf("Channel %s in %s: sequence %lld, expires %s (%s%s).\n", PrintableText(m.channel).c_str(),
              PrintableText(folder->path()).c_str(), static_cast<long long>(m.sequence),
              release::timeText(m.expires).c_str(), timeLeftText(left).c_str(),
              left < 0 ? ": expired, devices refuse it; run refresh" : "");
  if (signedBy)
    std::printf("Signature verified: signed by the key %s.\n", signedBy->c_str());
  else
    std::printf("Signature not checked (give --public-key FILE to check it).\n");
  if (m.releases.empty()) std::printf("No releases.\n");
  for (const release::Release& r : m.releases) {
    // Withdrawn hides the percentage, as it no longer matters, while a pause shows it, because
    // that is where --resume would go on.
    std::string state = r.withdrawn ? "withdrawn"
                        : r.paused  ? "paused at " + percentText(r.rollout)
                                    : percentText(r.rollout);
    if (r.mandatory) state += ", mandatory";
    if (!r.usable()) state += ", needs what this tool does not know";
    std::printf("  %3lld  %s  for %s  %s  %s  created %s\n", static_cast<long long>(r.sequence),
                PrintableText(r.id).c_str(), joinedText(r.binaryVersions).c_str(), state.c_str(),
                r.isBuiltIn() ? "built-in bundle" : filesText(r).c_str(), release::timeText(r.created).c_str());
    if (!r.notes.empty()) std::printf("       notes: %s\n", PrintableText(r.notes).c_str());
  }
  return kExitOK;
}

Exit runKeys(const Invocation& invocation) {
  // Changes the list of release keys that devices trust, signed by a root key. The flags and the
  // key to add are checked first, then the present list is verified, edited in memory, signed,
  // verified again and written under the same conflict rule as a channel. Each refusal before the
  // replace leaves the published list as it was.
  const char* self = invocation.subcommand;
  if (invocation.operands.size() != 1) return usageError("keys takes the folder DIR", self);
  std::optional<std::string> add = invocation.value("--add"), remove = invocation.value("--remove"),
                             revoke = invocation.value("--revoke");
  // Adds the three flags as 0 or 1 and wants exactly 1, which refuses none as well as two or
  // three.
  if (int(add.has_value()) + int(remove.has_value()) + int(revoke.has_value()) != 1)
    return usageError("keys takes one of --add PUBFILE, --remove KEYID and --revoke KEYID", self);
  if (invocation.value("--comment") && !add) return usageError("--comment goes with --add", self);
  std::optional<minisign::KeyId> id;
  if (remove || revoke) {
    // Parsed before any file is read, so a mistyped id fails early. The number is turned back into
    // text with keyIdText below, which makes "00AB" and "AB" the same key.
    id = minisign::parseKeyIdText(remove ? *remove : *revoke);
    if (!id)
      return usageError(
          PrintableText(remove ? *remove : *revoke) + " is not a key id (up to 16 hex digits, as minisign shows it)",
          self);
  }
  std::vector<minisign::PublicKey> added;
  if (add) {
    Result<std::string> text = ReadRegularFile(*add, kMaxKeyFileBytes);
    if (!text.ok()) return fail(kExitNoInput, text.status().withContext("cannot read the public key: "));
    Result<std::vector<minisign::PublicKey>> keys = minisign::parsePublicKeys(*text);
    if (!keys.ok()) return fail(kExitNoInput, keys.status().withContext(PrintableText(*add) + ": "));
    added = *keys;
  }
  Outcome<Signer> signer = signerOf(invocation, "--root-key");
  if (const Exit* failed = std::get_if<Exit>(&signer)) return *failed;
  const Signer& root = std::get<Signer>(signer);
  Result<PublishedFolder> folder = PublishedFolder::open(invocation.operands[0], true);
  if (!folder.ok()) return folderFailure(folder.status());
  const std::string document = PublishedFolder::keyListDocument();
  const std::string shown = PrintableText(folder->path() + "/" + document);
  Result<std::optional<std::string>> bytes = folder->read(document, release::kMaxKeyListBytes);
  if (!bytes.ok()) return folderFailure(bytes.status());

  // With no document yet the command starts from an empty list and the first replace creates it.
  release::KeyList list;
  if (*bytes) {
    Result<std::vector<minisign::PublicKey>> roots = packageKeys(kRootKeysFile);
    if (!roots.ok()) return fail(kExitNoInput, roots.status());
    release::Trust trust;
    trust.rootKeys = *roots;
    // The key given counts beside the package's root keys, so a list it signed can be changed from
    // a machine whose package does not hold it. A list signed by another root key is accepted if
    // the package has that one.
    trust.rootKeys.push_back(root.publicKey);
    Result<release::KeyList> read = release::verifyKeyList(**bytes, trust, std::nullopt);
    if (!read.ok()) {
      // A list signed by an unknown key is refused, not overwritten: starting afresh would lose
      // the revocations it holds.
      int status = read.status().code() == release::kUnknownKey ? kExitRefused : kExitBadFolder;
      return fail(status, read.status().withContext(shown + ": ", "; nothing was written"));
    }
    list = std::move(read).value();
  }
  // Entries store the public key's text, so the id has to be worked out by parsing it. An entry
  // that does not parse gives nullopt, which equals no id, so it is neither found nor removed.
  auto idOf = [](const release::KeyListEntry& e) -> std::optional<std::string> {
    Result<std::vector<minisign::PublicKey>> keys = minisign::parsePublicKeys(e.publicKey);
    if (!keys.ok() || keys->empty()) return std::nullopt;
    return minisign::keyIdText(keys->front().id);
  };
  // Ids by number: minisign writes no leading zeros, a list may hold them.
  auto isRevoked = [&](const std::string& keyId) {
    return std::any_of(list.revoked.begin(), list.revoked.end(), [&](const std::string& r) {
      return minisign::parseKeyIdText(r) == minisign::parseKeyIdText(keyId);
    });
  };
  std::string what;
  // A file may hold several keys and all go in under one new sequence. As each is appended before
  // the next is looked at, a key that stands twice in the file is refused as well. A refusal part
  // of the way drops the additions before it, since the list is still in memory only.
  for (const minisign::PublicKey& key : added) {
    std::string keyId = minisign::keyIdText(key.id);
    if (isRevoked(keyId))
      return fail(kExitRefused, "the key " + keyId + " is revoked; a revoked key is never trusted again");
    for (const release::KeyListEntry& e : list.keys)
      if (idOf(e) == keyId) return fail(kExitExists, "the key " + keyId + " is in the key list already");
    list.keys.push_back({key.base64(), invocation.value("--comment").value_or("")});
    what += (what.empty() ? "Added the key " : ", ") + keyId;
  }
  if (id) {
    std::string keyId = minisign::keyIdText(*id);
    // Comparing the size before and after is how a removal tells that the key was not there.
    auto before = list.keys.size();
    // Revoking takes the key out of the trusted list as well, so that no key stands in both lists.
    list.keys.erase(std::remove_if(list.keys.begin(), list.keys.end(), [&](const auto& e) { return idOf(e) == keyId; }),
                    list.keys.end());
    // A removed key may be added again later, a revoked one may not. Revoking does not ask that
    // the key be in the list, because a key may be trusted through the package alone.
    if (remove) {
      if (before == list.keys.size()) return fail(kExitNoInput, "the key list has no key " + keyId);
      what = "Removed the key " + keyId + " (devices stop trusting it once they have this list)";
    } else {
      if (isRevoked(keyId)) return fail(kExitExists, "the key " + keyId + " is revoked already");
      list.revoked.push_back(keyId);
      what = "Revoked the key " + keyId + " (devices never trust it again, even from their package)";
    }
  }
  list.format = release::kFormat;
  // Kept for the message of a conflict, which must name the sequence that was read and not the
  // raised one.
  const int64_t readSequence = list.sequence;
  list.sequence += 1;
  std::string body = release::keyListText(list);
  Result<minisign::Signature> signature = minisign::sign(root.key, body, trustedComment(document, list.sequence));
  if (!signature.ok()) return fail(kExitIOError, signature.status().withContext("cannot sign the key list: "));
  std::string text = release::signedText(*signature, body);
  release::Trust check;
  // The new list is tested against the root key given and no other, which shows that this very
  // signature is good and not merely that some known root key fits.
  check.rootKeys = {root.publicKey};
  if (Result<release::KeyList> made = release::verifyKeyList(text, check, std::nullopt); !made.ok())
    return fail(kExitIOError,
                made.status().withContext("the key list made would not verify: ", "; nothing was written"));
  // `*bytes` is what was read at the start, or nullopt when there was no list; if the document is
  // no longer the same, nothing is written. Without this two administrators could each undo the
  // other's revocation.
  Status written = folder->replace(document, *bytes, text);
  if (written.code() == kDocumentChanged)
    return fail(kExitTryLater, "the key list changed since this command read it (sequence " +
                                   std::to_string(readSequence) + "); nothing was written; run the command again");
  if (!written.ok()) return folderFailure(written);
  if (invocation.has("--json")) {
    Json keys = Json::array();
    // The ids are worked out from the entries again, so the answer shows the list as published,
    // with the keys that were there before.
    for (const release::KeyListEntry& e : list.keys)
      keys.push(Json::object().set("keyId", idOf(e)).set("publicKey", e.publicKey).set("comment", e.comment));
    Json revoked = Json::array();
    for (const std::string& r : list.revoked) revoked.push(r);
    std::fputs(jsonAnswer()
                   .set("document", folder->path() + "/" + document)
                   .set("sequence", list.sequence)
                   .set("signedBy", root.id())
                   .set("keys", keys)
                   .set("revoked", revoked)
                   .text()
                   .c_str(),
               stdout);
    return kExitOK;
  }
  std::printf("%s in %s, sequence %lld, signed by the root key %s: %zu release keys trusted, %zu revoked.\n",
              what.c_str(), shown.c_str(), static_cast<long long>(list.sequence), root.id().c_str(), list.keys.size(),
              list.revoked.size());
  return kExitOK;
}

}  // namespace device_tool
