// Publishing an update by name: tavrel-device make-key makes the signing key pair; tavrel-device publish
// (without --channel, which releases.cpp handles) hashes a bundle file (with the network library's SHA-256, the one a
// download checks it with), signs its hash, and writes what a static web server serves to the application.
#include <fcntl.h>
#include <glib.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "bundle_update/record/bundle_layout.h"
#include "bundle_update/record/bundle_record.h"
#include "platform/foundation/file_descriptor.h"
#include "platform/foundation/ns_url.h"
#include "platform/foundation/regular_file.h"
#include "platform/foundation/status.h"
#include "platform/net/sha256.h"
#include "tools/json_text.h"
#include "tools/release_folder.h"
#include "tools/subcommands.h"

namespace device_tool {

namespace {

constexpr const char* kSecretFile = "update-key";
constexpr const char* kPublicFile = "update-key.pub";
constexpr const char* kManifest = "latest.json";
constexpr size_t kMaxKeyFileBytes = 4096;  // far above the one line of 89 bytes make-key writes

// sodium_base64_ENCODED_LEN counts the NUL that sodium_bin2base64 writes at the end, so the string
// is made with room for it and then loses that last byte: 64 bytes of input give 89, then 88
// characters.
std::string base64(const unsigned char* bytes, size_t size) {
  std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);
  return text;
}

// Replaces `path` with `contents` in one rename, so that a server never serves half of it.
Status writeReplacing(const std::string& path, const std::string& contents) {
  // The temporary lies beside its target, so the rename stays within one file system, and the
  // process id keeps two runs at once from sharing it.
  std::string temporary = path + ".new-" + std::to_string(getpid());
  // writeNewFile refuses a name that is taken, so a leftover of an earlier process with the same
  // id has to go first.
  unlink(temporary.c_str());
  if (Status written = writeNewFile(temporary, contents, 0644); !written.ok()) return written;
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    // The status takes errno before unlink can overwrite it.
    Status problem = Status::FromErrno("cannot put " + path + " in place", errno);
    unlink(temporary.c_str());
    return problem;
  }
  return Status::OK();
}

// The bundle file's bytes, no more than a start reads.
Result<std::string> readBundle(const std::string& file) {
  g_autofree char* contents = nullptr;
  gsize length = 0;
  g_autoptr(GError) error = nullptr;
  if (!g_file_get_contents(file.c_str(), &contents, &length, &error))
    return Status::Error(std::string("cannot read the bundle: ") + error->message);
  // The limit is tested once the whole file is in memory; a bundle of exactly kMaxBundleBytes
  // passes.
  if (length > bundle_layout::kMaxBundleBytes)
    return Status::Error("the bundle is larger than the " + sizeText(bundle_layout::kMaxBundleBytes) +
                         " a start reads");
  // The length is passed along, so a bundle with NUL bytes in it is copied whole.
  return std::string(contents, length);
}

// The signature of `digest` with the secret key in `keyFile`, in base64.
Result<std::string> signDigest(const std::string& keyFile, const unsigned char (&digest)[net::kSha256Bytes]) {
  Result<std::string> key = ReadRegularFile(keyFile, kMaxKeyFileBytes);
  if (!key.ok()) return key.status().withContext("cannot read the secret key: ");
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  size_t decoded = 0;
  // Blanks and line ends are skipped, which lets the newline that make-key writes pass. With no
  // end pointer given, any other stray character makes the decoding fail. The length must match
  // too: a public key file decodes to 32 bytes, not 64, and is refused.
  bool ok = sodium_base642bin(sk, sizeof sk, key->data(), key->size(), " \t\r\n", &decoded, nullptr,
                              sodium_base64_VARIANT_ORIGINAL) == 0 &&
            decoded == sizeof sk;
  // The key's text is wiped before the outcome is looked at, so both paths drop it.
  sodium_memzero(key->data(), key->size());
  if (!ok) return Status::Error(PrintableText(keyFile) + " is not a secret key made by make-key");
  unsigned char sig[crypto_sign_BYTES];
  // What is signed is the 32 raw bytes of the digest, not the hex text of the .sha256 file; a
  // verifier has to use the same form.
  crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk);
  sodium_memzero(sk, sizeof sk);
  return base64(sig, sizeof sig);
}

