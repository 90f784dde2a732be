// minisign's files (platform/net/minisign.h) against the real minisign on PATH, both ways: its keys,
// secret keys (plain and encrypted) and signatures read here, ours read by it; then what each kind of
// tampering and damage is refused with.
#include "platform/net/minisign.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_container.h"

namespace {

// Typed twice when minisign makes the encrypted key and given once to open it; the wrong password
// in that test is this one with a "!" added, so a near miss is tried too.
constexpr const char* kPassword = "correct horse battery";

// The status stays -1 when minisign could not be started or talked to, so a check for exit status
// 0 fails as well as the failure already recorded.
struct Outcome {
  int status = -1;
  std::string output;  // stdout and stderr
};

// Without a terminal, so that minisign reads a password from its standard input.
void ownSession(gpointer) { setsid(); }

// Each test runs minisign inside a temporary folder of its own, so the bare file names in the
// arguments and the names given to write() and read() mean the same files.
class MinisignTest : public testing::Test {
 protected:
  // A fatal failure here keeps googletest from running the test body, so no test goes on with an
  // empty program path.
  void SetUp() override {
    g_autofree char* found = g_find_program_in_path("minisign");
    ASSERT_TRUE(found) << "the minisign program is not on PATH; scripts/install-deps.sh installs it";
    minisign_ = found;
  }

  // minisign with `args` in the test's folder, `input` on its standard input.
  Outcome minisign(const std::vector<std::string>& args, const std::string& input = {}) {
    // Standard error is merged into standard output, so one pipe carries the prompts, the errors
    // and the results, and a failed check can show them all.
    g_autoptr(GSubprocessLauncher) launcher = g_subprocess_launcher_new(GSubprocessFlags(
        G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_MERGE));
    g_subprocess_launcher_set_cwd(launcher, folder_.path().c_str());
    // HOME points at the test's folder, so whatever minisign looks up under the home folder cannot
    // come from the account running the tests.
    g_subprocess_launcher_setenv(launcher, "HOME", folder_.path().c_str(), TRUE);
    // The setup function runs in the child between fork and exec, so only minisign loses the
    // terminal and the test process stays in its session.
    g_subprocess_launcher_set_child_setup(launcher, ownSession, nullptr, nullptr);
    // The array borrows its pointers from minisign_ and `args`, which both outlive the spawn, and
    // it must end in a null pointer because GLib takes no length.
    std::vector<const char*> argv{minisign_.c_str()};
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GSubprocess) process = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
    Outcome run;
    if (!process) {
      ADD_FAILURE() << "cannot run minisign: " << error->message;
      return run;
    }
    g_autofree char* out = nullptr;
    // This writes the input, closes the pipe, reads the output to its end and waits for the
    // process, so the exit status can be asked for afterwards. With empty input a password prompt
    // meets end of file instead of waiting. The input goes as a C string, so it would end at a
    // NUL; the message with its NUL byte goes through a file.
    if (!g_subprocess_communicate_utf8(process, input.c_str(), nullptr, &out, nullptr, &error)) {
      ADD_FAILURE() << "cannot talk to minisign: " << error->message;
      return run;
    }
    run.status = g_subprocess_get_exit_status(process);
    run.output = out ? out : "";
    return run;
  }

  std::string path(const std::string& name) const { return folder_.path() + "/" + name; }
  void write(const std::string& name, const std::string& contents) const {
    TempContainer::writeFile(path(name), contents);
  }
  std::string read(const std::string& name) const { return TempContainer::readFile(path(name)); }

  // A key pair made by minisign -G -W: the public key file's text and the secret key file's.
  void makeMinisignKeys(const std::string& pub, const std::string& sec) {
    // With -W the secret key is stored without a password, so minisign has nothing to prompt for.
    // The assertion below returns from this helper only, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    Outcome made = minisign({"-G", "-W", "-p", pub, "-s", sec});
    ASSERT_EQ(made.status, 0) << made.output;
  }

  ShortTempFolder folder_{"minisign-test", 3000};
  std::string minisign_;
  // Bytes a text file would never hold, so that no line ending or NUL is lost on either side.
  static constexpr char kMessage[] = "a message\0\r\n\xff with every kind of byte\n";
  // The explicit length drops the literal's own terminator but keeps the NUL inside; built from
  // the pointer alone, the string would stop after "a message".
  const std::string message_ = std::string(kMessage, sizeof kMessage - 1);
};

