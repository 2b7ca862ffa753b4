#include "docmodel/rtf.h"

#include <gtest/gtest.h>

#include "base/charset.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/proc.h"
#include "base/words_testutil.h"
#include "docmodel/doc_runs.h"
#include "docmodel/doc_testutil.h"
#include "docmodel/images.h"
#include "docmodel/writers.h"

namespace mq {
namespace {

dxDoc readRTF(std::string_view s) { return std::move(dxReadRTF(s)->doc); }

using dxtest::shape;

TEST(RTFReader, Rules) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({\rtf1 Caf\'e9\par})", "p:Café\n"},
      {R"({\rtf1\ansicpg1251 \'c0\'a8\par})", "p:\u0410\u0401\n"},
      {"{\\rtf1\\ansicpg1251 \xc0\\par}", "p:\u0410\n"},
      {R"({\rtf1 a\u8212?b\par})", "p:a—b\n"},
      {R"({\rtf1\uc0 a\u8212 b\par})", "p:a—b\n"},
      {R"({\rtf1 \u-10179?\u-8704?\par})", "p:\U0001F600\n"},
      {R"({\rtf1 x\u-3?\par})", "p:x\uFFFD\n"},
      {R"({\rtf1\uc2 \u233\'e9\'e9z\par})", "p:éz\n"},
      {R"({\rtf1 a{\*\unknownword hidden}b\par})", "p:ab\n"},
      {R"({\rtf1 {\info{\title T}}body\par})", "p:body\n"},
      {R"({\rtf1{\fonttbl{\f0\fswiss Calibri{\*\panose 020f0502020204030204};}{\f1 Courier New;}}\f1 mono\f0  plain\par})",
       "p:<c>mono| plain\n"},
      {R"({\rtf1 {\field{\*\fldinst HYPERLINK "notes.html"}{\fldrslt \ul Site}} after\par})",
       "p:<@notes.html>Site| after\n"},
      {R"({\rtf1 {\field{\*\fldinst HYPERLINK \\l "top"}{\fldrslt Up}}\par})", "p:<@#top>Up|\n"},
      {R"({\rtf1{\stylesheet{\s0 Normal;}{\s2 Heading 2;}}\pard\s2\b Intro\par})", "h2:Intro\n"},
      {R"({\rtf1\pard\outlinelevel0 One\par\pard\outlinelevel7 Seven\par})", "h1:One\nh6:Seven\n"},
      {"{\\rtf1 1.\\tab First\\par  \\par 2.\\tab Second\\par\\bullet\\tab Item\\par}",
       "lio0#1:First\nlio0#1:Second\nliu0#2:Item\n"},
      {R"({\rtf1\bullet\tab\par})", "p:\n"},
      {R"({\rtf1\li1440 -\tab deep\par})", "liu1#1:deep\n"},
      // Labels written after the paragraph's own properties keep those properties.
      {R"({\rtf1{\stylesheet{\s1 heading 1;}}\pard\s1\outlinelevel0{\listtext\pard\plain 1.\tab}Report\par})",
       "h1:Report\n"},
      {R"({\rtf1\pard\ls1\ilvl1{\listtext\pard\plain\'b7\tab}Inner\par\pard\ls1\ilvl12{\listtext 2.\tab}Deep\par})",
       "liu1#1:Inner\nlio8#2:Deep\n"},
      {R"({\rtf1\trowd\trhdr\cellx1\intbl A\cell B\cell\row\trowd\intbl c\par d\cell\row})",
       "table[*A|*B|][c\nd|]:\n"},
      {R"({\rtf1\trowd\intbl x\cell\row\pard after\par})", "table[x|]:\np:after\n"},
      {R"({\rtf1 {\b bold}{\i it}{\ul un}\par})", "p:<b>bold|<i>it|<u>un|\n"},
      {"{\\rtf1 a\\\nb}", "p:a\np:b\n"},
      // Hidden text and text deleted as a tracked change are left out, as the document reads.
      {R"({\rtf1 This is hidden: {\v secret}.\par})", "p:This is hidden: .\n"},
      {R"({\rtf1 a\v b\v0 c\v d\plain e{\v\par}\par})", "p:ace\n"},
      {R"({\rtf1 keep{\deleted gone} {\revised new}\par})", "p:keep new\n"},
      {R"({\rtf1 {\v{\field{\*\fldinst HYPERLINK "x"}{\fldrslt link}}}shown\par})", "p:shown\n"},
      {"not rtf at all", "p:not rtf at all\n"},
      {"}}}{{{", ""},
      {"\xEF\xBB\xBF{\\rtf1 marked\\par}", "p:marked\n"},
      // Only "{\*" marks a destination to skip; a "\*" later in a group marks nothing.
      {R"({\rtf1 one {\loch\*\cs7 kept} two\par})", "p:one kept two\n"},
      {R"({\rtf1 a{\*\cs7 gone}b{ \*\x kept}\par})", "p:ab kept\n"},
      // The file ends where its first group does.
      {R"({\rtf1 inside\par}outside\par)", "p:inside\n"},
      {R"({\rtf1 first\par}{\rtf1 second\par})", "p:first\n"},
      // A damaged escape is left out and takes no brace or backslash with it.
      {R"({\rtf1 before \'{\} after\par more\par})", "p:before } after\np:more\n"},
      {R"({\rtf1 A \'4{\i B} C\par})", "p:A <i>B| C\n"},
      {R"({\rtf1 x\'zzy \'e\par})", "p:xy\n"},
      // Cells that never reach a \row still make a row, at the next paragraph and at the end.
      {R"({\rtf1\trowd\cellx1\cellx2\pard\intbl c1\cell c2\cell\pard after\par})", "table[c1|c2|]:\np:after\n"},
      {R"({\rtf1\trowd\intbl x\cell y\cell})", "table[x|y|]:\n"},
      // A nested table is text of its cell; what stands in for it where nesting is not read goes.
      {R"({\rtf1\trowd\cellx5000\pard\intbl\itap2 A\nestcell B\nestcell{\*\nesttableprops\trowd\nestrow})"
       R"({\nonesttables A B\par}\pard\intbl\itap2 C\nestcell{\*\nesttableprops\trowd\nestrow}\pard\intbl\itap1 out\cell\row})",
       "table[A\tB\nC\nout|]:\n"},
      // As LibreOffice writes one: the nested table's paragraphs in groups, its row's end in its own.
      {R"({\rtf1\trowd\cellx1\pard\intbl{\loch outer}\par\pard\intbl\itap2{\loch in1}\nestcell\pard\intbl\itap2{\loch in2})"
       R"(\nestcell{\*\nesttableprops\trowd\cellx1\nestrow}{\nonesttables\par}\pard\intbl{\loch after}\cell\row})",
       "table[outer\nin1\tin2\nafter|]:\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(shape(readRTF(c.in)), c.want) << c.in;
}

// A footnote is read in paragraphs of its own and its mark left where it stood: the paragraph it
// interrupts goes on with its own style, \ftnalt makes an endnote, a footnote in a skipped group or
// inside another is not read, and one left open at the end still counts.
TEST(RTFReader, Footnotes) {
  struct Case {
    const char* in;
    const char* body;
    const char* notes;
  } cases[] = {
      {R"({\rtf1{\stylesheet{\s1 heading 1;}}\pard\s1 Title{\super\chftn}{\*\footnote \chftn\pard\plain\s78 { }Note one.\par Second para.}\par
\pard Body{\super\chftn}{\*\footnote\ftnalt \chftn\pard\plain End {\b bold}}.\par})",
       "h1:Title^1\np:Body^2.\n", "note 1\n  p:Note one.\n  p:Second para.\nendnote 2\n  p:End <b>bold|\n"},
      {R"({\rtf1 a{\*\footnote x{\*\footnote inner}y}b{\info{\footnote gone}}c\par})", "p:a^1bc\n", "note 1\n  p:xy\n"},
      {R"({\rtf1\trowd\intbl cell{\footnote in cell}\cell\row})", "table[cell[1]|]:\n", "note 1\n  p:in cell\n"},
      {R"({\rtf1 open{\footnote never closed)", "p:open^1\n", "note 1\n  p:never closed\n"},
      {R"({\rtf1 hid{\v{\footnote hidden note}}den\par})", "p:hidden\n", ""},
  };
  for (const Case& c : cases) {
    dxDoc d = readRTF(c.in);
    EXPECT_EQ(shape(d), c.body) << c.in;
    EXPECT_EQ(dxtest::notesShape(d), c.notes) << c.in;
  }
}

// Text bytes in the code page of the document or of their font, as Word writes them: every byte
// above ASCII as an escape, so a character of a double-byte code page is two escapes in a row.
std::string escaped(std::string_view text, int cp) {
  auto bytes = convertCharset(text, codePageCharset(cp), "UTF-8", "?");
  EXPECT_TRUE(bytes) << cp;
  std::string out;
  for (char c : bytes ? *bytes : std::string()) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b >= 0x80 || c == '\\' || c == '{' || c == '}') out += sfmt("\\'%02x", b);
    else out += c;
  }
  return out;
}

