#include "convert/office.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <optional>
#include <thread>

#include "base/charset.h"
#include "base/file.h"
#include "base/format.h"
#include "base/locked_testutil.h"
#include "base/ole.h"
#include "base/proc.h"
#include "base/sandbox.h"
#include "base/sockets_testutil.h"
#include "base/str.h"
#include "base/words_testutil.h"
#include "base/zip.h"
#include "base/zipwrite.h"
#include "convert/archive_testutil.h"
#include "convert/source_kind.h"
#include "convert/testdata/open_watch.h"
#include "convert/testdata/stand_in_server.h"
#include "docmodel/odt.h"
#include "tools/kxcall/harness.h"

namespace mq {
namespace {

using archtest::py;
using archtest::tmpDir;

TEST(Office, KindsFiltersAndArguments) {
  struct kindRow {
    const char* format;
    const char* kind;
  } kinds[] = {{"docx", "writer"}, {"wps", "writer"}, {"xls", "calc"}, {"csv", "calc"},
               {"ppt", "impress"}, {"odp", "impress"}, {"md", "writer"}, {"", "writer"}};
  for (auto& k : kinds) EXPECT_EQ(ofcKind(k.format), k.kind) << k.format;

  struct filterRow {
    const char* target;
    const char* kind;
    const char* filter;
  } filters[] = {
      {"csv", "calc", "csv:Text - txt - csv (StarCalc):44,34,76,1"},
      {"csv", "writer", "csv:Text - txt - csv (StarCalc):44,34,76,1"},
      {"pdf", "calc", "pdf:calc_pdf_Export"},
      {"pdf", "impress", "pdf:impress_pdf_Export"},
      {"pdf", "writer", "pdf:writer_pdf_Export"},
      {"txt", "impress", "txt:Text (encoded):UTF8"},
      {"html", "calc", "html:HTML (StarCalc)"},
      {"html", "writer", "html:HTML (StarWriter)"},
      {"html", "impress", "html:HTML (StarWriter)"},
      {"docx", "writer", "docx"},
      {"png", "impress", "png"},
      {"ods", "calc", "ods"},
  };
  for (auto& f : filters) EXPECT_EQ(ofcFilter(f.target, f.kind), f.filter) << f.target << " " << f.kind;

  auto a = ofcArgs("/tmp/my work/lo-1/profile", "/tmp/my work/lo-1/out", "/tmp/my work/lo-1/document.xlsx", "xlsx", "pdf");
  EXPECT_EQ(a, (std::vector<std::string>{"-env:UserInstallation=file:///tmp/my%20work/lo-1/profile", "--headless",
                                         "--norestore", "--nolockcheck", "--nodefault", "--nologo", "--convert-to",
                                         "pdf:calc_pdf_Export", "--outdir", "/tmp/my work/lo-1/out",
                                         "/tmp/my work/lo-1/document.xlsx"}));
  EXPECT_EQ(ofcArgs("/p%q", "/o", "/i.pptx", "pptx", "png")[0], "-env:UserInstallation=file:///p%25q");
  // A CSV source is read as UTF-8 with commas and double quotes, formulas as text.
  auto csv = ofcArgs("/w/profile", "/w/out", "/w/Zürich.csv", "csv", "pdf");
  ASSERT_EQ(csv.size(), 12u);
  EXPECT_EQ(csv[6], "--infilter=Text - txt - csv (StarCalc):44,34,76,1,,1033,true,false,,,,,false");
  EXPECT_EQ(csv[7], "--convert-to");
  EXPECT_EQ(csv[11], "/w/Zürich.csv");
}

// The copy LibreOffice reads carries the user's name (a sheet and its page header show it) only when
// the name cannot mean anything else to LibreOffice.
TEST(Office, CopyNames) {
  struct row {
    const char* source;
    const char* stem;
  } rows[] = {
      {"/home/u/Zürich 2024 (final).csv", "Zürich 2024 (final)"},
      {"/home/u/my report.docx", "my report"},
      {"/home/u/a.b.odt", "a.b"},
      {"/home/u/calendar.ics", "calendar"},
      {"/home/u/50%.csv", "document"},
      {"/home/u/a#b.docx", "document"},
      {"/home/u/what?.docx", "document"},
      {"/home/u/-env:x.docx", "document"},
      {"/home/u/.hidden.docx", "document"},
      {"/home/u/semi;colon.docx", "document"},
      {"/home/u/bad\xff.docx", "document"},
      {"/home/u/.docx", "document"},
  };
  for (const auto& r : rows) EXPECT_EQ(ofcCopyStem(r.source), r.stem) << r.source;
  EXPECT_EQ(ofcCopyStem("/home/u/" + std::string(101, 'a') + ".csv"), "document");
}

TEST(Office, RecordsOfTheStep) {
  registry().clearForTest();
  registerOfficeConverters();
  EXPECT_EQ(engineHints()["office"],
            "Install LibreOffice (free, https://www.libreoffice.org) to get exact conversions of Word, Excel and "
            "PowerPoint files");
  EXPECT_EQ(engineChecks().count("office"), 1u);
  registry().withRecords([](const std::vector<converter>& r) {
    EXPECT_EQ(r.size(), 15u);
    std::vector<std::string> tos;
    for (const auto& c : r) {
      tos.push_back(c.To);
      EXPECT_EQ(c.Engine, "office");
      EXPECT_EQ(c.Cost, 4);
      EXPECT_FALSE(c.Multi);
      // A format never converts to itself.
      EXPECT_EQ(std::count(c.From.begin(), c.From.end(), c.To), 0) << c.To;
      // Every format LibreOffice is given is one the link check knows how to read.
      for (const std::string& f : c.From) EXPECT_NE(ofcFormatOf(f), nullptr) << f;
    }
    EXPECT_EQ(tos, (std::vector<std::string>{"pdf", "docx", "odt", "rtf", "txt", "html", "pdf", "xlsx", "ods", "csv",
                                             "html", "pdf", "pptx", "odp", "png"}));
    if (r.size() == 15) {
      EXPECT_EQ(r[1].From, (std::vector<std::string>{"doc", "rtf", "odt", "wps"}));
      // The text of the documents the program reads itself is its own.
      EXPECT_EQ(r[4].From, (std::vector<std::string>{"doc", "wps"}));
      EXPECT_EQ(r[9].From, (std::vector<std::string>{"xlsx", "xls", "ods"}));
      EXPECT_EQ(r[9].Label, "first sheet, values only");
      EXPECT_EQ(r[14].From, (std::vector<std::string>{"pptx", "ppt", "odp"}));
      EXPECT_EQ(r[14].Label, "first slide as an image");
      EXPECT_EQ(r[0].Label, "exact page layout (LibreOffice)");
      EXPECT_EQ(r[5].Label, "formatting simplified");
    }
    return 0;
  });
  registry().clearForTest();
}

// A fake soffice below a private root, with PATH emptied, so that nothing real is found.
class OfficeFakes : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* p = std::getenv("PATH");
    savedPath = p ? std::optional<std::string>(p) : std::nullopt;
    ::setenv("PATH", (d / "path").c_str(), 1);
    ofcSetRootForTest(d.path);
    // The fakes leave their marks here; LibreOffice's sandbox shows it to them.
    sandboxShowAlsoForTest({d.path});
    ASSERT_TRUE(mkdirAll(d / "tmp"));
    // A package as small as a Word document can be: it passes the check of its kind.
    dxZipW z;
    z.deflate("[Content_Types].xml", "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>");
    z.deflate("word/document.xml", "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"/>");
    ASSERT_TRUE(writeFile(d / "my report.docx", z.bytes().value()));
    ctx.Tmp = d / "tmp";
  }
  void TearDown() override {
    if (savedPath) ::setenv("PATH", savedPath->c_str(), 1);
    else ::unsetenv("PATH");
    ofcSetRootForTest("");
    ofcSetLimitForTest(std::chrono::milliseconds(0));
    sandboxShowAlsoForTest({});
    sandboxLimitForTest(std::nullopt);
  }
  std::string soffice() const { return d / "usr/lib/libreoffice/program/soffice"; }
  // The script sees the arguments with $outdir, the output folder, and $in, the copy of the input.
  void fake(const std::string& body) {
    ASSERT_TRUE(writeFile(soffice(), "#!/bin/sh\nfor a in \"$@\"; do outdir=$in; in=$a; done\n" + body));
    ::chmod(soffice().c_str(), 0755);
  }
  tmpDir d;
  convCtx ctx;
  std::optional<std::string> savedPath;
};

TEST_F(OfficeFakes, FindingSoffice) {
  EXPECT_FALSE(ofcAvailable());
  EXPECT_EQ(ofcRun(ctx, d / "my report.docx", d / "out.pdf").error().text(), ofcHint());
  // Versions under /opt, highest first, after Debian's folder.
  for (const char* v : {"libreoffice7.6", "libreoffice24.2", "libreoffice7.10"}) {
    std::string p = d / (std::string("opt/") + v + "/program/soffice");
    ASSERT_TRUE(writeFile(p, "#!/bin/sh\n"));
    ::chmod(p.c_str(), 0755);
  }
  EXPECT_EQ(ofcCandidates(d.path), (std::vector<std::string>{soffice(), d / "opt/libreoffice24.2/program/soffice",
                                                             d / "opt/libreoffice7.10/program/soffice",
                                                             d / "opt/libreoffice7.6/program/soffice"}));
  EXPECT_EQ(ofcPath(), d / "opt/libreoffice24.2/program/soffice");
  fake("exit 0\n");
  EXPECT_EQ(ofcPath(), d / "opt/libreoffice24.2/program/soffice");  // the cached answer while it exists
  ASSERT_TRUE(removeAll(d / "opt"));
  EXPECT_EQ(ofcPath(), soffice());
  ASSERT_TRUE(removeAll(soffice()));
  EXPECT_FALSE(ofcAvailable());  // searched again, and nothing is there
  std::string onPath = d / "path/libreoffice";
  ASSERT_TRUE(writeFile(onPath, "#!/bin/sh\n"));
  ::chmod(onPath.c_str(), 0755);
  EXPECT_EQ(ofcPath(), onPath);
}

TEST_F(OfficeFakes, ResultUnderAnotherNameAndFailures) {
  // The input reaches it as our copy, beside its own profile folder and an existing output folder.
  fake("[ -d \"$outdir\" ] && [ -f \"$in\" ] || exit 3\n"
       "case \"$1\" in -env:UserInstallation=file://*/lo-*/profile) ;; *) exit 4;; esac\n"
       "cp \"$in\" \"$outdir/b.pdf\"; echo other > \"$outdir/a.pdf\"\n");
  std::vector<double> seen;
  ctx.Progress = [&](double f) { seen.push_back(f); };
  auto st = ofcRun(ctx, d / "my report.docx", d / "out.pdf");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(readFile(d / "out.pdf").value(), "other\n");  // the first by name
  EXPECT_EQ(seen, (std::vector<double>{0.1, 1}));

  fake("echo 'Error: source file could not be loaded' >&2\nexit 0\n");
  EXPECT_EQ(ofcRun(ctx, d / "my report.docx", d / "o2.pdf").error().text(),
            "LibreOffice could not convert this file: Error: source file could not be loaded");
  // What every run writes is left out of the reason, and our copy goes by the user's name.
  fake("echo 'Warning: failed to launch javaldx - java may not function correctly'\n"
       "echo \"convert $in -> $outdir/document.pdf using filter : writer_pdf_Export\"\n"
       "echo \"Error: could not read $in\" >&2\n");
  EXPECT_EQ(ofcRun(ctx, d / "my report.docx", d / "o2.pdf").error().text(),
            "LibreOffice could not convert this file: Error: could not read my report.docx");
  fake("exit 0\n");
  EXPECT_EQ(ofcRun(ctx, d / "my report.docx", d / "o3.pdf").error().text(),
            "LibreOffice could not convert this file: no output was written");
  fake("exit 5\n");
  EXPECT_EQ(ofcRun(ctx, d / "my report.docx", d / "o4.pdf").error().text(),
            "LibreOffice could not convert this file: exit status 5");
  // A result of another target does not count.
  fake("echo x > \"$outdir/document.odt\"\n");
  EXPECT_FALSE(ofcRun(ctx, d / "my report.docx", d / "o5.pdf"));
  EXPECT_FALSE(pathExists(d / "o5.pdf"));
}

// A file that is not of the kind its name says never reaches LibreOffice: it is refused in the words
// of the program's own reader of that kind. The older office formats are the exception: their
// programs save web pages, XML, RTF and packages under their names, so LibreOffice is asked.
TEST_F(OfficeFakes, FilesNotOfTheirKindAreRefused) {
  fake("/usr/bin/touch " + d / "ran" + "\necho x > \"$outdir/document.pdf\"\n");
  dxZipW other;
  other.deflate("notes.txt", "a ZIP file, but no office package");
  const std::string zip = other.bytes().value();
  const std::string ole("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  struct Case {
    const char* name;
    std::string bytes, error;  // error empty: it converts
  };
  const Case cases[] = {
      {"junk.docx", "not really a document", "not a valid .docx: Not a zip archive"},
      {"other.docx", zip, "not a valid .docx: [Content_Types].xml missing"},
      {"other.xlsx", zip, "not a valid xlsx file: [Content_Types].xml missing"},
      {"other.odt", zip, "not a valid .odt: content.xml missing"},
      {"junk.ods", "plain text", "not a valid ods file: Not a zip archive"},
      {"text.doc", "plain text", ""},
      {"zip.ppt", zip, "not a valid .ppt: a ZIP file that is no office document"},
      {"page.xls", "<html><body><table><tr><td>1</td></tr></table></body></html>", ""},
      {"letter.doc", "{\\rtf1\\ansi saved as doc}", ""},
      {"junk.rtf", "plain text", "not a valid .rtf: it does not begin with {\\rtf"},
      {"empty.xls", "", "not a valid .xls: the file is empty"},
      {"old.doc", ole + std::string(504, '\0'), ""},
      {"letter.rtf", "\xEF\xBB\xBF {\\rtf1\\ansi hello}", ""},
      {"table.csv", "a,b\n1,2\n", ""},
  };
  for (const auto& c : cases) {
    (void)removeAll(d / "ran");
    ASSERT_TRUE(writeFile(d / c.name, c.bytes));
    auto st = ofcRun(ctx, d / c.name, d / (std::string(c.name) + ".pdf"));
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
      EXPECT_TRUE(pathExists(d / "ran")) << c.name;
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text(), c.error) << c.name;
    EXPECT_FALSE(pathExists(d / "ran")) << c.name;
  }
  EXPECT_EQ(checkSourceKind(d / "none.docx", "docx").error().text().find("not a valid .docx: "), 0u);
  // A pipe under such a name is judged by what it holds at once, never waited on.
  ASSERT_EQ(::mkfifo((d / "pipe.rtf").c_str(), 0600), 0);
  EXPECT_EQ(checkSourceKind(d / "pipe.rtf", "rtf").error().text(), "not a valid .rtf: it does not begin with {\\rtf");
}

