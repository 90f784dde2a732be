// minisign's files, read and written here; the cryptography goes through the network library's table.
//
// The layouts, in the order of their bytes (numbers little-endian):
//   public key   "Ed", key id (8), Ed25519 public key (32)
//   signature    "ED" or "Ed", key id (8), Ed25519 signature (64); the global signature is over the
//                signature's 64 bytes followed by the trusted comment
//   secret key   "Ed", kdf ("\0\0" or "Sc"), "B2", scrypt salt (32), opslimit (8), memlimit (8), then
//                key id (8), Ed25519 secret key (64) and BLAKE2b-256 of "Ed", id and key (32): these
//                last 104 bytes XORed with scrypt's output when the file is encrypted
#include "platform/net/minisign.h"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/foundation/text_escaping.h"
#include "platform/net/net_library.h"

namespace minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
// Both prefixes end in a space, so what follows them is exactly the comment's text. parseSignature
// cuts them off by their length and signatureText puts them back.
constexpr std::string_view kTrusted = "trusted comment: ";

constexpr size_t kPublicKeyFileBytes = 2 + 8 + 32;
constexpr size_t kSignatureLineBytes = 2 + 8 + 64;
constexpr size_t kChecksumBytes = 32;
// The key id, the secret key and the checksum are encrypted as one run of 104 bytes, so the id of
// an encrypted file cannot be read without its password either.
constexpr size_t kKeyNumBytes = 8 + 64 + kChecksumBytes;  // what scrypt's output covers
// The salt follows three two-letter tags. From there the offsets chain: salt at 6, opslimit at 38,
// memlimit at 46, key id at 54.
constexpr size_t kSaltAt = 6;
constexpr size_t kOpsAt = kSaltAt + net::kScryptSaltBytes;
constexpr size_t kMemAt = kOpsAt + 8;
constexpr size_t kKeyNumAt = kMemAt + 8;
constexpr size_t kSecretKeyFileBytes = kKeyNumAt + kKeyNumBytes;
// 54 + 104 = 158. A change to any field's size, or to the library's salt size, stops the build
// here instead of silently changing the file format.
static_assert(kSecretKeyFileBytes == 158);

// What minisign derives a password's key with, and the most a file may ask for: more would let a file
// hold the process for minutes or take all its memory.
constexpr unsigned long long kScryptOps = 1ULL << 25;
constexpr size_t kScryptMem = size_t(1) << 30;

// The length of padded base64, which rounds up to whole groups of three bytes: a public key's 42
// bytes give 56 characters, a signature line's 74 give 100, a secret key's 158 give 212.
constexpr size_t base64Size(size_t bytes) { return (bytes + 2) / 3 * 4; }

// For public keys and signatures. The GLib buffer is freed without being wiped, so
// secretKeyFileText encodes by itself instead of calling this.
std::string base64Of(const unsigned char* data, size_t size) {
  g_autofree gchar* text = g_base64_encode(data, size);
  return text;
}

// Exactly `size` bytes into `out` from `text`, which must be their one canonical base64 text:
// g_base64_decode itself skips what is not base64, and a key or signature line has one spelling only.
// With `library`, what passes through the buffers is wiped: it is a secret key.
bool decodeBase64(const net::Library* library, std::string_view text, unsigned char* out, size_t size) {
  // The first test keeps the fixed buffers below large enough; the second turns away text of the
  // wrong length before anything is decoded.
  if (size > kSecretKeyFileBytes || text.size() != base64Size(size)) return false;
  unsigned char decoded[base64Size(kSecretKeyFileBytes) / 4 * 3 + 3];
  gint state = 0;
  guint save = 0;
  size_t got = g_base64_decode_step(text.data(), text.size(), decoded, &state, &save);
  // The length alone does not settle it: characters that GLib skips, or padding in excess, make
  // fewer bytes come out than the text's length promises.
  bool good = got == size;
  if (good) {
    // Encoding the bytes again and comparing finds the spellings that decode alike. "QQ==" and
    // "QR==" both give the one byte 0x41, but only the first comes back from the encoder. `out` is
    // written after this test, so a refused text leaves it untouched.
    gchar again[base64Size(kSecretKeyFileBytes) + 4];
    gint encodeState = 0, encodeSave = 0;
    size_t length = g_base64_encode_step(decoded, size, FALSE, again, &encodeState, &encodeSave);
    length += g_base64_encode_close(FALSE, again + length, &encodeState, &encodeSave);
    good = std::string_view(again, length) == text;
    if (good) std::memcpy(out, decoded, size);
    if (library) library->memzero(again, sizeof again);
  }
  if (library) library->memzero(decoded, sizeof decoded);
  return good;
}

