// What a device refuses of a channel before it believes any of it: the attacks on update metadata
// (arbitrary files, replay, freeze, mix and match, endless data, untrusted, revoked and rotated-out
// keys), and what the manifest's own rules refuse, each by its code.
#include "bundle_update/install/release_verify.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "bundle_update/install/release_manifest.h"
#include "platform/net/minisign.h"

namespace {

// Documents are built in memory, signed with keys generated for the test, and handed to the
// verifying functions, with the time passed in so that no result depends on the real clock. Trust
// flows from the package's keys, through an optional key list signed by the root key, to the set
// of release keys that may sign a manifest. The caller also passes the sequence and digest it saw
// last, which is how replays and conflicts are told from news. The manifest rules at the end are
// tested on plain text given straight to parseManifest, with no signature involved.
constexpr int64_t kNow = 1798900000;  // 2027-01-02
// Sixty-four characters, the length of a SHA-256 in hex. No file is read in these tests, so it
// need not match any content.
const std::string kHash(64, 'a');

// EXPECT is used because gtest's ASSERT macros return without a value and so do not fit a function
// that returns one.
minisign::SecretKey newKey() {
  Result<minisign::SecretKey> key = minisign::generate();
  EXPECT_TRUE(key.ok()) << key.status().message();
  return std::move(key).value();
}

// Signs whatever body it is given, valid or not. A test that alters the body before this call has
// a good signature and reaches the later checks; one that alters the text afterwards stops at the
// signature.
std::string signDocument(const minisign::SecretKey& key, const std::string& body) {
  Result<minisign::Signature> signature = minisign::sign(key, body, "test document");
  EXPECT_TRUE(signature.ok()) << signature.status().message();
  return release::signedText(*signature, body);
}

// The default sequence of 5 is the pivot of the replay rows, where 4 is older and 6 is newer.
// Expiry is one day after kNow, and the expiry rows count from there.
release::Manifest sampleManifest(const std::string& channel = "production", int64_t sequence = 5) {
  release::Manifest m;
  m.channel = channel;
  m.sequence = sequence;
  m.expires = kNow + 86400;
  release::Release r;
  r.id = "1.2.0";
  r.sequence = 3;
  r.files = {{"index.ios.bundle", kHash, 1234, {}}};
  r.binaryVersions = {"1.0.0"};
  r.rollout = 20;
  r.created = kNow - 100;
  r.notes = "faster start";
  m.releases.push_back(r);
  return m;
}

// Each Keys holds three new pairs. `other` is left out of trust(), which makes it the signer
// nobody trusts.
struct Keys {
  minisign::SecretKey root = newKey(), release = newKey(), other = newKey();
  // Release keys come first and root keys second. Both members take a list of public keys, so
  // swapping them would still compile.
  release::Trust trust() const { return {{release.publicKey()}, {root.publicKey()}}; }
};

// The signer is a parameter so that a test can sign a list with a key that has no right to.
// `revoked` holds key ids as text, while `keys` holds whole public keys.
std::string keyListDocument(const minisign::SecretKey& signer, int64_t sequence,
                            const std::vector<minisign::PublicKey>& keys, const std::vector<std::string>& revoked) {
  release::KeyList list;
  list.sequence = sequence;
  for (const minisign::PublicKey& k : keys) list.keys.push_back({k.base64(), "a release key"});
  list.revoked = revoked;
  return signDocument(signer, release::keyListText(list));
}

TEST(ReleaseVerifyTest, AGoodManifestReadsBackAsPublished) {
  Keys keys;
  release::Manifest m = sampleManifest();
  std::string text = signDocument(keys.release, release::manifestText(m));
  // The last argument gives the expected channel, the time now, the allowance for a wrong clock in
  // seconds, and what was seen before, here nothing.
  Result<release::Manifest> read =
      release::verifyManifest(text, release::trustedReleaseKeys(keys.trust(), std::nullopt), std::nullopt,
                              {"production", kNow, 3600, std::nullopt});
  ASSERT_TRUE(read.ok()) << read.status().message();
  EXPECT_EQ(read->sequence, 5);
  ASSERT_EQ(read->releases.size(), 1u);
  const release::Release& r = read->releases[0];
  EXPECT_EQ(r.id, "1.2.0");
  EXPECT_EQ(r.rollout, 20);
  EXPECT_EQ(r.files[0].sha256, kHash);
  EXPECT_EQ(r.size(), 1234u);
  EXPECT_EQ(r.created, kNow - 100);
  EXPECT_TRUE(r.usable());
  // Writing out what was read must give the same bytes, which also covers fields not compared
  // above, such as the notes and the binary versions.
  EXPECT_EQ(release::manifestText(*read), release::manifestText(m));
}

// Every row is one document a hostile host or a lagging cache may serve.
TEST(ReleaseVerifyTest, AttacksAreRefusedByTheirCodes) {
  Keys keys;
  std::string good = release::manifestText(sampleManifest());
  // Signed once and kept, because the row that serves the same manifest again must return the very
  // document whose digest is in `seen`.
  std::string seenText = signDocument(keys.release, good);
  Result<std::string> seenDigest = release::documentDigest(seenText);
  ASSERT_TRUE(seenDigest.ok());
  // The sequence 5 is the default of sampleManifest, so the two must change together.
  release::Seen seen{5, *seenDigest};

  struct Row {
    const char* name;
    // Called in the loop below, so each document is built under its own row's trace.
    std::function<std::string()> document;
    std::optional<release::Seen> seen;
    int64_t now;
    const char* code;  // null: taken
  };
  // The sample expires at kNow + 86400 and the allowance is 3600 seconds: a clock 3601 seconds
  // past expiry is refused and one 3599 past it is taken. The endless document is padded with
  // spaces, which leaves its JSON valid, so its size alone is wrong.
  const Row rows[] = {
      {"an arbitrary file", [] { return std::string("<html>not found</html>"); }, std::nullopt, kNow,
       release::kUnsigned},
      {"a manifest without its signature", [&] { return good; }, std::nullopt, kNow, release::kUnsigned},
      {"a changed body",
       [&] {
         std::string t = signDocument(keys.release, good);
         // The change comes after signing, so the signature no longer fits the body. The text
         // sought is 13 characters long, and if the writer stopped producing it, find would return
         // npos and replace would throw, so the row cannot pass by accident.
         t.replace(t.find("\"rollout\": 20"), 13, "\"rollout\": 99");
         return t;
       },
       std::nullopt, kNow, release::kBadSignature},
      {"signed by a key nobody trusts", [&] { return signDocument(keys.other, good); }, std::nullopt, kNow,
       release::kUnknownKey},
      {"signed by the root key, which signs key lists only", [&] { return signDocument(keys.root, good); },
       std::nullopt, kNow, release::kUnknownKey},
      {"replay of an older manifest",
       [&] { return signDocument(keys.release, release::manifestText(sampleManifest("production", 4))); }, seen, kNow,
       release::kOlder},
      {"the same manifest again", [&] { return seenText; }, seen, kNow, nullptr},
      {"another manifest with the sequence seen",
       [&] {
         release::Manifest m = sampleManifest();
         // Still sequence 5 and properly signed, but with a rollout of 50 where the one seen had
         // 20. The digests differ, and that makes it a conflict where the identical document is
         // accepted.
         m.releases[0].rollout = 50;
         return signDocument(keys.release, release::manifestText(m));
       },
       seen, kNow, release::kConflict},
      {"a newer manifest",
       [&] { return signDocument(keys.release, release::manifestText(sampleManifest("production", 6))); }, seen, kNow,
       nullptr},
      {"freeze: past its expiry and the allowance", [&] { return seenText; }, std::nullopt, kNow + 86400 + 3601,
       release::kExpired},
      {"a clock within the allowance", [&] { return seenText; }, std::nullopt, kNow + 86400 + 3599, nullptr},
      {"mix and match: another channel's manifest",
       [&] { return signDocument(keys.release, release::manifestText(sampleManifest("staging"))); }, std::nullopt, kNow,
       release::kWrongChannel},
      {"endless data", [&] { return signDocument(keys.release, good + std::string(release::kMaxManifestBytes, ' ')); },
       std::nullopt, kNow, release::kTooLarge},
      {"a format from the future",
       [&] {
         std::string t = good;
         // Changed before signing, unlike the altered rollout above, so the signature holds and
         // the format number is what gets refused.
         t.replace(t.find("\"format\": 1"), 11, "\"format\": 2");
         return signDocument(keys.release, t);
       },
       std::nullopt, kNow, release::kFormatUnknown},
      {"a signed body that is not JSON", [&] { return signDocument(keys.release, "{\"format\": 1,"); }, std::nullopt,
       kNow, release::kBadManifest},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // No key list takes part here: the trusted keys are the package's own.
    Result<release::Manifest> read =
        release::verifyManifest(row.document(), release::trustedReleaseKeys(keys.trust(), std::nullopt), std::nullopt,
                                {"production", row.now, 3600, row.seen});
    if (!row.code) {
      EXPECT_TRUE(read.ok()) << read.status().message();
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.status().code(), row.code) << read.status().message();
      // Key lists are refused with some of the same codes, so the message has to say which
      // document was at fault.
      EXPECT_NE(read.status().message().find("the manifest"), std::string::npos) << read.status().message();
    }
  }
}