// Fatal assertions need a function returning void, so this one records a failure and returns an
// empty key, and the caller's own comparisons run on. It also insists on exactly one key, so an
// extra one read from the text is noticed.
minisign::PublicKey onlyKey(std::string_view text) {
  Result<std::vector<minisign::PublicKey>> keys = minisign::parsePublicKeys(text);
  EXPECT_TRUE(keys.ok()) << keys.status().message();
  if (!keys.ok() || keys->size() != 1) {
    ADD_FAILURE() << "not one key in " << text;
    return {};
  }
  return keys->front();
}

// As with onlyKey, a refusal is recorded as a failure and an empty signature is returned. The
// position where the parser stopped is dropped; the test of damaged files checks it.
minisign::Signature parsed(std::string_view text) {
  Result<minisign::ParsedSignature> signature = minisign::parseSignature(text);
  EXPECT_TRUE(signature.ok()) << signature.status().message() << " in " << text;
  return signature.ok() ? signature->signature : minisign::Signature{};
}

// The id is stored lowest byte first and written highest first: the bytes 5e 00 c9 aa 7e 83 6a 5f
// are printed from the last one back, giving 5F 6A 83 7E AA C9 00 5E.
TEST(MinisignKeyIdTest, TextIsTheLittleEndianNumberInUpperCaseHex) {
  minisign::KeyId id{0x5e, 0x00, 0xc9, 0xaa, 0x7e, 0x83, 0x6a, 0x5f};
  EXPECT_EQ(minisign::keyIdText(id), "5F6A837EAAC9005E");
  EXPECT_EQ(minisign::parseKeyIdText("5F6A837EAAC9005E"), id);
  EXPECT_EQ(minisign::parseKeyIdText("5f6a837eaac9005e"), id);
  // The second text has 17 digits, one more than eight bytes can hold. The leading space and the
  // minus sign are forms that general number parsers such as strtoull accept, and they must be
  // refused here.
  for (const char* bad : {"", "5F6A837EAAC9005E0", "5F6A837EAAC9005G", " 5F6A837EAAC9005E", "-1"})
    EXPECT_FALSE(minisign::parseKeyIdText(bad).has_value()) << bad;
  // A key id whose first digit would be 0 is written without it, as minisign writes it (one key in 16),
  // and read with it or without.
  minisign::KeyId small{0xed, 0x8c, 0x41, 0x1c, 0xd8, 0x46, 0x97, 0x0e};
  // Reversed, the bytes begin with 0e, so the full 16 digits would be 0E9746D81C418CED and the
  // written text has 15.
  EXPECT_EQ(minisign::keyIdText(small), "E9746D81C418CED");
  EXPECT_EQ(minisign::parseKeyIdText("E9746D81C418CED"), small);
  EXPECT_EQ(minisign::parseKeyIdText("0E9746D81C418CED"), small);
}

