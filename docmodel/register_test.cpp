/*
 * Tests the document converters at two levels. The DocConverters fixture fills the in-process
 * registry, looks up a run by its source and target and calls it directly on small inputs. The
 * DocHarness fixture drives the real program through the bridge harness with batches of requests,
 * then reads results back by job number and source path. Those tests also have python, pandoc,
 * LibreOffice and epubcheck read the written files, and skip peers that are not installed. Job
 * numbers follow the order of the convStart calls in a batch, so inserting one shifts the numbers
 * used in later checks.
 */
#include "docmodel/register.h"

#include <gtest/gtest.h>

#include <set>

#include "base/file.h"
#include "base/ole_testutil.h"
#include "base/proc.h"
#include "base/zipwrite.h"
#include "convcore/converter.h"
#include "docmodel/pdf_testutil.h"
#include "tools/kxcall/harness.h"

namespace mq {
namespace {

// Gives each test a freshly filled registry and a temporary folder of its own. The registry is
// shared by the whole test process, which is why it is cleared both before and after.
class DocConverters : public ::testing::Test {
 protected:
  // Clearing comes before registering, so that leftovers of another test cannot shift the
  // positions that RegisteredInOrder and MissingSourceFails depend on. No printer is passed, so
  // html to pdf is absent.
  void SetUp() override {
    registry().clearForTest();
    registerDocConverters();
    auto d = makeTempDir("dxreg");
    ASSERT_TRUE(d);
    dir = *d;
  }
  // Leaves the registry empty for tests of other fixtures in the same process.
  void TearDown() override {
    removeAll(dir);
    registry().clearForTest();
  }
  // Runs the registered converter from -> to on a source with these bytes.
  // source: the user's file the conversion started from, when the input is an intermediate.
  Result<std::string> convert(const std::string& from, const std::string& to, const std::string& name,
                              const std::string& bytes, const std::string& source = "") {
    // The input goes straight into the test's folder, the result into its out folder. This helper
    // does not create out, so the conversion relies on the writer for that.
    std::string in = dir + "/" + name, out = dir + "/out/result." + to;
    EXPECT_TRUE(writeFile(in, bytes));
    convRun run;
    // The run is copied out of the records so that it can be called after withRecords has
    // returned. The pair is matched on the first source extension, and if two records matched, the
    // later one would win.
    registry().withRecords([&](const std::vector<converter>& recs) {
      for (const auto& c : recs)
        if (c.From[0] == from && c.To == to) run = c.Run;
      return 0;
    });
    // An unknown pair comes back as an error, not as a test failure, so a caller has to check the
    // result before using it.
    if (!run) return fail("no such converter");
    convCtx ctx;
    // Without an explicit source the input counts as the user's own file. The deck test passes
    // another name to play a conversion whose input is an intermediate.
    ctx.Source = source.empty() ? in : source;
    auto st = run(ctx, in, out);
    if (!st) return fail(st.error());
    // Returns the bytes of the written file, so the comparisons cover what reached the disk.
    return readFile(out);
  }
  std::string dir;
};

// Pins order, cost, label and engine of the registered rows together. Adding, moving or
// relabelling a row in registerDocConverters means changing the list here too.
TEST_F(DocConverters, RegisteredInOrder) {
  std::vector<std::string> got;
  registry().withRecords([&](const std::vector<converter>& recs) {
    // Each record becomes one line such as "md>html 1 lossless builtin", so a mismatch prints as
    // readable text.
    for (const auto& c : recs)
      got.push_back(c.From[0] + ">" + c.To + " " + std::to_string(c.Cost) + " " + c.Label + " " + c.Engine);
    return 0;
  });
  // The list ends with pdf to html. The html to pdf row is missing because SetUp registers without
  // a printer, and a row without a run is skipped.
  std::vector<std::string> want = {
      "md>html 1 lossless builtin",  "html>md 3 formatting simplified builtin", "md>txt 4 text only builtin",
      "txt>md 1 lossless builtin",   "html>txt 5 text only builtin",           "txt>html 2 lossless builtin",
      "docx>html 3 formatting simplified (headers, footers and comments left out) builtin",
      "docx>txt 5 text only (headers, footers and comments left out) builtin",
      "html>docx 3 formatting simplified builtin", "md>docx 3 formatting simplified builtin",
      "txt>docx 3 lossless builtin",
      "rtf>html 4 formatting simplified builtin", "rtf>txt 5 text only builtin",
      "html>rtf 4 formatting simplified builtin", "txt>rtf 4 lossless builtin",
      "odt>html 3 formatting simplified (headers, footers and comments left out) builtin",
      "odt>txt 5 text only (headers, footers and comments left out) builtin",
      "html>odt 3 formatting simplified builtin", "md>odt 3 formatting simplified builtin",
      "txt>odt 3 lossless builtin",
      "epub>html 3 formatting simplified builtin", "epub>txt 5 text only builtin",
      "epub>md 4 formatting simplified builtin", "html>epub 3 formatting simplified builtin",
      "md>epub 3 formatting simplified builtin", "txt>epub 3 lossless builtin",
      "docx>md 4 formatting simplified (headers, footers and comments left out) builtin",
      "odt>md 4 formatting simplified (headers, footers and comments left out) builtin",
      "rtf>md 5 formatting simplified builtin", "pptx>txt 5 text only (comments left out) builtin",
      "pptx>md 4 text only (comments left out) builtin",
      "pdf>txt 5 text only builtin",
      "pdf>md 5 text only builtin",   "pdf>html 4 text only builtin"};
  EXPECT_EQ(got, want);
}

// Plain text as the source: line ends, empty input, titles and the split into paragraphs.
TEST_F(DocConverters, TextCases) {
  // The CRLFs become LF and the three at the end shrink to one, while the asterisks stay unescaped
  // because textToMD copies the text as it is.
  auto md = convert("txt", "md", "n.txt", "a *b*\r\nc\r\n\r\n\r\n");
  ASSERT_TRUE(md);
  EXPECT_EQ(*md, "a *b*\nc\n");
  // Empty input still gets the final line feed that textToMD adds after its stripping loop.
  EXPECT_EQ(*convert("txt", "md", "empty.txt", ""), "\n");
  // The title comes from the file name without its extension, space included. The empty text gives
  // a body with no paragraph in it.
  auto page = convert("txt", "html", "My notes.txt", "");
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("<title>My notes</title>"), std::string::npos);
  EXPECT_NE(page->find("<body>\n</body>"), std::string::npos);
  // A single line feed turns into a break inside the paragraph, and a blank line starts a new one.
  auto page2 = convert("txt", "html", "x.txt", "one\ntwo\n\nthree");
  EXPECT_NE(page2->find("<p>one<br/>two</p>\n<p>three</p>\n"), std::string::npos) << *page2;
}

// Markdown and HTML in both directions and down to text, with the title rules, heading ids,
// footnotes, list markers and the decoding of HTML bytes.
TEST_F(DocConverters, MarkdownAndHTML) {
  // The title is the heading's text with the emphasis marks gone, and the id is the same text in
  // lower case with a hyphen for the space: "Big *day*" gives "Big day" and "big-day".
  auto page = convert("md", "html", "doc.md", "# Big *day*\n\n- [x] done\n\nNote[^1]\n\n[^1]: n\n");
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("<title>Big day</title>"), std::string::npos);
  EXPECT_NE(page->find("<h1 id=\"big-day\">"), std::string::npos);
  EXPECT_NE(page->find("role=\"doc-endnotes\""), std::string::npos);
  // Without a heading the title falls back to the base name of the file.
  EXPECT_NE(convert("md", "html", "plain.md", "text")->find("<title>plain</title>"), std::string::npos);