struct codePageCase {
  int cp, charset;  // the code page, and the font character set Windows gives it
  const char* text;
};
// Every code page is read through iconv, and so are the fonts' own (one of each script Windows has).
constexpr codePageCase kCodePageCases[] = {
    {1250, 238, "Zażółć gęślą jaźń"},     {1251, 204, "Съешь же ещё этих булок"}, {1253, 161, "Καλημέρα κόσμε"},
    {1254, 162, "Çok güzel ağaç ışığı"},  {1257, 186, "Ąžuolas ėjo į šilą"},      {932, 128, "こんにちは ソフト 世界"},
    {936, 134, "你好 世界 软件"},         {949, 129, "안녕하세요 세계"},          {950, 136, "繁體 中文 許功蓋"},
    {874, 222, "สวัสดี ชาวโลก"},
};

TEST(RTFReader, CodePages) {
  for (const auto& c : kCodePageCases) {
    const std::string bytes = escaped(c.text, c.cp);
    // The document's code page, in escapes and in raw bytes.
    std::string doc = sfmt("{\\rtf1\\ansi\\ansicpg%d\\deff0{\\fonttbl{\\f0\\fnil\\fcharset0 Arial;}}\\f0 %s\\par}", c.cp, bytes);
    EXPECT_EQ(shape(readRTF(doc)), sfmt("p:%s\n", c.text)) << c.cp;
    auto raw = convertCharset(c.text, codePageCharset(c.cp), "UTF-8", "?");
    if (raw && raw->find_first_of("\\{}") == std::string::npos) {
      EXPECT_EQ(shape(readRTF(sfmt("{\\rtf1\\ansicpg%d %s\\par}", c.cp, *raw))), sfmt("p:%s\n", c.text)) << c.cp;
    }
    // A font's \cpg in a document of another code page; the default font's is the text's before any \f.
    doc = sfmt("{\\rtf1\\ansi\\ansicpg1252\\deff1{\\fonttbl{\\f0 Arial;}{\\f1\\cpg%d Other;}}%s\\f0 caf\\'e9\\plain  %s\\par}",
               c.cp, bytes, bytes);
    EXPECT_EQ(shape(readRTF(doc)), sfmt("p:%scafé %s\n", c.text, c.text)) << c.cp;
  }
  struct row {
    const char* in;
    const char* want;
  } rows[] = {
      // Font character sets; 0 and 1 are the document's code page.
      {R"({\rtf1\ansicpg1250{\fonttbl{\f0\fcharset0 A;}{\f1\fcharset1 B;}{\f2\fcharset204 C;}{\f3\fcharset128 D;}{\f4\fcharset161 E;}{\f5\fcharset222 F;}})"
       R"(\f0\'b9\f1\'e6 \f2\'c0\'e1 \f3\'82\'b1 \f4\'e1 \f5\'a1\par})",
       "p:ąć Аб こ α ก\n"},
      // \cpg stands over \fcharset; a font name is read in its own font's code page.
      {R"({\rtf1{\fonttbl{\f1\fcharset238\cpg1253 G;}}\f1\'e1\par})", "p:α\n"},
      // The Unicode form wins, its double-byte fallback is skipped as two escapes.
      {R"({\rtf1\ansicpg932\uc2 \u12371\'82\'b1\u12435\'82\'f1!\par})", "p:こん!\n"},
      // A lead byte whose second half never comes is one replacement, and text goes on.
      {R"({\rtf1\ansicpg932 a\'82{\b b}\par})", "p:a\uFFFD<b>b|\n"},
      {R"({\rtf1\mac caf\'8e\par})", "p:café\n"},
      {R"({\rtf1\ansicpg65001 caf\'c3\'a9\par})", "p:café\n"},
  };
  for (const auto& r : rows) EXPECT_EQ(shape(readRTF(r.in)), r.want) << r.in;
  auto mincho = dxReadRTF("{\\rtf1{\\fonttbl{\\f1\\fcharset128 \\'82\\'6c\\'82\\'72 \\'96\\'be\\'92\\'a9;}}x\\par}");
  EXPECT_EQ(mincho->fonts[1], "ＭＳ 明朝");
}