// The line at `at` without its newline, and `at` moved past it; nullopt at the end of `text`.
std::optional<std::string_view> nextLine(std::string_view text, size_t& at) {
  // A newline ends a line and does not begin another: "a\n" gives "a" and then nullopt. A blank
  // line in the middle gives an empty view, which callers must tell apart from nullopt.
  if (at >= text.size()) return std::nullopt;
  size_t end = text.find('\n', at);
  std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
  at = end == std::string_view::npos ? text.size() : end + 1;
  return line;
}

// The two letters that name an algorithm in the files.
void putTag(unsigned char* at, std::string_view tag) { std::copy(tag.begin(), tag.end(), at); }
// The comparison minds case, which the formats rely on: "ED" and "Ed" are different algorithms.
// Two bytes must be readable at `at`.
bool hasTag(const unsigned char* at, std::string_view tag) { return std::equal(tag.begin(), tag.end(), at); }

// substr shortens the count to what is there, so a text shorter than the prefix compares unequal
// and does not throw.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r";
  size_t begin = text.find_first_not_of(kSpace);
  // A line of nothing but spaces ends here, since substr would throw on npos as its start.
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

// Looser than kUntrusted, as it asks for no space after the colon: a comment line with nothing in
// it is skipped too. parseSignature asks for the full prefix.
bool isComment(std::string_view line) { return startsWith(line, "untrusted comment:"); }

// `what` says which action failed and goes before the library's own message, as in "cannot sign:
// ...".
Result<const net::Library*> openLibrary(std::string_view what) {
  Result<const net::Library*> opened = net::library();
  if (!opened.ok()) return opened.status().withContext(std::string(what) + ": ");
  return opened;
}

// A buffer that holds a secret and is wiped when it goes.
template <size_t N>
struct Wiped {
  // Keeps a reference, so the library must outlive the buffer. The copies are deleted below so
  // that each secret has one place to wipe.
  explicit Wiped(const net::Library& library) : library(library) {}
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  // Runs on each way out of the scope, so the early error returns in the functions below need no
  // wiping of their own.
  ~Wiped() { library.memzero(bytes.data(), bytes.size()); }
  unsigned char* data() { return bytes.data(); }
  const net::Library& library;
  // Starting from zero matters beyond tidiness: secretKeyFileText leaves the kdf, salt and limits
  // untouched for an unencrypted file, and zero kdf bytes are what marks it as one.
  std::array<unsigned char, N> bytes{};
};

// BLAKE2b-256 of "Ed", the key id and the secret key: what a secret key file keeps to tell a wrong
// password.
void checksum(const net::Library& library, const KeyId& id, const std::array<unsigned char, 64>& key,
              unsigned char (&out)[kChecksumBytes]) {
  Wiped<2 + 8 + 64> input(library);
  putTag(input.data(), "Ed");
  std::memcpy(input.data() + 2, id.data(), id.size());
  std::memcpy(input.data() + 10, key.data(), key.size());
  // `out` is a reference to an array, not a pointer, so sizeof gives 32, and that length is what
  // makes this BLAKE2b-256.
  library.blake2b(out, sizeof out, input.data(), input.bytes.size());
}