  // The text keeps list numbers and quote marks but drops the heading's hash, as the result is
  // rendered from the parsed page and not copied from the source.
  EXPECT_EQ(*convert("md", "txt", "t.md", "# H\n\n1. a\n2. b\n\n> q\n"), "H\n\n1. a\n2. b\n\n> q\n");
  // The title element is not part of the text, so "x" must not appear in the result.
  EXPECT_EQ(*convert("html", "txt", "p.html", "<title>x</title><p>a</p><ul><li>b</li></ul>"), "a\n\n- b\n");
  // The exact comparison also fixes the blank lines between blocks and the dash used for bullets.
  EXPECT_EQ(*convert("html", "md", "p.html", "<h2>T</h2><ul><li>a</li></ul><ol><li>b</li></ol>"),
            "## T\n\n- a\n\n1. b\n");
  // Windows-1252 sources are decoded.
  EXPECT_EQ(*convert("html", "txt", "w.html", "<p>caf\xE9</p>"), "caf\xC3\xA9\n");
}

// A deck without slides says so in the words of the user's own kind of file, whatever it became on
// its way (LibreOffice makes pptx of ppt).
TEST_F(DocConverters, AnEmptyDeckIsToldByItsOwnKind) {
  // The package holds a single part, a presentation whose slide list is empty. That is enough for
  // the reader to get as far as finding no slides.
  dxZipW z;
  z.deflate("ppt/presentation.xml", "<p:presentation xmlns:p='p'><p:sldIdLst/></p:presentation>");
  const std::string empty = *z.bytes();
  for (const char* to : {"txt", "md"}) {
    // The source defaults to empty.pptx here, so deckRun finds the extension pptx and leaves the
    // reader's message alone.
    auto own = convert("pptx", to, "empty.pptx", empty);
    ASSERT_FALSE(own);
    EXPECT_EQ(own.error().text(), "no slides found in this .pptx");
    // Nothing is ever written at deck.ppt. The path serves only for its extension, which deckRun
    // puts into the message in place of pptx.
    auto made = convert("pptx", to, "empty.pptx", empty, dir + "/deck.ppt");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text(), "no slides found in this .ppt");
  }
}

// Links to the user's other files leave in a word-processor file as the text wrote them, never as
// this machine's paths; a book holds no file of the user's, so there they are text alone (a
// reading system refuses a link out of the book). Web links are unchanged. Python's zipfile reads
// the packages.
TEST_F(DocConverters, LocalLinksStayAsWritten) {
  // The targets cover a sibling file, a folder path with an escaped space and a fragment, a web
  // address and a path that climbs out of the folder. The escape %20 has to survive as written.
  const std::string md = "See [other](other.md), [part](notes/x%20y.md#p), [web](https://example.org/a) and "
                         "[up](../up.md).\n";
  // One source goes through the three mdPackage rows, whose writers get the input's folder and
  // could therefore leak it into the package.
  for (const char* to : {"docx", "odt", "epub"}) {
    auto out = convert("md", to, "links.md", md);
    ASSERT_TRUE(out) << to << ": " << out.error().text();
    ProcSpec ps;
    // Python prints the contents of all package entries joined together, so the searches below
    // cover relationship parts as well as the main text. Undecodable bytes are replaced, not
    // treated as an error.
    ps.argv = {"/usr/bin/python3", "-c",
               "import sys, zipfile\n"
               "z = zipfile.ZipFile(sys.argv[1])\n"
               "print(''.join(z.read(n).decode('utf-8', 'replace') for n in z.namelist()))\n",
               dir + "/out/result." + to};
    auto r = runProcess(ps);
    ASSERT_TRUE(r && r->status == 0) << to;
    const std::string& all = r->out;
    // Neither a file scheme nor the temporary folder may show up anywhere in the package, since
    // either would reveal a local path.
    EXPECT_EQ(all.find("file:"), std::string::npos) << to;
    EXPECT_EQ(all.find(dir), std::string::npos) << to;
    const bool book = std::string_view(to) == "epub";
    // The quotes are part of the search, so a hit means an attribute value and not running text.
    // The comparison with !book demands the links in docx and odt and forbids them in epub.
    for (const char* want : {"\"other.md\"", "\"notes/x%20y.md#p\"", "\"../up.md\""})
      EXPECT_EQ(all.find(want) != std::string::npos, !book) << to << (book ? " has " : " lacks ") << want;
    EXPECT_NE(all.find("\"https://example.org/a\""), std::string::npos) << to;
    if (book) {
      // The words of the dropped links must remain in the sentence, with the commas between them.
      EXPECT_NE(all.find("See other, part, "), std::string::npos);
    }
  }
  // The page keeps resolving them for the viewer.
  auto page = convert("md", "html", "links.md", md);
  // For the same source the page has to contain file links, so the two behaviours are held apart
  // in one test.
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("href=\"file://"), std::string::npos);
}

// A source that cannot be read has to fail before anything is written. For html to md the read
// comes first and the write last, so no output file may exist afterwards.
TEST_F(DocConverters, MissingSourceFails) {
  convRun run;
  registry().withRecords([&](const std::vector<converter>& recs) {
    // Index 1 is the html to md row, by the fixed order that RegisteredInOrder checks.
    run = recs[1].Run;
    return 0;
  });
  convCtx ctx;
  EXPECT_FALSE(run(ctx, dir + "/missing.html", dir + "/out.md"));
  EXPECT_FALSE(pathExists(dir + "/out.md"));
}


// A package made by hand: its main part named through the package relationship (a decoy sits at
// the usual name), a German heading style, a HYPERLINK field, a hidden run and a list style.
const char* kHandDocx = R"(
import sys, zipfile
W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" ' \
    'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"'
R = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships/'
def run(t, props=''):
    return '<w:r>%s<w:t xml:space="preserve">%s</w:t></w:r>' % (props, t)
def fld(c):
    return '<w:r><w:fldChar w:fldCharType="%s"/></w:r>' % c
body = ('<w:p><w:pPr><w:pStyle w:val="berschrift2"/></w:pPr>' + run('Kapitel zwei') + '</w:p>'
        '<w:p>' + run('see ') + fld('begin') +
        '<w:r><w:instrText> HYPERLINK "https://example.org/f" </w:instrText></w:r>' + fld('separate') +
        run('click') + fld('end') + run('secret', '<w:rPr><w:vanish w:val="0"/></w:rPr>') + run(' and ') +
        '<w:hyperlink r:id="rId5">' + run('rel link', '<w:rPr><w:u w:val="single"/></w:rPr>') + '</w:hyperlink>'
        '</w:p>'
        '<w:p><w:pPr><w:pStyle w:val="ListBullet"/></w:pPr>' + run('bullet item') + '</w:p>')
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('[Content_Types].xml', '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>')
    z.writestr('_rels/.rels', '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
               '<Relationship Id="rId1" Type="' + R + 'officeDocument" Target="/word/document2.xml"/></Relationships>')
    z.writestr('word/document.xml', '<w:document %s><w:body><w:p>%s</w:p></w:body></w:document>' % (W, run('DECOY')))
    z.writestr('word/document2.xml', '<w:document %s><w:body>%s</w:body></w:document>' % (W, body))
    z.writestr('word/_rels/document2.xml.rels',
               '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
               '<Relationship Id="rId5" Type="' + R + 'hyperlink" Target="https://example.org/r" TargetMode="External"/>'
               '</Relationships>')
    z.writestr('word/styles.xml', '<w:styles %s>'
               '<w:style w:type="paragraph" w:styleId="berschrift2"><w:name w:val="\u00dcberschrift 2"/></w:style>'
               '<w:style w:type="paragraph" w:styleId="ListBullet"><w:name w:val="List Bullet"/></w:style>'
               '</w:styles>' % W)