// What an older office file holds decides how the copy LibreOffice reads is looked through.
TEST_F(OfficeFakes, WhatAnOlderOfficeFileHolds) {
  dxZipW word, sheet, odt, other, broken;
  word.deflate("[content_types].xml",
               "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Override "
               "PartName=\"/word/document.xml\" ContentType=\"application/vnd.openxmlformats-officedocument."
               "wordprocessingml.document.main+xml\"/></Types>");
  sheet.deflate("[Content_Types].xml",
                "<Types><Override PartName=\"/xl/workbook.xml\" "
                "ContentType=\"application/vnd.ms-excel.sheet.macroEnabled.main+xml\"/></Types>");
  odt.store("mimetype", "application/vnd.oasis.opendocument.text");
  other.deflate("notes.txt", "no package");
  // Content types that are not XML name no package, whatever a forgiving reader would make of them.
  broken.deflate("[Content_Types].xml",
                 "<Types><Override PartName=\"/word/document.xml\" ContentType=\"application/vnd.openxmlformats-"
                 "officedocument.wordprocessingml.document.main+xml\"></Types>");
  const std::string ole = std::string(kOleSignature) + std::string(504, '\0');
  struct Case {
    const char* name;
    std::string bytes;
    const char* format;
  } cases[] = {
      {"old.doc", ole, "doc"},
      {"rtf.doc", "\xEF\xBB\xBF\r\n {\\rtf1 text}", "rtf"},
      {"word.doc", word.bytes().value(), "docx"},
      {"sheet.xls", sheet.bytes().value(), "xlsx"},
      {"text.wps", odt.bytes().value(), "odt"},
      {"zip.ppt", other.bytes().value(), "ppt"},
      {"broken.doc", broken.bytes().value(), "doc"},
      {"page.xls", "<html><body>a page</body></html>", "xls"},
      {"rtf.docx", "{\\rtf1 text}", "docx"},  // only the older names hold other formats
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(writeFile(d / c.name, c.bytes));
    EXPECT_EQ(officeContentFormat(d / c.name, fileExt(c.name)), c.format) << c.name;
  }
}