// minisign's own key pair and signatures, prehashed and legacy, read and checked here; its secret key
// signs here what it verifies.
TEST_F(MinisignTest, ItsKeysAndSignaturesWorkHere) {
  ASSERT_NO_FATAL_FAILURE(makeMinisignKeys("key.pub", "key.sec"));
  std::string pubText = read("key.pub");
  minisign::PublicKey key = onlyKey(pubText);
  EXPECT_NE(pubText.find("minisign public key " + minisign::keyIdText(key.id)), std::string::npos) << pubText;
  // After the comment line the file holds the base64 line and its newline and no more, so
  // comparing the whole rest also catches anything extra.
  EXPECT_EQ(key.base64() + "\n", pubText.substr(pubText.find('\n') + 1));
  // Called without a comment, fileText must rebuild minisign's file byte for byte, including the
  // comment line that names the key id.
  EXPECT_EQ(key.fileText(), pubText);

  write("message", message_);
  // The signature is prehashed unless -l asks for the legacy kind. Both passes write
  // message.minisig, so it has to be read before the next pass replaces it.
  for (bool legacy : {false, true}) {
    std::vector<std::string> args{"-S", "-s", "key.sec", "-m", "message", "-t", "release 7\tby ci"};
    if (legacy) args.push_back("-l");
    Outcome signedRun = minisign(args);
    ASSERT_EQ(signedRun.status, 0) << signedRun.output;
    std::string text = read("message.minisig");
    minisign::Signature signature = parsed(text);
    EXPECT_EQ(signature.prehashed, !legacy);
    EXPECT_EQ(signature.keyId, key.id);
    EXPECT_EQ(signature.trustedComment, "release 7\tby ci");
    // Writing the parsed signature again must give minisign's own text, which shows that parsing
    // loses no field, the untrusted comment and the tab in the trusted one included.
    EXPECT_EQ(minisign::signatureText(signature), text);
    // A successful verify returns the key that matched, so a caller with several keys learns which
    // one signed.
    Result<minisign::PublicKey> by = minisign::verify(signature, message_, {key});
    ASSERT_TRUE(by.ok()) << by.status().message() << (legacy ? " (legacy)" : "");
    EXPECT_EQ(*by, key);
  }

  Result<minisign::SecretKey> secret = minisign::parseSecretKey(read("key.sec"));
  ASSERT_TRUE(secret.ok()) << secret.status().message();
  EXPECT_EQ(secret->publicKey(), key);
  Result<minisign::Signature> ours = minisign::sign(*secret, message_, "signed here");
  ASSERT_TRUE(ours.ok()) << ours.status().message();
  // This replaces the legacy signature left by the loop's last pass, so the run below can only be
  // judging ours. Its -H makes minisign insist on a prehashed signature, which is therefore what
  // sign() has to produce.
  write("message.minisig", minisign::signatureText(*ours));
  Outcome checked = minisign({"-V", "-H", "-p", "key.pub", "-m", "message"});
  EXPECT_EQ(checked.status, 0) << checked.output;
  EXPECT_NE(checked.output.find("Trusted comment: signed here"), std::string::npos) << checked.output;
}

// Our key pair: minisign verifies our signatures with the public key file and with its base64 line,
// signs with our secret key file, and makes from it the public key we made.
TEST_F(MinisignTest, OurKeysAndSignaturesWorkInMinisign) {
  Result<minisign::SecretKey> secret = minisign::generate();
  ASSERT_TRUE(secret.ok()) << secret.status().message();
  // The second pair shows that two calls give different ids and keys, and later serves as the
  // wrong key that minisign must refuse.
  Result<minisign::SecretKey> other = minisign::generate();
  ASSERT_TRUE(other.ok()) << other.status().message();
  EXPECT_NE(secret->id, other->id);
  EXPECT_NE(secret->publicKey().key, other->publicKey().key);

  minisign::PublicKey key = secret->publicKey();
  write("key.pub", key.fileText("our key"));
  write("message", message_);
  // The trusted comment itself contains a colon and a tab, so cutting it at the wrong colon or
  // tidying its whitespace would show in minisign's output below.
  Result<minisign::Signature> signature = minisign::sign(*secret, message_, "trusted: a\tb", "from the test");
  ASSERT_TRUE(signature.ok()) << signature.status().message();
  write("message.minisig", minisign::signatureText(*signature));
  Outcome byFile = minisign({"-V", "-p", "key.pub", "-m", "message"});
  EXPECT_EQ(byFile.status, 0) << byFile.output;
  EXPECT_NE(byFile.output.find("Trusted comment: trusted: a\tb"), std::string::npos) << byFile.output;
  Outcome byLine = minisign({"-V", "-P", key.base64(), "-m", "message"});
  EXPECT_EQ(byLine.status, 0) << byLine.output;
  // The same signature and message with a stranger's key must fail; otherwise the two successes
  // above would prove little.
  Outcome otherKey = minisign({"-V", "-P", other->publicKey().base64(), "-m", "message"});
  EXPECT_NE(otherKey.status, 0) << otherKey.output;

  Result<std::string> secretText = minisign::secretKeyFileText(*secret);
  ASSERT_TRUE(secretText.ok()) << secretText.status().message();
  write("key.sec", *secretText);
  // -R derives the public key file from the secret key file alone. The result is compared as a
  // parsed key, not as text, because the comment line may differ.
  Outcome recreated = minisign({"-R", "-s", "key.sec", "-p", "again.pub"});
  ASSERT_EQ(recreated.status, 0) << recreated.output;
  EXPECT_EQ(onlyKey(read("again.pub")), key);
  // Signing with -S overwrites message.minisig, so the verification that follows reads the
  // signature minisign made with our secret key and not our earlier one.
  Outcome signedRun = minisign({"-S", "-s", "key.sec", "-m", "message", "-t", "by minisign"});
  ASSERT_EQ(signedRun.status, 0) << signedRun.output;
  EXPECT_TRUE(minisign::verify(parsed(read("message.minisig")), message_, {key}).ok());

  Result<minisign::SecretKey> back = minisign::parseSecretKey(*secretText);
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(back->id, secret->id);
  EXPECT_EQ(back->key, secret->key);
}