with zipfile.ZipFile(sys.argv[2], 'w') as z:
    z.writestr('word/other.xml', '<x/>')
open(sys.argv[3], 'wb').write(b'this is not a zip archive')
import zlib, struct
def c(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))
open(sys.argv[4], 'wb').write(b'\x89PNG\r\n\x1a\n' + c(b'IHDR', struct.pack('>IIBBBBB', 2, 2, 8, 2, 0, 0, 0)) +
    c(b'IDAT', zlib.compress(b'\0' + b'\xff\0\0' * 2 + b'\0' + b'\0\0\xff' * 2)) + c(b'IEND', b''))
)";

// Runs a program and returns its standard output. A failure comes back as text too, starting with
// "could not run: " or "failed: ", so a comparison with the expected output, often an empty
// string, fails and shows the reason at once.
std::string runTool(std::vector<std::string> argv, const std::string& cwd = "") {
  ProcSpec ps;
  ps.argv = std::move(argv);
  ps.cwd = cwd;
  // Starting LibreOffice or pandoc can be slow, so the limit is generous; it still keeps a hanging
  // tool from blocking the test run.
  ps.timeout = std::chrono::seconds(180);
  auto r = runProcess(ps);
  if (!r) return "could not run: " + r.error().text();
  if (r->status != 0) return "failed: " + r->errTail;
  return r->out;
}

// The targets of one kxConvTargets answer among names that the program reaches in one step, each
// followed by its label when withLabel is set.
std::set<std::string> oneStep(const std::string& answer, const std::set<std::string>& names, bool withLabel) {
  // An answer that is not a JSON array gives an empty set, so the caller's comparison fails and
  // prints the raw answer beside it.
  std::set<std::string> to;
  auto j = jsonDecode(answer);
  if (!j || !j->is_array()) return to;
  for (auto& t : *j) {
    std::string name = t["to"].get<std::string>();
    // The steps list names both ends of the route, so two entries mean one conversion. A route
    // such as md, html, rtf has three and is left out.
    if (t["steps"].size() == 2 && names.count(name))
      to.insert(withLabel ? name + " " + t["label"].get<std::string>() : name);
  }
  return to;
}

// The results of the conversion jobs one harness run reported.
struct JobResults {
  // Results are keyed by job number, then by the source path exactly as it was given to convStart.
  // The harness's error stream is what they are parsed from, and it is kept to explain a missing
  // result.
  std::map<int, std::map<std::string, Json>> jobs;
  std::string err;
  explicit JobResults(const std::string& e) : jobs(kxtest::jobResults(e)), err(e) {}
  // An unknown job or source gives a null Json, not an exception, so callers can test is_object
  // and report the problem themselves.
  Json result(int job, const std::string& in) {
    auto& rs = jobs[job];
    return rs.count(in) ? rs[in] : Json();
  }
  // The output of a conversion that must have succeeded.
  std::string okOut(int job, const std::string& in) {
    // Checks success and then reads the file the program says it wrote. After a failure it returns
    // an empty string, so the caller's checks go on and fail with the job's error already printed.
    Json r = result(job, in);
    EXPECT_TRUE(r.is_object() && r["ok"] == true) << in << ": " << (r.is_object() ? r.dump() : err);
    auto got = r.is_object() ? readFile(r.value("out", std::string())) : Result<std::string>(fail("no result"));
    return got ? *got : std::string();
  }
  // A conversion that must have failed with this message.
  void refused(int job, const std::string& in, const std::string& msg) {
    // The message must match in full. The assertion ends just this helper when there is no result;
    // the calling test carries on.
    Json r = result(job, in);
    ASSERT_TRUE(r.is_object()) << in << ": " << err;
    EXPECT_EQ(r["ok"], false) << in;
    EXPECT_EQ(r["error"], msg) << in;
  }
};

// The real program through the bridge harness, with the hand-made Word packages, a damaged one and
// a picture made by python in a folder of the test's own.
class DocHarness : public ::testing::Test {
 protected:
  // Skips when the harness or python is missing, since neither the program nor the fixtures are
  // available then. Otherwise it makes the folder and the four files of the python script.
  void SetUp() override {
    if (h.kxcall.empty()) GTEST_SKIP() << "the bridge harness is not built (MQ_BIN_DIR/kxcall)";
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is missing, so the fixtures cannot be made";
    auto made = makeTempDir("dxharness");
    ASSERT_TRUE(made);
    d = *made;
    out = d + "/out";
    // The order of the paths is the script's argv order: the complete package, the one without a
    // main document, the damaged one and the picture. An empty output means that the script ran
    // without error.
    ASSERT_EQ(runTool({"/usr/bin/python3", "-c", kHandDocx, d + "/hand.docx", d + "/nodoc.docx", d + "/broken.docx",
                       d + "/pic.png"}),
              "");
  }
  void TearDown() override {
    // The folder name is still empty when SetUp skipped before making it, and then there is
    // nothing to remove.
    if (!d.empty()) (void)removeAll(d);
  }
  // The harness, then the test's folder and the place for results inside it. The out path is only
  // a name at first; SetUp does not create it.
  kxtest::Harness h;
  std::string d, out;
};

