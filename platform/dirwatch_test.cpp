#include "platform/dirwatch.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <set>

#include "base/file.h"
#include "platform/uiloop.h"

namespace mq {
namespace {

struct TempDir {
  std::string path;
  TempDir() { path = *makeTempDir("mq-watch"); }
  ~TempDir() { removeAll(path); }
};

// What another program does in a shown folder, each told once as the folder that changed.
TEST(DirWatch, EntriesComingGoingAndRenamedAreTold) {
  uiInit();
  TempDir t;
  const std::string a = t.path + "/a", b = t.path + "/b", off = t.path + "/off";
  for (const auto& f : {a, b, off}) ASSERT_TRUE(mkdirAll(f, 0700));
  std::vector<std::vector<std::string>> told;
  DirWatch w([&](const std::vector<std::string>& changed) { told.push_back(changed); });
  w.set({a, b, a, t.path + "/missing"});
  EXPECT_EQ(w.watched(), (std::vector<std::string>{a, b}));
  auto next = [&] {
    told.clear();
    EXPECT_TRUE(uiWaitFor([&] { return !told.empty(); }, std::chrono::seconds(20)));
    return told.empty() ? std::vector<std::string>{} : told.front();
  };
  ASSERT_TRUE(writeFile(a + "/new.md", "x"));
  EXPECT_EQ(next(), std::vector<std::string>{a});
  // A burst in both, told together in the order set.
  ASSERT_TRUE(writeFile(b + "/1", ""));
  ASSERT_TRUE(writeFile(a + "/2", ""));
  ASSERT_EQ(rename((a + "/2").c_str(), (a + "/3").c_str()), 0);
  EXPECT_EQ(next(), (std::vector<std::string>{a, b}));
  ASSERT_EQ(rename((b + "/1").c_str(), (off + "/1").c_str()), 0);
  EXPECT_EQ(next(), std::vector<std::string>{b});
  // A folder no longer set is not told.
  w.set({b});
  ASSERT_TRUE(writeFile(a + "/4", ""));
  ASSERT_TRUE(writeFile(b + "/5", ""));
  EXPECT_EQ(next(), std::vector<std::string>{b});
  // The watched folder itself goes.
  ASSERT_TRUE(removeAll(b));
  EXPECT_EQ(next(), std::vector<std::string>{b});
}

TEST(DirWatch, AtMostSoManyFolders) {
  uiInit();
  TempDir t;
  std::vector<std::string> many;
  for (size_t i = 0; i < DirWatch::kMaxFolders + 5; i++) many.push_back(t.path);
  for (size_t i = 0; i < DirWatch::kMaxFolders + 5; i++) {
    std::string f = t.path + "/d" + std::to_string(i);
    ASSERT_TRUE(mkdirAll(f, 0700));
    many.push_back(f);
  }
  DirWatch w([](const std::vector<std::string>&) {});
  w.set(many);
  EXPECT_EQ(w.watched().size(), DirWatch::kMaxFolders);
  EXPECT_EQ(w.watched().front(), t.path);
}

}  // namespace
}  // namespace mq