// Files as a Windows in each script writes them, read by LibreOffice and by us: our text and
// Markdown hold LibreOffice's words, in order.
TEST(RTFReader, CodePagesReadAsLibreOfficeReadsThem) {
  std::string soffice = findOnPath("soffice");
  if (soffice.empty()) GTEST_SKIP() << "LibreOffice (soffice) is not installed";
  auto dir = makeTempDir("rtflo");
  ASSERT_TRUE(dir);
  std::vector<std::string> names;
  for (const auto& c : kCodePageCases) {
    // The document in its own code page, and the same text in a font of its script inside a
    // Western document, as a document mixing scripts has it.
    std::string text = escaped(c.text, c.cp);
    std::string doc = sfmt("{\\rtf1\\ansi\\ansicpg%d\\deff0{\\fonttbl{\\f0\\fnil\\fcharset%d Font;}}"
                           "{\\stylesheet{\\s1 heading 1;}}\\pard\\s1\\outlinelevel0 %s\\par\\pard\\plain %s\\par}",
                           c.cp, c.charset, text, text);
    std::string mixed = sfmt("{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0 Arial;}{\\f1\\fcharset%d Font;}}"
                             "Western caf\\'e9 {\\f1 %s} end\\par}",
                             c.charset, text);
    for (const auto& [name, bytes] : {std::pair{sfmt("cp%d", c.cp), doc}, std::pair{sfmt("mixed%d", c.cp), mixed}}) {
      ASSERT_TRUE(writeFile(*dir + "/" + name + ".rtf", bytes));
      names.push_back(name);
    }
  }
  ProcSpec ps;
  ps.argv = {soffice, "-env:UserInstallation=file://" + *dir + "/profile", "--headless", "--convert-to",
             "txt:Text (encoded):UTF8", "--outdir", *dir + "/lo"};
  for (const auto& n : names) ps.argv.push_back(*dir + "/" + n + ".rtf");
  ps.env = {"HOME=" + *dir};
  ps.timeout = std::chrono::seconds(240);
  auto r = runProcess(ps);
  ASSERT_TRUE(r && r->status == 0) << (r ? r->errTail : r.error().text());
  // Words, Markdown's marks of a heading left out.
  auto words = [](std::string_view t) {
    std::vector<std::string> out = testing::words(t);
    std::erase(out, "#");
    return out;
  };
  for (const auto& n : names) {
    auto lo = readFile(*dir + "/lo/" + n + ".txt");
    ASSERT_TRUE(lo) << n << ": " << r->errTail;
    auto ours = dxRTFSource(*dir + "/" + n + ".rtf");
    ASSERT_TRUE(ours) << n;
    EXPECT_EQ(words(dxDocText(*ours)), words(*lo)) << n;
    convCtx ctx;
    ASSERT_TRUE(dxMarkdownRun(dxRTFSource)(ctx, *dir + "/" + n + ".rtf", *dir + "/" + n + ".md"));
    auto md = readFile(*dir + "/" + n + ".md");
    ASSERT_TRUE(md);
    EXPECT_EQ(words(*md), words(*lo)) << n;
  }
  removeAll(*dir);
}