// What publish writes into its folder.
struct Publication {
  std::string name;
  std::string contents;
  // Filled in by runPublish after the contents are in place, because the hash is taken from them.
  std::string hex;  // the SHA-256 of contents
  // nullopt when publish runs without --key; writePublication and printPublication both branch on
  // it.
  std::optional<std::string> signature;
  std::string published() const { return name + ".jsbundle"; }
};

// The bundle, its hash (as sha256sum -c reads it) and its signature first, the manifest last: a
// server never announces a file that is not there yet.
Status writePublication(const std::string& dir, const Publication& p) {
  if (g_mkdir_with_parents(dir.c_str(), 0755) != 0) return Status::FromErrno("cannot make " + dir, errno);
  std::string published = p.published();
  std::string base = dir + "/" + published;
  if (Status written = writeReplacing(base, p.contents); !written.ok()) return written;
  // The line names the file without its folder, so sha256sum -c has to run inside `dir`.
  if (Status written = writeReplacing(base + ".sha256", p.hex + "  " + published + "\n"); !written.ok()) return written;
  if (p.signature) {
    if (Status written = writeReplacing(base + ".sig", *p.signature + "\n"); !written.ok()) return written;
  } else {
    // A signature left by an earlier publish of the same name would belong to other bytes, so an
    // unsigned publish removes it. Having none there is fine, and the result is not looked at.
    unlink((base + ".sig").c_str());
  }
  // The manifest keeps the name as given, while url holds the file name escaped as one path
  // component, so a character with a meaning in URLs cannot change where it points.
  std::string manifest = Json::object()
                             .set("name", p.name)
                             .set("url", NSURLEscapePathComponent(published))
                             .set("sha256", p.hex)
                             .set("signature", p.signature)
                             .set("size", uint64_t(p.contents.size()))
                             .text();
  return writeReplacing(dir + "/" + kManifest, manifest);
}

void printPublication(const std::string& dir, const Publication& p) {
  std::string published = p.published();
  std::printf("Published \"%s\" in %s:\n  %s  the bundle (%s)\n  %s.sha256  its SHA-256, %s\n",
              PrintableText(p.name).c_str(), PrintableText(dir).c_str(), PrintableText(published).c_str(),
              sizeText(p.contents.size()).c_str(), PrintableText(published).c_str(), p.hex.c_str());
  if (p.signature) std::printf("  %s.sig  its signature\n", PrintableText(published).c_str());
  std::printf("  %s  the manifest the application asks for (url is relative to it)\n", kManifest);
  if (!p.signature) std::printf("Unsigned: an application whose package holds update-key.pub refuses it.\n");
}

}  // namespace