TEST(ReleaseVerifyTest, TheKeyListAddsRevokesAndRotatesKeys) {
  Keys keys;
  minisign::SecretKey added = newKey(), later = newKey();
  std::string good = release::manifestText(sampleManifest());
  // Signs the same manifest with the given key and verifies it under the given list. Nothing is
  // passed as seen, so repeated calls never count as replays and only the signer's standing can
  // change the outcome.
  auto verify = [&](const minisign::SecretKey& signer, const std::optional<release::KeyList>& list) {
    return release::verifyManifest(signDocument(signer, good), release::trustedReleaseKeys(keys.trust(), list), list,
                                   {"production", kNow, 3600, std::nullopt});
  };

  Result<release::KeyList> first =
      release::verifyKeyList(keyListDocument(keys.root, 1, {added.publicKey()}, {}), keys.trust(), std::nullopt);
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_TRUE(verify(added, *first).ok());
  EXPECT_TRUE(verify(keys.release, *first).ok()) << "the package's own key stays trusted";

  // The second list rotates `added` out for `later` and revokes the package's key.
  std::string secondText =
      keyListDocument(keys.root, 2, {later.publicKey()}, {minisign::keyIdText(keys.release.publicKey().id)});
  // The first list is built again for its digest. Paired with sequence 1 it stands for what the
  // device holds, and the second list, at 2, is newer.
  Result<std::string> firstDigest = release::documentDigest(keyListDocument(keys.root, 1, {added.publicKey()}, {}));
  ASSERT_TRUE(firstDigest.ok());
  Result<release::KeyList> second = release::verifyKeyList(secondText, keys.trust(), release::Seen{1, *firstDigest});
  ASSERT_TRUE(second.ok()) << second.status().message();
  EXPECT_TRUE(verify(later, *second).ok());
  // `added` was named only by the first list. A newer list replaces the earlier one and does not
  // add to it, so leaving a key out is enough to retire it.
  Result<release::Manifest> rotated = verify(added, *second);
  ASSERT_FALSE(rotated.ok());
  EXPECT_EQ(rotated.status().code(), release::kUnknownKey);
  // The package itself still carries this key, so revocation has to win over the package's trust.
  // The code is the same as for a stranger's key, and only the message tells the two apart.
  Result<release::Manifest> revoked = verify(keys.release, *second);
  ASSERT_FALSE(revoked.ok());
  EXPECT_EQ(revoked.status().code(), release::kUnknownKey);
  EXPECT_NE(revoked.status().message().find("revokes"), std::string::npos) << revoked.status().message();

  Result<std::string> secondDigest = release::documentDigest(secondText);
  ASSERT_TRUE(secondDigest.ok());
  // Sequence 2 counts as seen for these rows. The replay carries 1, while the list with the wrong
  // signer and the one with a bad key carry 3, so neither of those can be refused for its age.
  struct Row {
    const char* name;
    std::string document;
    const char* code;
  } rows[] = {
      {"an older key list replayed", keyListDocument(keys.root, 1, {added.publicKey()}, {}), release::kOlder},
      {"a key list signed by a release key", keyListDocument(keys.release, 3, {added.publicKey()}, {}),
       release::kUnknownKey},
      {"a key list that is not signed", release::keyListText({}), release::kUnsigned},
      {"a key list holding something other than a key",
       signDocument(keys.root, "{\"format\": 1, \"sequence\": 3, \"keys\": [{\"publicKey\": \"RWQnope\"}]}"),
       release::kBadKeyList},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<release::KeyList> list = release::verifyKeyList(row.document, keys.trust(), release::Seen{2, *secondDigest});
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.status().code(), row.code) << list.status().message();
  }
}