// An RTF file or a package saved under an older name is looked through as what it is: the copy
// LibreOffice reads loses its links; a web page, whose links cannot be read here, converts only where
// LibreOffice is kept from the user's files.
TEST_F(OfficeFakes, OlderNamesAreLookedThroughAsWhatTheyHold) {
  fake("/usr/bin/touch " + d / "ran" + "\n/bin/cp \"$in\" \"$outdir/result.pdf\"\n");
  struct restore {
    ~restore() { sandboxLimitForTest(std::nullopt); }
  } restoreAfter;
  ASSERT_TRUE(writeFile(d / "letter.doc",
                        "{\\rtf1\\ansi Dear reader{\\field{\\*\\fldinst INCLUDEPICTURE \"file:///home/u/secret.png\" "
                        "\\\\d}{\\fldrslt x}} end\\par}"));
  dxZipW pkg;
  pkg.deflate("[Content_Types].xml",
              "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Override "
              "PartName=\"/word/document.xml\" ContentType=\"application/vnd.openxmlformats-officedocument."
              "wordprocessingml.document.main+xml\"/></Types>");
  pkg.deflate("word\\document.xml",
              "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body><w:p><w:r>"
              "<w:t>Words</w:t></w:r></w:p></w:body></w:document>");
  pkg.deflate("word\\_rels\\document.xml.rels",
              "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
              "Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\" "
              "Target=\"file:///home/u/secret.pdf\" TargetMode=\"External\"/></Relationships>");
  ASSERT_TRUE(writeFile(d / "package.doc", pkg.bytes().value()));
  ASSERT_TRUE(writeFile(d / "page.xls", "<html><body><table><tr><td>1</td></tr></table></body></html>"));
  for (sandboxLevel level : {sandboxLevel::Full, sandboxLevel::Landlock}) {
    sandboxLimitForTest(level);
    if (sandboxAvailable() != level) continue;
    ASSERT_TRUE(ofcRun(ctx, d / "letter.doc", d / "letter.pdf"));
    std::string rtf = readFile(d / "letter.pdf").value_or("secret");
    EXPECT_EQ(rtf.find("secret"), std::string::npos) << rtf;
    EXPECT_NE(rtf.find("Dear reader"), std::string::npos) << rtf;
    ASSERT_TRUE(ofcRun(ctx, d / "package.doc", d / "package.pdf"));
    auto copy = dxZip::open(d / "package.pdf");
    ASSERT_TRUE(copy);
    // Written with the part names LibreOffice looks for.
    EXPECT_GE(copy->index("[Content_Types].xml"), 0);
    EXPECT_GE(copy->index("word/document.xml"), 0);
    EXPECT_EQ(copy->read("word/_rels/document.xml.rels").value_or("secret").find("secret"), std::string::npos);
    EXPECT_TRUE(ofcRun(ctx, d / "page.xls", d / "page.pdf"));
    for (const char* out : {"letter.pdf", "package.pdf", "page.pdf"}) ASSERT_TRUE(removeAll(d / out));
  }
  sandboxLimitForTest(sandboxLevel::NetworkOnly);
  (void)removeAll(d / "ran");
  auto st = ofcRun(ctx, d / "letter.doc", d / "letter2.pdf");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "letter.doc links to files outside it (file:///home/u/secret.png); LibreOffice cannot be "
                               "kept from them here (" + sandboxShortfall() + "), so it is not converted");
  st = ofcRun(ctx, d / "page.xls", d / "page2.pdf");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "LibreOffice cannot be kept from your other files here (" + sandboxShortfall() +
                                   "), and the links a .xls file may make to them cannot be checked: it is not converted");
  EXPECT_FALSE(pathExists(d / "ran"));
}

// LibreOffice reads a copy without the links to local files; where it cannot be kept from the
// user's files, a document with such links, or one whose links cannot be read, is refused before it
// starts, and a document without them converts.
TEST_F(OfficeFakes, LinksToLocalFiles) {
  fake("/usr/bin/touch " + d / "ran" + "\n/bin/cp \"$in\" \"$outdir/result.pdf\"\n");
  struct restore {
    ~restore() { sandboxLimitForTest(std::nullopt); }
  } restoreAfter;
  const std::string content =
      "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" xmlns:xlink=\"http://www.w3.org/1999/xlink\">"
      "<office:body><office:text><draw:frame><draw:image xlink:href=\"file:///home/u/secret.pdf\"/></draw:frame>"
      "</office:text></office:body></office:document-content>";
  dxZipW z;
  z.store("mimetype", "application/vnd.oasis.opendocument.text");
  z.deflate("content.xml", content);
  const std::string odt = z.bytes().value();
  ASSERT_TRUE(writeFile(d / "linked.odt", odt));
  const std::string ole = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(504, '\0');
  ASSERT_TRUE(writeFile(d / "old.doc", ole));

  // Kept from the user's files (bubblewrap, or Landlock where it is refused): converted.
  for (sandboxLevel level : {sandboxLevel::Full, sandboxLevel::Landlock}) {
    sandboxLimitForTest(level);
    if (sandboxAvailable() != level) continue;
    ASSERT_TRUE(ofcRun(ctx, d / "linked.odt", d / "linked.pdf"));
    auto copy = dxZip::open(d / "linked.pdf");
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->read("content.xml").value_or("secret").find("secret"), std::string::npos);
    EXPECT_EQ(readFile(d / "linked.odt").value(), odt);  // the user's file untouched
    EXPECT_TRUE(ofcRun(ctx, d / "old.doc", d / "old.pdf"));
    ASSERT_TRUE(removeAll(d / "linked.pdf"));
    ASSERT_TRUE(removeAll(d / "old.pdf"));
  }
  sandboxLimitForTest(sandboxLevel::NetworkOnly);
  (void)removeAll(d / "ran");
  auto st = ofcRun(ctx, d / "linked.odt", d / "linked2.pdf");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "linked.odt links to files outside it (file:///home/u/secret.pdf); LibreOffice cannot be kept "
                               "from them here (" + sandboxShortfall() + "), so it is not converted");
  st = ofcRun(ctx, d / "old.doc", d / "old2.pdf");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "LibreOffice cannot be kept from your other files here (" + sandboxShortfall() +
                                   "), and the links a .doc file may make to them cannot be checked: it is not converted");
  EXPECT_FALSE(pathExists(d / "ran"));
  EXPECT_FALSE(pathExists(d / "linked2.pdf"));
  // A document that links nothing converts all the same.
  st = ofcRun(ctx, d / "my report.docx", d / "report.pdf");
  EXPECT_TRUE(st) << st.error().text();
  EXPECT_TRUE(pathExists(d / "ran"));
}

TEST_F(OfficeFakes, AHangIsStoppedWithItsChildren) {
  // Like soffice, oosplash and soffice.bin: a script with a child of its own, both hanging. Inside
  // the sandbox they have other ids; they are told by their command lines.
  const std::string marker = "300." + std::to_string(::getpid());
  fake("/bin/sleep " + marker + " &\n/usr/bin/touch " + d / "started" + "\nwait\n");
  ofcSetLimitForTest(std::chrono::milliseconds(700));
  auto st = ofcRun(ctx, d / "my report.docx", d / "out.pdf");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "LibreOffice took longer than 0.7 seconds and was stopped");
  EXPECT_TRUE(pathExists(d / "started"));
  // A killed process still has to be scheduled to die: give a loaded machine a few seconds.
  auto goneSoon = [](const std::string& m) {
    for (int i = 0; i < 500 && socktest::markedRuns(m); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !socktest::markedRuns(m);
  };
  EXPECT_TRUE(goneSoon(marker));
  EXPECT_TRUE(goneSoon(soffice()));
  EXPECT_FALSE(pathExists(d / "out.pdf"));
}

