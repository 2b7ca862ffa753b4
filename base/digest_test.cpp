/*
 * Checks each supported digest of "abc" against its known value, and that an unknown name is
 * refused.
 */
#include "base/digest.h"

#include <gtest/gtest.h>

namespace mq {
namespace {

TEST(Digest, KnownValuesWholeOrInPieces) {
  struct row {
    const char* name;
    const char* want;  // of "abc"
  } rows[] = {
      {"md5", "900150983cd24fb0d6963f7d28e17f72"},
      {"sha1", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha512",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  // Feeding "a", nothing and "bc" must equal hashing "abc" whole, so neither the split nor an
  // empty piece may change the result.
  for (auto& r : rows) {
    auto d = digest::start(r.name);
    ASSERT_TRUE(d) << r.name;
    d->add("a");
    d->add("");
    d->add("bc", 2);
    EXPECT_EQ(d->hex(), r.want) << r.name;
  }
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_FALSE(digest::start("crc32"));
}

}  // namespace
}  // namespace mq