void putLittleEndian(unsigned char* at, uint64_t value) {
  // Shifting instead of copying memory gives the same file on any machine. kScryptOps, 2^25 or
  // 0x02000000, becomes 00 00 00 02 00 00 00 00.
  for (int i = 0; i < 8; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint64_t readLittleEndian(const unsigned char* at) {
  uint64_t value = 0;
  // Goes from the highest byte down, so that the byte at offset 0 ends up lowest, the reverse of
  // putLittleEndian.
  for (int i = 7; i >= 0; --i) value = value << 8 | at[i];
  return value;
}

// The length 3 is given because a view made from the bare literal would end before its NUL and not
// look for one.
bool hasLineBreak(std::string_view text) { return text.find_first_of(std::string_view("\n\r\0", 3)) != text.npos; }

}  // namespace

std::string keyIdText(const KeyId& id) {
  // As minisign prints it: the little-endian number in upper-case hex, without leading zeros.
  char text[17];
  // Sixteen digits and the terminating NUL fill the 17 bytes at most. An id of 01 followed by
  // seven zero bytes gives "1", and an all-zero id gives "0".
  std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(readLittleEndian(id.data())));
  return text;
}

std::optional<KeyId> parseKeyIdText(std::string_view text) {
  // Sixteen hex digits fill the 64 bits; a seventeenth would push the first one out and make two
  // texts name one id.
  if (text.empty() || text.size() > 16) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    int digit = g_ascii_xdigit_value(c);
    // Signs, spaces and a "0x" prefix all end here, as none of them is made of hex digits alone.
    if (digit < 0) return std::nullopt;
    value = value << 4 | uint64_t(digit);
  }
  KeyId id;
  // Lowest byte first, as keyIdText reads it: "1A2" becomes A2 01 and six zero bytes, which print
  // as "1A2" again.
  for (size_t i = 0; i < id.size(); ++i, value >>= 8) id[i] = static_cast<unsigned char>(value & 0xff);
  return id;
}

std::string PublicKey::base64() const {
  unsigned char bytes[kPublicKeyFileBytes];
  putTag(bytes, "Ed");
  std::memcpy(bytes + 2, id.data(), id.size());
  std::memcpy(bytes + 10, key.data(), key.size());
  // 42 bytes are a multiple of three, so the text has 56 characters and no padding.
  return base64Of(bytes, sizeof bytes);
}

std::string PublicKey::fileText(std::string_view comment) const {
  std::string text(kUntrusted);
  // The default comment carries the key id for people to read; parsePublicKeys skips the line and
  // takes the id from the key's bytes.
  text += comment.empty() ? "minisign public key " + keyIdText(id) : std::string(comment);
  return text + "\n" + base64() + "\n";
}

Result<std::vector<PublicKey>> parsePublicKeys(std::string_view text) {
  std::vector<PublicKey> keys;
  size_t at = 0;
  int number = 0;
  while (std::optional<std::string_view> line = nextLine(text, at)) {
    // Counts blank and comment lines too, so that the number in an error is the line's place in
    // the text.
    ++number;
    std::string_view content = trimmed(*line);
    if (content.empty() || isComment(content)) continue;
    unsigned char bytes[kPublicKeyFileBytes];
    // One bad line fails the whole text, and no keys are returned from the lines before it. The
    // tag is tested second because `bytes` is filled only once the decoding has succeeded.
    if (!decodeBase64(nullptr, content, bytes, sizeof bytes) || !hasTag(bytes, "Ed"))
      return Status::Coded(kBadKey, "line " + std::to_string(number) +
                                        " is not a minisign public key: " + PrintableText(content.substr(0, 80)));
    PublicKey& key = keys.emplace_back();
    std::memcpy(key.id.data(), bytes + 2, key.id.size());
    std::memcpy(key.key.data(), bytes + 10, key.key.size());
  }
  // A success therefore holds at least one key. Repeated keys are kept as they come.
  if (keys.empty()) return Status::Coded(kBadKey, "there is no minisign public key in the text");
  return keys;
}

