/*
 * Runs Registry against a JSON file in a temporary folder that each test makes for itself, so no
 * test sees another's keys. The cases cover case-blind names, deletion of one branch, the layout
 * on disk with a reload, a store that does not parse, and an update that ends in an error. Simple
 * steps use the one-call methods; update and read pass a RegTxn to a lambda for several steps
 * together.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"

namespace mq {
namespace {

struct TempStore {
  // Must stay ahead of reg, whose initialiser builds its path from dir.
  std::string dir = *makeTempDir("regtest");
  Registry reg{dir + "/cfg/registry.json"};
  ~TempStore() { (void)removeAll(dir); }
};

TEST(Registry, KeysAndValueNamesIgnoreCase) {
  TempStore s;
  ASSERT_TRUE(s.reg.setValues("Software\\Classes\\.MD\\OpenWithProgids", {{"Marrowquill.md", ""}}));
  EXPECT_TRUE(s.reg.keyExists("software\\classes\\.md\\openwithprogids"));
  EXPECT_TRUE(s.reg.keyExists("Software\\Classes"));  // parents exist
  // Present but empty, which has to differ from the absent value on the next line.
  EXPECT_EQ(s.reg.value("SOFTWARE\\Classes\\.md\\OpenWithProgids", "MARROWQUILL.MD"), "");
  EXPECT_FALSE(s.reg.value("Software\\Classes\\.md\\OpenWithProgids", "Other"));
  // Setting a value under another case replaces it, keeping the first spelling of the key.
  ASSERT_TRUE(s.reg.setValues("software\\classes\\.md\\OPENWITHPROGIDS", {{"marrowquill.md", "x"}}));
  s.reg.read([](const RegTxn& t) {
    EXPECT_EQ(t.valueNames("Software\\Classes\\.md\\OpenWithProgids"), std::vector<std::string>{"Marrowquill.md"});
    EXPECT_EQ(t.subKeys("Software\\Classes"), std::vector<std::string>{".MD"});
  });
  EXPECT_EQ(s.reg.value("Software\\Classes\\.md\\OpenWithProgids", "Marrowquill.md"), "x");
}

TEST(Registry, DeleteTreeRemovesOnlyThatBranch) {
  TempStore s;
  ASSERT_TRUE(s.reg.update([](RegTxn& t) -> Status {
    // In ASCII, - and . come before the backslash, so A\B-x and A\B.old sort between A\B and
    // A\B\C. A bare prefix match would delete too much, and a scan that stops at the first
    // stranger too little.
    t.setValues("A\\B\\C", {{"", "1"}});
    t.setValues("A\\B.old", {{"", "2"}});
    t.setValues("A\\B-x\\D", {{"", "3"}});
    t.createKey("A\\BB");
    return {};
  }));
  ASSERT_TRUE(s.reg.deleteTree("a\\b"));
  EXPECT_FALSE(s.reg.keyExists("A\\B"));
  EXPECT_FALSE(s.reg.keyExists("A\\B\\C"));
  EXPECT_TRUE(s.reg.keyExists("A\\B.old"));
  EXPECT_TRUE(s.reg.keyExists("A\\B-x\\D"));
  EXPECT_TRUE(s.reg.keyExists("A\\BB"));
  EXPECT_FALSE(s.reg.deleteTree("A\\B"));  // missing: an error callers ignore
  EXPECT_FALSE(s.reg.deleteValue("A\\B.old", "nope"));
  EXPECT_TRUE(s.reg.deleteValue("A\\B.old", ""));
  EXPECT_FALSE(s.reg.value("A\\B.old", ""));
}

TEST(Registry, StoredAsOneJsonFileAndReloaded) {
  TempStore s;
  ASSERT_TRUE(s.reg.setValues("Software\\Marrowquill", {{"InstallFolder", "/opt/mq"}}));
  auto text = readFile(s.reg.file());
  ASSERT_TRUE(text);
  auto j = jsonDecode(*text);
  ASSERT_TRUE(j);
  // The whole key path is one member name under keys, not one nested object per level.
  EXPECT_EQ((*j)["keys"]["Software\\Marrowquill"]["InstallFolder"], "/opt/mq");
  Registry again(s.reg.file());
  EXPECT_EQ(again.value("software\\marrowquill", "installfolder"), "/opt/mq");
}

TEST(Registry, DamagedStoreIsNotOverwritten) {
  TempStore s;
  ASSERT_TRUE(writeFile(s.reg.file(), "{not json"));
  EXPECT_FALSE(s.reg.setValues("X", {{"a", "b"}}));
  EXPECT_EQ(*readFile(s.reg.file()), "{not json");
  EXPECT_FALSE(s.reg.keyExists("X"));
}

TEST(Registry, ErrorInsideUpdateKeepsEarlierWrites) {
  TempStore s;
  Status st = s.reg.update([](RegTxn& t) -> Status {
    t.setValues("K1", {{"v", "1"}});
    // The error comes back from update, yet K1 stays written: there is no rollback.
    return fail("stopped");
  });
  EXPECT_FALSE(st);
  EXPECT_EQ(s.reg.value("K1", "v"), "1");
}

}  // namespace
}  // namespace mq
