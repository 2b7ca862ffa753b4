#include "app/state.h"

#include <gtest/gtest.h>

#include "app/app.h"
#include "base/file.h"

namespace mq {
namespace {

Json J(const char* text) { return Json::parse(text); }

TEST(StateMerge, WhatEachSideChanged) {
  struct Row {
    const char* what;
    const char* base;
    const char* mine;
    const char* theirs;
    const char* want;
  };
  const Row rows[] = {
      {"nobody else wrote", R"({"a":1,"b":[1]})", R"({"a":2})", R"({"a":1,"b":[1]})", R"({"a":2})"},
      {"the other changed a setting, this one another", R"({"theme":"","zoom":1})", R"({"theme":"","zoom":1.5})",
       R"({"theme":"dark","zoom":1})", R"({"theme":"dark","zoom":1.5})"},
      {"both changed one setting: this window's", R"({"zoom":1})", R"({"zoom":2})", R"({"zoom":1.5})", R"({"zoom":2})"},
      {"a key only the other has", R"({})", R"({"a":1})", R"({"favs":["/x"]})", R"({"a":1,"favs":["/x"]})"},
      {"a key this window dropped", R"({"a":1,"b":2})", R"({"a":1})", R"({"a":1,"b":2})", R"({"a":1})"},
      {"a key the other dropped", R"({"a":1,"b":2})", R"({"a":1,"b":2})", R"({"a":1})", R"({"a":1})"},
      {"favourites added on both sides", R"({"favs":["/a"]})", R"({"favs":["/a","/m"]})",
       R"({"favs":["/a","/t"]})", R"({"favs":["/a","/m","/t"]})"},
      {"a favourite removed here, one added there", R"({"favs":["/a","/b"]})", R"({"favs":["/b"]})",
       R"({"favs":["/a","/b","/t"]})", R"({"favs":["/b","/t"]})"},
      {"a favourite removed there, one added here", R"({"favs":["/a","/b"]})", R"({"favs":["/a","/b","/m"]})",
       R"({"favs":["/b"]})", R"({"favs":["/b","/m"]})"},
      {"recent files opened in both, newest first", R"({"recent":["/1","/2"]})", R"({"recent":["/m","/1","/2"]})",
       R"({"recent":["/t","/1","/2"]})", R"({"recent":["/m","/t","/1","/2"]})"},
      {"objects member by member", R"({"favLabels":{"/a":"A"}})", R"({"favLabels":{"/a":"A","/m":"M"}})",
       R"({"favLabels":{"/a":"Z","/t":"T"}})", R"({"favLabels":{"/a":"Z","/m":"M","/t":"T"}})"},
      {"members in another order are the same", R"({"v":{"x":1,"y":2}})", R"({"v":{"y":2,"x":1}})",
       R"({"v":{"x":1,"y":3}})", R"({"v":{"x":1,"y":3}})"},
      {"another window's tabs stay; this one's entry is its own",
       R"({"windows":{"old":{"tabs":["/o"]}}})", R"({"windows":{}})",
       R"({"windows":{"old":{"tabs":["/o"]},"b":{"tabs":["/b"]}}})", R"({"windows":{"b":{"tabs":["/b"]}}})"},
      {"a value that is no object", "{}", "5", R"({"a":1})", "5"},
  };
  for (const auto& r : rows) EXPECT_EQ(jsonEncode(mergeState(J(r.base), J(r.mine), J(r.theirs))), jsonEncode(J(r.want))) << r.what;
}

struct TempDir {
  std::string path;
  TempDir() { path = *makeTempDir("mq-state"); }
  ~TempDir() { removeAll(path); }
};

// Two windows of one user, each its own app object over the same configuration folder: whichever
// closes last, neither loses what it changed.
TEST(StateMerge, TwoWindowsInEitherOrder) {
  for (bool aLast : {false, true}) {
    TempDir t;
    ASSERT_TRUE(writeFile(t.path + "/state.json", R"({"recent":["/r1"],"favs":[],"tabs":["/a1","/a2"]})"));
    App a, b;
    a.cfgDir = b.cfgDir = t.path;
    Json sa = kxStateGet(a), sb = kxStateGet(b);
    sb["favs"] = Json::array({"/fav"});
    sb["recent"] = Json::array({"/b.md", "/r1"});
    sb["theme"] = "dark";
    sa["tabs"] = Json::array({"/a1", "/a2", "/a3"});
    sa["recent"] = Json::array({"/a3", "/r1"});
    auto first = aLast ? std::pair(&b, sb) : std::pair(&a, sa);
    auto second = aLast ? std::pair(&a, sa) : std::pair(&b, sb);
    ASSERT_TRUE(kxStateSet(*first.first, first.second));
    ASSERT_TRUE(kxStateSet(*second.first, second.second));
    Json disk = Json::parse(*readFile(t.path + "/state.json"));
    EXPECT_EQ(disk["favs"], Json::array({"/fav"})) << aLast;
    EXPECT_EQ(disk["theme"], "dark") << aLast;
    EXPECT_EQ(disk["tabs"], Json::array({"/a1", "/a2", "/a3"})) << aLast;
    // Both windows' recent files, newest first: the last writer's first.
    EXPECT_EQ(disk["recent"], aLast ? Json::array({"/a3", "/b.md", "/r1"}) : Json::array({"/b.md", "/a3", "/r1"})) << aLast;
  }
}

// A window that takes up the others' lists when it gets the focus (a peek) keeps what they changed
// in the keys it did not take up, and what they remove later goes from it too.
TEST(StateMerge, APeekTakesUpTheOthersChanges) {
  TempDir t;
  ASSERT_TRUE(writeFile(t.path + "/state.json", R"({"favs":[],"theme":"light","tabs":["/b1"]})"));
  App a, b;
  a.cfgDir = b.cfgDir = t.path;
  Json sa = kxStateGet(a), sb = kxStateGet(b);
  sa["favs"] = Json::array({"/fav"});
  sa["theme"] = "dark";
  ASSERT_TRUE(kxStateSet(a, sa));
  Json seen = kxStateGet(b, true);
  EXPECT_EQ(seen["favs"], Json::array({"/fav"}));
  sb["favs"] = seen["favs"];
  sb["tabs"] = Json::array({"/b1", "/b2"});
  ASSERT_TRUE(kxStateSet(b, sb));
  Json disk = Json::parse(*readFile(t.path + "/state.json"));
  EXPECT_EQ(disk["theme"], "dark");
  EXPECT_EQ(disk["favs"], Json::array({"/fav"}));
  EXPECT_EQ(disk["tabs"], Json::array({"/b1", "/b2"}));
  sa["favs"] = Json::array();
  ASSERT_TRUE(kxStateSet(a, sa));
  ASSERT_TRUE(kxStateSet(b, sb));
  disk = Json::parse(*readFile(t.path + "/state.json"));
  EXPECT_EQ(disk["favs"], Json::array());
}

// What a window took up it writes back at once (as the page does), so it is that window's own: a
// favourite the other added and this one removes stays removed.
TEST(StateMerge, WhatAPeekTookUpIsThisWindowsToRemove) {
  TempDir t;
  ASSERT_TRUE(writeFile(t.path + "/state.json", R"({"favs":["/a"]})"));
  App a, b;
  a.cfgDir = b.cfgDir = t.path;
  Json sa = kxStateGet(a), sb = kxStateGet(b);
  sb["favs"] = Json::array({"/a", "/fav"});
  ASSERT_TRUE(kxStateSet(b, sb));
  sa["favs"] = kxStateGet(a, true)["favs"];
  ASSERT_TRUE(kxStateSet(a, sa));
  sa["favs"] = Json::array({"/a"});
  ASSERT_TRUE(kxStateSet(a, sa));
  EXPECT_EQ(Json::parse(*readFile(t.path + "/state.json"))["favs"], Json::array({"/a"}));
  // The other window, writing again without having looked, does not bring it back either.
  sb["theme"] = "dark";
  ASSERT_TRUE(kxStateSet(b, sb));
  EXPECT_EQ(Json::parse(*readFile(t.path + "/state.json"))["favs"], Json::array({"/a"}));
}

// The program's own readers leave the page's base alone; a writer that never read writes whole.
TEST(StateMerge, ReadersAndWritersWithoutABase) {
  TempDir t;
  ASSERT_TRUE(writeFile(t.path + "/state.json", R"({"snipKey":"f9","x":1})"));
  App page, harness;
  page.cfgDir = harness.cfgDir = t.path;
  EXPECT_EQ(readState(page)->at("snipKey"), "f9");
  ASSERT_TRUE(kxStateSet(harness, J(R"({"theme":"dark"})")));
  EXPECT_EQ(*readFile(t.path + "/state.json"), R"({"theme":"dark"})");
  ASSERT_TRUE(writeFile(t.path + "/state.json", "["));
  EXPECT_FALSE(readState(page));
  // A damaged file is not merged from.
  Json s = kxStateGet(page);
  s["a"] = 1;
  ASSERT_TRUE(kxStateSet(page, s));
  EXPECT_EQ(*readFile(t.path + "/state.json"), R"({"a":1})");
}

}  // namespace
}  // namespace mq
