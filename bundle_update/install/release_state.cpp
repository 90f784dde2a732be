/*
 * Keeps what the shell remembers about releases between runs in one NSUserDefaults suite: a device
 * id, the last document of a channel, the key list, failed contents, installed folders and two
 * release ids. Except for the device id, a value is stored as JSON text and checked again when
 * read, so a damaged one reads as absent instead of failing the caller. Readers go through
 * readSuite, which does not create the suite, and writers through writeSuite, which runs a read
 * and the write that depends on it in one transaction. Failures and installed folders have an
 * entry per name plus an index that lists the names, and both are changed in the same transaction.
 */
#include "bundle_update/install/release_state.h"

#include <glib.h>

#include <algorithm>
#include <functional>

#include "bundle_update/record/bundle_record.h"
#include "platform/foundation/json.h"
#include "platform/foundation/ns_user_defaults.h"
#include "platform/foundation/text_escaping.h"
#include "platform/net/net_library.h"

namespace release_state {

namespace {

constexpr const char* kSuite = "bundleReleases";
constexpr const char* kDeviceId = "deviceId";
// Constants ending in a dot are prefixes: a channel name, a content key or a folder name follows,
// as in "channel.beta". Changing one of these strings orphans what is already stored under the old
// key.
constexpr const char* kChannelPrefix = "channel.";
constexpr const char* kKeyList = "keyList";
constexpr const char* kFailedPrefix = "failed.";
// Lists the content keys that have an entry under kFailedPrefix. failures() finds entries through
// this list, while isFailed looks straight at the entry, so a writer has to keep the two in step.
constexpr const char* kFailedIndex = "failedContent";
constexpr const char* kInstalledPrefix = "installed.";
constexpr const char* kInstalledIndex = "installedFolders";
constexpr const char* kOverride = "rolloutOverride";
constexpr const char* kRolledBackFrom = "rolledBackFrom";

// Stored as hex, so the id is 32 characters long; deviceId() replaces a stored id of another
// length.
constexpr size_t kDeviceIdBytes = 16;

// A stored document escapes to at most six bytes a byte (a control character as \u00XX), with room for
// the fields around it; nothing we write is refused when read back.
const json::Limits kStoredLimits{6 * (release::kMaxManifestBytes + (64 << 10)), 8};

// Upper-case digits are refused, so a digest has one spelling and can be compared as plain text or
// used as part of a key.
bool isLowerHex(std::string_view text, size_t digits) {
  return text.size() == digits &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
// A SHA-256 digest is 32 bytes, hence 64 hex digits.
bool isDigest(std::string_view text) { return isLowerHex(text, 64); }
bool isRole(std::string_view role) { return role == "current" || role == "fallback"; }

// --- The suite

// Runs `work` on the suite as it stands without creating it: nullptr when there is no store, or when
// it is damaged and nothing in it survives (the next write sets it aside).
Status readSuite(const std::function<void(const NSUserDefaults*)>& work) {
  // Declared outside the guarded call because the error below still needs its path and reason.
  SuiteInspection look;
  Status read = bundle_record::guardStore([&] {
    look = NSUserDefaults::inspectSuite(kSuite);
    // The work is skipped here, and the state is turned into an error after the guard. Passing
    // nullptr instead would make a store that cannot be opened look like one with nothing in it.
    if (look.state == SuiteInspection::State::unopenable) return;
    if (!look.defaults) return work(nullptr);
    // An index and the entries it names are read within one transaction, so a writer cannot change
    // one between the two reads.
    look.defaults->performTransaction([&] { work(look.defaults.get()); });
  });
  // An error from the guard itself wins; the inspection result counts only when the guard
  // succeeded.
  if (read.ok() && look.state == SuiteInspection::State::unopenable)
    return Status::Error("the release state " + PrintableText(look.path) + " cannot be read: " + look.reason);
  return read;
}

// Runs `work` in one transaction of the suite, durable when it returns.
Status writeSuite(const std::function<void(NSUserDefaults&)>& work) {
  // An early return inside `work` ends it but undoes nothing: what it had set or removed by then
  // is still written. Since `work` returns nothing, callers carry results and errors out through
  // captured variables.
  return bundle_record::guardStore([&] {
    NSUserDefaults suite(kSuite);
    suite.performTransaction([&] { work(suite); });
    suite.synchronize();
  });
}

// --- Values: each one JSON text, so that a value of another kind (an integer, a bare string) or
// one cut short reads as absent.

std::optional<json::Value> readValue(const NSUserDefaults* suite, const std::string& key) {
  // No suite, no such key, and text that does not parse within the limits give the same answer, so
  // callers need a single test for absence.
  if (!suite) return std::nullopt;
  std::optional<std::string> text = suite->stringForKey(key);
  if (!text) return std::nullopt;
  Result<json::Value> value = json::parse(*text, kStoredLimits);
  if (!value.ok()) return std::nullopt;
  return std::move(*value);
}

// The text of `value`, or an error when it would not read back as the same value (text that is not
// UTF-8, which the writer replaces).
Result<std::string> storedText(const json::Value& value) {
  // Parsing uses the same limits as readValue, so a document too large to be read later is refused
  // now, while the caller can still be told.
  std::string text = value.text();
  Result<json::Value> back = json::parse(text, kStoredLimits);
  if (!back.ok() || !(*back == value))
    return Status::Error("the release state cannot keep a value that is not UTF-8 text, or is too large");
  return text;
}

// The pointer refers to text inside `object` and is valid only as long as that value lives. Null
// stands both for a missing member and for one of another kind.
const std::string* stringIn(const json::Value& object, std::string_view key) {
  const json::Value* member = object.find(key);
  return member ? member->asString() : nullptr;
}
// A missing member and one that is not an integer both give none, so a required number needs one
// check.
std::optional<int64_t> integerIn(const json::Value& object, std::string_view key) {
  const json::Value* member = object.find(key);
  return member ? member->asInteger() : std::nullopt;
}
// An optional text member: absent or null is none; another kind is damage (false).
bool optionalStringIn(const json::Value& object, std::string_view key, std::optional<std::string>& out) {
  // `out` is left untouched unless there is text, so the caller's empty optional stays empty for
  // an absent or null member.
  const json::Value* member = object.find(key);
  if (!member || member->isNull()) return true;
  if (!member->asString()) return false;
  out = *member->asString();
  return true;
}
// A header value kept only when it reads back as it was: without it the next check just asks anew.
json::Value headerValue(const std::optional<std::string>& header) {
  // A missing header is stored as null, which optionalStringIn reads back as none. Filtering a bad
  // header here also keeps storedText from refusing the whole document because of it.
  if (!header) return nullptr;
  json::Value value(*header);
  Result<json::Value> back = json::parse(value.text());
  return back.ok() && *back == value ? value : json::Value();
}

// The names listed under an index key: an array of texts; anything else lists none.
std::vector<std::string> readIndex(const NSUserDefaults* suite, const char* key) {
  // Repeated names are dropped and the first place is kept: "a", "b", "a" reads as "a", "b".
  // Elements that are not text are skipped without losing the rest.
  std::vector<std::string> names;
  std::optional<json::Value> index = readValue(suite, key);
  if (!index || !index->asArray()) return names;
  for (const json::Value& element : *index->asArray())
    if (const std::string* name = element.asString();
        name && std::find(names.begin(), names.end(), *name) == names.end())
      names.push_back(*name);
  return names;
}
void writeIndex(NSUserDefaults& suite, const char* key, const std::vector<std::string>& names) {
  json::Value index = json::Value::array();
  for (const std::string& name : names) index.push(name);
  suite.setObject(index.text(), key);  // names are checked text: they always read back
}

// A release id stored as a JSON text.
std::optional<std::string> readReleaseId(const NSUserDefaults* suite, const char* key) {
  // The id is checked on the way out as well as on the way in, so a stored text that is not a
  // valid release id counts as none set.
  std::optional<json::Value> value = readValue(suite, key);
  if (!value || !value->asString() || !release::checkReleaseId(*value->asString()).ok()) return std::nullopt;
  return *value->asString();
}
// No id means clear: the key is removed rather than stored as null. An invalid id is refused
// before the suite is opened, so the previous value stays.
Status writeReleaseId(const char* key, const std::optional<std::string>& releaseId) {
  if (releaseId)
    if (Status valid = release::checkReleaseId(*releaseId); !valid.ok()) return valid;
  return writeSuite([&](NSUserDefaults& suite) {
    if (releaseId)
      suite.setObject(json::Value(*releaseId).text(), key);
    else
      suite.removeObjectForKey(key);
  });
}

// Stores `text` (a document of `sequence` and `sha256`) under `key` unless the value there holds a
// higher sequence, or the same sequence with another digest: the first document of a sequence stays,
// so two processes that fetched different documents of one sequence keep one of them.
Result<bool> saveSequenced(const std::string& key, int64_t sequence, const std::string& sha256,
                           const std::string& text) {
  // Stays false when the stored document wins, which is an answer and not an error. With sequence
  // 7 and digest A stored, sequence 6 or 7 with digest B is turned away; 7 with A is written
  // again, which refreshes its headers, and 8 replaces it.
  bool saved = false;
  Status written = writeSuite([&](NSUserDefaults& suite) {
    // The comparison has to happen inside the write transaction; done before it, another process
    // could store a higher sequence in between and have it overwritten.
    std::optional<json::Value> stored = readValue(&suite, key);
    if (stored && stored->isObject()) {
      std::optional<int64_t> storedSequence = integerIn(*stored, "sequence");
      const std::string* storedSha = stringIn(*stored, "sha256");
      // A stored value without a readable sequence and a well-formed digest does not block the
      // write, so damage is repaired by the next save.
      if (storedSequence && storedSha && isDigest(*storedSha) &&
          (*storedSequence > sequence || (*storedSequence == sequence && *storedSha != sha256)))
        return;
    }
    suite.setObject(text, key);
    saved = true;
  });
  if (!written.ok()) return written;
  return saved;
}

// --- Each kind of value

std::optional<Channel> channelOf(const json::Value& value) {
  // One missing or malformed required member makes the whole channel absent, so a caller does not
  // get a document without its sequence, digest or check time. The two headers may be missing, but
  // one of a wrong kind counts as damage.
  if (!value.isObject()) return std::nullopt;
  Channel channel;
  std::optional<int64_t> sequence = integerIn(value, "sequence"), checkedAt = integerIn(value, "checkedAt");
  const std::string* sha256 = stringIn(value, "sha256");
  const std::string* document = stringIn(value, "document");
  if (!sequence || !checkedAt || !sha256 || !isDigest(*sha256) || !document) return std::nullopt;
  if (!optionalStringIn(value, "etag", channel.etag) || !optionalStringIn(value, "lastModified", channel.lastModified))
    return std::nullopt;
  channel.sequence = *sequence;
  channel.sha256 = *sha256;
  channel.document = *document;
  channel.checkedAt = *checkedAt;
  return channel;
}
// The counterpart of channelOf: the member names must match there, and a new required member would
// make channels already stored read as absent.
json::Value valueOf(const Channel& channel) {
  json::Value value = json::Value::object();
  value.set("sequence", channel.sequence);
  value.set("sha256", channel.sha256);
  value.set("document", channel.document);
  value.set("etag", headerValue(channel.etag));
  value.set("lastModified", headerValue(channel.lastModified));
  value.set("checkedAt", channel.checkedAt);
  return value;
}

std::optional<KeyList> keyListOf(const json::Value& value) {
  if (!value.isObject()) return std::nullopt;
  std::optional<int64_t> sequence = integerIn(value, "sequence");
  const std::string* sha256 = stringIn(value, "sha256");
  const std::string* document = stringIn(value, "document");
  if (!sequence || !sha256 || !isDigest(*sha256) || !document) return std::nullopt;
  // Filled by position, so the order has to follow the fields of KeyList: sequence, digest,
  // document, then the two validators.
  KeyList list{*sequence, *sha256, *document, std::nullopt, std::nullopt};
  // A list kept by an earlier shell has no validators: the next check fetches it whole.
  if (!optionalStringIn(value, "etag", list.etag) || !optionalStringIn(value, "lastModified", list.lastModified))
    return std::nullopt;
  return list;
}

// The content key is not part of the value; it is in the name of the entry, and readFailure joins
// the two.
std::optional<Failure> failureOf(const json::Value& value) {
  if (!value.isObject()) return std::nullopt;
  const std::string* releaseId = stringIn(value, "releaseId");
  const std::string* role = stringIn(value, "role");
  std::optional<int64_t> at = integerIn(value, "at");
  if (!releaseId || !release::checkReleaseId(*releaseId).ok() || !role || !isRole(*role) || !at) return std::nullopt;
  return Failure{*releaseId, *role, *at};
}
std::optional<Failure> readFailure(const NSUserDefaults* suite, const std::string& contentKey) {
  std::optional<json::Value> value = readValue(suite, kFailedPrefix + contentKey);
  return value ? failureOf(*value) : std::nullopt;
}

// `folder` comes from the entry's name, not from the value. Damage to the identifying members or
// the binary version drops the entry, while damage to the files or the transfer drops just that
// part.
std::optional<Installed> installedOf(const std::string& folder, const json::Value& value) {
  if (!value.isObject()) return std::nullopt;
  const std::string* releaseId = stringIn(value, "releaseId");
  const std::string* channel = stringIn(value, "channel");
  const std::string* contentKey = stringIn(value, "contentKey");
  if (!releaseId || !release::checkReleaseId(*releaseId).ok() || !channel ||
      !release::checkChannelName(*channel).ok() || !contentKey || !isDigest(*contentKey))
    return std::nullopt;
  std::optional<std::string> binaryVersion;
  // An entry without a binary version is accepted and leaves the field empty; noteInstalled itself
  // writes one.
  if (!optionalStringIn(value, "binaryVersion", binaryVersion)) return std::nullopt;
  Installed installed{folder, *releaseId, *channel, *contentKey, std::move(binaryVersion)};
  // What a later shell wrote beyond these is read when it is whole, and else left out.
  if (const json::Value* files = value.find("files"); files && files->asArray()) {
    for (const json::Value& f : *files->asArray()) {
      const std::string* path = stringIn(f, "path");
      const std::string* sha256 = stringIn(f, "sha256");
      const json::Value* size = f.find("size");
      // A size that is missing or not an integer becomes -1, so the one test for a negative number
      // below covers these cases too.
      int64_t bytes = size ? size->asInteger().value_or(-1) : -1;
      if (!path || !release::checkFilePath(*path).ok() || !sha256 || !isDigest(*sha256) || bytes < 0) {
        // The list is kept whole or not at all: if the second of three files is damaged, the first
        // is dropped as well, so a partial list cannot pass for the full contents.
        installed.files.clear();
        break;
      }
      installed.files.push_back({*path, *sha256, uint64_t(bytes), {}});
    }
  }
  // A transfer that does not read whole gives none, and the installed entry is kept without it.
  if (const json::Value* transfer = value.find("transfer")) installed.transfer = transferOf(*transfer);
  return installed;
}
std::optional<Installed> readInstalled(const NSUserDefaults* suite, const std::string& folder) {
  // A name that fails the check reads as not installed instead of as an error, for a caller's
  // argument and for a name from the index alike.
  if (!bundle_record::checkName(folder).ok()) return std::nullopt;
  std::optional<json::Value> value = readValue(suite, kInstalledPrefix + folder);
  return value ? installedOf(folder, *value) : std::nullopt;
}

Status checkContentKey(const std::string& contentKey) {
  if (isDigest(contentKey)) return Status::OK();
  return Status::Error("not a content key (64 lower-case hex digits): " + PrintableText(contentKey));
}

}  // namespace

const char* suiteName() { return kSuite; }

// transferOf reads this form back, so the member names must stay the same in both.
json::Value transferJson(const Transfer& t) {
  json::Value out = json::Value::object()
                        .set("files", t.files)
                        .set("bytes", t.bytes)
                        .set("wire", t.wire)
                        .set("compressed", t.compressed)
                        .set("compressedFiles", t.compressedFiles)
                        .set("decoded", t.decoded)
                        .set("reused", t.reused)
                        .set("reusedFiles", t.reusedFiles)
                        .set("resumed", t.resumed)
                        .set("patched", t.patched)
                        .set("patchedFiles", t.patchedFiles)
                        .set("patchFallbacks", t.patchFallbacks);
  json::Value patches = json::Value::array();
  for (const Transfer::Patched& p : t.patches)
    patches.push(
        json::Value::object().set("path", p.path).set("from", p.from).set("base", p.base).set("bytes", p.bytes));
  return out.set("patches", std::move(patches));
}

std::optional<Transfer> transferOf(const json::Value& value) {
  if (!value.isObject()) return std::nullopt;
  Transfer t;
  bool whole = true;
  // Clears `whole` instead of returning, so the counters can be listed one after another and
  // judged once at the end. A missing optional counter leaves the field at its starting value.
  // Negative numbers are refused before the cast, which would turn -1 into 18446744073709551615.
  auto count = [&](const char* name, uint64_t& into, bool required) {
    const json::Value* member = value.find(name);
    if (!member && !required) return;
    std::optional<int64_t> n = member ? member->asInteger() : std::nullopt;
    if (n && *n >= 0)
      into = uint64_t(*n);
    else
      whole = false;
  };
  count("files", t.files, true);
  count("bytes", t.bytes, true);
  count("wire", t.wire, true);
  count("compressed", t.compressed, true);
  count("compressedFiles", t.compressedFiles, true);
  count("decoded", t.decoded, true);
  count("reused", t.reused, true);
  count("reusedFiles", t.reusedFiles, true);
  count("resumed", t.resumed, true);
  // The patch counters may be absent, so a transfer stored without them still reads; if present,
  // they must be whole like the others.
  count("patched", t.patched, false);
  count("patchedFiles", t.patchedFiles, false);
  count("patchFallbacks", t.patchFallbacks, false);
  // A missing list, or one that is not an array, leaves no patches, but a single damaged element
  // rejects the whole transfer.
  if (const json::Value* patches = value.find("patches"); patches && patches->asArray())
    for (const json::Value& p : *patches->asArray()) {
      const std::string* path = stringIn(p, "path");
      const std::string* from = stringIn(p, "from");
      const std::string* base = stringIn(p, "base");
      std::optional<int64_t> bytes = integerIn(p, "bytes");
      if (!path || !from || !base || !bytes || *bytes < 0) return std::nullopt;
      t.patches.push_back({*path, *from, *base, uint64_t(*bytes)});
    }
  if (!whole) return std::nullopt;
  return t;
}

// Parts that did not occur are left out. With 500000 bytes over the wire, a bundle of 1500000
// bytes in 3 files and the other counters at zero, the text is "500.0 kB over the wire; the bundle
// is 1.5 MB in 3 files".
std::string transferText(const Transfer& t) {
  auto size = [](uint64_t bytes) {
    // GLib allocates this text; it is copied into the returned string before g_autofree releases
    // it at the end of the scope.
    g_autofree char* text = g_format_size(bytes);
    return std::string(text);
  };
  auto files = [](uint64_t n) { return std::to_string(n) + (n == 1 ? " file" : " files"); };
  std::string text = size(t.wire) + " over the wire";
  if (t.compressedFiles > 0)
    text += " (" + size(t.compressed) + " of it zstd, for " + size(t.decoded) + " of " + files(t.compressedFiles) + ")";
  if (t.patchedFiles > 0) {
    text += " (" + size(t.patched) + " of it " + (t.patchedFiles == 1 ? "a patch" : "patches") + ": ";
    for (size_t i = 0; i < t.patches.size(); ++i)
      text += (i ? ", " : "") + PrintableText(t.patches[i].path) + " from " + PrintableText(t.patches[i].base) +
              " in " + size(t.patches[i].bytes);
    text += ")";
  }
  if (t.patchFallbacks > 0) text += ", " + files(t.patchFallbacks) + " whole after a patch failed";
  if (t.reusedFiles > 0) text += ", " + size(t.reused) + " of " + files(t.reusedFiles) + " reused";
  if (t.resumed > 0) text += ", " + size(t.resumed) + " resumed";
  return text + "; the bundle is " + size(t.bytes) + " in " + files(t.files);
}

// Looking up and making the id share one write transaction, so two processes starting together end
// up with the same id. release_offer::bucket hashes a device's id, so an id that changed would
// also change its place in a rollout.
Result<std::string> deviceId() {
  std::optional<std::string> id;
  // Carries a failure to load the library out of the transaction, which has no way to return it.
  std::optional<Status> failed;
  Status written = writeSuite([&](NSUserDefaults& suite) {
    std::optional<std::string> stored = suite.stringForKey(kDeviceId);
    if (stored && isLowerHex(*stored, 2 * kDeviceIdBytes)) {
      id = std::move(stored);
      return;
    }
    // Asked for only when an id has to be made, so a device that already has one does not depend
    // on the library loading.
    Result<const net::Library*> library = net::library();
    if (!library.ok()) {
      failed = library.status().withContext("no device id can be made: ");
      return;
    }
    unsigned char bytes[kDeviceIdBytes];
    (*library)->randomBytes(bytes, sizeof bytes);
    id = HexText(bytes, sizeof bytes);
    // Stored as bare hex rather than JSON, matching the direct stringForKey read above; readValue
    // is not used for this key.
    suite.setObject(*id, kDeviceId);
  });
  if (!written.ok()) return written;
  if (failed) return *failed;
  // With both errors ruled out, one of the two paths above has set the id.
  return *id;
}

// Three outcomes: an error for a bad name or an unreadable store, an empty optional when nothing
// usable is stored, and otherwise the channel. A damaged entry falls under the second.
Result<std::optional<Channel>> channel(const std::string& name) {
  if (Status valid = release::checkChannelName(name); !valid.ok()) return valid;
  std::optional<Channel> found;
  Status read = readSuite([&](const NSUserDefaults* suite) {
    if (std::optional<json::Value> value = readValue(suite, kChannelPrefix + name)) found = channelOf(*value);
  });
  if (!read.ok()) return read;
  return found;
}

// True means `state` is now stored; false means the document already there was kept under the rule
// of saveSequenced.
Result<bool> saveChannel(const std::string& name, const Channel& state) {
  if (Status valid = release::checkChannelName(name); !valid.ok()) return valid;
  if (!isDigest(state.sha256)) return Status::Error("not a SHA-256 digest: " + PrintableText(state.sha256));
  Result<std::string> text = storedText(valueOf(state));
  if (!text.ok()) return text.status();
  return saveSequenced(kChannelPrefix + name, state.sequence, state.sha256, *text);
}

// Changes the check time and leaves the document, sequence and headers as they are, for a check
// that brought no new document.
Status noteChecked(const std::string& name, int64_t checkedAt) {
  if (Status valid = release::checkChannelName(name); !valid.ok()) return valid;
  std::string key = kChannelPrefix + name;
  // The channel is read again inside the transaction instead of being passed in, so a newer
  // document saved by another process in the meantime is not replaced by an older copy.
  return writeSuite([&](NSUserDefaults& suite) {
    std::optional<json::Value> value = readValue(&suite, key);
    std::optional<Channel> stored = value ? channelOf(*value) : std::nullopt;
    if (!stored) return;  // nothing to have checked
    stored->checkedAt = checkedAt;
    suite.setObject(valueOf(*stored).text(), key);  // read back as it was: it reads back again
  });
}

Result<std::optional<KeyList>> keyList() {
  std::optional<KeyList> found;
  Status read = readSuite([&](const NSUserDefaults* suite) {
    if (std::optional<json::Value> value = readValue(suite, kKeyList)) found = keyListOf(*value);
  });
  if (!read.ok()) return read;
  return found;
}

// The same sequence rule as for a channel applies, so an older key list cannot replace a newer
// one.
Result<bool> saveKeyList(const KeyList& list) {
  if (!isDigest(list.sha256)) return Status::Error("not a SHA-256 digest: " + PrintableText(list.sha256));
  json::Value value = json::Value::object();
  value.set("sequence", list.sequence);
  value.set("sha256", list.sha256);
  value.set("document", list.document);
  value.set("etag", headerValue(list.etag));
  value.set("lastModified", headerValue(list.lastModified));
  Result<std::string> text = storedText(value);
  if (!text.ok()) return text.status();
  return saveSequenced(kKeyList, list.sequence, list.sha256, *text);
}

// The order is that of the index, which markFailed appends to, so contents come in the order they
// were first listed. A name without a readable entry is passed over.
Result<std::vector<std::pair<std::string, Failure>>> failures() {
  std::vector<std::pair<std::string, Failure>> found;
  Status read = readSuite([&](const NSUserDefaults* suite) {
    for (const std::string& key : readIndex(suite, kFailedIndex))
      if (isDigest(key))
        if (std::optional<Failure> failure = readFailure(suite, key)) found.emplace_back(key, std::move(*failure));
  });
  if (!read.ok()) return read;
  return found;
}

Result<bool> isFailed(const std::string& contentKey) {
  // markFailed refuses such a key, so nothing can be recorded under it, and the answer is a plain
  // no without opening the store.
  if (!isDigest(contentKey)) return false;
  bool failed = false;
  Status read = readSuite([&](const NSUserDefaults* suite) { failed = readFailure(suite, contentKey).has_value(); });
  if (!read.ok()) return read;
  return failed;
}

// The arguments are checked before the suite is opened, by the same rules failureOf applies when
// reading, so an accepted failure reads back.
Status markFailed(const std::string& contentKey, const Failure& failure) {
  if (Status valid = checkContentKey(contentKey); !valid.ok()) return valid;
  if (Status valid = release::checkReleaseId(failure.releaseId); !valid.ok()) return valid;
  if (!isRole(failure.role)) return Status::Error("not a role (current or fallback): " + PrintableText(failure.role));
  return writeSuite([&](NSUserDefaults& suite) {
    std::vector<std::string> index = readIndex(&suite, kFailedIndex);
    bool listed = std::find(index.begin(), index.end(), contentKey) != index.end();
    // The first failure of a content is the one kept: it says how it was running when it first broke.
    if (listed && readFailure(&suite, contentKey)) return;
    json::Value value = json::Value::object();
    value.set("releaseId", failure.releaseId);
    value.set("role", failure.role);
    value.set("at", failure.at);
    suite.setObject(value.text(), kFailedPrefix + contentKey);
    if (!listed) {
      index.push_back(contentKey);
      writeIndex(suite, kFailedIndex, index);
    }
  });
}

// Installing into a folder that already has an entry replaces the entry and keeps the folder's
// place in the index.
Status noteInstalled(const Installed& installed) {
  if (Status valid = bundle_record::checkName(installed.folder); !valid.ok()) return valid;
  if (Status valid = release::checkReleaseId(installed.releaseId); !valid.ok()) return valid;
  if (Status valid = release::checkChannelName(installed.channel); !valid.ok()) return valid;
  if (Status valid = checkContentKey(installed.contentKey); !valid.ok()) return valid;
  json::Value value = json::Value::object();
  value.set("releaseId", installed.releaseId);
  value.set("channel", installed.channel);
  value.set("contentKey", installed.contentKey);
  // Without a version from the caller, the one bundle_record reports at this moment is recorded.
  value.set("binaryVersion", installed.binaryVersion.value_or(bundle_record::binaryVersion()));
  // An empty list is left out, and installedOf reads the missing member as an empty list, so no
  // files and files not known look the same afterwards.
  if (!installed.files.empty()) {
    json::Value files = json::Value::array();
    for (const release::File& f : installed.files)
      files.push(json::Value::object().set("path", f.path).set("sha256", f.sha256).set("size", f.size));
    value.set("files", std::move(files));
  }
  if (installed.transfer) value.set("transfer", transferJson(*installed.transfer));
  return writeSuite([&](NSUserDefaults& suite) {
    suite.setObject(value.text(), kInstalledPrefix + installed.folder);
    std::vector<std::string> index = readIndex(&suite, kInstalledIndex);
    // The entry above is already set at this point, so returning skips just the index, which needs
    // no change.
    if (std::find(index.begin(), index.end(), installed.folder) != index.end()) return;
    index.push_back(installed.folder);
    writeIndex(suite, kInstalledIndex, index);
  });
}

Result<std::optional<Installed>> installedIn(const std::string& folder) {
  std::optional<Installed> found;
  Status read = readSuite([&](const NSUserDefaults* suite) { found = readInstalled(suite, folder); });
  if (!read.ok()) return read;
  return found;
}

Result<std::vector<Installed>> installed() {
  std::vector<Installed> found;
  Status read = readSuite([&](const NSUserDefaults* suite) {
    for (const std::string& folder : readIndex(suite, kInstalledIndex))
      if (std::optional<Installed> entry = readInstalled(suite, folder)) found.push_back(std::move(*entry));
  });
  if (!read.ok()) return read;
  return found;
}

// Forgetting a folder that has no entry succeeds and changes nothing. This removes the record
// alone and does not touch the folder on disk.
Status forgetInstalled(const std::string& folder) {
  if (Status valid = bundle_record::checkName(folder); !valid.ok()) return valid;
  return writeSuite([&](NSUserDefaults& suite) {
    // Comes before the index lookup so that an entry missing from the index is removed too, even
    // though the function then returns early.
    suite.removeObjectForKey(kInstalledPrefix + folder);
    std::vector<std::string> index = readIndex(&suite, kInstalledIndex);
    auto listed = std::find(index.begin(), index.end(), folder);
    if (listed == index.end()) return;
    // Erasing one element is enough because readIndex has already dropped repeated names.
    index.erase(listed);
    writeIndex(suite, kInstalledIndex, index);
  });
}

// A stored id that no longer passes the release id check comes back as no override, not as an
// error.
Result<std::optional<std::string>> rolloutOverride() {
  std::optional<std::string> found;
  Status read = readSuite([&](const NSUserDefaults* suite) { found = readReleaseId(suite, kOverride); });
  if (!read.ok()) return read;
  return found;
}

// Passing no id clears the override. The id is checked for form, not against a manifest, so it may
// name a release that no channel has.
Status setRolloutOverride(const std::optional<std::string>& releaseId) { return writeReleaseId(kOverride, releaseId); }

Result<std::optional<std::string>> rolledBackFrom() {
  std::optional<std::string> found;
  Status read = readSuite([&](const NSUserDefaults* suite) { found = readReleaseId(suite, kRolledBackFrom); });
  if (!read.ok()) return read;
  return found;
}

// Kept under its own key, so setting or clearing it leaves the rollout override alone; passing no
// id clears it.
Status setRolledBackFrom(const std::optional<std::string>& releaseId) {
  return writeReleaseId(kRolledBackFrom, releaseId);
}

}  // namespace release_state