// An encrypted secret key each way: minisign's opens here with its password only, ours in minisign.
TEST_F(MinisignTest, EncryptedSecretKeysNeedTheirPassword) {
  // When making a key minisign asks for the password and then for its confirmation, hence two
  // lines; signing asks once and gets one line.
  std::string twice = std::string(kPassword) + "\n" + kPassword + "\n";
  Outcome made = minisign({"-G", "-p", "key.pub", "-s", "key.sec"}, twice);
  ASSERT_EQ(made.status, 0) << made.output;
  std::string text = read("key.sec");
  minisign::PublicKey key = onlyKey(read("key.pub"));

  // A missing password has a code of its own, so a caller can tell that it should ask for one. A
  // wrong password gets kBadKey, the same code as a damaged file.
  Result<minisign::SecretKey> none = minisign::parseSecretKey(text);
  EXPECT_EQ(none.status().code(), minisign::kNeedsPassword) << none.status().message();
  Result<minisign::SecretKey> wrong = minisign::parseSecretKey(text, "correct horse battery!");
  EXPECT_EQ(wrong.status().code(), minisign::kBadKey) << wrong.status().message();
  Result<minisign::SecretKey> right = minisign::parseSecretKey(text, kPassword);
  ASSERT_TRUE(right.ok()) << right.status().message();
  EXPECT_EQ(right->publicKey(), key);

  // The opened key is encrypted again under a different password. The old password must then fail
  // in minisign and the new one work, which shows that the password given here is the one that
  // counts.
  Result<std::string> ours = minisign::secretKeyFileText(*right, "another one");
  ASSERT_TRUE(ours.ok()) << ours.status().message();
  EXPECT_EQ(minisign::parseSecretKey(*ours).status().code(), minisign::kNeedsPassword);
  write("ours.sec", *ours);
  write("message", message_);
  Outcome refused = minisign({"-S", "-s", "ours.sec", "-m", "message"}, std::string(kPassword) + "\n");
  EXPECT_NE(refused.status, 0) << refused.output;
  Outcome signedRun = minisign({"-S", "-s", "ours.sec", "-m", "message", "-t", "encrypted"}, "another one\n");
  ASSERT_EQ(signedRun.status, 0) << signedRun.output;
  minisign::Signature signature = parsed(read("message.minisig"));
  EXPECT_EQ(signature.trustedComment, "encrypted");
  // The public key comes from the file minisign wrote at the start, so the key itself has survived
  // being decrypted and encrypted again.
  EXPECT_TRUE(minisign::verify(signature, message_, {key}).ok());
}

