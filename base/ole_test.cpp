#include "base/ole.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/file.h"
#include "base/files_testutil.h"
#include "base/ole_testutil.h"

namespace mq {
namespace {

using OleFiles = testing::FolderTest;

TEST_F(OleFiles, LockedPackagesAreKnownByTheirStreams) {
  std::string locked = save("locked.docx", oletest::compoundFile({"EncryptionInfo", "EncryptedPackage"}));
  EXPECT_EQ(oleEntryNames(locked), (std::vector<std::string>{"Root Entry", "EncryptionInfo", "EncryptedPackage"}));
  EXPECT_TRUE(oleEncryptedPackage(locked));
  EXPECT_EQ(oleLockedMessage(locked, "xlsx"), "this .xlsx is protected by a password");
  // An older Word file is a compound file too, but not a locked package.
  std::string doc = save("old.docx", oletest::compoundFile({"WordDocument", "1Table"}));
  EXPECT_FALSE(oleEncryptedPackage(doc));
  EXPECT_EQ(oleLockedMessage(doc, "docx"), std::nullopt);
  for (const std::string& bytes : {std::string("PK\x03\x04 not a compound file"), std::string(),
                                   std::string(kOleSignature) + "short"})
    EXPECT_EQ(oleEntryNames(save("other.docx", bytes)), std::nullopt);
  // A pipe under a document's name is no compound file, and asking must not wait for a writer.
  std::string fifo = dir + "/pipe.docx";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(oleLockedMessage(fifo, "docx"), std::nullopt);
}

// A directory whose chain loops, or names sectors past the end, is read as far as it goes.
TEST_F(OleFiles, BrokenChainsEnd) {
  std::string f = oletest::compoundFile({"EncryptionInfo", "EncryptedPackage"});
  oletest::put32(f, 512 + 4, 1);  // the directory's sector follows itself
  auto names = oleEntryNames(save("loop.docx", f));
  ASSERT_TRUE(names);
  EXPECT_LE(names->size(), 4096u);
  EXPECT_TRUE(oleEncryptedPackage(save("loop.docx", f)));
  std::string g = oletest::compoundFile({"EncryptedPackage"});
  oletest::put32(g, 0x30, 4000000);  // a directory past the end
  EXPECT_EQ(oleEntryNames(save("far.docx", g)), std::nullopt);
  EXPECT_FALSE(oleEncryptedPackage(save("far.docx", g)));
}

}  // namespace
}  // namespace mq