// Makes the pair in memory, refuses if either file is already there, then writes the secret key
// before the public one. A failure at the second file takes back the first, so the folder ends up
// with both or neither of them.
Exit runMakeKey(const Invocation& invocation) {
  const char* self = invocation.subcommand;
  if (invocation.operands.size() != 1) return usageError("make-key takes the folder DIR to put the key pair in", self);
  // sodium_init gives 1 when the library is already running, so just a negative result is a
  // failure.
  if (sodium_init() < 0) return fail(kExitIOError, "the cryptography library cannot start");
  const std::string& dir = invocation.operands[0];
  // Mode 0700 goes to folders made here; one that was there keeps its own mode.
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0)
    return fail(kExitIOError, Status::FromErrno("cannot make " + dir, errno));
  std::string secretPath = dir + "/" + kSecretFile, publicPath = dir + "/" + kPublicFile;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  std::string secret = base64(sk, sizeof sk) + "\n";
  sodium_memzero(sk, sizeof sk);
  struct stat st;
  // lstat also sees a link that leads nowhere, which counts as a key file in the way. A file that
  // appears after this test still is not overwritten, since writeNewFile creates with O_EXCL.
  if (lstat(secretPath.c_str(), &st) == 0 || lstat(publicPath.c_str(), &st) == 0)
    return fail(kExitExists,
                "a key pair is already in " + PrintableText(dir) + "; nothing made (keep it, or move it away)");
  Status written = writeNewFile(secretPath, secret, 0600);
  sodium_memzero(secret.data(), secret.size());
  if (!written.ok()) return fail(kExitIOError, written.message());
  if (Status madePublic = writeNewFile(publicPath, base64(pk, sizeof pk) + "\n", 0644); !madePublic.ok()) {
    // Left behind, the lone secret key would make the next make-key answer that a pair is already
    // there.
    unlink(secretPath.c_str());
    return fail(kExitIOError, madePublic.message());
  }
  std::printf(
      "Made a key pair for signing updates:\n"
      "  %s  the secret key (mode 0600): keep it private and out of the package\n"
      "  %s  the public key: put it beside main.jsbundle in the package, e.g.\n"
      "    cp %s %s/\n"
      "From then on the application installs only downloads signed with the secret key\n"
      "(tavrel-device publish --key %s ...).\n",
      PrintableText(secretPath).c_str(), PrintableText(publicPath).c_str(), ShellQuoted(publicPath).c_str(),
      ShellQuoted(tavrelPackagePath()).c_str(), ShellQuoted(secretPath).c_str());
  return kExitOK;
}

// Checks the arguments, then reads, hashes and signs the bundle in memory, and touches DIR last. A
// bad name, an unreadable bundle or a wrong key file therefore leaves the published folder as it
// was.
Exit runPublish(const Invocation& invocation) {
  const char* self = invocation.subcommand;
  // The hand-over comes before the other checks, because the flags refused below are valid
  // together with --channel.
  if (invocation.value("--channel")) return runPublishRelease(invocation);
  for (const char* flag : {"--rollout", "--binary-version", "--notes", "--expires-in", "--password-file"})
    if (invocation.value(flag)) return usageError(std::string(flag) + " goes with --channel", self);
  for (const char* flag : {"--mandatory", "--json"})
    if (invocation.has(flag)) return usageError(std::string(flag) + " goes with --channel", self);
  if (invocation.operands.size() != 3) return usageError("publish takes a bundle FILE, a NAME and a folder DIR", self);
  if (sodium_init() < 0) return fail(kExitIOError, "the cryptography library cannot start");
  const std::string &file = invocation.operands[0], &name = invocation.operands[1], &dir = invocation.operands[2];
  // The name becomes part of file names in DIR, so it is checked before anything is read or
  // written.
  if (Status usable = bundle_record::checkName(name); !usable.ok())
    return usageError("the name " + PrintableText(name) + " forms no location: " + usable.message(), self);
  if (name == bundle_record::builtInName()) return usageError("\"default\" names the built-in bundle", self);

  Result<std::string> contents = readBundle(file);
  if (!contents.ok()) return fail(kExitNoInput, contents.status().message());
  Publication publication{name, std::move(contents).value(), {}, std::nullopt};
  // The raw digest serves twice: as hex in the manifest and the .sha256 file, and as the message
  // that signDigest signs.
  unsigned char digest[net::kSha256Bytes];
  if (Status hashed = net::sha256(publication.contents.data(), publication.contents.size(), digest); !hashed.ok())
    return fail(kExitIOError, "cannot hash the bundle: " + hashed.message());
  publication.hex = HexText(digest, sizeof digest);
  if (std::optional<std::string> keyFile = invocation.value("--key")) {
    Result<std::string> signature = signDigest(*keyFile, digest);
    if (!signature.ok()) return fail(kExitNoInput, signature.status().message());
    publication.signature = std::move(signature).value();
  }

  if (Status written = writePublication(dir, publication); !written.ok()) return fail(kExitIOError, written.message());
  printPublication(dir, publication);
  return kExitOK;
}

}  // namespace device_tool