// Every change to what was signed, to the signature or to the keys, on a signature minisign made.
TEST_F(MinisignTest, TamperingIsRefusedWithItsCode) {
  ASSERT_NO_FATAL_FAILURE(makeMinisignKeys("key.pub", "key.sec"));
  minisign::PublicKey key = onlyKey(read("key.pub"));
  write("message", message_);
  ASSERT_EQ(minisign({"-S", "-s", "key.sec", "-m", "message", "-t", "version 3"}).status, 0);
  const minisign::Signature good = parsed(read("message.minisig"));
  ASSERT_EQ(minisign({"-S", "-l", "-s", "key.sec", "-m", "message", "-x", "legacy.minisig"}).status, 0);
  const minisign::Signature legacy = parsed(read("legacy.minisig"));
  // If this minisign ignored -l, the legacy cases below would quietly test a second prehashed
  // signature, so the test stops here instead.
  ASSERT_FALSE(legacy.prehashed);
  Result<minisign::SecretKey> stranger = minisign::generate();
  ASSERT_TRUE(stranger.ok()) << stranger.status().message();
  // A different key is given the signer's id: looking the key up by id succeeds and only the
  // cryptographic check can refuse it, so the expected code is kBadSignature and not kUnknownKey.
  minisign::PublicKey sameIdOtherKey = stranger->publicKey();
  sameIdOtherKey.id = key.id;

  // `change` edits copies of the signature, the message and the key list in place. A null `base`
  // means the prehashed signature `good`.
  struct Case {
    const char* name;
    std::function<void(minisign::Signature&, std::string& message, std::vector<minisign::PublicKey>& keys)> change;
    const char* code;  // empty: still good
    const minisign::Signature* base = nullptr;
  };
  // The codes split on the key id: kUnknownKey when no key in the list has the signature's id,
  // kBadSignature when one has it but a check fails. The trusted comment is covered by the global
  // signature, so turning "version 3" into "Version 3" is refused, while the untrusted comment may
  // change freely.
  const Case cases[] = {
      {"untouched", [](auto&, auto&, auto&) {}, ""},
      {"untrusted comment changed (it is not signed)", [](auto& s, auto&, auto&) { s.untrustedComment = "x"; }, ""},
      {"one of several keys", [&](auto&, auto&, auto& k) { k.insert(k.begin(), stranger->publicKey()); }, ""},
      {"legacy signature", [](auto&, auto&, auto&) {}, "", &legacy},
      {"message byte flipped", [](auto&, auto& m, auto&) { m[5] ^= 1; }, minisign::kBadSignature},
      {"message longer", [](auto&, auto& m, auto&) { m += '\n'; }, minisign::kBadSignature},
      {"message empty", [](auto&, auto& m, auto&) { m.clear(); }, minisign::kBadSignature},
      {"legacy message byte flipped", [](auto&, auto& m, auto&) { m[0] ^= 0x80; }, minisign::kBadSignature, &legacy},
      {"signature byte flipped", [](auto& s, auto&, auto&) { s.signature[17] ^= 4; }, minisign::kBadSignature},
      {"prehashed signature called legacy", [](auto& s, auto&, auto&) { s.prehashed = false; },
       minisign::kBadSignature},
      {"legacy signature called prehashed", [](auto& s, auto&, auto&) { s.prehashed = true; }, minisign::kBadSignature,
       &legacy},
      {"trusted comment changed", [](auto& s, auto&, auto&) { s.trustedComment[0] = 'V'; }, minisign::kBadSignature},
      {"trusted comment longer", [](auto& s, auto&, auto&) { s.trustedComment += " "; }, minisign::kBadSignature},
      {"global signature byte flipped", [](auto& s, auto&, auto&) { s.globalSignature[63] ^= 0x10; },
       minisign::kBadSignature},
      {"another key with the same id", [&](auto&, auto&, auto& k) { k = {sameIdOtherKey}; }, minisign::kBadSignature},
      {"key id changed", [](auto& s, auto&, auto&) { s.keyId[0] ^= 1; }, minisign::kUnknownKey},
      {"unknown key", [&](auto&, auto&, auto& k) { k = {stranger->publicKey()}; }, minisign::kUnknownKey},
      {"no keys", [](auto&, auto&, auto& k) { k.clear(); }, minisign::kUnknownKey},
  };
  for (const Case& c : cases) {
    // Fresh copies for each case keep one change from leaking into the next.
    minisign::Signature signature = c.base ? *c.base : good;
    std::string message = message_;
    std::vector<minisign::PublicKey> keys{key};
    c.change(signature, message, keys);
    // Through the file's text too, as a reader gets it.
    minisign::Signature reread = parsed(minisign::signatureText(signature));
    // The changed signature and its reread copy must get the same verdict. If writing or parsing
    // trimmed the space added to the trusted comment, for example, the reread copy would verify
    // and the case would fail.
    for (const minisign::Signature* s : {&signature, &reread}) {
      Result<minisign::PublicKey> by = minisign::verify(*s, message, keys);
      // An empty code marks a case that must still verify; comparing codes is left to the others.
      if (*c.code == 0) {
        EXPECT_TRUE(by.ok()) << c.name << ": " << by.status().message();
      } else {
        EXPECT_EQ(by.status().code(), c.code) << c.name << ": " << by.status().message();
      }
    }
  }
}