TEST_F(OfficeFakes, CancelBeatsAWrittenResult) {
  // The result is there already when the job is stopped; the run still reports the stop.
  fake("echo x > \"$outdir/document.pdf\"\n/usr/bin/touch " + d / "started" + "\n/bin/sleep 300\n");
  ctx.Ctx = newCancel();
  std::thread stopper([&] {
    for (int i = 0; i < 1000 && !pathExists(d / "started"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ctx.Ctx->cancel();
  });
  auto st = ofcRun(ctx, d / "my report.docx", d / "out.pdf");
  stopper.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "cancelled");
  EXPECT_FALSE(pathExists(d / "out.pdf"));
}

TEST_F(OfficeFakes, NoMoreRunsThanCoresAtOnce) {
  // Each run marks itself in a folder while it works and writes down how many marks it saw.
  ASSERT_TRUE(mkdirAll(d / "marks"));
  fake("mkdir " + d / "marks" + "/$$\n/bin/ls " + d / "marks" + " | /usr/bin/wc -l >> " + d / "counts" +
       "\n/bin/sleep 0.3\nrmdir " + d / "marks" + "/$$\necho x > \"$outdir/document.pdf\"\n");
  const unsigned most = std::max(2u, usableCores());
  std::vector<Status> st(most + 3);
  std::vector<std::thread> ts;
  for (size_t i = 0; i < st.size(); ++i)
    ts.emplace_back([&, i] {
      convCtx own;
      own.Tmp = ctx.Tmp;
      st[i] = ofcRun(own, d / "my report.docx", d / ("out" + std::to_string(i) + ".pdf"));
    });
  for (auto& t : ts) t.join();
  for (auto& s : st) EXPECT_TRUE(s) << s.error().text();
  auto counts = split(trimSpace(readFile(d / "counts").value_or("")), "\n");
  ASSERT_EQ(counts.size(), st.size());
  for (auto& c : counts) EXPECT_LE(parseInt(trimSpace(c)).value_or(999), static_cast<long long>(most));
}

// The real LibreOffice, when it is installed.
class OfficeReal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ofcPath().empty()) GTEST_SKIP() << "LibreOffice (soffice) is not installed";
    if (!archtest::havePython()) GTEST_SKIP() << "python3 is missing";
  }
  // Runs one conversion in its own temporary folder, as the runner would.
  Status convert(const std::string& in, const std::string& out) { return archtest::runConverter(ofcRun, in, out, d.path); }
  tmpDir d;
};

constexpr const char* kMakeFixtures = R"(
import sys, zipfile
d = sys.argv[1]
W = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main'
R = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
with zipfile.ZipFile(d + '/letter.docx', 'w') as z:
    z.writestr('[Content_Types].xml', '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')
    z.writestr('_rels/.rels', '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="' + R + '/officeDocument" Target="word/document.xml"/></Relationships>')
    z.writestr('word/document.xml', '<?xml version="1.0"?><w:document xmlns:w="' + W + '"><w:body><w:p><w:r><w:t>Dear reader, caf\u00e9 au lait</w:t></w:r></w:p><w:p><w:r><w:t>Second paragraph</w:t></w:r></w:p></w:body></w:document>')
P = 'urn:oasis:names:tc:opendocument:xmlns:'
with zipfile.ZipFile(d + '/slides.odp', 'w') as z:
    z.writestr(zipfile.ZipInfo('mimetype'), 'application/vnd.oasis.opendocument.presentation')
    z.writestr('META-INF/manifest.xml', '<?xml version="1.0"?><manifest:manifest xmlns:manifest="' + P + 'manifest:1.0" manifest:version="1.2"><manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.presentation"/><manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/></manifest:manifest>')
    z.writestr('content.xml', '<?xml version="1.0"?><office:document-content xmlns:office="' + P + 'office:1.0" xmlns:draw="' + P + 'drawing:1.0" xmlns:text="' + P + 'text:1.0" xmlns:svg="' + P + 'svg-compatible:1.0" xmlns:presentation="' + P + 'presentation:1.0" office:version="1.2"><office:body><office:presentation>'
        + ''.join('<draw:page draw:name="s%d"><draw:frame svg:x="2cm" svg:y="2cm" svg:width="20cm" svg:height="5cm"><draw:text-box><text:p>Slide number %d</text:p></draw:text-box></draw:frame></draw:page>' % (i, i) for i in (1, 2))
        + '</office:presentation></office:body></office:document-content>')
open(d + '/broken.docx', 'wb').write(b'PK\x03\x04 this is no package at all')
)";

TEST_F(OfficeReal, DocumentsSheetsAndSlides) {
  py(kMakeFixtures, {d.path});
  // A spreadsheet of two sheets, made by LibreOffice from a workbook of ours.
  py(R"(
import sys, zipfile
d = sys.argv[1]
P = 'urn:oasis:names:tc:opendocument:xmlns:'
def sheet(name, rows):
    return '<table:table table:name="%s">' % name + ''.join('<table:table-row>' + ''.join('<table:table-cell office:value-type="string"><text:p>%s</text:p></table:table-cell>' % c for c in r) + '</table:table-row>' for r in rows) + '</table:table>'
with zipfile.ZipFile(d + '/book.ods', 'w') as z:
    z.writestr(zipfile.ZipInfo('mimetype'), 'application/vnd.oasis.opendocument.spreadsheet')
    z.writestr('META-INF/manifest.xml', '<?xml version="1.0"?><manifest:manifest xmlns:manifest="' + P + 'manifest:1.0" manifest:version="1.2"><manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.spreadsheet"/><manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/></manifest:manifest>')
    z.writestr('content.xml', '<?xml version="1.0"?><office:document-content xmlns:office="' + P + 'office:1.0" xmlns:table="' + P + 'table:1.0" xmlns:text="' + P + 'text:1.0" office:version="1.2"><office:body><office:spreadsheet>'
        + sheet('First', [['name', 'note'], ['Ann', 'says "hi", twice']]) + sheet('Second', [['other']]) + '</office:spreadsheet></office:body></office:document-content>')
)", {d.path});
  const std::string home = d / "home";
  ASSERT_TRUE(mkdirAll(home));
  const char* h = std::getenv("HOME");
  std::string savedHome = h ? h : "";
  ::setenv("HOME", home.c_str(), 1);  // LibreOffice's own profile would land here if it were touched

  struct job {
    std::string in, out;
    Status st{};
  };
  std::vector<job> jobs = {{d / "letter.docx", d / "letter.pdf"}, {d / "letter.docx", d / "letter.odt"},
                           {d / "letter.docx", d / "letter.rtf"}, {d / "letter.docx", d / "letter.txt"},
                           {d / "book.ods", d / "book.xls"},      {d / "slides.odp", d / "slides.png"},
                           {d / "slides.odp", d / "slides.pptx"}, {d / "broken.docx", d / "broken.pdf"}};
  // All at once: each run has its own profile, so none waits for another's lock, and the runs past
  // one per core wait their turn instead of all running out of time together.
  std::vector<std::thread> ts;
  for (auto& j : jobs) ts.emplace_back([&j, this] { j.st = convert(j.in, j.out); });
  for (auto& t : ts) t.join();
  for (size_t i = 0; i + 1 < jobs.size(); ++i) EXPECT_TRUE(jobs[i].st) << jobs[i].out << ": " << jobs[i].st.error().text();
  ASSERT_FALSE(jobs.back().st);
  // Refused before LibreOffice, which would have read it as text, in the words of the program's own reader.
  EXPECT_TRUE(jobs.back().st.error().text().starts_with("not a valid .docx: ")) << jobs.back().st.error().text();
  EXPECT_FALSE(pathExists(d / "broken.pdf"));
  // The spreadsheet made above, now an xls, gives its first sheet as CSV.
  auto csv = convert(d / "book.xls", d / "book.csv");
  if (savedHome.empty()) ::unsetenv("HOME");
  else ::setenv("HOME", savedHome.c_str(), 1);
  ASSERT_TRUE(csv) << csv.error().text();
  EXPECT_FALSE(pathExists(home + "/.config/libreoffice"));

  auto run = [](std::vector<std::string> argv) {
    ProcSpec s;
    s.argv = std::move(argv);
    auto r = runProcess(s);
    return r && r->status == 0 ? r->out : std::string("failed");
  };
  if (!findOnPath("qpdf").empty()) {
    EXPECT_NE(run({"qpdf", "--check", d / "letter.pdf"}), "failed");
  }
  std::string pdfText = findOnPath("pdftotext").empty() ? "" : run({"pdftotext", d / "letter.pdf", "-"});
  if (!pdfText.empty()) {
    EXPECT_NE(pdfText.find("Dear reader, caf\u00e9 au lait"), std::string::npos) << pdfText;
  }
  EXPECT_EQ(py("import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); print(z.read('mimetype').decode()); "
               "print('Second paragraph' in z.read('content.xml').decode())",
               {d / "letter.odt"}),
            "application/vnd.oasis.opendocument.text\nTrue\n");
  EXPECT_TRUE(readFile(d / "letter.rtf").value_or("").starts_with("{\\rtf1"));
  EXPECT_EQ(py("import sys; print(repr(open(sys.argv[1], encoding='utf-8-sig').read().split()))", {d / "letter.txt"}),
            "['Dear', 'reader,', 'café', 'au', 'lait', 'Second', 'paragraph']\n");
  EXPECT_EQ(py("import sys, csv; print(list(csv.reader(open(sys.argv[1], newline=''))))", {d / "book.csv"}),
            "[['name', 'note'], ['Ann', 'says \"hi\", twice']]\n");
  EXPECT_EQ(readFile(d / "book.csv").value_or("").find("other"), std::string::npos);  // the first sheet only
  EXPECT_EQ(py("import sys; b = open(sys.argv[1], 'rb').read(); print(b[:8] == b'\\x89PNG\\r\\n\\x1a\\n')", {d / "slides.png"}),
            "True\n");
  EXPECT_EQ(py(R"(
import sys, zipfile, re
z = zipfile.ZipFile(sys.argv[1])
slides = sorted(n for n in z.namelist() if re.fullmatch(r'ppt/slides/slide\d+\.xml', n))
print(len(slides), 'Slide number 1' in z.read(slides[0]).decode())
)", {d / "slides.pptx"}),
            "2 True\n");
}