// The real program through the bridge harness: the Convert screen's targets, whole conversion jobs
// to and from Word documents and from PDF, with peers checking what we write.
TEST_F(DocHarness, WordAndPDFThroughTheProgram) {
  // Covers the structures that are looked for again after each trip through Word: headings,
  // emphasis, a link, nested and numbered lists, a table and a picture.
  ASSERT_TRUE(writeFile(d + "/notes.md", "# Notes\n\nSome *emphasis* and a [link](https://example.com/x).\n\n"
                                         "## Lists\n\n- one\n- two\n  - nested\n\n1. first\n2. second\n\n"
                                         "| a | b |\n|---|---|\n| 1 | 2 |\n\n![a picture](pic.png)\n"));
  using pdftest::text;
  // The last number before the words falls by 12 from line to line, from 700 to 688 to 676, and
  // then by 36 to 640. The wide gap is where the expected output starts a new paragraph.
  std::string page1 = text(10, 72, 700, "First line of the") + text(10, 72, 688, "paragraph, infor-") +
                      text(10, 72, 676, "mation joined") + text(10, 72, 640, "# Not a heading_x");
  // The second and third lines are 12 apart and hold characters that mean something in Markdown,
  // "1." and asterisks. The Markdown output has to join the lines and escape both.
  std::string page2 = text(14, 72, 700, "Page two") + text(10, 72, 680, "1. an item") + text(10, 72, 668, "a *star*");
  ASSERT_TRUE(writeFile(d + "/two.pdf", pdftest::makePDF({page1, page2})));
  // The page draws a filled rectangle and shows no text, so the reader finds nothing to extract.
  ASSERT_TRUE(writeFile(d + "/scan.pdf", pdftest::makePDF({"0 0 1 rg 10 10 100 100 re f\n"})));
  // Both tools are optional in this test; their checks are skipped when they are not on the path.
  bool pandoc = !findOnPath("pandoc").empty();
  std::string soffice = findOnPath("soffice");
  std::vector<std::string> fromWord = {d + "/hand.docx", d + "/nodoc.docx", d + "/broken.docx"};
  // With pandoc present, a Word file made by another program joins the batch. It is built from the
  // same Markdown, so the same structures can be expected.
  if (pandoc) {
    ASSERT_EQ(runTool({"pandoc", "notes.md", "-o", "pandoc.docx"}, d), "");
    fromWord.push_back(d + "/pandoc.docx");
  }
  std::string err;
  // The five target questions come first and are answered by the first five output lines. The
  // conversions after them are jobs 1 to 5: Markdown to Word, Word to Markdown, then PDF to text,
  // Markdown and page.
  std::string res = h.run(std::string("[\"kxConvTargets\", \"docx\"]\n[\"kxConvTargets\", \"md\"]\n"
                                      "[\"kxConvTargets\", \"html\"]\n[\"kxConvTargets\", \"txt\"]\n"
                                      "[\"kxConvTargets\", \"pdf\"]\n") +
                              kxtest::convStart({d + "/notes.md"}, "docx", out) +
                              kxtest::convStart(fromWord, "md", out) +
                              kxtest::convStart({d + "/two.pdf", d + "/scan.pdf"}, "txt", out + "/txt") +
                              kxtest::convStart({d + "/two.pdf", d + "/scan.pdf"}, "md", out + "/md") +
                              kxtest::convStart({d + "/scan.pdf"}, "html", out + "/html"),
                          err);
  auto outs = split(res, "\n");
  // The checks below index outs directly, so too few lines must stop the test here.
  ASSERT_GE(outs.size(), 5u) << res << err;
  // The direct document targets of each source with their labels (the screen lists them by cost).
  auto direct = [&](size_t k) { return oneStep(outs[k], {"html", "txt", "md", "docx"}, true); };
  using S = std::set<std::string>;
  // The set comparison is exact within the four names passed to oneStep. Targets such as epub are
  // not among them and do not disturb it.
  EXPECT_EQ(direct(0), (S{"html formatting simplified (headers, footers and comments left out)",
                          "txt text only (headers, footers and comments left out)",
                          "md formatting simplified (headers, footers and comments left out)"})) << outs[0];
  // The labels are those of the rows in registerDocConverters, so a changed label has to be
  // changed here too.
  EXPECT_EQ(direct(1), (S{"html lossless", "txt text only", "docx formatting simplified"})) << outs[1];
  // html to txt is the document's text, not the text of a table taken out of it.
  EXPECT_EQ(direct(2), (S{"md formatting simplified", "docx formatting simplified", "txt text only"})) << outs[2];
  // Plain text loses nothing on its way to these three, hence the same label on each.
  EXPECT_EQ(direct(3), (S{"md lossless", "html lossless", "docx lossless"})) << outs[3];
  // PDF can be read but no Word target is reachable in one step, so docx must be missing from the
  // set.
  EXPECT_EQ(direct(4), (S{"txt text only", "md text only", "html text only"})) << outs[4];

  JobResults jr(err);

  // Markdown to Word: the entries in their order, read by python, pandoc and LibreOffice.
  std::string ours = d + "/out/notes.docx";
  // The returned text is not needed; the call is there to check that job 1 succeeded before the
  // file is opened by others.
  jr.okOut(1, d + "/notes.md");
  // Parts outside word/media must parse as XML. The second column is the zip method: 8 is deflate
  // and 0 is stored, so the PNG, compressed already, goes in as it is. The comparison also fixes
  // the order of the entries, with the content types first.
  EXPECT_EQ(runTool({"/usr/bin/python3", "-c",
                     "import sys, zipfile, xml.dom.minidom\n"
                     "z = zipfile.ZipFile(sys.argv[1])\n"
                     "assert z.testzip() is None\n"
                     "for i in z.infolist():\n"
                     "    if not i.filename.startswith('word/media/'): xml.dom.minidom.parseString(z.read(i))\n"
                     "    print(i.filename, i.compress_type)\n",
                     ours}),
            "[Content_Types].xml 8\n_rels/.rels 8\ndocProps/core.xml 8\ndocProps/app.xml 8\nword/document.xml 8\n"
            "word/styles.xml 8\nword/numbering.xml 8\nword/_rels/document.xml.rels 8\nword/media/image1.png 0\n");
  if (pandoc) {
    // Pandoc's JSON names the structures it recognized, so finding "BulletList" proves a real
    // list, which a search for the words alone would not.
    std::string j = runTool({"pandoc", "-f", "docx", "-t", "json", ours});
    for (const char* want : {"\"Header\"", "\"BulletList\"", "\"OrderedList\"", "\"Table\"", "https://example.com/x",
                             "\"Image\"", "nested"})
      EXPECT_NE(j.find(want), std::string::npos) << want << " in " << j.substr(0, 400);
  }
  // LibreOffice opens it and saves it as its own DOCX, which the program reads back below.
  std::string loDocx = d + "/lo/notes.docx";
  if (!soffice.empty()) {
    // A profile inside the test's folder keeps the run apart from the user's own LibreOffice
    // settings and from an instance that is already open.
    std::string r = runTool({soffice, "-env:UserInstallation=file://" + d + "/profile", "--headless", "--convert-to",
                             "docx:MS Word 2007 XML", "--outdir", d + "/lo", ours});
    // Success is judged by the file, with the tool's output shown as the reason when it is
    // missing.
    EXPECT_TRUE(isRegular(loDocx)) << r;
  }

  // Word to Markdown.
  std::string hand = jr.okOut(2, d + "/hand.docx");
  // DECOY must not appear, as the main part is found through the relationship and not by its usual
  // name. The style named with the German word for heading gives level 2, the field and the
  // relationship both become links, and the list style gives a bullet.
  EXPECT_EQ(hand, "## Kapitel zwei\n\nsee [click](https://example.org/f) and [rel link](https://example.org/r)\n\n"
                  "- bullet item\n")
      << hand;
  // The package without a main document opens as a zip and fails later than the damaged one, so
  // the two messages tell the stages apart.
  jr.refused(2, d + "/nodoc.docx", "no document.xml in this .docx");
  jr.refused(2, d + "/broken.docx", "not a valid .docx: Not a zip archive");
  EXPECT_FALSE(pathExists(out + "/nodoc.md"));
  EXPECT_FALSE(pathExists(out + "/broken.md"));
  // Shared by the three ways back from Word to Markdown: pandoc's file, our own, and LibreOffice's
  // copy of ours. The picture has to come back embedded as a data address.
  const std::vector<const char*> structures = {"# Notes", "## Lists", "*emphasis*", "[link](https://example.com/x)",
                                               "- one", "nested", "1. first", "| a", "![a picture](data:image/png;base64,"};
  if (pandoc) {
    std::string md = jr.okOut(2, d + "/pandoc.docx");
    for (const char* want : structures) EXPECT_NE(md.find(want), std::string::npos) << want << " in\n" << md;
  }

  // PDF: exact lines and paragraphs; the picture-only file fails for every target and leaves nothing.
  EXPECT_EQ(jr.okOut(3, d + "/two.pdf"),
            "First line of the\nparagraph, infor-\nmation joined\n\n# Not a heading_x\n\nPage two\n\n1. an item\na *star*\n");
  // Unlike the text target, which keeps the lines, Markdown joins them into paragraphs and removes
  // the hyphen at the break, so "infor-" and "mation" become "information". Characters that would
  // start a heading, a list or emphasis are escaped.
  EXPECT_EQ(jr.okOut(4, d + "/two.pdf"),
            "First line of the paragraph, information joined\n\n\\# Not a heading\\_x\n\nPage two\n\n"
            "1\\. an item a \\*star\\*\n");
  // Jobs 3, 4 and 5 also held the picture-only file. In 3 and 4 its failure must not spoil
  // two.pdf, which was converted in the same job.
  for (int job : {3, 4, 5})
    jr.refused(job, d + "/scan.pdf", "this PDF has no text that can be extracted (it may be scanned images)");
  for (const char* gone : {"/txt/scan.txt", "/md/scan.md", "/html/scan.html"}) EXPECT_FALSE(pathExists(out + gone));

  // Our package, and LibreOffice's copy of it, read back by the program; its Word text in the viewer.
  std::string err2;
  // A second run is needed because these inputs are products of the first and of LibreOffice. Its
  // jobs are counted from 1 again. LibreOffice's copy is always requested, but its result is
  // looked at only if the tool is installed.
  std::string res2 = h.run("[\"kxLoad\", " + kxtest::quote(ours) + "]\n" + kxtest::convStart({ours}, "md", out + "/back") +
                               kxtest::convStart({loDocx}, "md", out + "/lo"),
                           err2);
  // The answer to kxLoad is the first line, as it was the first request.
  auto loaded = jsonDecode(split(res2, "\n")[0]);
  ASSERT_TRUE(loaded && loaded->is_object()) << res2 << err2;
  EXPECT_EQ((*loaded)["kind"], "docx");
  std::string shown = loaded->value("text", std::string());
  for (const char* want : {"Notes", "emphasis", "nested", "first"}) EXPECT_NE(shown.find(want), std::string::npos) << shown;
  // From here on the job numbers refer to the second run.
  jr = JobResults(err2);
  // The full circle: Markdown to our Word file and back must keep each of the structures.
  std::string back = jr.okOut(1, ours);
  for (const char* want : structures) EXPECT_NE(back.find(want), std::string::npos) << want << " in\n" << back;
  if (!soffice.empty()) {
    std::string lo = jr.okOut(2, loDocx);
    for (const char* want : structures) EXPECT_NE(lo.find(want), std::string::npos) << want << " in\n" << lo;
  }
}