// Damaged files: what each parser refuses, and what it reads around a good one.
TEST_F(MinisignTest, DamagedFilesAreRefused) {
  ASSERT_NO_FATAL_FAILURE(makeMinisignKeys("key.pub", "key.sec"));
  const std::string pub = read("key.pub");
  const std::string sec = read("key.sec");
  write("message", message_);
  ASSERT_EQ(minisign({"-S", "-s", "key.sec", "-m", "message", "-t", "t"}).status, 0);
  const std::string sig = read("message.minisig");
  // Lines count from 0, so line(sig, 1) reads twice and returns the second line, without its
  // newline.
  auto line = [](const std::string& text, int n) {
    std::istringstream in(text);
    std::string l;
    for (int i = 0; i <= n; ++i) std::getline(in, l);
    return l;
  };
  // Skips `n` newlines to find where the line starts, then replaces up to the next newline, which
  // stays, so the number of lines is unchanged unless `with` brings its own.
  auto replaceLine = [](std::string text, int n, const std::string& with) {
    size_t at = 0;
    for (int i = 0; i < n; ++i) at = text.find('\n', at) + 1;
    return text.replace(at, text.find('\n', at) - at, with);
  };
  // A base64 line whose last character before its padding also sets bits below the last byte: the
  // same bytes to a lenient decoder, a spelling no encoder writes.
  auto strayBits = [](std::string b64) {
    // An encoder leaves the unused low bits of the last character zero, so the next letter of the
    // alphabet sets just the lowest of them: "A" (0) becomes "B" (1). The input must therefore
    // have padding; without it there are no unused bits and the decoded bytes would change.
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t last = b64.find_last_not_of('=');
    b64[last] = kAlphabet[kAlphabet.find(b64[last]) + 1];
    return b64;
  };

  struct TextCase {
    const char* name;
    std::string text;
  };
  const std::string sigLine = line(sig, 1);
  // Several cases stay valid base64 so that the length or content check has to catch them.
  // Dropping the last four characters removes a whole group, and "RVg" spells the algorithm bytes
  // "EX". The three-line case cuts the text just after the third newline.
  const TextCase badSignatures[] = {
      {"empty", ""},
      {"three lines", sig.substr(0, sig.rfind('\n', sig.size() - 2) + 1)},
      {"no untrusted comment", replaceLine(sig, 0, "comment: x")},
      {"no trusted comment", replaceLine(sig, 2, "trusted: t")},
      {"signature line truncated", replaceLine(sig, 1, sigLine.substr(0, sigLine.size() - 4))},
      {"signature line longer", replaceLine(sig, 1, sigLine + "AAAA")},
      {"signature line with a character not base64", replaceLine(sig, 1, "*" + sigLine.substr(1))},
      {"signature line with bits no encoder writes", replaceLine(sig, 1, strayBits(sigLine))},
      {"unknown algorithm", replaceLine(sig, 1, "RVg" + sigLine.substr(3))},
      {"global signature truncated", replaceLine(sig, 3, line(sig, 3).substr(4))},
      {"global signature with bits no encoder writes", replaceLine(sig, 3, strayBits(line(sig, 3)))},
      {"global signature is the key", replaceLine(sig, 3, line(pub, 1))},
      {"a public key file", pub + pub},
  };
  for (const TextCase& c : badSignatures)
    EXPECT_EQ(minisign::parseSignature(c.text).status().code(), minisign::kBadSignature) << c.name;

  // What follows the four lines is the caller's; the fourth may end the text without its newline.
  Result<minisign::ParsedSignature> followed = minisign::parseSignature(sig + "{\"body\": 1}\n");
  ASSERT_TRUE(followed.ok()) << followed.status().message();
  // `end` is the offset just past the fourth line's newline, where the caller's own data starts;
  // without that newline it is the length of the text.
  EXPECT_EQ(followed->end, sig.size());
  Result<minisign::ParsedSignature> unended = minisign::parseSignature(sig.substr(0, sig.size() - 1));
  ASSERT_TRUE(unended.ok()) << unended.status().message();
  EXPECT_EQ(unended->end, sig.size() - 1);

  const std::string keyLine = line(pub, 1);
  // One bad line refuses the whole text, even after a good key. A key is 42 bytes, exactly 56
  // characters, so its line has no padding and any that follows is an error. Replacing "RW" by
  // "RV" turns the leading bytes "Ed" into "ET".
  const TextCase badKeys[] = {
      {"empty", ""},
      {"only comments and blank lines", "untrusted comment: a\n\n   \nuntrusted comment: b\n"},
      {"truncated", replaceLine(pub, 1, keyLine.substr(0, keyLine.size() - 1))},
      {"with a character not base64", replaceLine(pub, 1, keyLine.substr(0, 20) + "." + keyLine.substr(21))},
      {"with padding after it", replaceLine(pub, 1, keyLine + "====")},
      {"not Ed25519", replaceLine(pub, 1, "RV" + keyLine.substr(2))},
      {"a good key then a signature line", pub + sigLine + "\n"},
      {"a secret key", sec},
  };
  for (const TextCase& c : badKeys)
    EXPECT_EQ(minisign::parsePublicKeys(c.text).status().code(), minisign::kBadKey) << c.name;

  // Files one after another, bare lines, Windows line ends and blank lines are all keys.
  Result<minisign::SecretKey> second = minisign::generate();
  ASSERT_TRUE(second.ok());
  Result<std::vector<minisign::PublicKey>> several =
      minisign::parsePublicKeys(pub + "\n" + second->publicKey().fileText() + "\r\n  " + keyLine + "\r\n");
  ASSERT_TRUE(several.ok()) << several.status().message();
  // The first file's key appears again as a bare, indented line and is counted again: keys keep
  // their order and repeats are not merged.
  ASSERT_EQ(several->size(), 3u);
  EXPECT_EQ((*several)[0], onlyKey(pub));
  EXPECT_EQ((*several)[1], second->publicKey());
  EXPECT_EQ((*several)[2], onlyKey(pub));

  // The secret key line's bytes: "Ed", kdf, "B2", salt, limits, then id, key and checksum.
  const std::string secLine = line(sec, 1);
  // Flips bits of the byte at `at` and encodes the line again, so the base64 stays well formed and
  // only the content is wrong. The 158 bytes are 54 up to the id, 8 of id, 64 of key and 32 of
  // checksum.
  auto secWith = [&](size_t at, unsigned char x) {
    gsize size = 0;
    g_autofree guchar* bytes = g_base64_decode(secLine.c_str(), &size);
    EXPECT_EQ(size, 158u);
    bytes[at] ^= x;
    g_autofree gchar* again = g_base64_encode(bytes, size);
    return replaceLine(sec, 1, again);
  };
  // The key starts at 54 + 8 = 62, its secret half first: offset 65 falls in the secret half and
  // 102 in the public half, which starts at 94. Offset 157 is the checksum's last byte, and offset
  // 5 turns "B2" into "B3".
  const TextCase badSecrets[] = {
      {"empty", ""},
      {"a public key file", pub},
      {"truncated", replaceLine(sec, 1, secLine.substr(0, secLine.size() - 4))},
      {"not Ed25519", secWith(0, 1)},
      {"unknown password derivation", secWith(2, 'X')},
      {"another checksum", secWith(5, 1)},
      {"secret half flipped", secWith(54 + 8 + 3, 1)},
      {"public half flipped", secWith(54 + 8 + 40, 1)},
      {"checksum not minisign's zero nor the key's", secWith(157, 1)},
  };
  for (const TextCase& c : badSecrets) {
    // A password is supplied so that kNeedsPassword cannot stand in for the refusal being tested.
    Result<minisign::SecretKey> got = minisign::parseSecretKey(c.text, "any password");
    EXPECT_EQ(got.status().code(), minisign::kBadKey) << c.name << ": " << got.status().message();
  }
}

