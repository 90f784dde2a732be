/*
 * Turns the text of a channel's manifest or of a key list into structs, checks it, and writes the
 * structs back as JSON text. Both parsers run parseObject and checkFormat first and then take
 * members through a Reader, which remembers the first problem and hands out default values after
 * it; results count only once problem() has been found empty. The manifest's structs keep the JSON
 * they came from in `raw`, from which the writer restores members it does not know. The path, name
 * and file set checks are also callable on their own, and contentKey hashes what a release
 * installs.
 */
#include "bundle_update/install/release_manifest.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <set>

#include "platform/foundation/text_escaping.h"
#include "platform/net/sha256.h"

namespace release {

namespace {

bool isLowerHexDigest(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Reads one document's members, collecting the first problem with the member's name in it.
class Reader {
 public:
  // Keeps a reference to the object, so the JSON value must outlive the Reader. `where` is put
  // before each problem as it stands and has to bring its own ": ".
  explicit Reader(const json::Value& object, std::string where) : object_(object), where_(std::move(where)) {}

  // Null means absent; that is recorded as a problem only for a required member, so callers can
  // return their default on null without a report of their own.
  const json::Value* member(std::string_view key, bool required) {
    const json::Value* v = object_.find(key);
    if (!v && required) fail(std::string(key) + " is missing");
    return v;
  }
  std::string string(std::string_view key, bool required = true) {
    const json::Value* v = member(key, required);
    if (!v) return {};
    if (const std::string* s = v->asString()) return *s;
    fail(std::string(key) + " is not a string");
    return {};
  }
  // Negative numbers are refused, which is what lets callers cast the result to uint64_t.
  // `otherwise` is returned for a value of the wrong kind as well as for an absent member.
  int64_t integer(std::string_view key, bool required = true, int64_t otherwise = 0) {
    const json::Value* v = member(key, required);
    if (!v) return otherwise;
    if (std::optional<int64_t> n = v->asInteger(); n && *n >= 0) return *n;
    fail(std::string(key) + " is not a whole number of 0 or more");
    return otherwise;
  }
  bool boolean(std::string_view key) {
    const json::Value* v = member(key, false);
    if (!v) return false;
    if (std::optional<bool> b = v->asBool()) return *b;
    fail(std::string(key) + " is not true or false");
    return false;
  }
  int64_t time(std::string_view key, bool required = true) {
    std::string text = string(key, required);
    // string() gives empty text for an absent member and has already recorded the problem if the
    // member was required.
    if (text.empty()) return 0;
    if (std::optional<int64_t> t = parseTimeText(text)) return *t;
    fail(std::string(key) + " is not a time such as \"2027-01-02T14:37:21Z\"");
    return 0;
  }
  std::vector<std::string> strings(std::string_view key) {
    std::vector<std::string> out;
    const json::Value* v = member(key, false);
    if (!v) return out;
    const json::Value::Elements* elements = v->asArray();
    if (!elements) {
      fail(std::string(key) + " is not a list");
      return out;
    }
    // A wrong element is recorded but does not end the loop, so a caller that ignores problems
    // still gets the strings around it.
    for (const json::Value& e : *elements) {
      if (const std::string* s = e.asString())
        out.push_back(*s);
      else
        fail(std::string(key) + " holds something other than strings");
    }
    return out;
  }
  const json::Value::Elements* list(std::string_view key, bool required) {
    const json::Value* v = member(key, required);
    if (!v) return nullptr;
    if (const json::Value::Elements* elements = v->asArray()) return elements;
    fail(std::string(key) + " is not a list");
    return nullptr;
  }

  // Only the first problem is kept: reading goes on with default values after it, so later ones
  // may be mere consequences.
  void fail(const std::string& problem) {
    if (problem_.empty()) problem_ = where_ + problem;
  }
  const std::string& problem() const { return problem_; }

 private:
  const json::Value& object_;
  std::string where_;
  std::string problem_;
};

// The size limit and the error code come from the caller, so that the manifest and the key list
// each fail under their own code.
Result<json::Value> parseObject(std::string_view text, size_t maxBytes, const char* code, const char* what) {
  Result<json::Value> parsed = json::parse(text, json::Limits{maxBytes, 16});
  if (!parsed.ok()) return Status::Coded(code, std::string(what) + " is not JSON: " + parsed.status().message());
  if (!parsed->isObject()) return Status::Coded(code, std::string(what) + " is not a JSON object");
  return parsed;
}

// Refuses a document of a format this shell does not know, before anything else in it is read.
Status checkFormat(const json::Value& document, const char* code, const char* what, int64_t& format) {
  // A missing, non-integer, zero or negative format gets the document's own code. With kFormat at
  // 1, a format of 2 gets kFormatUnknown instead, so a caller can tell a newer document from a
  // broken one. `format` is written only on success.
  const json::Value* v = document.find("format");
  std::optional<int64_t> n = v ? v->asInteger() : std::nullopt;
  if (!n || *n < 1) return Status::Coded(code, std::string(what) + " has no format number");
  if (*n > kFormat)
    return Status::Coded(kFormatUnknown, std::string(what) + " is of format " + std::to_string(*n) +
                                             "; this shell reads format " + std::to_string(kFormat) +
                                             " and older: update the shell to take releases from it");
  format = *n;
  return Status::OK();
}

// Reports failure through `problem`, not through the returned value, which may be half filled; the
// caller must see `problem` empty before using it. `index` counts from 0, the messages from 1.
Release readRelease(const json::Value& value, size_t index, std::string& problem) {
  Release r;
  if (!value.isObject()) {
    problem = "release " + std::to_string(index + 1) + " is not an object";
    return r;
  }
  std::string where = "release " + std::to_string(index + 1) + ": ";
  // The identifier is looked up ahead of the Reader so that even its first problem can name the
  // release; without a string there, the position serves, such as "release 3: " for index 2.
  if (const json::Value* id = value.find("id"); id && id->asString())
    where = "release " + JsonQuoted(*id->asString()) + ": ";
  Reader in(value, where);
  r.id = in.string("id");
  if (!r.id.empty())
    if (Status ok = checkReleaseId(r.id); !ok.ok()) in.fail(ok.message());
  r.sequence = in.integer("sequence");
  // These three members are read strictly for every release, because the manifest's checks on
  // identifiers and order, and the choice just below, depend on them.
  r.requires_ = in.strings("requires");
  if (!in.problem().empty() || !r.usable()) {
    // A release of a later kind may shape the rest as it needs: an older shell only skips it.
    problem = in.problem();
    // A second Reader whose problem() is never asked: a member shaped differently here falls back
    // to its default instead of making the whole manifest invalid.
    Reader lenient(value, where);
    r.binaryVersions = lenient.strings("binaryVersions");
    r.mandatory = lenient.boolean("mandatory");
    r.paused = lenient.boolean("paused");
    r.withdrawn = lenient.boolean("withdrawn");
    r.notes = lenient.string("notes", false);
    if (const json::Value* rollout = value.find("rollout"); rollout && rollout->asNumber())
      r.rollout = *rollout->asNumber();
    // releaseJson writes an unusable release from this copy, so the files and other members not
    // read here are still there when the manifest is written again.
    r.raw = value;
    return r;
  }
  r.raw = value;
  r.binaryVersions = in.strings("binaryVersions");
  if (r.binaryVersions.empty()) in.fail("binaryVersions names no binary version");
  r.mandatory = in.boolean("mandatory");
  r.paused = in.boolean("paused");
  r.withdrawn = in.boolean("withdrawn");
  r.created = in.time("created", false);
  r.notes = in.string("notes", false);
  if (const json::Value* rollout = in.member("rollout", false)) {
    std::optional<double> p = rollout->asNumber();
    // Both ends are allowed: 0 and 100 pass, 100.5 does not.
    if (!p || !(*p >= 0 && *p <= 100))
      in.fail("rollout is not a percentage from 0 to 100");
    else
      r.rollout = *p;
  }
  if (const json::Value* builtIn = in.member("builtIn", false)) {
    const std::string* hex = builtIn->asString();
    if (!hex || !isLowerHexDigest(*hex))
      in.fail("builtIn is not a SHA-256 in 64 lower-case hex digits");
    else
      r.builtInSha256 = *hex;
  }
  std::set<std::string> paths;
  // Not required at this point, because a built-in release may leave the list out; the tests after
  // the loop refuse its absence for any other release.
  if (const json::Value::Elements* files = in.list("files", false)) {
    for (const json::Value& f : *files) {
      if (!f.isObject()) {
        in.fail("files holds something other than objects");
        break;
      }
      Reader file(f, where + "a file: ");
      // The initializers run from left to right in the order of File's members, so a file lacking
      // several of them is reported for its path first.
      File entry{file.string("path"), file.string("sha256"), uint64_t(file.integer("size")), f};
      if (const json::Value* compressed = file.member("zstd", false)) {
        Reader z(*compressed, where + "a file's zstd: ");
        // z's own problem is not looked at: integer() returns 0 when the size is missing or
        // malformed, and the test below refuses 0.
        int64_t size = compressed->isObject() ? z.integer("size") : 0;
        if (!compressed->isObject() || size <= 0)
          file.fail("zstd is not an object with the compressed file's size");
        else
          entry.zstdSize = uint64_t(size);
      }
      if (const json::Value::Elements* patches = file.list("patches", false)) {
        std::set<std::string> bases;
        for (const json::Value& p : *patches) {
          Patch patch;
          if (p.isObject()) {
            Reader member(p, where + "a file's patch: ");
            patch.from = member.string("from");
            patch.size = uint64_t(std::max<int64_t>(member.integer("size"), 0));
          }
          // The isObject test comes first because `patch` is still empty otherwise. The insert
          // both tests and records the base, so a second patch from the same hash ends the list.
          // The count is compared before the new patch is added: with 16 already held, the 17th is
          // refused.
          if (!p.isObject() || !isLowerHexDigest(patch.from) || patch.size == 0 || !bases.insert(patch.from).second ||
              entry.patches.size() >= kMaxPatches) {
            file.fail("patches is not a list of at most " + std::to_string(kMaxPatches) +
                      " patches from distinct SHA-256s, each with its size");
            break;
          }
          patch.raw = p;
          entry.patches.push_back(std::move(patch));
        }
      }
      if (!file.problem().empty()) {
        // The file's problem already starts with `where`, and in.fail puts `where` before it
        // again; cutting it off here leaves a message such as "release 3: a file: size is missing"
        // with the release named once.
        in.fail(file.problem().substr(where.size()));
        break;
      }
      if (Status ok = checkFilePath(entry.path); !ok.ok()) in.fail(ok.message());
      if (!isLowerHexDigest(entry.sha256))
        in.fail("the file " + JsonQuoted(entry.path) + " has no SHA-256 in 64 lower-case hex digits");
      // Catches identical paths as they come; those that differ only in case are left to
      // checkFileSet below.
      if (!paths.insert(entry.path).second) in.fail("two files have the path " + JsonQuoted(entry.path));
      r.files.push_back(std::move(entry));
    }
  }
  // Exactly kMaxFiles files are still accepted.
  if (r.files.size() > kMaxFiles) in.fail("it has more than " + std::to_string(kMaxFiles) + " files");
  // checkFileSet compares whole paths and expects each to be well formed, so it runs only when
  // nothing has failed before.
  if (in.problem().empty())
    if (Status ok = checkFileSet(r.files); !ok.ok()) in.fail(ok.message());
  // Together these two tests make a release one of two kinds: a built-in one without files, or one
  // with at least one file.
  if (r.isBuiltIn() && !r.files.empty()) in.fail("a built-in release has no files to fetch");
  if (!r.isBuiltIn() && r.files.empty()) in.fail("it has no files");
  problem = in.problem();
  return r;
}

// These lists must name every member the writers below set. One left out would count as unknown
// and be set a second time from `raw`, with the value as it was read. Being listed also keeps a
// cleared member away: once zstdSize is reset, the old "zstd" does not come back.
constexpr std::string_view kReleaseMembers[] = {"id",     "sequence",       "requires",  "builtIn",
                                                "files",  "binaryVersions", "mandatory", "rollout",
                                                "paused", "created",        "notes",     "withdrawn"};
constexpr std::string_view kFileMembers[] = {"path", "sha256", "size", "zstd", "patches"};
constexpr std::string_view kPatchMembers[] = {"from", "size"};
constexpr std::string_view kManifestMembers[] = {"format", "channel", "sequence", "expires", "releases"};

template <size_t N>
bool isKnown(const std::string& key, const std::string_view (&known)[N]) {
  // Compares contents, not pointers, and is case-sensitive, so "Size" counts as unknown and is
  // carried over.
  return std::find(std::begin(known), std::end(known), key) != std::end(known);
}

// The members of `raw` this shell does not know, after the ones it wrote: what a newer publisher
// added survives an older one's change.
template <size_t N>
void keepUnknown(json::Value& out, const json::Value& raw, const std::string_view (&known)[N]) {
  if (const json::Value::Members* members = raw.asObject())
    for (const auto& [key, value] : *members)
      if (!isKnown(key, known)) out.set(key, value);
}

json::Value rolloutJson(double rollout) {
  // A whole percentage is written as an integer: the same release reads back as the same text.
  if (rollout == std::floor(rollout)) return int64_t(rollout);
  // 12.5 differs from its floor, 12, and stays a fraction, while 25.0 has already been returned as
  // 25.
  return rollout;
}

json::Value releaseJson(const Release& r) {
  if (!r.usable()) {
    // Of a release of a later kind only what a publisher may change here is rewritten.
    json::Value out = json::Value::object();
    if (const json::Value::Members* members = r.raw.asObject())
      for (const auto& [key, value] : *members) {
        // Left out of the copy because the current values from the struct are added after the
        // loop.
        if (key == "mandatory" || key == "paused" || key == "withdrawn" || key == "rollout") continue;
        out.set(key, value);
      }
    return out.set("mandatory", r.mandatory)
        .set("rollout", rolloutJson(r.rollout))
        .set("paused", r.paused)
        .set("withdrawn", r.withdrawn);
  }
  json::Value requires_ = json::Value::array();
  for (const std::string& w : r.requires_) requires_.push(w);
  json::Value versions = json::Value::array();
  for (const std::string& v : r.binaryVersions) versions.push(v);
  json::Value files = json::Value::array();
  for (const File& f : r.files) {
    json::Value file = json::Value::object().set("path", f.path).set("sha256", f.sha256).set("size", f.size);
    // Optional members are written only when set, so an absent one stays absent when a manifest is
    // read and written again.
    if (f.zstdSize) file.set("zstd", json::Value::object().set("size", *f.zstdSize));
    if (!f.patches.empty()) {
      json::Value patches = json::Value::array();
      for (const Patch& p : f.patches) {
        json::Value patch = json::Value::object().set("from", p.from).set("size", p.size);
        // Unknown members are restored at every level, here for a patch, then for its file and at
        // last for the release, each from its own `raw`.
        keepUnknown(patch, p.raw, kPatchMembers);
        patches.push(std::move(patch));
      }
      file.set("patches", std::move(patches));
    }
    keepUnknown(file, f.raw, kFileMembers);
    files.push(std::move(file));
  }
  json::Value out = json::Value::object().set("id", r.id).set("sequence", r.sequence);
  if (!r.requires_.empty()) out.set("requires", std::move(requires_));
  if (r.builtInSha256) out.set("builtIn", *r.builtInSha256);
  // A built-in release gets an empty list here, which readRelease accepts just as it accepts none.
  out.set("files", std::move(files)).set("binaryVersions", std::move(versions)).set("mandatory", r.mandatory);
  out.set("rollout", rolloutJson(r.rollout))
      .set("paused", r.paused)
      .set("created", timeText(r.created))
      .set("notes", r.notes)
      .set("withdrawn", r.withdrawn);
  keepUnknown(out, r.raw, kReleaseMembers);
  return out;
}

}  // namespace

Status checkFilePath(std::string_view path) {
  if (path.empty() || path.size() > 255) return Status::Error("a file's path must be 1 to 255 bytes");
  size_t start = 0;
  // The bound is inclusive so that a trailing slash is caught: for "a/" the second round starts at
  // 2, the length, finds an empty part and refuses it. For "a" the next start is 2, past the
  // length of 1, and the loop ends.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty()) return Status::Error("the path " + JsonQuoted(path) + " has an empty part");
    if (part == "." || part == "..") return Status::Error("the path " + JsonQuoted(path) + " leaves its folder");
    // This also shuts out backslashes, spaces, control bytes and every byte of a non-ASCII
    // character.
    for (char c : part)
      if (!isAlnum(c) && c != '.' && c != '_' && c != '-')
        return Status::Error("the path " + JsonQuoted(path) + " holds a byte other than A-Z a-z 0-9 . _ -");
    start = end + 1;
  }
  return Status::OK();
}

// Adding a word here makes releases that require it usable, so readRelease then reads them in full
// and strictly; the code that installs them has to support the feature by then.
bool knowsRequirement(std::string_view word) { return word == kAssets; }

Status checkFileSet(const std::vector<File>& files) {
  // Folded to lower case: on a file system that ignores case, "A.png" and "a.png" are one file.
  std::map<std::string, std::string> folded;
  for (const File& f : files) {
    std::string key = f.path;
    for (char& c : key) c = g_ascii_tolower(c);
    // On a clash emplace leaves the first path in place, and `at` points to it, so the message can
    // show both paths as they were written.
    auto [at, fresh] = folded.emplace(key, f.path);
    if (!fresh)
      return Status::Error("the paths " + JsonQuoted(at->second) + " and " + JsonQuoted(f.path) +
                           " name one file where case is not told apart");
  }
  // A path that is the folder of another ("img" and "img/a.png") would need a file where a folder is.
  for (const auto& [key, path] : folded) {
    // The keys are sorted, so the first one not below "img/" begins with "img/" if any key does.
    // Looking only at the neighbour of "img" would not do: "img-2.png" sorts between "img" and
    // "img/a.png", since '-' comes before '/'.
    auto next = folded.lower_bound(key + "/");
    if (next != folded.end() && next->first.compare(0, key.size() + 1, key + "/") == 0)
      return Status::Error("the path " + JsonQuoted(path) + " is a file and the folder of " + JsonQuoted(next->second));
  }
  return Status::OK();
}

Status checkChannelName(std::string_view name) {
  if (name.empty() || name.size() > 64) return Status::Error("a channel's name is 1 to 64 characters");
  if (!isAlnum(name[0])) return Status::Error("a channel's name starts with a letter or a digit");
  // isAlnum above lets a capital first letter through, but this loop goes over every character
  // including the first, so "Main" is refused here.
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
      return Status::Error("a channel's name holds only a-z, 0-9 and -");
  return Status::OK();
}

Status checkReleaseId(std::string_view id) {
  if (id.empty() || id.size() > 64) return Status::Error("a release's identifier is 1 to 64 characters");
  if (!isAlnum(id[0])) return Status::Error("a release's identifier starts with a letter or a digit");
  for (char c : id)
    if (!isAlnum(c) && c != '.' && c != '_' && c != '-')
      return Status::Error("a release's identifier holds only A-Z, a-z, 0-9, ., _ and -");
  if (id == "default") return Status::Error("\"default\" names the built-in bundle on a device");
  return Status::OK();
}

// True for an empty list, so a release that requires nothing is usable.
bool Release::usable() const {
  return std::all_of(requires_.begin(), requires_.end(), [](const std::string& w) { return knowsRequirement(w); });
}

// Adds up the plain sizes, not those of compressed forms or patches; a built-in release gives 0.
uint64_t Release::size() const {
  uint64_t total = 0;
  for (const File& f : files) total += f.size;
  return total;
}

// The hashed text is the identity itself: any change to its layout changes the key of every
// release, and keys made before would no longer match.
Result<std::string> contentKey(const Release& release) {
  std::string text;
  if (release.builtInSha256) {
    text = "built-in " + *release.builtInSha256 + "\n";
  } else {
    std::vector<const File*> files;
    for (const File& f : release.files) files.push_back(&f);
    // Sorted through pointers, so the order of files in the manifest does not affect the key and
    // the release itself stays untouched.
    std::sort(files.begin(), files.end(), [](const File* a, const File* b) { return a->path < b->path; });
    // A checked path holds neither a space nor a line break, so two different sets of files cannot
    // produce the same text. Patches and compressed sizes are left out, since they change only how
    // a file is fetched.
    for (const File* f : files) text += f->path + " " + f->sha256 + " " + std::to_string(f->size) + "\n";
  }
  unsigned char digest[net::kSha256Bytes];
  if (Status hashed = net::sha256(text.data(), text.size(), digest); !hashed.ok()) return hashed;
  return HexText(digest, sizeof digest);
}

const Release* Manifest::find(std::string_view id) const {
  for (const Release& r : releases)
    if (r.id == id) return &r;
  return nullptr;
}

// Relies on the releases being in ascending sequence, which parseManifest enforces; code that adds
// a release must append it with a higher number.
int64_t Manifest::lastReleaseSequence() const { return releases.empty() ? 0 : releases.back().sequence; }

Result<Manifest> parseManifest(std::string_view text) {
  Result<json::Value> parsed = parseObject(text, kMaxManifestBytes, kBadManifest, "the manifest");
  if (!parsed.ok()) return parsed.status();
  Manifest m;
  if (Status format = checkFormat(*parsed, kBadManifest, "the manifest", m.format); !format.ok()) return format;
  Reader in(*parsed, "the manifest: ");
  m.channel = in.string("channel");
  if (in.problem().empty())
    if (Status ok = checkChannelName(m.channel); !ok.ok()) in.fail(ok.message());
  m.sequence = in.integer("sequence");
  m.expires = in.time("expires");
  m.raw = *parsed;
  const json::Value::Elements* releases = in.list("releases", true);
  // Problems of the manifest's own members are returned before any release is read. A missing or
  // mistyped list has been recorded by then, so it ends here too.
  if (!in.problem().empty()) return Status::Coded(kBadManifest, in.problem());
  std::set<std::string> ids;
  for (size_t i = 0; releases && i < releases->size(); ++i) {
    std::string problem;
    Release r = readRelease((*releases)[i], i, problem);
    // Each test runs only while `problem` is empty, so the first finding is the one reported.
    // Releases this shell cannot use go through them as well: their identifiers and sequences must
    // fit in with the rest.
    if (problem.empty() && !ids.insert(r.id).second) problem = "two releases are called " + JsonQuoted(r.id);
    // Gaps are fine but repeats are not: 3, 5, 9 passes, while 3, 5, 5 is refused at the third
    // release.
    if (problem.empty() && !m.releases.empty() && r.sequence <= m.releases.back().sequence)
      problem = "release " + JsonQuoted(r.id) + " does not come after the one before it in release sequence";
    // In practice this concerns the first release only, since each later one has to exceed a
    // predecessor that is at least 1.
    if (problem.empty() && r.sequence < 1) problem = "release " + JsonQuoted(r.id) + " has no release sequence";
    if (!problem.empty()) return Status::Coded(kBadManifest, "the manifest: " + problem);
    m.releases.push_back(std::move(r));
  }
  return m;
}

// Writes what the struct holds without checking it; whether the text would be accepted again is
// for parseManifest to say.
std::string manifestText(const Manifest& m) {
  json::Value releases = json::Value::array();
  for (const Release& r : m.releases) releases.push(releaseJson(r));
  json::Value out = json::Value::object()
                        .set("format", m.format)
                        .set("channel", m.channel)
                        .set("sequence", m.sequence)
                        .set("expires", timeText(m.expires))
                        .set("releases", std::move(releases));
  // Goes last so that the known members keep their fixed order and the unknown ones follow in the
  // order they have in `raw`.
  keepUnknown(out, m.raw, kManifestMembers);
  return out.text();
}

Result<KeyList> parseKeyList(std::string_view text) {
  Result<json::Value> parsed = parseObject(text, kMaxKeyListBytes, kBadKeyList, "the key list");
  if (!parsed.ok()) return parsed.status();
  KeyList list;
  if (Status format = checkFormat(*parsed, kBadKeyList, "the key list", list.format); !format.ok()) return format;
  Reader in(*parsed, "the key list: ");
  list.sequence = in.integer("sequence");
  if (const json::Value::Elements* keys = in.list("keys", true)) {
    for (const json::Value& k : *keys) {
      if (!k.isObject()) {
        in.fail("keys holds something other than objects");
        break;
      }
      Reader key(k, "the key list: a key: ");
      KeyListEntry entry{key.string("publicKey"), key.string("comment", false)};
      // Drops "the key list: ", which is 14 characters, because in.fail adds it again; the number
      // has to change with that text. The entry is still appended after a problem, but the whole
      // list is refused below.
      if (!key.problem().empty()) in.fail(key.problem().substr(14));
      list.keys.push_back(std::move(entry));
    }
  }
  // Optional: a list without "revoked" revokes no key.
  list.revoked = in.strings("revoked");
  if (!in.problem().empty()) return Status::Coded(kBadKeyList, in.problem());
  return list;
}

// KeyList has no `raw`, so only the members named here are written. The comment is always among
// them, even when empty.
std::string keyListText(const KeyList& list) {
  json::Value keys = json::Value::array();
  for (const KeyListEntry& k : list.keys)
    keys.push(json::Value::object().set("publicKey", k.publicKey).set("comment", k.comment));
  json::Value revoked = json::Value::array();
  for (const std::string& id : list.revoked) revoked.push(id);
  return json::Value::object()
      .set("format", list.format)
      .set("sequence", list.sequence)
      .set("keys", std::move(keys))
      .set("revoked", std::move(revoked))
      .text();
}

// Works in UTC whatever the device's time zone. 0 gives "1970-01-01T00:00:00Z", which is also what
// a release without a creation time is written with; it reads back as 0.
std::string timeText(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm utc {};
  gmtime_r(&t, &utc);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::optional<int64_t> parseTimeText(std::string_view text) {
  // Exactly the form timeText writes: what a publisher signs is read back the same on every device.
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
      text[19] != 'Z')
    return std::nullopt;
  // The fourteen places left between the separators must be digits, which rules out signs and
  // spaces that a more generous parser might accept.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  // GLib needs text that ends in a null byte, which a string_view does not promise.
  std::string copy(text);
  // Turns down what the pattern cannot see, such as month 13 or 30 February. The trailing Z
  // supplies the time zone, so no default is needed, and g_autoptr releases the object on return.
  g_autoptr(GDateTime) parsed = g_date_time_new_from_iso8601(copy.c_str(), nullptr);
  if (!parsed) return std::nullopt;
  return g_date_time_to_unix(parsed);
}

}  // namespace release