// Files saved under an older name that hold another format convert as LibreOffice reads them: RTF
// and a package with backslashes and a lower-case content-types part as .doc, a web page and Excel's
// XML as .xls.
TEST_F(OfficeReal, OlderNamesHoldingOtherFormats) {
  if (!sandboxKeepsFiles()) GTEST_SKIP() << "no sandbox here, so web pages are refused: " << sandboxShortfall();
  py(kMakeFixtures, {d.path});
  py(R"(
import sys, zipfile
d = sys.argv[1]
src = zipfile.ZipFile(d + '/letter.docx')
with zipfile.ZipFile(d + '/package.doc', 'w') as z:
    for i in src.infolist():
        n = i.filename.replace('/', '\\')
        z.writestr('[content_types].xml' if n == '[Content_Types].xml' else n, src.read(i.filename))
)", {d.path});
  ASSERT_TRUE(writeFile(d / "letter.doc", "{\\rtf1\\ansi\\ansicpg1250{\\fonttbl{\\f0\\fcharset238 Arial;}}\\f0 "
                                          "Za\\'bf\\'f3\\'b3\\'e6 g\\'ea\\'9cl\\'b9 ja\\'9f\\'f1\\par}"));
  ASSERT_TRUE(writeFile(d / "page.xls", "<html><head><meta charset=\"utf-8\"></head><body><table><tr><td>name</td>"
                                        "<td>qty</td></tr><tr><td>tea</td><td>12</td></tr></table></body></html>"));
  ASSERT_TRUE(writeFile(d / "sheet.xls",
                        "<?xml version=\"1.0\"?>\n<?mso-application progid=\"Excel.Sheet\"?>\n<Workbook "
                        "xmlns=\"urn:schemas-microsoft-com:office:spreadsheet\" "
                        "xmlns:ss=\"urn:schemas-microsoft-com:office:spreadsheet\"><Worksheet ss:Name=\"S\"><Table><Row>"
                        "<Cell><Data ss:Type=\"String\">name</Data></Cell><Cell><Data ss:Type=\"String\">qty</Data></Cell>"
                        "</Row><Row><Cell><Data ss:Type=\"String\">tea</Data></Cell><Cell><Data ss:Type=\"Number\">12</Data>"
                        "</Cell></Row></Table></Worksheet></Workbook>"));
  struct job {
    std::string in, out, want;
    Status st{};
  };
  std::vector<job> jobs = {{d / "letter.doc", d / "letter.txt", "Zażółć gęślą jaźń"},
                           {d / "package.doc", d / "package.txt", "Dear reader, café au lait"},
                           {d / "page.xls", d / "page.csv", "\"name\",\"qty\"\n\"tea\",12"},
                           {d / "sheet.xls", d / "sheet.csv", "\"name\",\"qty\"\n\"tea\",12"}};
  std::vector<std::thread> ts;
  for (auto& j : jobs) ts.emplace_back([&j, this] { j.st = convert(j.in, j.out); });
  for (auto& t : ts) t.join();
  for (const auto& j : jobs) {
    ASSERT_TRUE(j.st) << j.in << ": " << j.st.error().text();
    std::string got = readFile(j.out).value_or("");
    if (got.starts_with("\xEF\xBB\xBF")) got.erase(0, 3);
    EXPECT_NE(got.find(j.want), std::string::npos) << j.in << ": " << got;
  }
}

// A document locked by a password is refused in words that say so, before LibreOffice would stop
// at it; the program's own reader of OpenDocument text says the same.
TEST_F(OfficeReal, LockedByAPassword) {
  if (std::string why = lockedtest::make(d.path); !why.empty()) GTEST_SKIP() << why;
  for (const char* ext : {"doc", "xls", "odt", "ods", "odp"}) {
    const std::string in = d / (std::string("locked.") + ext);
    auto st = convert(in, d / (std::string("locked-") + ext + ".pdf"));
    ASSERT_FALSE(st) << ext;
    EXPECT_EQ(st.error().text(), "this ." + std::string(ext) + " is protected by a password") << ext;
  }
  auto odt = dxReadODT(d / "locked.odt");
  ASSERT_FALSE(odt);
  EXPECT_EQ(odt.error().text(), "this .odt is protected by a password");
  EXPECT_TRUE(dxReadODT(d / "open.odt"));
}