// The manifest's own rules, on the text a publisher signed.
TEST(ReleaseManifestTest, ContentThatIsRefused) {
  // Wraps release objects in an otherwise valid manifest. The argument is pasted between the
  // brackets, so it may hold several objects separated by commas, as the row on sequences does.
  auto withRelease = [](const std::string& release) {
    return "{\"format\": 1, \"channel\": \"production\", \"sequence\": 1, \"expires\": \"2027-02-01T00:00:00Z\", "
           "\"releases\": [" +
           release + "]}";
  };
  // The path goes into the JSON unescaped. The backslash row writes four in C++, which is two in
  // the text and one once the JSON is parsed.
  auto file = [](const std::string& path) {
    return "{\"id\": \"r1\", \"sequence\": 1, \"binaryVersions\": [\"1.0\"], \"files\": [{\"path\": \"" + path +
           "\", \"sha256\": \"" + std::string(64, 'b') + "\", \"size\": 1}]}";
  };
  // All rows expect the same code, so each text should break one rule only; a second mistake would
  // hide whether the intended rule works. Edges worth keeping: 101 is the first rollout above the
  // limit, two equal sequences are refused as well as falling ones, and the hash of capital Bs
  // shows that upper-case digits are not accepted. Rows that need no file use `builtIn`, since a
  // release with neither is itself refused.
  struct Row {
    const char* name;
    std::string text;
  } rows[] = {
      {"a release with no files", withRelease("{\"id\": \"r1\", \"sequence\": 1, \"binaryVersions\": [\"1.0\"]}")},
      {"a path that climbs out", withRelease(file("../index.ios.bundle"))},
      {"a path that climbs out further in", withRelease(file("a/../../b"))},
      {"an absolute path", withRelease(file("/etc/passwd"))},
      {"an empty part", withRelease(file("a//b"))},
      {"a backslash", withRelease(file("a\\\\b"))},
      {"a dot part", withRelease(file("./index.ios.bundle"))},
      {"two files with one path",
       withRelease("{\"id\": \"r1\", \"sequence\": 1, \"binaryVersions\": [\"1.0\"], \"files\": [{\"path\": \"a\", "
                   "\"sha256\": \"" +
                   std::string(64, 'b') + "\", \"size\": 1}, {\"path\": \"a\", \"sha256\": \"" + std::string(64, 'c') +
                   "\", \"size\": 1}]}")},
      {"a hash that is not hex",
       withRelease("{\"id\": \"r1\", \"sequence\": 1, \"binaryVersions\": [\"1.0\"], \"files\": [{\"path\": \"a\", "
                   "\"sha256\": \"" +
                   std::string(64, 'B') + "\", \"size\": 1}]}")},
      {"a release for no binary version",
       withRelease("{\"id\": \"r1\", \"sequence\": 1, \"binaryVersions\": [], \"builtIn\": \"" + std::string(64, 'b') +
                   "\"}")},
      {"a built-in release with files",
       withRelease("{\"id\": \"r1\", \"sequence\": 1, \"binaryVersions\": [\"1.0\"], \"builtIn\": \"" +
                   std::string(64, 'b') + "\", \"files\": [{\"path\": \"a\", \"sha256\": \"" + std::string(64, 'b') +
                   "\", \"size\": 1}]}")},
      {"a rollout above 100",
       withRelease(
           "{\"id\": \"r1\", \"sequence\": 1, \"binaryVersions\": [\"1.0\"], \"rollout\": 101, \"builtIn\": \"" +
           std::string(64, 'b') + "\"}")},
      {"a release called default",
       withRelease("{\"id\": \"default\", \"sequence\": 1, \"binaryVersions\": [\"1.0\"], \"builtIn\": \"" +
                   std::string(64, 'b') + "\"}")},
      {"release sequences that do not grow",
       withRelease("{\"id\": \"a\", \"sequence\": 2, \"binaryVersions\": [\"1\"], \"builtIn\": \"" +
                   std::string(64, 'b') +
                   "\"}, {\"id\": \"b\", \"sequence\": 2, \"binaryVersions\": [\"1\"], \"builtIn\": \"" +
                   std::string(64, 'b') + "\"}")},
      {"a channel name that is a path",
       "{\"format\": 1, \"channel\": \"../x\", \"sequence\": 1, \"expires\": \"2027-02-01T00:00:00Z\", \"releases\": "
       "[]}"},
      {"an expiry that is not a time",
       "{\"format\": 1, \"channel\": \"p\", \"sequence\": 1, \"expires\": \"next week\", \"releases\": []}"},
      {"a negative sequence",
       "{\"format\": 1, \"channel\": \"p\", \"sequence\": -1, \"expires\": \"2027-02-01T00:00:00Z\", \"releases\": "
       "[]}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<release::Manifest> m = release::parseManifest(row.text);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.status().code(), release::kBadManifest) << m.status().message();
  }
}

// An older shell keeps a release of a later kind in view, skips it, and writes back what it does not
// know when a publisher on an older tool changes the channel.
TEST(ReleaseManifestTest, WhatALaterFormatAddsIsKeptAndSkipped) {
  // The unknown fields sit at three depths: in the manifest, in a release and in a file. r1 stays
  // usable in spite of them, while r2 requires something unknown and its `files` is an object
  // where a list is expected, which must not fail the whole parse.
  std::string text =
      "{\"format\": 1, \"channel\": \"p\", \"sequence\": 1, \"expires\": \"2027-02-01T00:00:00Z\", \"mirror\": "
      "\"https://b.example/\", \"releases\": ["
      "{\"id\": \"r1\", \"sequence\": 1, \"binaryVersions\": [\"1.0\"], \"files\": [{\"path\": \"index.ios.bundle\", "
      "\"sha256\": \"" +
      std::string(64, 'b') +
      "\", \"size\": 1, \"zstd\": {\"size\": 1}}], \"signedBy\": \"team\"},"
      "{\"id\": \"r2\", \"sequence\": 2, \"requires\": [\"holograms\"], \"binaryVersions\": [\"1.0\"], \"files\": "
      "{\"tree\": []}}]}";
  Result<release::Manifest> m = release::parseManifest(text);
  ASSERT_TRUE(m.ok()) << m.status().message();
  ASSERT_EQ(m->releases.size(), 2u);
  EXPECT_TRUE(m->releases[0].usable());
  EXPECT_FALSE(m->releases[1].usable());
  // An edit to the release this code cannot use, so writing must combine the new mark with the
  // parts it did not understand.
  m->releases[1].withdrawn = true;
  std::string written = release::manifestText(*m);
  // These strings follow the writer's layout, such as the line break after the opening bracket of
  // `requires`, so a change of formatting in manifestText fails here too.
  for (const char* kept : {"\"mirror\": \"https://b.example/\"", "\"signedBy\": \"team\"", "\"zstd\": {",
                           "\"tree\": []", "\"requires\": [\n", "\"withdrawn\": true"})
    EXPECT_NE(written.find(kept), std::string::npos) << kept << " in\n" << written;
  // The written text must be readable again, with the new mark in place.
  Result<release::Manifest> again = release::parseManifest(written);
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_TRUE(again->releases[1].withdrawn);
}

}  // namespace