Result<ParsedSignature> parseSignature(std::string_view text) {
  auto bad = [](std::string_view why) {
    return Status::Coded(kBadSignature, "not a minisign signature: " + std::string(why));
  };
  size_t at = 0;
  // The four calls share `at`, so their order is the order of the lines in the file.
  std::optional<std::string_view> untrusted = nextLine(text, at);
  std::optional<std::string_view> line = nextLine(text, at);
  std::optional<std::string_view> trusted = nextLine(text, at);
  std::optional<std::string_view> global = nextLine(text, at);
  // Testing the last line is enough: once nextLine reaches the end it stays there, so a fourth
  // line means that the three before it were found and may be dereferenced below.
  if (!global) return bad("it has fewer than four lines");
  // The comment lines are not trimmed, unlike the two base64 lines. A carriage return at the end
  // of the trusted comment stays in it and is part of what verify checks.
  if (!startsWith(*untrusted, kUntrusted)) return bad("its first line is not an untrusted comment");
  if (!startsWith(*trusted, kTrusted)) return bad("its third line is not a trusted comment");
  ParsedSignature parsed;
  Signature& signature = parsed.signature;
  unsigned char bytes[kSignatureLineBytes];
  if (!decodeBase64(nullptr, trimmed(*line), bytes, sizeof bytes)) return bad("its second line is not a signature");
  if (hasTag(bytes, "ED"))
    signature.prehashed = true;
  else if (hasTag(bytes, "Ed"))
    signature.prehashed = false;
  else
    return bad("its algorithm " + PrintableText(std::string_view(reinterpret_cast<char*>(bytes), 2)) +
               " is neither ED nor Ed");
  std::memcpy(signature.keyId.data(), bytes + 2, signature.keyId.size());
  std::memcpy(signature.signature.data(), bytes + 10, signature.signature.size());
  // This line is the bare 64 bytes, 88 characters of base64, with no tag or key id: it belongs to
  // the same key as the second line.
  if (!decodeBase64(nullptr, trimmed(*global), signature.globalSignature.data(), signature.globalSignature.size()))
    return bad("its fourth line is not a signature of the trusted comment");
  signature.untrustedComment = untrusted->substr(kUntrusted.size());
  signature.trustedComment = trusted->substr(kTrusted.size());
  // Signed text may follow the signature in the same string; the caller finds it from this offset.
  parsed.end = at;
  return parsed;
}

std::string signatureText(const Signature& signature) {
  unsigned char bytes[kSignatureLineBytes];
  // The tag must agree with how the signature was made, since verify chooses between the digest
  // and the message by it.
  putTag(bytes, signature.prehashed ? "ED" : "Ed");
  std::memcpy(bytes + 2, signature.keyId.data(), signature.keyId.size());
  std::memcpy(bytes + 10, signature.signature.data(), signature.signature.size());
  std::string text(kUntrusted);
  // The comments go in as they stand and must hold no newline, or the four lines shift. sign()
  // makes sure of that for the signatures it returns.
  text += signature.untrustedComment + "\n" + base64Of(bytes, sizeof bytes) + "\n";
  text += std::string(kTrusted) + signature.trustedComment + "\n";
  text += base64Of(signature.globalSignature.data(), signature.globalSignature.size()) + "\n";
  return text;
}