// An encrypted file's own limits are what scrypt is given; above minisign's they are refused before
// any of them is spent.
TEST(MinisignSecretKeyTest, EncryptedKeyLimitsComeFromTheFile) {
  Result<minisign::SecretKey> key = minisign::generate();
  ASSERT_TRUE(key.ok()) << key.status().message();
  Result<std::string> text = minisign::secretKeyFileText(*key);
  ASSERT_TRUE(text.ok()) << text.status().message();
  // Takes the text after the comment line and drops its final newline, leaving the base64 alone.
  std::string b64 = text->substr(text->find('\n') + 1);
  b64.pop_back();
  gsize size = 0;
  g_autofree guchar* bytes = g_base64_decode(b64.c_str(), &size);
  ASSERT_EQ(size, 158u);
  struct Limits {
    uint64_t ops, mem;
    const char* shown;  // in the message
  };
  // The first case exceeds the operations limit with 1 << 26 = 67108864 and the second the memory
  // limit with 1 << 31 = 2147483648. The third is within both, so it gets as far as the password
  // and fails there.
  for (Limits limits : {Limits{1u << 26, 1u << 24, "67108864 operations"},
                        Limits{1u << 15, 1ull << 31, "2147483648 bytes"}, Limits{1u << 15, 1u << 24, "password"}}) {
    std::vector<guchar> changed(bytes, bytes + size);
    // These two bytes mark the key as encrypted with scrypt, though its contents are still plain.
    changed[2] = 'S';
    changed[3] = 'c';
    // Both limits are stored lowest byte first, operations at 38 (after 6 bytes of names and 32 of
    // salt) and memory at 46. For 1 << 26 only the fourth byte is set, so changed[41] becomes 4.
    for (int i = 0; i < 8; ++i) {
      changed[38 + i] = guchar(limits.ops >> (8 * i));
      changed[46 + i] = guchar(limits.mem >> (8 * i));
    }
    g_autofree gchar* again = g_base64_encode(changed.data(), changed.size());
    std::string file = std::string("untrusted comment: x\n") + again + "\n";
    // Without a password the answer is kNeedsPassword even for excessive limits; they are judged
    // only once there is a password to try.
    EXPECT_EQ(minisign::parseSecretKey(file).status().code(), minisign::kNeedsPassword);
    // The key was never encrypted: any password is a wrong one.
    Result<minisign::SecretKey> got = minisign::parseSecretKey(file, "pw");
    EXPECT_EQ(got.status().code(), minisign::kBadKey) << got.status().message();
    // All three cases share the code kBadKey, so only the message shows whether a limit or the
    // password caused the refusal.
    EXPECT_NE(got.status().message().find(limits.shown), std::string::npos) << got.status().message();
  }
}