// LibreOffice's RTF of the document with a text box, a framed caption, ruby and lists in letters
// and roman numerals: the boxes' paragraphs (shape text) stand before the paragraph they are
// anchored in, the ruby's base (an EQ field) reads in its line, and the labels' numbers are kept.
TEST(RTFReader, LibreOfficeBoxesCaptionsRubyAndLists) {
  dxtest::boxesAndLists("rtf", [](const std::string& p) { return dxRTFSource(p); });
}

// A label as written gives the item's number and how it is written; a lone letter that is also a
// roman digit is read as the level's items before it were; another list override is another list.
TEST(RTFReader, ListLabelsAsWritten) {
  struct Case {
    const char* rtf;
    const char* text;
  } cases[] = {
      {R"({\rtf1{\listtext 7.\tab}\ls1 Seven\par{\listtext 8.\tab}\ls1 Eight\par})", "7. Seven\n8. Eight\n"},
      {R"({\rtf1{\listtext VII.\tab}\ls1 A\par{\listtext VIII.\tab}\ls1 B\par})", "VII. A\nVIII. B\n"},
      {R"({\rtf1{\listtext h)\tab}\ls1 H\par{\listtext i)\tab}\ls1 I\par{\listtext j)\tab}\ls1 J\par})",
       "h. H\ni. I\nj. J\n"},
      {R"({\rtf1{\listtext 1.\tab}\ls1 One\par{\listtext i.\tab}\ls1\ilvl1 Deep\par{\listtext ii.\tab}\ls1\ilvl1 Deeper\par)"
       R"({\listtext 2.\tab}\ls1\ilvl0 Two\par{\listtext a.\tab}\ls1\ilvl1 Letter\par})",
       "1. One\n  i. Deep\n  ii. Deeper\n2. Two\n  a. Letter\n"},
      {R"({\rtf1 7.\tab Typed seven\par 8.\tab Typed eight\par})", "7. Typed seven\n8. Typed eight\n"},
      // Labels no number can be read from are counted.
      {R"({\rtf1{\listtext 1.1.\tab}\ls1 Sub\par{\listtext 1.2.\tab}\ls1 Sub two\par})", "1. Sub\n2. Sub two\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(dxDocText(dxReadRTF(c.rtf)->doc), c.text) << c.rtf;
  // Two overrides one after the other are two lists: each starts its own numbering.
  auto two = dxReadRTF(R"({\rtf1{\listtext G.\tab}\ls2 G\par{\listtext A.\tab}\ls3 A\par})");
  ASSERT_EQ(two->doc.Blocks.size(), 2u);
  EXPECT_NE(two->doc.Blocks[0].ListID, two->doc.Blocks[1].ListID);
  EXPECT_EQ(dxDocText(two->doc), "G. G\nA. A\n");
}

// A shape's text box is read as paragraphs of their own (its properties are no text), before the
// paragraph the shape stands in, which keeps its words around the shape; one in a skipped
// destination stays out. Ruby written as an EQ field reads as its base.
TEST(RTFReader, ShapeTextAndRuby) {
  const char* rtf = R"({\rtf1 Anchor {\shp{\*\shpinst\shpleft0{\sp{\sn shapeType}{\sv 202}}{\shptxt Boxed \b words\b0\par Second box line\par}})"
                    R"({\shprslt{\pard Fallback copy\par}}}continues.\par)"
                    R"({\header {\shp{\*\shpinst{\shptxt Header box\par}}}}Ruby: {\field{\*\fldinst { EQ \\* jc3 \\* hps12 \\o\\al(\\s\\up 11(reading),Base)}}{\fldrslt {}}} end.\par})";
  EXPECT_EQ(dxDocText(dxReadRTF(rtf)->doc), "Boxed words\n\nSecond box line\n\nAnchor continues.\n\nRuby: Base end.\n");
  EXPECT_EQ(dxtest::shape(dxReadRTF(rtf)->doc).substr(0, 24), "p:Boxed <b>words|\np:Seco");
}

// RTF that LibreOffice writes from text in several scripts (Unicode escapes with fallbacks in the
// fonts' code pages) reads back as the text it was made from, in our text and our Markdown.
TEST(RTFReader, LibreOfficeRTFReadsBack) {
  std::string soffice = findOnPath("soffice");
  if (soffice.empty()) GTEST_SKIP() << "LibreOffice (soffice) is not installed";
  auto dir = makeTempDir("rtflo");
  ASSERT_TRUE(dir);
  std::string text;
  for (const auto& c : kCodePageCases) text += std::string(c.text) + "\n\n";
  ASSERT_TRUE(writeFile(*dir + "/scripts.txt", text));
  ProcSpec ps;
  ps.argv = {soffice, "-env:UserInstallation=file://" + *dir + "/profile", "--headless", "--infilter=Text (encoded):UTF8",
             "--convert-to", "rtf", "--outdir", *dir + "/lo", *dir + "/scripts.txt"};
  ps.env = {"HOME=" + *dir};
  ps.timeout = std::chrono::seconds(240);
  auto r = runProcess(ps);
  ASSERT_TRUE(r && r->status == 0) << (r ? r->errTail : r.error().text());
  using testing::words;
  const std::string rtf = *dir + "/lo/scripts.rtf";
  auto ours = dxRTFSource(rtf);
  ASSERT_TRUE(ours) << ours.error().text();
  EXPECT_EQ(words(dxDocText(*ours)), words(text));
  convCtx ctx;
  ASSERT_TRUE(dxMarkdownRun(dxRTFSource)(ctx, rtf, *dir + "/scripts.md"));
  // Text saved as RTF is in a fixed-width font: Markdown marks it as code.
  EXPECT_EQ(words(replaceAll(readFile(*dir + "/scripts.md").value_or(""), "`", "")), words(text));
  removeAll(*dir);
}

// A code page iconv does not know fails the conversion in words naming it, and only where text is
// in it: no guessed characters.
TEST(RTFReader, UnknownCodePage) {
  auto dir = makeTempDir("rtfcp");
  ASSERT_TRUE(dir);
  ASSERT_TRUE(writeFile(*dir + "/bad.rtf", "{\\rtf1\\ansicpg9999 caf\\'e9\\par}"));
  auto bad = dxRTFSource(*dir + "/bad.rtf");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "this RTF file's text is in code page 9999, which the program cannot read");
  ASSERT_TRUE(writeFile(*dir + "/font.rtf", "{\\rtf1{\\fonttbl{\\f1\\cpg4242 X;}}plain \\f1 \\'e9\\par}"));
  EXPECT_EQ(dxRTFSource(*dir + "/font.rtf").error().text(),
            "this RTF file's text is in code page 4242, which the program cannot read");
  // Text no one reads (a skipped destination, hidden text, a font's name) needs no code page either.
  ASSERT_TRUE(writeFile(*dir + "/ascii.rtf", "{\\rtf1\\ansicpg9999 caf\\u233?{\\fonttbl{\\f1\\cpg4242 \\'e9X;}}"
                                             "{\\info{\\title \\'e9}}{\\v \\'e9}\\par}"));
  auto ok = dxRTFSource(*dir + "/ascii.rtf");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(shape(*ok), "p:café\n");
  EXPECT_EQ(dxReadRTF(readFile(*dir + "/ascii.rtf").value())->fonts[1], "\uFFFDX");
  removeAll(*dir);
}

TEST(RTFReader, PicturesAndBounds) {
  // A 1x1 PNG in hex, wrapped the way word processors write it; the metafile copy is ignored.
  const std::string png =
      "89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d4944415478da63f8ffff3f0005fe02fe"
      "a7d6a48b0000000049454e44ae426082";
  auto d = readRTF("{\\rtf1 {\\*\\shppict{\\pict{\\*\\picprop x}{\\*\\blipuid 00ff}\\pngblip\\picw1 " + png +
                   "}}{\\nonshppict{\\pict\\wmetafile8 " + png + "}}\\par}");
  ASSERT_EQ(d.Blocks.size(), 1u);
  ASSERT_EQ(d.Blocks[0].Runs.size(), 1u);
  ASSERT_TRUE(d.Blocks[0].Runs[0].Img);
  EXPECT_EQ(d.Blocks[0].Runs[0].Img->Mime, "image/png");
  EXPECT_TRUE(readRTF("{\\rtf1 {\\pict\\pngblip 8}\\par}").Blocks.empty());
  // Deep nesting neither recurses nor grows without bound, and text still reads.
  std::string deep = "{\\rtf1 " + std::string(100000, '{') + "\\b x" + std::string(100000, '}') + " y\\par}";
  EXPECT_EQ(shape(readRTF(deep)), "p:<b>x| y\n");
  EXPECT_TRUE(readRTF("{\\rtf1\\b99999999999999999999999 z\\par}").Blocks.size() == 1);
  EXPECT_EQ(readRTF("{\\rtf1{\\info{\\title Kept out}}x\\par}").Title, "");
}

TEST(RTFWriter, Output) {
  dxDoc d;
  dxBlock p;
  p.Kind = "p";
  p.Runs = {dxText("Caf\u00e9")};
  d.Blocks.push_back(p);
  auto out = dxWriteRTF(d, "T");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out,
            "{\\rtf1\\ansi\\ansicpg1252\\deff0\\nouicompat\\deflang1033{\\fonttbl{\\f0\\fswiss\\fcharset0 Calibri;}"
            "{\\f1\\fmodern\\fcharset0 Consolas;}}{\\colortbl;\\red5\\green99\\blue193;\\red231\\green230\\blue230;}"
            "{\\stylesheet{\\s0 Normal;}{\\s1\\sbasedon0\\snext0\\outlinelevel0 heading 1;}"
            "{\\s2\\sbasedon0\\snext0\\outlinelevel1 heading 2;}{\\s3\\sbasedon0\\snext0\\outlinelevel2 heading 3;}"
            "{\\s4\\sbasedon0\\snext0\\outlinelevel3 heading 4;}{\\s5\\sbasedon0\\snext0\\outlinelevel4 heading 5;}"
            "{\\s6\\sbasedon0\\snext0\\outlinelevel5 heading 6;}}\r\n"
            "{\\info{\\title T}{\\creatim\\yr2026}}\\viewkind4\\uc1\\f0\\fs22\r\n"
            "\\pard\\plain\\sa120\\f0\\fs22 Caf\\u233?\\par\r\n}\r\n");
  struct {
    const char* in;
    const char* want;
  } esc[] = {{"a\\{b}", "a\\\\\\{b\\}"}, {"x\ny\tz\r", "x\\line y\\tab z"}, {"\uFFFD", "\\u-3?"},
             {"\U0001F600", "\\u-10179?\\u-8704?"}};
  for (auto& e : esc) EXPECT_EQ(dxRTFEsc(e.in), e.want);
}