Result<PublicKey> verify(const Signature& signature, std::string_view message, const std::vector<PublicKey>& keys) {
  // The id merely picks the key and proves nothing. When several keys share it, the first is the
  // one tried.
  auto key = std::find_if(keys.begin(), keys.end(), [&](const PublicKey& k) { return k.id == signature.keyId; });
  if (key == keys.end())
    return Status::Coded(kUnknownKey, "the signature is by the key " + keyIdText(signature.keyId) +
                                          ", which is not among the keys trusted");
  Result<const net::Library*> opened = openLibrary("cannot check the signature");
  if (!opened.ok()) return opened.status();
  const net::Library& library = **opened;
  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  bool good;
  if (signature.prehashed) {
    // 64 bytes make this BLAKE2b-512. The signature is then over the digest and not the message,
    // as sign() makes it.
    unsigned char digest[64];
    library.blake2b(digest, sizeof digest, bytes, message.size());
    good = library.verifySignature(signature.signature.data(), digest, sizeof digest, key->key.data());
  } else {
    good = library.verifySignature(signature.signature.data(), bytes, message.size(), key->key.data());
  }
  if (!good)
    return Status::Coded(kBadSignature, "the signature by the key " + keyIdText(key->id) + " does not match the text");
  // The second signature covers the first one's raw bytes and then the comment, without its prefix
  // or newline. That ties the comment to this signature, so one taken from another signature
  // fails. The length is passed because the bytes may include zeros. The untrusted comment is
  // covered by neither signature.
  std::string bound(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  bound += signature.trustedComment;
  if (!library.verifySignature(signature.globalSignature.data(), reinterpret_cast<const unsigned char*>(bound.data()),
                               bound.size(), key->key.data()))
    return Status::Coded(kBadSignature, "the trusted comment of the signature by the key " + keyIdText(key->id) +
                                            " is not the one signed");
  return *key;
}

namespace {

// A key never filled holds nothing to wipe, and need not open the library for it; a key that holds a
// secret came from the library, which is then open already.
void wipe(std::array<unsigned char, 64>& key) {
  // Keys that were moved from are all zero as well, so destroying them ends here.
  if (std::all_of(key.begin(), key.end(), [](unsigned char byte) { return byte == 0; })) return;
  Result<const net::Library*> library = net::library();
  if (library.ok()) {
    (*library)->memzero(key.data(), key.size());
  } else {
    // Writing through volatile keeps the compiler from dropping the stores to memory that is about
    // to go away.
    volatile unsigned char* bytes = key.data();
    for (size_t i = 0; i < key.size(); ++i) bytes[i] = 0;
  }
}

}  // namespace

// Moving an array copies its bytes, so the source has to be wiped for the secret to be in one
// place. Its id stays, as it is not secret.
SecretKey::SecretKey(SecretKey&& other) noexcept : id(other.id), key(other.key) { wipe(other.key); }

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
  // Without this test, moving a key onto itself would wipe the key.
  if (this != &other) {
    id = other.id;
    // Overwrites all 64 bytes of the key held before, which therefore needs no wipe of its own.
    key = other.key;
    wipe(other.key);
  }
  return *this;
}

SecretKey::~SecretKey() { wipe(key); }

PublicKey SecretKey::publicKey() const {
  PublicKey result;
  result.id = id;
  // libsodium's secret key is the 32-byte seed followed by the 32-byte public key, so the public
  // half is read off without opening the library.
  std::copy(key.begin() + 32, key.end(), result.key.begin());
  return result;
}

Result<SecretKey> generate() {
  Result<const net::Library*> opened = openLibrary("cannot make a key pair");
  if (!opened.ok()) return opened.status();
  const net::Library& library = **opened;
  SecretKey made;
  library.randomBytes(made.id.data(), made.id.size());
  // The seed alone is enough to make the whole key again, so it is wiped like the key.
  Wiped<32> seed(library);
  library.randomBytes(seed.data(), seed.bytes.size());
  // The call has to put the public key somewhere; this copy is then dropped, as the last 32 bytes
  // of the secret key hold the same.
  unsigned char publicKey[net::kPublicKeyBytes];
  library.signSeedKeypair(publicKey, made.key.data(), seed.data());
  return made;
}

