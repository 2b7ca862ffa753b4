#include "base/ole.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/file.h"
#include "base/files_testutil.h"
#include "base/locked_testutil.h"
#include "base/zip.h"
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

// Stream names are compared without regard to case, as some writers change it.
TEST_F(OleFiles, StreamNamesInAnyCase) {
  std::string locked = save("locked.docx", oletest::compoundFile({"encryptionInfo", "ENCRYPTEDPACKAGE"}));
  EXPECT_TRUE(oleEncryptedPackage(locked));
  EXPECT_EQ(oleLockedMessage(locked, "docx"), "this .docx is protected by a password");
}

// The older formats as LibreOffice saves them, with and without a password: each is known by its
// own records (Word's file information, Excel's FILEPASS, PowerPoint's current user), read from
// the streams of the real files, small ones from the mini stream.
TEST_F(OleFiles, OlderFormatsLockedByAPassword) {
  if (std::string why = lockedtest::make(dir); !why.empty()) GTEST_SKIP() << why;
  // LibreOffice saves no password in PowerPoint's format: the locked one is its file with the mark
  // PowerPoint gives an encrypted presentation in its current user's record.
  std::string ppt = readFile(dir + "/open.ppt").value();
  size_t atom = ppt.find(std::string("\x00\x00\xF6\x0F", 4));
  ASSERT_NE(atom, std::string::npos);
  ASSERT_EQ(ppt.substr(atom + 12, 4), "\x5F\xC0\x91\xE3");
  ppt.replace(atom + 12, 4, "\xDF\xC4\xD1\xF3");
  save("locked.ppt", ppt);
  for (const char* ext : {"doc", "xls", "ppt"}) {
    const std::string locked = dir + "/locked." + ext, open = dir + "/open." + ext;
    EXPECT_EQ(oleLockedMessage(locked, ext), "this ." + std::string(ext) + " is protected by a password") << ext;
    EXPECT_EQ(oleLockedMessage(open, ext), std::nullopt) << ext;
    EXPECT_FALSE(oleEncryptedPackage(locked)) << ext;
  }
  // What the records were read from.
  auto fib = oleStreamHead(dir + "/open.doc", "worddocument", 2);
  ASSERT_TRUE(fib);
  EXPECT_EQ(*fib, "\xEC\xA5");
  auto bof = oleStreamHead(dir + "/open.xls", "Workbook", 2);
  ASSERT_TRUE(bof);
  EXPECT_EQ(*bof, "\x09\x08");
  auto user = oleStreamHead(dir + "/open.ppt", "Current User", 16);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->substr(12), "\x5F\xC0\x91\xE3");
  EXPECT_EQ(oleStreamHead(dir + "/open.doc", "no such stream", 4), std::nullopt);
  // OpenDocument files say so in their manifest.
  for (const char* ext : {"odt", "ods", "odp"}) {
    auto locked = dxZip::open(dir + "/locked." + ext), open = dxZip::open(dir + "/open." + ext);
    ASSERT_TRUE(locked && open) << ext;
    EXPECT_EQ(odfLockedMessage(*locked, ext), "this ." + std::string(ext) + " is protected by a password") << ext;
    EXPECT_EQ(odfLockedMessage(*open, ext), std::nullopt) << ext;
  }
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
