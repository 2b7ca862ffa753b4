// Fixtures of the text, subtitle, list and checksum tests: a temporary folder and file helpers.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/file.h"

namespace mq::texttest {

struct TempDir {
  std::string path;
  TempDir() {
    auto d = makeTempDir("mq-text-");
    if (d) path = *d;
  }
  ~TempDir() {
    if (!path.empty()) (void)removeAll(path);
  }
  std::string file(const std::string& name) const { return path + "/" + name; }
  std::string put(const std::string& name, std::string_view bytes) const {
    EXPECT_TRUE(writeFile(file(name), bytes));
    return file(name);
  }
  std::string get(const std::string& name) const {
    auto r = readFile(file(name));
    return r ? *r : std::string("<unreadable>");
  }
};

}  // namespace mq::texttest
