#include "docmodel/html_charset.h"

#include <gtest/gtest.h>

#include "base/charset.h"
#include "base/file.h"
#include "base/path.h"
#include "base/proc.h"
#include "base/str.h"
#include "base/words_testutil.h"
#include "docmodel/walker.h"
#include "docmodel/writers.h"

namespace mq {
namespace {

// The declaration as browsers look for it: in a meta element's charset, or in its content with the
// Content-Type pragma, within the first 1,024 bytes, never inside a comment or another tag's value.
TEST(HTMLCharset, Declaration) {
  struct row {
    std::string in, want;
  } rows[] = {
      {"<meta charset=\"windows-1251\">", "windows-1251"},
      {"<html><head><META CHARSET='Shift_JIS'/>", "shift_jis"},
      {"<meta charset=koi8-r>", "koi8-r"},
      {"<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1256\">", "windows-1256"},
      {"<meta content='text/html;charset = \"iso-8859-2\"' http-equiv=content-type>", "iso-8859-2"},
      // content without the pragma declares nothing; a repeated attribute counts once.
      {"<meta content=\"text/html; charset=big5\">", ""},
      {"<meta charset=euc-kr charset=gbk>", "euc-kr"},
      {"<!-- <meta charset=big5> --><meta charset=gbk>", "gbk"},
      {"<div title='<meta charset=big5>'><meta charset=euc-jp>", "euc-jp"},
      {"<metadata charset=big5>", ""},
      {std::string(1100, ' ') + "<meta charset=big5>", ""},
      {"<p>no declaration</p>", ""},
      {"<meta charset=\"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(dxHTMLDeclaredCharset(r.in), r.want) << r.in;
}

std::string encode(std::string_view text, const char* charset) {
  auto b = convertCharset(text, charset, "UTF-8", "?");
  EXPECT_TRUE(b) << charset;
  return b ? *b : std::string();
}

struct pageCase {
  const char* meta;  // the head's declaration
  const char* charset;
  const char* text;
};
constexpr pageCase kPages[] = {
    {"<meta charset=\"windows-1251\">", "CP1251", "Съешь же ещё этих мягких французских булок"},
    {"<meta charset=\"Shift_JIS\">", "CP932", "こんにちは ソフト 世界"},
    {"<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1256\">", "CP1256", "مرحبا بالعالم"},
    {"<meta charset=\"iso-8859-7\">", "ISO-8859-7", "Καλημέρα κόσμε"},
    {"<meta charset=\"windows-1250\">", "CP1250", "Zażółć gęślą jaźń"},
    {"<meta charset=\"gb2312\">", "GBK", "你好 世界"},
    {"<meta charset=\"euc-kr\">", "CP949", "안녕하세요 세계"},
    {"<meta charset=\"iso-8859-1\">", "CP1252", "café “quoted” €"},
};

std::string page(const pageCase& c) {
  return std::string("<!DOCTYPE html><html><head>") + c.meta + "<title>t</title></head><body><p>" +
         encode(c.text, c.charset) + "</p></body></html>";
}

TEST(HTMLCharset, DecodesWhatThePageDeclares) {
  for (const auto& c : kPages) {
    auto text = dxDecodeHTML(page(c));
    ASSERT_TRUE(text) << c.meta;
    EXPECT_NE(text->find(c.text), std::string::npos) << c.meta << ": " << *text;
  }
  // A byte-order mark stands over the declaration.
  EXPECT_EQ(*dxDecodeHTML("\xEF\xBB\xBF<meta charset=windows-1251><p>\xC3\xA9"), "<meta charset=windows-1251><p>\xC3\xA9");
  // Declared UTF-8 is UTF-8, a broken byte shown as U+FFFD; nothing declared is UTF-8 when it reads, else 1252.
  EXPECT_EQ(*dxDecodeHTML("<meta charset=utf-8>\xE9"), "<meta charset=utf-8>\xEF\xBF\xBD");
  EXPECT_EQ(*dxDecodeHTML("<p>\xE9"), "<p>\xC3\xA9");
  EXPECT_EQ(*dxDecodeHTML("<meta charset=utf-16le><p>\xC3\xA9"), "<meta charset=utf-16le><p>\xC3\xA9");
  auto bad = dxDecodeHTML("<meta charset=\"x-klingon\"><p>x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "the page declares the character set \"x-klingon\", which the program cannot read");
}

// Pages in other character sets as LibreOffice reads them: our text holds its words, in order.
TEST(HTMLCharset, PagesReadAsLibreOfficeReadsThem) {
  std::string soffice = findOnPath("soffice");
  if (soffice.empty()) GTEST_SKIP() << "LibreOffice (soffice) is not installed";
  auto dir = makeTempDir("htmlcs");
  ASSERT_TRUE(dir);
  ProcSpec ps;
  ps.argv = {soffice, "-env:UserInstallation=file://" + *dir + "/profile", "--headless", "--convert-to",
             "txt:Text (encoded):UTF8", "--outdir", *dir + "/lo"};
  for (size_t i = 0; i < std::size(kPages); ++i) {
    std::string p = *dir + "/page" + std::to_string(i) + ".html";
    ASSERT_TRUE(writeFile(p, page(kPages[i])));
    ps.argv.push_back(p);
  }
  ps.env = {"HOME=" + *dir};
  ps.timeout = std::chrono::seconds(240);
  auto r = runProcess(ps);
  ASSERT_TRUE(r && r->status == 0) << (r ? r->errTail : r.error().text());
  using testing::words;
  for (size_t i = 0; i < std::size(kPages); ++i) {
    const std::string base = *dir + "/page" + std::to_string(i);
    auto lo = readFile(*dir + "/lo/page" + std::to_string(i) + ".txt");
    ASSERT_TRUE(lo) << kPages[i].meta << ": " << r->errTail;
    auto html = dxReadHTML(base + ".html");
    ASSERT_TRUE(html);
    EXPECT_EQ(words(dxDocText(dxParseHTML(*html, *dir))), words(*lo)) << kPages[i].meta;
  }
  removeAll(*dir);
}

}  // namespace
}  // namespace mq
