// Publishing an update: tavrel-device make-key makes the signing key pair; tavrel-device publish
// hashes a bundle file, signs its hash, and writes what a static web server serves to the application.
#include <fcntl.h>
#include <glib.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bundle_update/bundle_install.h"
#include "bundle_update/bundle_record.h"
#include "platform/foundation/ns_url.h"
#include "tools/json_text.h"
#include "tools/subcommands.h"

namespace device_tool {

namespace {

constexpr const char* kSecretFile = "update-key";
constexpr const char* kPublicFile = "update-key.pub";
constexpr const char* kManifest = "latest.json";

std::string base64(const unsigned char* bytes, size_t size) {
  std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);
  return text;
}

std::string errnoText() { return std::strerror(errno); }

// Writes `contents` to a new file `path` of `mode`; refuses to replace or follow anything there.
std::optional<std::string> writeNew(const std::string& path, const std::string& contents, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return "cannot make " + path + ": " + errnoText();
  bool ok = write(fd, contents.data(), contents.size()) == ssize_t(contents.size()) && fsync(fd) == 0;
  std::string problem = ok ? "" : "cannot write " + path + ": " + errnoText();
  if (close(fd) != 0 && ok) problem = "cannot write " + path + ": " + errnoText();
  if (!problem.empty()) unlink(path.c_str());
  return problem.empty() ? std::nullopt : std::optional<std::string>(problem);
}

// Replaces `path` with `contents` in one rename, so that a server never serves half of it.
std::optional<std::string> writeReplacing(const std::string& path, const std::string& contents) {
  std::string temporary = path + ".new-" + std::to_string(getpid());
  unlink(temporary.c_str());
  if (auto problem = writeNew(temporary, contents, 0644)) return problem;
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    std::string problem = "cannot put " + path + " in place: " + errnoText();
    unlink(temporary.c_str());
    return problem;
  }
  return std::nullopt;
}

}  // namespace

int runMakeKey(const Invocation& invocation) {
  const char* self = invocation.subcommand;
  if (invocation.operands.size() != 1) return usageError("make-key takes the folder DIR to put the key pair in", self);
  if (sodium_init() < 0) return fail(kExitIOError, "the cryptography library cannot start");
  const std::string& dir = invocation.operands[0];
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0)
    return fail(kExitIOError, "cannot make " + dir + ": " + errnoText());
  std::string secretPath = dir + "/" + kSecretFile, publicPath = dir + "/" + kPublicFile;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  std::string secret = base64(sk, sizeof sk) + "\n";
  sodium_memzero(sk, sizeof sk);
  struct stat st;
  if (lstat(secretPath.c_str(), &st) == 0 || lstat(publicPath.c_str(), &st) == 0)
    return fail(kExitExists,
                "a key pair is already in " + Printable(dir) + "; nothing made (keep it, or move it away)");
  std::optional<std::string> problem = writeNew(secretPath, secret, 0600);
  sodium_memzero(secret.data(), secret.size());
  if (problem) return fail(kExitIOError, *problem);
  if (auto problem = writeNew(publicPath, base64(pk, sizeof pk) + "\n", 0644)) {
    unlink(secretPath.c_str());
    return fail(kExitIOError, *problem);
  }
  std::printf(
      "Made a key pair for signing updates:\n"
      "  %s  the secret key (mode 0600): keep it private and out of the package\n"
      "  %s  the public key: put it beside main.jsbundle in the package, e.g.\n"
      "    cp %s %s/\n"
      "From then on the application installs only downloads signed with the secret key\n"
      "(tavrel-device publish --key %s ...).\n",
      Printable(secretPath).c_str(), Printable(publicPath).c_str(), ShellQuoted(publicPath).c_str(),
      ShellQuoted(TavrelPackagePath()).c_str(), ShellQuoted(secretPath).c_str());
  return kExitOK;
}