Result<std::string> secretKeyFileText(const SecretKey& key, std::string_view password) {
  Result<const net::Library*> opened = openLibrary("cannot write the secret key");
  if (!opened.ok()) return opened.status();
  const net::Library& library = **opened;
  Wiped<kSecretKeyFileBytes> bytes(library);
  unsigned char* b = bytes.data();
  putTag(b, "Ed");
  putTag(b + 4, "B2");
  std::memcpy(b + kKeyNumAt, key.id.data(), key.id.size());
  std::memcpy(b + kKeyNumAt + 8, key.key.data(), key.key.size());
  unsigned char sum[kChecksumBytes];
  // Taken over the plain id and key, before anything is encrypted: it is what parseSecretKey
  // compares after decrypting.
  checksum(library, key.id, key.key, sum);
  std::memcpy(b + kKeyNumAt + 72, sum, sizeof sum);
  if (!password.empty()) {
    putTag(b + 2, "Sc");
    // A new salt for each file makes the same password give another stream each time. It is stored
    // in the clear, with the limits, because reading the file needs them to derive the stream
    // again.
    library.randomBytes(b + kSaltAt, net::kScryptSaltBytes);
    putLittleEndian(b + kOpsAt, kScryptOps);
    putLittleEndian(b + kMemAt, kScryptMem);
    Wiped<kKeyNumBytes> stream(library);
    if (!library.scrypt(stream.data(), kKeyNumBytes, password.data(), password.size(), b + kSaltAt, kScryptOps,
                        kScryptMem))
      return Status::Error("cannot derive a key from the password: scrypt cannot have the 1 GiB it needs");
    // XOR undoes itself, so parseSecretKey decrypts with this same loop. The tags, salt and limits
    // before kKeyNumAt stay readable.
    for (size_t i = 0; i < kKeyNumBytes; ++i) b[kKeyNumAt + i] ^= stream.bytes[i];
  }
  g_autofree gchar* encoded = g_base64_encode(b, kSecretKeyFileBytes);
  std::string text(kUntrusted);
  text += password.empty() ? "minisign unencrypted secret key\n" : "minisign encrypted secret key\n";
  // Room for the 212 characters and the newline is made before the secret goes in. Otherwise the
  // string could grow while holding it and leave a copy in the memory it gave back.
  text.reserve(text.size() + std::strlen(encoded) + 1);
  text += encoded;
  text += '\n';
  // Must come before the end of the scope, where g_autofree frees the buffer without wiping it.
  library.memzero(encoded, std::strlen(encoded));
  return text;
}