// LibreOffice's instance socket in /tmp is its owner's alone even under the umask 000, at every level
// of confinement; what it writes for the user still gets the mode of a user's new file.
TEST_F(OfficeReal, InstanceSocketIsItsOwnersWhateverTheUmask) {
  py(kMakeFixtures, {d.path});
  struct restore {
    ~restore() { sandboxLimitForTest(std::nullopt); }
  } restoreAfter;
  int runs = 0;
  for (sandboxLevel level : {sandboxLevel::Full, sandboxLevel::Landlock, sandboxLevel::NetworkOnly, sandboxLevel::None}) {
    sandboxLimitForTest(level);
    if (sandboxAvailable() != level) continue;
    SCOPED_TRACE(int(level));
    ++runs;
    const std::string out = d / sfmt("out-%d.pdf", int(level));
    const mode_t mask = ::umask(0);
    std::atomic<bool> done{false};
    Status st;
    std::thread t([&] {
      st = convert(d / "letter.docx", out);
      done = true;
    });
    // Its processes are told by their home, a folder of this test's.
    std::map<std::string, mode_t> seen;
    while (!done) {
      for (const auto& path : socktest::unixSocketsOf("HOME=" + d.path + "/"))
        if (struct stat sb; ::lstat(path.c_str(), &sb) == 0) seen[path] = sb.st_mode & 07777;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    t.join();
    ::umask(mask);
    ASSERT_TRUE(st) << st.error().text();
    struct stat sb;
    ASSERT_EQ(::stat(out.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, userFileMode());
    // bubblewrap's /tmp is its own, out of sight; elsewhere the socket is in ours.
    if (level != sandboxLevel::Full) {
      EXPECT_FALSE(seen.empty()) << "no socket of LibreOffice's was seen";
    }
    for (const auto& [path, mode] : seen) {
      EXPECT_TRUE(path.starts_with("/tmp/")) << path;
      EXPECT_EQ(mode, 0700u) << path;
    }
  }
  EXPECT_GT(runs, 0);
}

// Documents that load pictures from a server (an ODT's linked picture; a DOCX's by an external
// relationship, and by a picture that names a hyperlink's relationship): LibreOffice never asks for
// them, in bubblewrap, under Landlock, and where neither holds and the network is there (the copy
// it reads has no remote links either), and the documents still convert.
TEST_F(OfficeReal, LinkedPicturesAreNotFetched) {
  testing::standInServer web;
  ASSERT_GT(web.port(), 0);
  py(R"(
import sys, zipfile
d, url = sys.argv[1], sys.argv[2]
P = 'urn:oasis:names:tc:opendocument:xmlns:'
with zipfile.ZipFile(d + '/linked.odt', 'w') as z:
    z.writestr(zipfile.ZipInfo('mimetype'), 'application/vnd.oasis.opendocument.text')
    z.writestr('META-INF/manifest.xml', '<?xml version="1.0"?><manifest:manifest xmlns:manifest="' + P + 'manifest:1.0" manifest:version="1.2"><manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.text"/><manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/></manifest:manifest>')
    z.writestr('content.xml', '<?xml version="1.0"?><office:document-content xmlns:office="' + P + 'office:1.0" xmlns:draw="' + P + 'drawing:1.0" xmlns:text="' + P + 'text:1.0" xmlns:svg="' + P + 'svg-compatible:1.0" xmlns:xlink="http://www.w3.org/1999/xlink" office:version="1.2"><office:body><office:text><text:p>Linked picture<draw:frame draw:name="p" svg:width="2cm" svg:height="2cm" text:anchor-type="as-char"><draw:image xlink:href="' + url + '/pic.png" xlink:type="simple" xlink:show="embed" xlink:actuate="onLoad"/></draw:frame></text:p></office:text></office:body></office:document-content>')
R = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
def blip(attr, rid):
    return ('<w:r><w:drawing><wp:inline><wp:extent cx="900000" cy="900000"/><wp:docPr id="1" name="p"/><a:graphic><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/picture">'
            '<pic:pic><pic:nvPicPr><pic:cNvPr id="1" name="p"/><pic:cNvPicPr/></pic:nvPicPr><pic:blipFill><a:blip %s="%s"/></pic:blipFill><pic:spPr><a:xfrm><a:off x="0" y="0"/>'
            '<a:ext cx="900000" cy="900000"/></a:xfrm><a:prstGeom prst="rect"/></pic:spPr></pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r>') % (attr, rid)
with zipfile.ZipFile(d + '/linked.docx', 'w') as z:
    z.writestr('[Content_Types].xml', '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')
    z.writestr('_rels/.rels', '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="' + R + '/officeDocument" Target="word/document.xml"/></Relationships>')
    z.writestr('word/_rels/document.xml.rels', '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="' + R + '/image" Target="' + url + '/image.png" TargetMode="External"/><Relationship Id="rId2" Type="' + R + '/hyperlink" Target="' + url + '/hyperlink.png" TargetMode="External"/></Relationships>')
    z.writestr('word/document.xml', '<?xml version="1.0"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" xmlns:r="' + R + '" xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture"><w:body><w:p><w:r><w:t>Linked pictures</w:t></w:r>' + blip('r:link', 'rId1') + blip('r:link', 'rId2') + '</w:p></w:body></w:document>')
)", {d.path, web.base()});
  struct restore {
    ~restore() { sandboxLimitForTest(std::nullopt); }
  } restoreAfter;
  for (sandboxLevel level : {sandboxLevel::Full, sandboxLevel::Landlock, sandboxLevel::None}) {
    sandboxLimitForTest(level);
    if (sandboxAvailable() != level) continue;
    for (const auto& [in, to] : {std::pair{"linked.odt", "pdf"}, {"linked.odt", "docx"}, {"linked.docx", "pdf"}, {"linked.docx", "odt"}}) {
      const std::string out = d / (std::to_string(int(level)) + "-" + in + "." + to);
      auto st = convert(d / in, out);
      EXPECT_TRUE(st) << in << " to " << to << ": " << st.error().text();
    }
    EXPECT_EQ(web.seen(), std::vector<std::string>{}) << int(level);
  }
}

// The fixtures of linked_docs.py: documents that link the user's other files.
std::string linkedDocs() {
  const char* src = std::getenv("MQ_SOURCE_DIR");
  return src ? std::string(src) + "/convert/testdata/linked_docs.py" : "";
}
Json checkLinked(const std::string& out, const std::string& secretPng) {
  auto j = jsonDecode(py(readFile(linkedDocs()).value_or(""), {"check", out, secretPng}));
  return j ? *j : Json();
}

// Documents that link the user's other files by file URL and by absolute path (an ODT's linked
// pictures, a DOCX's r:link and INCLUDEPICTURE, an RTF's INCLUDEPICTURE), converted to PDF and the
// other writer formats: nothing of those files reaches the output, none is even opened, nothing is
// asked of the network, and the picture in the document's own package still shows. The sandbox
// holds alone too (the links left in the copy); and where there is no sandbox such a document is
// refused, with the reason.
TEST_F(OfficeReal, LinkedLocalFilesNeverReachTheOutput) {
  if (linkedDocs().empty()) GTEST_SKIP() << "MQ_SOURCE_DIR is not set (run through ctest)";
  if (!sandboxKeepsFiles()) GTEST_SKIP() << "no sandbox here: " << sandboxShortfall();
  struct restore {
    ~restore() {
      ofcStripLinksForTest(true);
      sandboxLimitForTest(std::nullopt);
    }
  } restoreAfter;
  testing::standInServer web;
  ASSERT_GT(web.port(), 0);
  py(readFile(linkedDocs()).value(), {"make", d.path, web.base()});
  const std::string secretPdf = d / "home/secret.pdf", secretPng = d / "known.png";
  // The checker compares with a copy: the user's own file is watched from here on.
  ASSERT_TRUE(copyFile(d / "home/secret.png", secretPng));
  testing::openWatch watch({secretPdf, d / "home/secret.png"});
  ASSERT_TRUE(watch.ok());
  struct job {
    std::string in, out;
    Status st{};
  };
  auto runAll = [&](std::vector<job>& jobs) {
    std::vector<std::thread> ts;
    for (auto& j : jobs) ts.emplace_back([&j, this] { j.st = convert(j.in, j.out); });
    for (auto& t : ts) t.join();
  };
  // In bubblewrap's sandbox, and under Landlock where bubblewrap is refused.
  for (sandboxLevel level : {sandboxLevel::Full, sandboxLevel::Landlock}) {
    sandboxLimitForTest(level);
    if (sandboxAvailable() != level) continue;
    const std::string tag = level == sandboxLevel::Full ? "bwrap" : "landlock";
    std::vector<job> stripped, bare;
    // Every writer format in bubblewrap; under Landlock one of each kind (LibreOffice starts slower
    // there, and a loaded machine must not take the time limit for a leak).
    using pairs = std::initializer_list<std::pair<const char*, const char*>>;
    const pairs all = {{"linked.odt", "pdf"},  {"linked.odt", "docx"}, {"linked.odt", "rtf"}, {"linked.docx", "pdf"},
                       {"linked.docx", "odt"}, {"linked.rtf", "pdf"},  {"linked.rtf", "odt"}, {"linked.rtf", "docx"}};
    const pairs some = {{"linked.odt", "docx"}, {"linked.docx", "pdf"}, {"linked.rtf", "odt"}};
    for (auto [in, to] : level == sandboxLevel::Full ? all : some)
      stripped.push_back({d / ("docs/" + std::string(in)), d / ("out-" + tag + "/" + std::string(in) + "." + to)});
    for (auto [in, to] : std::initializer_list<std::pair<const char*, const char*>>{
             {"linked.odt", "pdf"}, {"linked.docx", "odt"}, {"linked.rtf", "pdf"}})
      bare.push_back({d / ("docs/" + std::string(in)), d / ("bare-" + tag + "/" + std::string(in) + "." + to)});
    ASSERT_TRUE(mkdirAll(d / ("out-" + tag)));
    ASSERT_TRUE(mkdirAll(d / ("bare-" + tag)));
    runAll(stripped);
    ofcStripLinksForTest(false);
    runAll(bare);
    ofcStripLinksForTest(true);
    for (auto* set : {&stripped, &bare})
      for (auto& j : *set) {
        ASSERT_TRUE(j.st) << j.out << ": " << j.st.error().text();
        Json c = checkLinked(j.out, secretPng);
        EXPECT_EQ(c["secretText"], false) << j.out;
        EXPECT_EQ(c["secretPicture"], false) << j.out;
        EXPECT_EQ(c["ownPicture"], true) << j.out;
        // The copy LibreOffice read named none of them any more.
        if (set == &stripped) {
          EXPECT_EQ(c["secretPath"], false) << j.out;
        }
      }
    EXPECT_EQ(watch.opened(), std::vector<std::string>{}) << tag;
    EXPECT_EQ(web.seen(), std::vector<std::string>{}) << tag;
  }

  // Without the sandbox a document that links local files is not converted, and says why.
  sandboxLimitForTest(sandboxLevel::NetworkOnly);
  for (const char* in : {"linked.odt", "linked.docx", "linked.rtf"}) {
    auto st = convert(d / (std::string("docs/") + in), d / (std::string("out/refused-") + in + ".pdf"));
    ASSERT_FALSE(st) << in;
    EXPECT_NE(st.error().text().find(std::string(in) + " links to files outside it (file://" + d.path + "/home/secret."),
              std::string::npos)
        << st.error().text();
    EXPECT_NE(st.error().text().find("LibreOffice cannot be kept from them here"), std::string::npos) << st.error().text();
    EXPECT_FALSE(pathExists(d / (std::string("out/refused-") + in + ".pdf")));
  }
  sandboxLimitForTest(std::nullopt);
  EXPECT_EQ(watch.opened(), std::vector<std::string>{});
}

// A UTF-8 CSV keeps its accents through LibreOffice, and its page names the user's file.
TEST_F(OfficeReal, CsvInUtf8NamedAsTheUsersFile) {
  if (findOnPath("pdftotext").empty()) GTEST_SKIP() << "pdftotext is missing (poppler-utils)";
  ASSERT_TRUE(writeFile(d / "Städte.csv", "city,n,f\nZürich,1,=1+2\n\"Genève, CH\",2,x\n"));
  auto st = convert(d / "Städte.csv", d / "Städte.pdf");
  ASSERT_TRUE(st) << st.error().text();
  ProcSpec s;
  s.argv = {"pdftotext", "-layout", d / "Städte.pdf", "-"};
  auto r = runProcess(s);
  ASSERT_TRUE(r && r->status == 0);
  for (const char* want : {"Zürich", "Genève, CH", "Städte", "=1+2"}) EXPECT_NE(r->out.find(want), std::string::npos) << want << "\n" << r->out;
  EXPECT_EQ(r->out.find("document"), std::string::npos) << r->out;
  EXPECT_EQ(r->out.find("Ã"), std::string::npos) << r->out;
}

// The text cells of a CSV reach LibreOffice as text: leading zeros, long digit strings, numbers
// written with a trailing zero, dates and words keep their form in its workbook (read back by
// openpyxl) and on its page (pdftotext); plain numbers stay numbers.
TEST_F(OfficeReal, CsvTextCellsStayText) {
  if (!archtest::havePython()) GTEST_SKIP() << "python3 is missing";
  if (py("import openpyxl; print(1)") != "1\n") GTEST_SKIP() << "openpyxl is missing (python3-openpyxl)";
  ASSERT_TRUE(writeFile(d / "codes.csv", "code,account,price,amount,flag,day,n\n"
                                         "007,12345678901234567890,1.50,3.25,TRUE,2023-03-15,42\n"));
  auto x = convert(d / "codes.csv", d / "codes.xlsx");
  ASSERT_TRUE(x) << x.error().text();
  EXPECT_EQ(py("import sys, openpyxl\nws = openpyxl.load_workbook(sys.argv[1]).active\n"
               "print([(c.value, c.data_type) for c in ws[2]])",
               {d / "codes.xlsx"}),
            "[('007', 's'), ('12345678901234567890', 's'), ('1.50', 's'), (3.25, 'n'), ('TRUE', 's'), "
            "('2023-03-15', 's'), (42, 'n')]\n");
  if (findOnPath("pdftotext").empty()) GTEST_SKIP() << "pdftotext is missing (poppler-utils)";
  auto p = convert(d / "codes.csv", d / "codes.pdf");
  ASSERT_TRUE(p) << p.error().text();
  ProcSpec s;
  s.argv = {"pdftotext", "-layout", d / "codes.pdf", "-"};
  auto r = runProcess(s);
  ASSERT_TRUE(r && r->status == 0);
  for (const char* want : {"007", "12345678901234567890", "1.50", "2023-03-15", "TRUE"})
    EXPECT_NE(r->out.find(want), std::string::npos) << want << "\n" << r->out;
}

// A workbook whose formulas were saved without their values (as openpyxl writes them) is computed
// by LibreOffice on its own routes: the page shows the results.
TEST_F(OfficeReal, FormulasWithoutSavedValuesAreComputed) {
  if (!archtest::havePython()) GTEST_SKIP() << "python3 is missing";
  if (py("import openpyxl; print(1)") != "1\n") GTEST_SKIP() << "openpyxl is missing (python3-openpyxl)";
  if (findOnPath("pdftotext").empty()) GTEST_SKIP() << "pdftotext is missing (poppler-utils)";
  py("import openpyxl, sys\nwb = openpyxl.Workbook(); ws = wb.active\nws.append(['a', 'b', 'product'])\n"
     "ws.append([1234, 5678, '=A2*B2'])\nws['D1'] = '=SUM(A2:B2)'\nwb.save(sys.argv[1])",
     {d / "formulas.xlsx"});
  auto st = convert(d / "formulas.xlsx", d / "formulas.pdf");
  ASSERT_TRUE(st) << st.error().text();
  ProcSpec s;
  s.argv = {"pdftotext", "-layout", d / "formulas.pdf", "-"};
  auto r = runProcess(s);
  ASSERT_TRUE(r && r->status == 0);
  for (const char* want : {"7006652", "6912"}) EXPECT_NE(r->out.find(want), std::string::npos) << want << "\n" << r->out;
}

// A CSV in Windows-1252 or UTF-16, with a byte order mark or with semicolons, reaches LibreOffice as
// the program reads it: pdftotext finds its words whole, each cell apart, and no mark.
TEST_F(OfficeReal, CsvInAnyEncodingReachesLibreOfficeAsRead) {
  if (findOnPath("pdftotext").empty()) GTEST_SKIP() << "pdftotext is missing (poppler-utils)";
  const std::string utf8 = "name,city\nAnna,Z\xC3\xBCrich\n\"Lee, J\",Gen\xC3\xA8ve\n";
  // UTF-8 of the Basic Multilingual Plane as UTF-16 code units.
  auto utf16 = [](std::string_view s, bool be) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
      unsigned c = static_cast<unsigned char>(s[i]);
      unsigned u = c < 0x80 ? c : c < 0xE0 ? (c & 0x1F) << 6 | (s[i + 1] & 0x3F)
                                           : (c & 0x0F) << 12 | (s[i + 1] & 0x3F) << 6 | (s[i + 2] & 0x3F);
      i += c < 0x80 ? 1 : c < 0xE0 ? 2 : 3;
      char hi = char(u >> 8), lo = char(u & 0xFF);
      out += be ? std::string{hi, lo} : std::string{lo, hi};
    }
    return out;
  };
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"cp1252.csv", "name,city\nAnna,Z\xFCrich\n\"Lee, J\",Gen\xE8ve\n"},
      {"utf16le.csv", "\xFF\xFE" + utf16(utf8, false)},
      {"utf16be.csv", "\xFE\xFF" + utf16(utf8, true)},
      {"utf16-unmarked.csv", utf16(utf8, false)},
      {"semicolons.csv", "name;city\nAnna;Z\xC3\xBCrich\n\"Lee, J\";Gen\xC3\xA8ve\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(writeFile(d / c.name, c.bytes));
    const std::string pdf = d / (std::string(c.name) + ".pdf");
    auto st = convert(d / c.name, pdf);
    ASSERT_TRUE(st) << st.error().text();
    ProcSpec s;
    s.argv = {"pdftotext", "-layout", pdf, "-"};
    auto r = runProcess(s);
    ASSERT_TRUE(r && r->status == 0);
    for (const char* want : {"name", "city", "Z\xC3\xBCrich", "Gen\xC3\xA8ve", "Lee, J"})
      EXPECT_NE(r->out.find(want), std::string::npos) << want << "\n" << r->out;
    for (const char* bad : {"\xEF\xBF\xBD", "\xC3\x83", "\xEF\xBB\xBF", ";", "name,city"})
      EXPECT_EQ(r->out.find(bad), std::string::npos) << bad << "\n" << r->out;
  }
}