// Books, decks, OpenDocument and Rich Text through the real program: the Convert screen's targets,
// fixtures written by pandoc and LibreOffice read back, and what we write checked by epubcheck,
// pandoc and LibreOffice.
TEST_F(DocHarness, BooksSlidesOpenDocumentAndRichText) {
  // Pandoc writes the book, deck and document fixtures, so without it the whole test is skipped
  // and not just some checks.
  if (findOnPath("pandoc").empty()) GTEST_SKIP() << "pandoc is missing, so the book and deck fixtures cannot be made";
  // The two chapters link to each other, which shows whether links still work once the parts of
  // the book are merged into one page. The script line is there to prove that it does not reach
  // the page.
  ASSERT_TRUE(writeFile(d + "/book.md", "---\ntitle: The Test Book\n---\n\n# Alpha {#alpha}\n\n"
                                        "First chapter with a [link to beta](#beta) and *emphasis*.\n\n"
                                        "![a picture](pic.png)\n\n- one\n- two\n  - nested\n\n# Beta {#beta}\n\n"
                                        "Back to [alpha](#alpha).\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n"
                                        "<script>alert(1)</script>\n"));
  // The title block, the two headings and the notes block are expected back as three numbered
  // slides and a notes line.
  ASSERT_TRUE(writeFile(d + "/deck.md", "---\ntitle: The Deck\n---\n\n# Results\n\n- point one\n    - sub point\n"
                                        "- point two\n\n::: notes\nSay this\n:::\n\n# Figures\n\n| k | v |\n|---|---|\n"
                                        "| x | 1 |\n"));
  ASSERT_TRUE(writeFile(d + "/report.md", "# Report\n\nSome **bold** text and a [site](https://example.org/).\n\n"
                                          "- outer\n    - inner\n- outer two\n\n1. first\n2. second\n"));
  // The source for the files we write ourselves; it has a nested list, a table and a picture,
  // which the readers below look for.
  ASSERT_TRUE(writeFile(d + "/ours.md", "# Our Book\n\n## First\n\nSome *words* here.\n\n- a\n  - b\n\n## Second\n\n"
                                        "| x | y |\n|---|---|\n| 1 | 2 |\n\n![a picture](pic.png)\n"));
  ASSERT_TRUE(writeFile(d + "/page.html", "<html><head><title>Page</title></head><body><h1>Page title</h1>"
                                          "<p>alpha <b>beta</b> gamma</p><ul><li>one<ul><li>two</li></ul></li></ul>"
                                          "<table><tr><th>h</th></tr><tr><td>cell</td></tr></table></body></html>"));
  // Plain text under three package extensions, so that each reader has to name its own kind in the
  // error.
  ASSERT_TRUE(writeFile(d + "/zip.epub", "not a zip"));
  ASSERT_TRUE(writeFile(d + "/zip.pptx", "not a zip"));
  ASSERT_TRUE(writeFile(d + "/zip.odt", "not a zip"));
  ASSERT_EQ(runTool({"pandoc", "book.md", "-o", "book.epub"}, d), "");
  ASSERT_EQ(runTool({"pandoc", "deck.md", "-o", "deck.pptx"}, d), "");
  ASSERT_EQ(runTool({"pandoc", "report.md", "-o", "report.odt"}, d), "");
  std::string soffice = findOnPath("soffice");
  std::string profile = "-env:UserInstallation=file://" + d + "/profile";
  // The damaged files share a job with the good ones, so the job has to carry on after a failure.
  std::vector<std::string> toMD = {d + "/book.epub", d + "/deck.pptx", d + "/report.odt", d + "/zip.epub",
                                   d + "/zip.pptx", d + "/zip.odt"};
  if (!soffice.empty()) {
    // The output is ignored and the file's existence is checked instead. The RTF is then added as
    // one more source of the same job.
    runTool({soffice, profile, "--headless", "--convert-to", "rtf", "--outdir", d + "/lo", d + "/report.odt"});
    EXPECT_TRUE(isRegular(d + "/lo/report.rtf"));
    toMD.push_back(d + "/lo/report.rtf");
  }
  std::string err;
  // Seven target questions, answered in outs 0 to 6 in the order epub, odt, rtf, pptx, md, html,
  // txt. The jobs that follow are 1 for everything to Markdown, 2 for the book's page, 3 for our
  // EPUB, 4 for our two ODT files and 5 for our RTF.
  std::string res = h.run(std::string("[\"kxConvTargets\", \"epub\"]\n[\"kxConvTargets\", \"odt\"]\n"
                                      "[\"kxConvTargets\", \"rtf\"]\n[\"kxConvTargets\", \"pptx\"]\n"
                                      "[\"kxConvTargets\", \"md\"]\n[\"kxConvTargets\", \"html\"]\n"
                                      "[\"kxConvTargets\", \"txt\"]\n") +
                              kxtest::convStart(toMD, "md", out + "/md") +
                              kxtest::convStart({d + "/book.epub"}, "html", out + "/html") +
                              kxtest::convStart({d + "/ours.md"}, "epub", out) +
                              kxtest::convStart({d + "/ours.md", d + "/page.html"}, "odt", out) +
                              kxtest::convStart({d + "/page.html"}, "rtf", out),
                          err);
  auto outs = split(res, "\n");
  ASSERT_GE(outs.size(), 7u) << res << err;
  // Labels are left out here, as LibreOffice's own steps may take the place of ours and carry
  // other labels.
  auto direct = [&](size_t k) { return oneStep(outs[k], {"html", "txt", "md", "epub", "odt", "rtf"}, false); };
  using S = std::set<std::string>;
  // Exact sets are demanded for epub and pptx, while the odt and rtf checks below only ask that
  // the targets be present.
  EXPECT_EQ(direct(0), (S{"html", "txt", "md"})) << outs[0];
  // (With LibreOffice about, its faithful steps may stand beside ours, and its text step for ours.)
  for (size_t k : {1, 2})
    for (const char* to : {"html", "txt", "md"}) EXPECT_TRUE(direct(k).count(to)) << to << " in " << outs[k];
  EXPECT_EQ(direct(3), (S{"txt", "md"})) << outs[3];
  // Indexes 4, 5 and 6 are md, html and txt, each of which has its own epub and odt row.
  for (size_t k : {4, 5, 6}) EXPECT_TRUE(direct(k).count("epub") && direct(k).count("odt")) << outs[k];
  // Markdown is not in this loop because the table has no md to rtf row; it reaches RTF by way of
  // another kind.
  for (size_t k : {5, 6}) EXPECT_TRUE(direct(k).count("rtf")) << outs[k];
  // Every registered step from these sources, whatever the chain search prefers.
  registry().clearForTest();
  // This fills the registry of the test process, not that of the program under the harness, which
  // runs by itself. It shows the rows themselves, without the choices of the chain search.
  registerDocConverters();
  std::set<std::string> steps;
  registry().withRecords([&](const std::vector<converter>& recs) {
    for (const auto& c : recs) steps.insert(c.From[0] + ">" + c.To);
    return 0;
  });
  // DocHarness has no clearing of its own in TearDown, so the registry is emptied here by hand.
  registry().clearForTest();
  for (const char* s : {"epub>txt", "odt>txt", "rtf>txt", "odt>html", "rtf>html", "txt>rtf", "html>rtf", "md>epub",
                        "txt>epub", "md>odt"})
    EXPECT_TRUE(steps.count(s)) << s;

  JobResults jr(err);
  auto has = [](const std::string& hay, const std::vector<std::string>& wants) {
    for (const auto& w : wants) EXPECT_NE(hay.find(w), std::string::npos) << w << " in\n" << hay;
  };

  // pandoc's book, deck and document, LibreOffice's Rich Text.
  has(jr.okOut(1, d + "/book.epub"), {"# Alpha", "[link to beta](#beta)", "*emphasis*", "- two\n  - nested",
                                   "# Beta", "| a ", "![a picture](data:image/png;base64,"});
  // Pandoc turns the title block into a slide, so "Results" is the second one. The notes follow as
  // an emphasized line.
  has(jr.okOut(1, d + "/deck.pptx"), {"## Slide 1: The Deck", "## Slide 2: Results", "- point one\n  - sub point",
                                   "*Notes: Say this*", "## Slide 3: Figures", "| k "});
  // The source used four spaces for the nested item; the result has two, because the list is
  // written anew from the document.
  has(jr.okOut(1, d + "/report.odt"), {"# Report", "**bold**", "[site](https://example.org/)", "- outer\n  - inner",
                                    "1. first"});
  if (!soffice.empty())
    has(jr.okOut(1, d + "/lo/report.rtf"), {"# Report", "**bold**", "[site](https://example.org/)", "- outer\n  - inner",
                                         "- outer two", "1. first\n2. second"});
  // The message carries the extension of the file itself, from ".epub" to ".odt".
  for (const char* ext : {"epub", "pptx", "odt"})
    jr.refused(1, d + "/zip." + ext, std::string("not a valid .") + ext + ": Not a zip archive");
  std::string page = jr.okOut(2, d + "/book.epub");
  // The title comes from the book and not from the file name, the internal link points within the
  // page, and the picture is embedded, so the page needs no other file.
  has(page, {"<title>The Test Book</title>", "href=\"#alpha\"", "src=\"data:image/png;base64,", "<a id=\"epub-ch-"});
  // The book's source had a script element, which must be gone from the page.
  EXPECT_EQ(page.find("<script"), std::string::npos) << page;

  // Our EPUB: epubcheck finds no error, pandoc and the program read it back.
  std::string epub = out + "/ours.epub";
  jr.okOut(3, d + "/ours.md");
  // Needs both the jar and a Java runtime; otherwise this check is passed over and pandoc below
  // remains as the reader.
  if (access("/usr/share/java/epubcheck.jar", R_OK) == 0 && !findOnPath("java").empty()) {
    ProcSpec ps;
    ps.argv = {"java", "-jar", "/usr/share/java/epubcheck.jar", epub};
    ps.timeout = std::chrono::seconds(180);
    auto r = runProcess(ps);
    ASSERT_TRUE(r);
    // A zero exit status means that epubcheck found no errors. Its output is printed otherwise, as
    // it names the faulty entry.
    EXPECT_EQ(r->status, 0) << r->out << r->errTail;
  }
  // The spacing "-   a" is pandoc's own way of writing lists, so the expected strings follow its
  // style and not ours.
  has(runTool({"pandoc", "-f", "epub", "-t", "gfm", epub}), {"Our Book", "First", "Second", "*words*", "-   a\n    -   b", "| x"});
  // Our ODT and RTF: pandoc sees their structure, LibreOffice their words in order.
  std::string odtMD = out + "/ours.odt", odtHTML = out + "/page.odt", rtf = out + "/page.rtf";
  // The three calls confirm that the jobs succeeded before other programs open the files.
  jr.okOut(4, d + "/ours.md");
  jr.okOut(4, d + "/page.html");
  jr.okOut(5, d + "/page.html");
  // (pandoc's readers skip ODT header rows and take our typed bullets as text; LibreOffice below reads both.)
  has(runTool({"pandoc", "-f", "odt", "-t", "gfm", odtMD}),
      {"# Our Book", "## First", "*words*", "-   a\n\n    -   b", "| 1", "Pictures/image1.png"});
  // The same target from an HTML source, which takes a different row from the Markdown one above:
  // a parsed document and dxWriteODT in place of dxMarkdownODT.
  has(runTool({"pandoc", "-f", "odt", "-t", "gfm", odtHTML}), {"# Page title", "**beta**", "-   one\n\n    -   two", "cell"});
  has(runTool({"pandoc", "-f", "rtf", "-t", "gfm", rtf}), {"# Page title", "alpha **beta** gamma", "one", "two", "**h**", "| cell"});
  if (!soffice.empty()) {
    // The two ODT files go to a folder of their own. page.odt and page.rtf would both become
    // page.txt, so the RTF has to go elsewhere or one result would overwrite the other.
    runTool({soffice, profile, "--headless", "--convert-to", "txt:Text (encoded):UTF8", "--outdir", d + "/lotxt",
             odtMD, odtHTML});
    runTool({soffice, profile, "--headless", "--convert-to", "txt:Text (encoded):UTF8", "--outdir", d + "/lortf", rtf});
    // Looks for the words one after the other, starting each search where the last match began. A
    // word that is missing leaves the position alone, so the later ones are still checked.
    auto ordered = [&](const std::string& file, const std::vector<std::string>& words) {
      auto t = readFile(file);
      ASSERT_TRUE(t) << file;
      size_t at = 0;
      for (const auto& w : words) {
        size_t f = t->find(w, at);
        EXPECT_NE(f, std::string::npos) << w << " after " << at << " in\n" << *t;
        if (f != std::string::npos) at = f;
      }
    };
    // Table cells come last in the list, row by row, so a writer that mixed up rows and cells
    // would be noticed.
    ordered(d + "/lotxt/ours.txt", {"Our Book", "First", "Some", "words", "here", "a", "b", "Second", "x", "y", "1", "2"});
    ordered(d + "/lotxt/page.txt", {"Page title", "alpha", "beta", "gamma", "one", "two", "h", "cell"});
    ordered(d + "/lortf/page.txt", {"Page title", "alpha", "beta", "gamma", "one", "two", "h", "cell"});
  }
}