Result<SecretKey> parseSecretKey(std::string_view text, std::string_view password) {
  Result<const net::Library*> opened = openLibrary("cannot read the secret key");
  if (!opened.ok()) return opened.status();
  const net::Library& library = **opened;
  auto bad = [](std::string_view why) {
    return Status::Coded(kBadKey, "not a minisign secret key: " + std::string(why));
  };
  size_t at = 0;
  std::optional<std::string_view> line;
  // The first line that is neither blank nor a comment is taken as the key; what comes after it is
  // not looked at.
  do {
    line = nextLine(text, at);
  } while (line && (trimmed(*line).empty() || isComment(*line)));
  if (!line) return bad("there is no key line");
  Wiped<kSecretKeyFileBytes> bytes(library);
  unsigned char* b = bytes.data();
  // The library is passed here, unlike for public keys and signatures, so that the decoding
  // buffers are wiped.
  if (!decodeBase64(&library, trimmed(*line), b, kSecretKeyFileBytes)) return bad("its key line is not one");
  if (!hasTag(b, "Ed") || !hasTag(b + 4, "B2")) return bad("its algorithms are not Ed25519 and BLAKE2b");
  bool encrypted = hasTag(b + 2, "Sc");
  // Two zero bytes mean an unencrypted file; anything else but "Sc" is refused, not read as plain.
  if (!encrypted && (b[2] != 0 || b[3] != 0)) return bad("its password derivation is not scrypt");
  if (encrypted) {
    // Has a code of its own and comes before the costly derivation, so a caller can try without a
    // password first and ask for one on this code.
    if (password.empty()) return Status::Coded(kNeedsPassword, "the secret key is encrypted: it needs its password");
    uint64_t ops = readLittleEndian(b + kOpsAt), mem = readLittleEndian(b + kMemAt);
    // The limits come from the file and must be checked before scrypt acts on them. Values equal
    // to minisign's own pass, 33554432 operations and 1073741824 bytes, and so do smaller ones.
    if (ops > kScryptOps || mem > kScryptMem)
      return bad("its password derivation asks for more than minisign's own (" + std::to_string(ops) + " operations, " +
                 std::to_string(mem) + " bytes)");
    Wiped<kKeyNumBytes> stream(library);
    if (!library.scrypt(stream.data(), kKeyNumBytes, password.data(), password.size(), b + kSaltAt, ops,
                        static_cast<size_t>(mem)))
      return bad("scrypt cannot derive a key with its limits (" + std::to_string(ops) + " operations, " +
                 std::to_string(mem) + " bytes)");
    for (size_t i = 0; i < kKeyNumBytes; ++i) b[kKeyNumAt + i] ^= stream.bytes[i];
  }
  // From here on the secret is also in `key`, whose destructor wipes it when a check below returns
  // an error.
  SecretKey key;
  std::memcpy(key.id.data(), b + kKeyNumAt, key.id.size());
  std::memcpy(key.key.data(), b + kKeyNumAt + 8, key.key.size());
  const unsigned char* stored = b + kKeyNumAt + 72;
  unsigned char sum[kChecksumBytes];
  checksum(library, key.id, key.key, sum);
  // minisign leaves the checksum of a key it does not encrypt zero.
  bool unset = !encrypted && std::all_of(stored, stored + kChecksumBytes, [](unsigned char byte) { return byte == 0; });
  // Decrypting gives some 104 bytes with any password, so this comparison is what tells a wrong
  // one. A zero checksum is let through for unencrypted files alone.
  if (!unset && std::memcmp(sum, stored, kChecksumBytes) != 0)
    return Status::Coded(kBadKey, encrypted ? "the password of the secret key is wrong"
                                            : "the secret key file is damaged: its checksum does not match");
  // The public half kept in the key must be the seed's: else it would sign what no one can verify.
  Wiped<net::kSecretKeyBytes> again(library);
  unsigned char publicKey[net::kPublicKeyBytes];
  // Makes the pair again from the seed, the first 32 bytes of the key. For a file with no checksum
  // set, this is the one check that its key bytes belong together.
  library.signSeedKeypair(publicKey, again.data(), key.key.data());
  if (std::memcmp(publicKey, key.key.data() + 32, sizeof publicKey) != 0)
    return bad("its public half is not its secret half's");
  return key;
}

Result<Signature> sign(const SecretKey& key, std::string_view message, std::string_view trustedComment,
                       std::string_view untrustedComment) {
  // The file keeps each comment on one line, so a newline inside one would move the lines after it
  // and parseSignature would read something else.
  if (hasLineBreak(trustedComment) || hasLineBreak(untrustedComment))
    return Status::Coded(kBadComment,
                         "a comment of a signature is one line: " +
                             PrintableText(hasLineBreak(trustedComment) ? trustedComment : untrustedComment));
  Result<const net::Library*> opened = openLibrary("cannot sign");
  if (!opened.ok()) return opened.status();
  const net::Library& library = **opened;
  Signature signature;
  // New signatures are made over the digest; the older form is for reading and verifying.
  signature.prehashed = true;
  signature.keyId = key.id;
  signature.untrustedComment = untrustedComment;
  signature.trustedComment = trustedComment;
  unsigned char digest[64];
  library.blake2b(digest, sizeof digest, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  library.signDetached(signature.signature.data(), digest, sizeof digest, key.key.data());
  // Must follow the first signature, whose bytes it begins with, and must be put together exactly
  // as verify does it: the 64 bytes, then the comment without its prefix.
  std::string bound(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  bound += trustedComment;
  library.signDetached(signature.globalSignature.data(), reinterpret_cast<const unsigned char*>(bound.data()),
                       bound.size(), key.key.data());
  return signature;
}

}  // namespace minisign