TEST(RTFWriter, BlocksListsLinksPictures) {
  constexpr auto li = dxtest::item;
  dxDoc d;
  dxBlock h = dxtest::heading(9, "H");
  d.Blocks.push_back(h);
  h.Level = 0;
  d.Blocks.push_back(h);
  d.Blocks.push_back(li(true, 0, 1, "a"));
  d.Blocks.push_back(li(true, 1, 1, "b"));
  d.Blocks.push_back(li(true, 0, 1, "c"));
  d.Blocks.push_back(li(true, 1, 1, "d"));
  d.Blocks.push_back(li(true, 0, 2, "e"));
  std::string out = *dxWriteRTF(d, "");
  EXPECT_NE(out.find("\\pard\\plain\\s6\\outlinelevel5\\keepn\\sb240\\sa80\\f0\\b\\fs22 {\\b H}\\par"), std::string::npos);
  EXPECT_NE(out.find("\\s1\\outlinelevel0\\keepn\\sb240\\sa80\\f0\\b\\fs36 "), std::string::npos);
  for (const char* want : {"\\li720\\fi-360\\sa40\\f0\\fs22 1.\\tab a", "\\li1440\\fi-360\\sa40\\f0\\fs22 1.\\tab b",
                           "2.\\tab c", "\\li1440\\fi-360\\sa40\\f0\\fs22 1.\\tab d", "1.\\tab e"})
    EXPECT_NE(out.find(want), std::string::npos) << want;

  dxRun link = dxText("site");
  link.Link = "http://x/\"q\"";
  dxRun anchor = dxText("up");
  anchor.Link = "#intro";
  EXPECT_EQ(dxRTFRuns({link, anchor}, false),
            "{\\field{\\*\\fldinst{HYPERLINK \"http://x/%22q%22\"}}{\\fldrslt{\\cf1\\ul site}}}up");
  dxImg big;
  big.Mime = "image/png";
  big.Data = "\x01\xab";
  big.W = 1000;
  big.H = 500;
  EXPECT_EQ(dxRTFImage(big), "{\\pict\\pngblip\\picw1000\\pich500\\picwgoal8640\\pichgoal4320 01ab}");
  big.W = 100;
  big.H = 50;
  EXPECT_NE(dxRTFImage(big).find("\\picwgoal1500\\pichgoal750 "), std::string::npos);
  big.Mime = "image/gif";
  big.Alt = "a gif";
  EXPECT_EQ(dxRTFImage(big), "a gif");
  big.Mime = "image/png";
  big.W = 0;
  EXPECT_EQ(dxRTFImage(big), "a gif");

  dxDoc t;
  dxBlock tb;
  tb.Kind = "table";
  tb.Rows = {{dxCell{{dxText("A")}, true}, dxCell{{dxText("B")}, true}},
             {dxCell{{dxText("1")}, false}, dxCell{{dxText("2")}, false}, dxCell{{dxText("3")}, false}}};
  t.Blocks.push_back(tb);
  std::string tout = *dxWriteRTF(t, "");
  EXPECT_NE(tout.find("\\trowd\\trgaph108\\trleft0\\trhdr\\clbrdrt"), std::string::npos);
  EXPECT_NE(tout.find("\\clcbpat2\\cellx3000"), std::string::npos);
  EXPECT_NE(tout.find("\\cellx9000\r\n\\pard\\plain\\intbl\\f0\\fs22 {\\b A}\\cell\\pard\\plain\\intbl\\f0\\fs22 {\\b B}"
                      "\\cell\\pard\\plain\\intbl\\f0\\fs22 \\cell\\row\r\n"),
            std::string::npos)
      << tout;
  EXPECT_NE(tout.find("\\row\r\n\\pard\\plain\\sa0\\par\r\n}"), std::string::npos);
  // What we write reads back with the same structure.
  EXPECT_EQ(shape(readRTF(tout)), "table[*A|*B|*|][1|2|3|]:\n");
}