// The real program through the bridge harness: the targets the Convert screen gets, and six office
// jobs started at once, each with its own profile.
TEST(OfficeHarness, TargetsAndJobsAtOnce) {
  kxtest::Harness h;
  if (h.kxcall.empty()) GTEST_SKIP() << "the bridge harness is not built (MQ_BIN_DIR/kxcall)";
  if (ofcPath().empty()) GTEST_SKIP() << "LibreOffice (soffice) is not installed";
  if (!archtest::havePython()) GTEST_SKIP() << "python3 is missing";
  // Six offices on fresh profiles, two at a time on two cores: minutes on a loaded machine.
  h.waitSeconds = 600;
  tmpDir d;
  py(kMakeFixtures, {d.path});
  const std::string out = d / "out";
  std::string lines = "[\"kxConvTargets\", \"docx\"]\n";
  for (const char* to : {"pdf", "odt", "rtf", "txt"}) lines += kxtest::convStart({d / "letter.docx"}, to, out);
  lines += kxtest::convStart({d / "slides.odp"}, "pptx", out);
  lines += kxtest::convStart({d / "broken.docx"}, "pdf", out);
  std::string err;
  std::string res = h.run(lines, err);
  auto outs = split(res, "\n");
  ASSERT_GE(outs.size(), 1u) << res << err;
  auto targets = jsonDecode(outs[0]);
  ASSERT_TRUE(targets && targets->is_array()) << outs[0];
  std::map<std::string, Json> byTo;
  for (auto& t : *targets) byTo[t["to"].get<std::string>()] = t;
  EXPECT_FALSE(byTo.count("docx"));
  for (const char* to : {"pdf", "odt", "rtf", "txt"}) {
    ASSERT_TRUE(byTo.count(to)) << to;
    // The text is the program's own reading of the document.
    EXPECT_EQ(byTo[to]["engines"], std::string(to) == "txt" ? Json() : Json::array({"office"})) << to;
    EXPECT_EQ(byTo[to]["steps"].size(), 2u) << to;
  }
  auto jobs = kxtest::jobResults(err);
  ASSERT_EQ(jobs.size(), 6u) << err;
  int job = 0;
  for (const char* to : {"pdf", "odt", "rtf", "txt"}) {
    auto& r = jobs[++job][d / "letter.docx"];
    EXPECT_EQ(r["ok"], true) << to << ": " << r.dump();
    EXPECT_EQ(r["out"], out + "/letter." + to);
  }
  EXPECT_EQ(jobs[5][d / "slides.odp"]["ok"], true) << jobs[5][d / "slides.odp"].dump();
  auto& broken = jobs[6][d / "broken.docx"];
  EXPECT_EQ(broken["ok"], false);
  EXPECT_TRUE(broken.value("error", std::string()).starts_with("not a valid .docx: ")) << broken.dump();
  EXPECT_FALSE(pathExists(out + "/broken.pdf"));
  EXPECT_EQ(py("import sys, zipfile; print(zipfile.ZipFile(sys.argv[1]).testzip())", {out + "/slides.pptx"}), "None\n");
  EXPECT_EQ(readFile(out + "/letter.txt").value_or("").find("Second paragraph") != std::string::npos, true);
  // LibreOffice's own profile in the home folder stays untouched.
  EXPECT_FALSE(pathExists(h.home + "/.config/libreoffice"));
}


