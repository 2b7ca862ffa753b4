#include "base/outlimit.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "base/file.h"
#include "base/zipwrite.h"

namespace mq {
namespace {

TEST(OutLimit, TheLargerOfTheFloorAndAThousandTimesTheInput) {
  EXPECT_EQ(outLimitFor(0), int64_t(256) << 20);
  EXPECT_EQ(outLimitFor(1000), int64_t(256) << 20);
  EXPECT_EQ(outLimitFor(1 << 20), int64_t(1000) << 20);
  EXPECT_EQ(outLimitFor(INT64_MAX / 10), INT64_MAX);
  outLimit small("data.gz", 5000);
  EXPECT_EQ(small.error().text(), "the output would be more than 1,000 times the size of data.gz; stopped at 256 MiB");
  outLimit large("big.zip", int64_t(3) << 20);
  EXPECT_EQ(large.error().text(), "the output would be more than 1,000 times the size of big.zip; stopped at 3000 MiB");
}

TEST(OutLimit, WhatWouldPassIsNeverCounted) {
  outLimit l("x", 0);
  const int64_t max = l.limit();
  EXPECT_TRUE(l.take(uint64_t(max) - 10));
  EXPECT_TRUE(l.take(10));  // exactly at the limit is whole
  EXPECT_FALSE(l.passed());
  EXPECT_FALSE(l.take(1));
  EXPECT_TRUE(l.passed());
  EXPECT_EQ(l.written(), max);
  EXPECT_FALSE(l.take(0));  // once passed, the output is stopped for good

  outLimit u("x", 0);
  EXPECT_TRUE(u.holds(u.limit()));
  EXPECT_FALSE(u.holds(u.limit() + 1));
  EXPECT_TRUE(u.passed());
}

class OutLimitWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = setOutLimitsForTest({.floor = 4096, .factor = 10});
    auto d = makeTempDir("outlimit-test-");
    ASSERT_TRUE(d.has_value());
    dir_ = *d;
  }
  void TearDown() override {
    setOutLimitsForTest(old_);
    (void)removeAll(dir_);
  }
  outLimits old_;
  std::string dir_;
};

// Only the writes of the thread in the scope count, and only while it lasts; the writers that bytes
// reach files through fail as on a full disk.
TEST_F(OutLimitWrites, TheThreadsWritesCountWhileTheScopeLasts) {
  outLimit l("in.txt", 100);  // 4096 bytes
  EXPECT_EQ(outCharge(5000), 0);  // no scope: nothing counted
  {
    outLimitScope scope(&l);
    EXPECT_EQ(currentOutLimit(), &l);
    EXPECT_TRUE(writeFile(dir_ + "/a", std::string(4000, 'a')).has_value());
    std::thread other([this] { EXPECT_TRUE(writeFile(dir_ + "/other", std::string(9000, 'x')).has_value()); });
    other.join();
    auto st = writeFile(dir_ + "/b", std::string(200, 'b'));
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().text().find("File too large"), std::string::npos) << st.error().text();
    EXPECT_TRUE(l.passed());
    EXPECT_EQ(l.written(), 4000);
  }
  EXPECT_EQ(currentOutLimit(), nullptr);
  EXPECT_TRUE(writeFile(dir_ + "/c", std::string(9000, 'c')).has_value());
}

// The ZIP writer counts what reaches its file, from whichever thread feeds it, and holds an archive
// built in memory to the same limit.
TEST_F(OutLimitWrites, TheZipWriterCountsItsFileAndItsMemory) {
  outLimit l("in.txt", 100);
  outLimitScope scope(&l);
  int fd = ::open((dir_ + "/z.zip").c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  std::string noise;
  for (int i = 0; i < 20000; ++i) noise += char('a' + (i * 7919 % 26));
  {
    dxZipW z = dxZipW::toFile(fd);
    z.store("a.txt", noise);
    EXPECT_FALSE(z.finish().has_value());
  }
  ::close(fd);
  EXPECT_TRUE(l.passed());

  outLimit m("in.txt", 100);
  outLimitScope inner(&m);
  dxZipW mem;
  mem.store("a.txt", noise);
  EXPECT_FALSE(mem.bytes().has_value());
  EXPECT_TRUE(m.passed());
}

}  // namespace
}  // namespace mq