TEST(MinisignSignTest, CommentsAreOneLineAndMovedKeysAreWiped) {
  Result<minisign::SecretKey> key = minisign::generate();
  ASSERT_TRUE(key.ok()) << key.status().message();
  // The text with a NUL needs its length spelled out, or the view would end after "a". Each one is
  // tried first as the trusted comment and then as the untrusted one, since a line break in either
  // would break the four-line file.
  for (std::string_view bad : {std::string_view("a\nb"), std::string_view("a\r"), std::string_view("a\0b", 3)}) {
    EXPECT_EQ(minisign::sign(*key, "m", bad).status().code(), minisign::kBadComment);
    EXPECT_EQ(minisign::sign(*key, "m", "t", bad).status().code(), minisign::kBadComment);
  }
  // Taken before the move, because afterwards `key` holds only zeros and could not give it.
  minisign::PublicKey publicKey = key->publicKey();
  minisign::SecretKey moved = std::move(*key);
  // Reading the moved-from key is deliberate: moving must clear the source, so that no second copy
  // of the secret stays in memory.
  EXPECT_TRUE(std::all_of(key->key.begin(), key->key.end(), [](unsigned char b) { return b == 0; }));
  EXPECT_EQ(moved.publicKey(), publicKey);
  // The moved key must still sign for the public key taken earlier, which shows that the wipe
  // touched the source and not the destination.
  Result<minisign::Signature> signature = minisign::sign(moved, "m", "t");
  ASSERT_TRUE(signature.ok());
  EXPECT_TRUE(minisign::verify(*signature, "m", {publicKey}).ok());
}

}  // namespace