// Each note is written where its mark is, as RTF's own footnote (an endnote marked as one), and
// read back as it was.
TEST(RTFWriter, Notes) {
  dxDoc d = dxtest::withNotes();
  auto out = dxWriteRTF(d, "T");
  ASSERT_TRUE(out);
  for (const char* want : {"{\\b Head}{\\super\\chftn}{\\footnote\\pard\\plain\\f0\\fs20 {\\super\\chftn} First}",
                           "{\\footnote\\ftnalt\\pard\\plain\\f0\\fs20 {\\super\\chftn} Second a\\par\r\n"
                           "\\pard\\plain\\sa120\\f0\\fs22 Second b}",
                           "x = 1{\\super\\chftn}{\\footnote"})
    EXPECT_NE(out->find(want), std::string::npos) << want << "\n" << *out;
  dxDoc back = readRTF(*out);
  EXPECT_EQ(shape(back), "h1:Head^1\np:Text^2 and more\np:<c>x = 1|^3\ntable[cell[4]|]:\n");
  EXPECT_EQ(dxtest::notesShape(back), "note 1\n  p:First\nendnote 2\n  p:Second a\n  p:Second b\nnote 3\n"
                                      "  liu0#1:item in note\nnote 4\n  table[in note|]:\n");
}

}  // namespace
}  // namespace mq
