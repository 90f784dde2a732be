// SHA-256 through the network library (platform/net/sha256.h) against the published test vectors,
// whole and in pieces.
#include "platform/net/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

#include "platform/foundation/text_escaping.h"

namespace {

struct Vector {
  const char* name;
  std::string message;
  const char* digest;  // hexadecimal
};

const Vector kVectors[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"a million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

std::string hexOf(const unsigned char (&digest)[net::kSha256Bytes]) { return HexText(digest, sizeof digest); }

TEST(Sha256Test, OneShotGivesTheVectors) {
  for (const Vector& v : kVectors) {
    unsigned char digest[net::kSha256Bytes];
    ASSERT_TRUE(net::sha256(v.message.data(), v.message.size(), digest).ok()) << v.name;
    EXPECT_EQ(hexOf(digest), v.digest) << v.name;
  }
}

// Pieces of every size up to past two blocks, so that updates end inside, at and across the 64-byte
// block boundaries.
TEST(Sha256Test, UpdatesInPiecesGiveTheOneShot) {
  for (const Vector& v : kVectors) {
    for (size_t piece : {size_t(1), size_t(3), size_t(63), size_t(64), size_t(65), size_t(129), size_t(1) << 16}) {
      Result<net::Sha256> hash = net::Sha256::begin();
      ASSERT_TRUE(hash.ok()) << hash.status().message();
      for (size_t at = 0; at < v.message.size(); at += piece)
        hash->update(v.message.data() + at, std::min(piece, v.message.size() - at));
      unsigned char digest[net::kSha256Bytes];
      hash->finish(digest);
      EXPECT_EQ(hexOf(digest), v.digest) << v.name << " in pieces of " << piece;
    }
  }
}

// A finished hasher hashes anew; one moved into another goes on where it was.
TEST(Sha256Test, FinishStartsAgainAndAMoveKeepsTheState) {
  Result<net::Sha256> hash = net::Sha256::begin();
  ASSERT_TRUE(hash.ok()) << hash.status().message();
  unsigned char digest[net::kSha256Bytes];
  hash->update("x", 1);
  hash->finish(digest);
  hash->update("ab", 2);
  net::Sha256 moved = std::move(hash).value();
  moved.update("c", 1);
  moved.finish(digest);
  EXPECT_EQ(hexOf(digest), kVectors[1].digest);
  moved.finish(digest);
  EXPECT_EQ(hexOf(digest), kVectors[0].digest);
}

}  // namespace