int runPublish(const Invocation& invocation) {
  const char* self = invocation.subcommand;
  if (invocation.operands.size() != 3) return usageError("publish takes a bundle FILE, a NAME and a folder DIR", self);
  if (sodium_init() < 0) return fail(kExitIOError, "the cryptography library cannot start");
  const std::string &file = invocation.operands[0], &name = invocation.operands[1], &dir = invocation.operands[2];
  if (auto problem = bundle_record::nameProblem(name))
    return usageError("the name " + Printable(name) + " forms no location: " + *problem, self);
  if (name == bundle_record::builtInName()) return usageError("\"default\" names the built-in bundle", self);

  g_autofree char* contents = nullptr;
  gsize length = 0;
  g_autoptr(GError) error = nullptr;
  if (!g_file_get_contents(file.c_str(), &contents, &length, &error))
    return fail(kExitNoInput, std::string("cannot read the bundle: ") + error->message);
  if (length > bundle_install::kMaxBytes)
    return fail(kExitNoInput,
                "the bundle is larger than the " + SizeText(bundle_install::kMaxBytes) + " a start reads");
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(contents), length);
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);

  std::optional<std::string> signature;
  if (std::optional<std::string> keyFile = invocation.value("--key")) {
    g_autofree char* key = nullptr;
    gsize keyLength = 0;
    g_autoptr(GError) keyError = nullptr;
    if (!g_file_get_contents(keyFile->c_str(), &key, &keyLength, &keyError))
      return fail(kExitNoInput, std::string("cannot read the secret key: ") + keyError->message);
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    size_t decoded = 0;
    bool ok = sodium_base642bin(sk, sizeof sk, key, keyLength, " \t\r\n", &decoded, nullptr,
                                sodium_base64_VARIANT_ORIGINAL) == 0 &&
              decoded == sizeof sk;
    sodium_memzero(key, keyLength);
    if (!ok) return fail(kExitNoInput, Printable(*keyFile) + " is not a secret key made by make-key");
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk);
    sodium_memzero(sk, sizeof sk);
    signature = base64(sig, sizeof sig);
  }

  if (g_mkdir_with_parents(dir.c_str(), 0755) != 0)
    return fail(kExitIOError, "cannot make " + dir + ": " + errnoText());
  std::string published = name + ".jsbundle";
  std::string base = dir + "/" + published;
  // The bundle, its hash (as sha256sum -c reads it) and its signature first, the manifest last: a
  // server never announces a file that is not there yet.
  if (auto problem = writeReplacing(base, std::string(contents, length))) return fail(kExitIOError, *problem);
  if (auto problem = writeReplacing(base + ".sha256", std::string(hex) + "  " + published + "\n"))
    return fail(kExitIOError, *problem);
  if (signature) {
    if (auto problem = writeReplacing(base + ".sig", *signature + "\n")) return fail(kExitIOError, *problem);
  } else {
    unlink((base + ".sig").c_str());
  }
  std::string manifest = Json::object()
                             .set("name", name)
                             .set("url", NSURLEscapePathComponent(published))
                             .set("sha256", std::string(hex))
                             .set("signature", signature)
                             .set("size", uint64_t(length))
                             .text();
  if (auto problem = writeReplacing(dir + "/" + kManifest, manifest)) return fail(kExitIOError, *problem);
  std::printf("Published \"%s\" in %s:\n  %s  the bundle (%s)\n  %s.sha256  its SHA-256, %s\n", Printable(name).c_str(),
              Printable(dir).c_str(), Printable(published).c_str(), SizeText(length).c_str(),
              Printable(published).c_str(), hex);
  if (signature) std::printf("  %s.sig  its signature\n", Printable(published).c_str());
  std::printf("  %s  the manifest the application asks for (url is relative to it)\n", kManifest);
  if (!signature) std::printf("Unsigned: an application whose package holds update-key.pub refuses it.\n");
  return kExitOK;
}

}  // namespace device_tool
