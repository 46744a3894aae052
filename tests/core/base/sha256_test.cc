/*
 * Compares the one-shot functions and the incremental Sha256 hasher with known digests, in hex and
 * as raw bytes.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>

namespace pelmar::core {
namespace {

constexpr char kAbcHex[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(Sha256Test, KnownDigests) {
  EXPECT_EQ(sha256_hex("abc"), kAbcHex);
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const Sha256Digest abc = sha256("abc");
  EXPECT_EQ(abc.front(), 0xba);
  EXPECT_EQ(abc.back(), 0xad);
}

TEST(Sha256Test, DigestMidwayLeavesTheHasherUsable) {
  Sha256 hasher;
  hasher.update("a");
  EXPECT_EQ(hasher.digest(), sha256("a"));
  // The explicit length 1 keeps the zero byte out, so the input totals "abc" despite the digest
  // taken after "a".
  hasher.update(std::string_view("b\0", 1));
  hasher.update("c");
  EXPECT_EQ(hasher.hex_digest(), kAbcHex);
}

}  // namespace
}  // namespace pelmar::core
