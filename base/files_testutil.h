// A test with a private folder of its own for the files it writes, removed with all it holds
// when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/file.h"

namespace mq::testing {

class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = makeTempDir("mq-test-");
    ASSERT_TRUE(d) << d.error().text();
    dir = *d;
  }
  void TearDown() override { EXPECT_TRUE(removeAll(dir)) << dir; }
  // Writes bytes as name in the folder; the file's path.
  std::string save(const std::string& name, std::string_view bytes) {
    std::string p = dir + "/" + name;
    EXPECT_TRUE(writeFile(p, bytes));
    return p;
  }
  std::string dir;
};

}  // namespace mq::testing