// Files other programs made: a table's cells in content controls, an ODT with tracked changes, RTF
// hidden text and footnotes, and packages locked by a password.
const char* kOtherFiles = R"(
import sys, zipfile
d = sys.argv[1]
W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'
def cell(t): return '<w:tc><w:p><w:r><w:t>%s</w:t></w:r></w:p></w:tc>' % t
def sdt(x): return '<w:sdt><w:sdtPr/><w:sdtContent>%s</w:sdtContent></w:sdt>' % x
body = ('<w:tbl><w:tr>' + cell('head1') + cell('head2') + '</w:tr><w:tr>' + sdt(cell('cellsdt1')) + cell('after-cellsdt') +
        '</w:tr>' + sdt('<w:tr>' + cell('rowsdt1') + cell('rowsdt2') + '</w:tr>') + '</w:tbl>')
with zipfile.ZipFile(d + '/sdt.docx', 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('[Content_Types].xml', '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>')
    z.writestr('word/document.xml', '<w:document %s><w:body>%s</w:body></w:document>' % (W, body))
O = 'urn:oasis:names:tc:opendocument:xmlns:'
content = ('<office:document-content xmlns:office="' + O + 'office:1.0" xmlns:text="' + O + 'text:1.0" '
           'xmlns:dc="http://purl.org/dc/elements/1.1/" office:version="1.3"><office:body><office:text>'
           '<text:tracked-changes><text:changed-region text:id="ct1"><text:deletion><office:change-info>'
           '<dc:creator>A</dc:creator><dc:date>2024-01-01T00:00:00</dc:date></office:change-info>'
           '<text:p>deleted words</text:p></text:deletion></text:changed-region></text:tracked-changes>'
           '<text:p>Xray<text:change text:change-id="ct1"/> Yankee.</text:p></office:text></office:body>'
           '</office:document-content>')
with zipfile.ZipFile(d + '/tracked.odt', 'w') as z:
    z.writestr(zipfile.ZipInfo('mimetype'), 'application/vnd.oasis.opendocument.text')
    z.writestr('content.xml', content, zipfile.ZIP_DEFLATED)
    z.writestr('META-INF/manifest.xml', '<manifest:manifest xmlns:manifest="' + O + 'manifest:1.0" '
               'manifest:version="1.3"><manifest:file-entry manifest:full-path="/" '
               'manifest:media-type="application/vnd.oasis.opendocument.text"/><manifest:file-entry '
               'manifest:full-path="content.xml" manifest:media-type="text/xml"/></manifest:manifest>')
open(d + '/hidden.rtf', 'w').write('{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\f0 This is hidden: {\\v secret}.'
                                   '{\\super\\chftn}{\\*\\footnote \\chftn A quiet note.}\\par}')
)";