// Word documents in Central European, Japanese and Greek, saved by LibreOffice from RTF as those
// Windows write it: the program's text and Markdown of each hold LibreOffice's own reading of it,
// word for word.
TEST(OfficeHarness, WordDocumentsInOtherScripts) {
  kxtest::Harness h;
  if (h.kxcall.empty()) GTEST_SKIP() << "the bridge harness is not built (MQ_BIN_DIR/kxcall)";
  if (ofcPath().empty()) GTEST_SKIP() << "LibreOffice (soffice) is not installed";
  h.waitSeconds = 600;
  tmpDir d;
  struct script {
    const char* name;
    int cp, charset;
    const char* text;
  } scripts[] = {{"polish", 1250, 238, "Zażółć gęślą jaźń"},
                 {"japanese", 932, 128, "こんにちは ソフト 世界"},
                 {"greek", 1253, 161, "Καλημέρα κόσμε"}};
  ProcSpec save;
  save.argv = {ofcPath(), "-env:UserInstallation=file://" + d / "profile", "--headless", "--convert-to", "doc",
               "--outdir", d.path};
  for (const auto& s : scripts) {
    std::string body;
    const std::string bytes = convertCharset(s.text, codePageCharset(s.cp), "UTF-8", "?").value_or("");
    for (char c : bytes) {
      const auto b = static_cast<unsigned char>(c);
      body += b >= 0x80 || c == '\\' || c == '{' || c == '}' ? sfmt("\\'%02x", b) : std::string(1, c);
    }
    ASSERT_TRUE(writeFile(d / (std::string(s.name) + ".rtf"),
                          sfmt("{\\rtf1\\ansi\\ansicpg%d\\deff0{\\fonttbl{\\f0\\fnil\\fcharset%d Font;}}\\f0 %s\\par}", s.cp,
                               s.charset, body)));
    save.argv.push_back(d / (std::string(s.name) + ".rtf"));
  }
  save.env = {"HOME=" + d.path};
  save.timeout = std::chrono::seconds(240);
  auto saved = runProcess(save);
  ASSERT_TRUE(saved && saved->status == 0) << (saved ? saved->errTail : saved.error().text());
  // LibreOffice's own reading of each Word document.
  ProcSpec read = save;
  read.argv = {ofcPath(), "-env:UserInstallation=file://" + d / "profile", "--headless", "--convert-to",
               "txt:Text (encoded):UTF8", "--outdir", d / "lo"};
  std::string lines;
  for (const auto& s : scripts) {
    read.argv.push_back(d / (std::string(s.name) + ".doc"));
    for (const char* to : {"txt", "md"}) lines += kxtest::convStart({d / (std::string(s.name) + ".doc")}, to, d / "out");
  }
  auto lo = runProcess(read);
  ASSERT_TRUE(lo && lo->status == 0) << (lo ? lo->errTail : lo.error().text());
  std::string err;
  h.run(lines, err);
  using testing::words;
  for (const auto& s : scripts) {
    auto theirs = words(readFile(d / ("lo/" + std::string(s.name) + ".txt")).value_or(""));
    EXPECT_EQ(theirs, words(s.text)) << s.name;
    for (const char* to : {"txt", "md"}) {
      auto ours = readFile(d / ("out/" + std::string(s.name) + "." + to));
      ASSERT_TRUE(ours) << s.name << " to " << to << ": " << err;
      EXPECT_EQ(words(*ours), theirs) << s.name << " to " << to;
    }
  }
}

// The same documents through the real program, as the Convert screen starts them: nothing of the
// user's other files in any output, none opened, nothing asked of the network; and a contact list
// in UTF-8 reaches its PDF through CSV with its accents, its page named after the user's file.
TEST(OfficeHarness, LinkedDocumentsAndTextInUtf8) {
  kxtest::Harness h;
  if (h.kxcall.empty()) GTEST_SKIP() << "the bridge harness is not built (MQ_BIN_DIR/kxcall)";
  if (ofcPath().empty()) GTEST_SKIP() << "LibreOffice (soffice) is not installed";
  if (!archtest::havePython()) GTEST_SKIP() << "python3 is missing";
  if (linkedDocs().empty()) GTEST_SKIP() << "MQ_SOURCE_DIR is not set (run through ctest)";
  if (!sandboxKeepsFiles()) GTEST_SKIP() << "no sandbox here: " << sandboxShortfall();
  h.waitSeconds = 600;
  tmpDir d;
  testing::standInServer web;
  ASSERT_GT(web.port(), 0);
  py(readFile(linkedDocs()).value(), {"make", d.path, web.base()});
  ASSERT_TRUE(writeFile(d / "docs/Adressen.vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Anna Müller\r\n"
                                                   "ADR:;;Bahnhofstrasse 1;Zürich;;8001;Schweiz\r\nEND:VCARD\r\n"));
  const std::string secretPng = d / "known.png";
  // The checker compares with a copy: the user's own file is watched from here on.
  ASSERT_TRUE(copyFile(d / "home/secret.png", secretPng));
  testing::openWatch watch({d / "home/secret.pdf", d / "home/secret.png"});
  ASSERT_TRUE(watch.ok());
  const std::string out = d / "out";
  struct conv {
    const char *in, *to;
  } convs[] = {{"linked.odt", "pdf"}, {"linked.docx", "pdf"}, {"linked.rtf", "docx"}, {"linked.odt", "docx"},
               {"Adressen.vcf", "pdf"}};
  std::string lines;
  for (const auto& c : convs) lines += kxtest::convStart({d / (std::string("docs/") + c.in)}, c.to, out + "/" + c.to);
  std::string err;
  h.run(lines, err);
  auto jobs = kxtest::jobResults(err);
  ASSERT_EQ(jobs.size(), std::size(convs)) << err;
  int job = 0;
  for (const auto& c : convs) {
    auto& r = jobs[++job][d / (std::string("docs/") + c.in)];
    ASSERT_EQ(r["ok"], true) << c.in << " -> " << c.to << ": " << r.dump();
    const std::string file = r["out"].get<std::string>();
    if (std::string_view(c.in).ends_with(".vcf")) continue;
    Json k = checkLinked(file, secretPng);
    EXPECT_EQ(k["secretText"], false) << file;
    EXPECT_EQ(k["secretPicture"], false) << file;
    EXPECT_EQ(k["secretPath"], false) << file;
    EXPECT_EQ(k["ownPicture"], true) << file;
  }
  EXPECT_EQ(watch.opened(), std::vector<std::string>{});
  EXPECT_EQ(web.seen(), std::vector<std::string>{});
  if (!findOnPath("pdftotext").empty()) {
    ProcSpec s;
    s.argv = {"pdftotext", "-layout", out + "/pdf/Adressen.pdf", "-"};
    auto r = runProcess(s);
    ASSERT_TRUE(r && r->status == 0);
    for (const char* want : {"Zürich", "Müller", "Adressen"}) EXPECT_NE(r->out.find(want), std::string::npos) << want << "\n" << r->out;
    for (const char* not_ : {"Ã", "document", "step"}) EXPECT_EQ(r->out.find(not_), std::string::npos) << not_ << "\n" << r->out;
  }
}

}  // namespace
}  // namespace mq