// Notes of DOCX, ODT and RTF files made by pandoc and LibreOffice reach the Markdown, the page, the
// text and the e-book; Markdown's footnotes reach Word, OpenDocument and the e-book as their notes;
// what those hold is read back by pandoc, python, epubcheck and LibreOffice. Tracked changes and
// hidden text do not reach the text; content controls keep their cells; locked packages are refused.
TEST_F(DocHarness, NotesChangesAndControlsOfOtherPrograms) {
  if (findOnPath("pandoc").empty()) GTEST_SKIP() << "pandoc is missing, so the fixtures cannot be made";
  // The second note has two paragraphs, the later one indented by four spaces. This tells apart
  // readers and writers that keep a whole note from those that stop after its first paragraph.
  ASSERT_TRUE(writeFile(d + "/notes.md", "# Title\n\nFirst paragraph with a note.[^a] And more text.\n\n"
                                         "Second paragraph[^b] here.\n\n[^a]: The first note text.\n\n"
                                         "[^b]: The second note, with *emphasis*.\n\n    And a second paragraph in it.\n"));
  ASSERT_EQ(runTool({"pandoc", "notes.md", "-o", "pandoc.docx"}, d), "");
  ASSERT_EQ(runTool({"/usr/bin/python3", "-c", kOtherFiles, d}), "");
  // Office stores a password-protected document as a compound file holding these two streams
  // instead of a zip. The stream names alone are enough to make the readers refuse it.
  for (const char* ext : {"docx", "xlsx", "pptx"})
    ASSERT_TRUE(writeFile(d + "/locked." + ext, oletest::compoundFile({"EncryptionInfo", "EncryptedPackage"})));
  std::string soffice = findOnPath("soffice");
  std::string profile = "-env:UserInstallation=file://" + d + "/profile";
  // Starts with pandoc's Word file. With LibreOffice installed, an ODT and an RTF made from that
  // file join it, and the same expectations apply to all of them.
  std::vector<std::string> sources = {d + "/pandoc.docx"};
  if (!soffice.empty()) {
    for (const char* to : {"odt", "rtf"})
      runTool({soffice, profile, "--headless", "--convert-to", to, "--outdir", d + "/lo", d + "/pandoc.docx"});
    for (const char* ext : {"odt", "rtf"}) {
      EXPECT_TRUE(isRegular(d + "/lo/pandoc." + ext)) << ext;
      sources.push_back(d + "/lo/pandoc." + ext);
    }
  }
  std::string err;
  // No questions precede the jobs here. Jobs 1 to 4 take the sources to md, html, txt and epub, 5
  // and 6 take our Markdown to Word and ODT, 7 and 8 the special files to txt and md, and 9 to 11
  // the locked ones.
  std::string res = h.run(kxtest::convStart(sources, "md", out + "/md") + kxtest::convStart(sources, "html", out + "/html") +
                              kxtest::convStart(sources, "txt", out + "/txt") +
                              kxtest::convStart(sources, "epub", out + "/epub") +
                              kxtest::convStart({d + "/notes.md"}, "docx", out + "/w") +
                              kxtest::convStart({d + "/notes.md"}, "odt", out + "/w") +
                              kxtest::convStart({d + "/tracked.odt", d + "/hidden.rtf"}, "txt", out + "/t") +
                              kxtest::convStart({d + "/hidden.rtf", d + "/sdt.docx"}, "md", out + "/t") +
                              kxtest::convStart({d + "/locked.docx", d + "/locked.pptx"}, "md", out + "/l") +
                              kxtest::convStart({d + "/locked.xlsx"}, "csv", out + "/l") +
                              kxtest::convStart({d + "/locked.docx"}, "pdf", out + "/l"),
                          err);
  JobResults jr(err);
  auto has = [](const std::string& hay, const std::vector<std::string>& wants) {
    for (const auto& w : wants) EXPECT_NE(hay.find(w), std::string::npos) << w << " in\n" << hay;
  };
  // The second text stops before the emphasized word, because that word is written with asterisks
  // in Markdown and without them in plain text.
  const std::string first = "The first note text.", second = "The second note, with";
  for (const std::string& src : sources) {
    // The notes are numbered by their place in the text, so the labels a and b of the source
    // become 1 and 2. The second paragraph of a note has to keep its indent, or it would fall out
    // of the note.
    has(jr.okOut(1, src), {"First paragraph with a note.[^1] And more text.", "Second paragraph[^2] here.",
                           "[^1]: " + first, "[^2]: " + second + " *emphasis*.\n\n    And a second paragraph in it.\n"});
    const std::string page = jr.okOut(2, src);
    has(page, {"note.<sup><a href=\"#fn1\"", "role=\"doc-endnotes\"", "<li id=\"fn1\"><p>" + first,
               "And a second paragraph in it."});
    // Collects the ids and the targets of the note references from the page itself. The output
    // lists the references in reading order and then tells whether each has an element to land on.
    EXPECT_EQ(runTool({"/usr/bin/python3", "-c",
                       "import sys, html.parser\n"
                       "class P(html.parser.HTMLParser):\n"
                       "    ids = set(); refs = []\n"
                       "    def handle_starttag(self, t, a):\n"
                       "        a = dict(a)\n"
                       "        if 'id' in a: self.ids.add(a['id'])\n"
                       "        if a.get('role') == 'doc-noteref': self.refs.append(a['href'][1:])\n"
                       "p = P(); p.feed(open(sys.argv[1], encoding='utf-8').read())\n"
                       "print(p.refs, all(r in p.ids for r in p.refs))\n",
                       jr.result(2, src).value("out", std::string())}),
              "['fn1', 'fn2'] True\n")
        << src;
    // Plain text has the same numbers in square brackets without the caret, and the notes follow
    // at the end.
    has(jr.okOut(3, src), {"First paragraph with a note.[1] And more text.", "\n[1] " + first + "\n",
                           "\n[2] " + second + " emphasis.\n\n    And a second paragraph in it.\n"});
    jr.okOut(4, src);
    // Pandoc recognizes the notes of the book as footnotes of its own, and their text begins with
    // the number that the book shows, hence "[1.]" after the label.
    has(runTool({"pandoc", "-f", "epub", "-t", "markdown", "--wrap=none", jr.result(4, src).value("out", std::string())}),
        {"[^1]: [1.]", first, "[^2]: [2.]", second});
  }
  // Markdown's footnotes as Word's and OpenDocument's own notes.
  const std::string ourDocx = out + "/w/notes.docx", ourOdt = out + "/w/notes.odt";
  jr.okOut(5, d + "/notes.md");
  jr.okOut(6, d + "/notes.md");
  // Pandoc picks its reader by the file extension here. Seeing real footnotes in its output shows
  // that they were written as notes and not as plain paragraphs.
  for (const std::string& f : {ourDocx, ourOdt})
    has(runTool({"pandoc", "-t", "markdown", "--wrap=none", f}),
        {"note.[^1] And", "[^1]: " + first, "[^2]: " + second + " *emphasis*.\n\n    And a second paragraph in it."});
  // Each part has to parse as XML, and the names printed are those with "note" or "settings" in
  // them, in package order. The notes part needs a relationship file of its own beside it.
  EXPECT_EQ(runTool({"/usr/bin/python3", "-c",
                     "import sys, zipfile, xml.dom.minidom\n"
                     "z = zipfile.ZipFile(sys.argv[1])\n"
                     "assert z.testzip() is None\n"
                     "for n in z.namelist(): xml.dom.minidom.parseString(z.read(n))\n"
                     "print(' '.join(n for n in z.namelist() if 'note' in n or 'settings' in n))\n",
                     ourDocx}),
            "word/footnotes.xml word/_rels/footnotes.xml.rels word/settings.xml\n");
  if (!soffice.empty()) {
    runTool({soffice, profile, "--headless", "--convert-to", "odt", "--outdir", d + "/back", ourDocx});
    // The space after "text:note" in the pattern keeps elements such as text:note-body out of the
    // count, so 2 means two notes.
    EXPECT_EQ(runTool({"/usr/bin/python3", "-c",
                       "import sys, zipfile, re\n"
                       "c = zipfile.ZipFile(sys.argv[1]).read('content.xml').decode()\n"
                       "print(len(re.findall('<text:note ', c)), 'The first note text.' in c)\n",
                       d + "/back/notes.odt"}),
              "2 True\n");
  }

  // Tracked changes and hidden text: the text as it reads; content controls keep their columns.
  EXPECT_EQ(jr.okOut(7, d + "/tracked.odt"), "Xray Yankee.\n");
  // The words marked hidden leave no trace, and the footnote mark gives "[1]" after the full stop.
  // The note's own leading mark is not repeated in its text.
  EXPECT_EQ(jr.okOut(7, d + "/hidden.rtf"), "This is hidden: .[1]\n\n[1] A quiet note.\n");
  // The same file as Markdown differs just in the form of the note: "[^1]" in the text and "[^1]:"
  // before it.
  EXPECT_EQ(jr.okOut(8, d + "/hidden.rtf"), "This is hidden: .[^1]\n\n[^1]: A quiet note.\n");
  // The first table row sought has one cell inside a content control, the second is a row wholly
  // inside one. If either wrapper were skipped, "after-cellsdt" would slide into the first column
  // or the last row would be lost.
  has(jr.okOut(8, d + "/sdt.docx"), {"| cellsdt1 | after-cellsdt |", "| rowsdt1  | rowsdt2       |"});

  jr.refused(9, d + "/locked.docx", "this .docx is protected by a password");
  jr.refused(9, d + "/locked.pptx", "this .pptx is protected by a password");
  // Spreadsheets take another route through the program, to CSV, yet have to give the same
  // sentence.
  jr.refused(10, d + "/locked.xlsx", "this .xlsx is protected by a password");
  // The message of the PDF job is compared only when LibreOffice is installed; the check below,
  // that no PDF is left behind, applies either way.
  if (!soffice.empty()) jr.refused(11, d + "/locked.docx", "this .docx is protected by a password");
  for (const char* gone : {"/l/locked.md", "/l/locked.csv", "/l/locked.pdf"}) EXPECT_FALSE(pathExists(out + gone));
}

}  // namespace
}  // namespace mq
