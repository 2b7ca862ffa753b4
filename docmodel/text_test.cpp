/*
 * Pins down how raw bytes become text, a document or a page: decoding to UTF-8, newlines, the
 * split into paragraphs, the HTML page, and files written and read back. The tests call the
 * functions directly and compare whole results. showDoc() flattens a document into one string, so
 * a single comparison covers block kinds, texts and breaks. The page tests set the direct writer
 * against the route through a document, then against a body built by hand.
 */
#include "docmodel/text.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "docmodel/writers.h"

namespace mq {
namespace {

// Without a byte order mark, valid UTF-8 stays as it is and anything else is read as Windows-1252:
// \x80 becomes the euro sign, while \x81, which has no character there, becomes U+0081.
TEST(DecodeText, Table) {
  struct Case {
    // Strings rather than char pointers, since the UTF-16 cases hold zero bytes and need their
    // explicit lengths.
    std::string in, want;
  } cases[] = {
      {"\xEF\xBB\xBFh\xC3\xA9llo", "h\xC3\xA9llo"},
      {"h\xC3\xA9llo", "h\xC3\xA9llo"},
      {"h\xE9llo", "h\xC3\xA9llo"},
      {"\x80", "\xE2\x82\xAC"},
      {"\x81", "\xC2\x81"},
      {"\x9D\x9F", "\xC2\x9D\xC5\xB8"},
      {std::string("\xFF\xFEh\0i\0", 6), "hi"},
      {std::string("\xFE\xFF\0h\0i", 6), "hi"},
      {std::string("\xFF\xFEh\0i\0x", 7), "hi"},  // odd last byte ignored
      {std::string("h\0i\0", 4), std::string("h\0i\0", 4)},
      {std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"},  // surrogate pair
      {std::string("\xFF\xFE\x3D\xD8", 4), "\xEF\xBF\xBD"},              // lone surrogate
      // A mark followed by invalid UTF-8: the whole rest is Windows-1252.
      {"\xEF\xBB\xBF\xC3\xA9\xFF", "\xC3\x83\xC2\xA9\xC3\xBF"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(dxDecodeText(c.in), c.want) << c.in;
}

TEST(DecodeText, BaseNameAndNewlines) {
  EXPECT_EQ(dxBaseName("/x/report.final.html"), "report.final");
  // The last dot starts the extension even at the front of a name, so nothing is left here.
  EXPECT_EQ(dxBaseName("/x/.profile"), "");
  EXPECT_EQ(dxBaseName("/x/README"), "README");
  EXPECT_EQ(dxBaseName("/x.d/README"), "README");
  EXPECT_EQ(dxBaseName("/x/notes.md/"), "notes.md");
  EXPECT_EQ(dxNormNL("a\r\nb\rc\n\r\n"), "a\nb\nc\n\n");
}

std::string showDoc(const dxDoc& d) {
  std::string s;
  for (const auto& b : d.Blocks) {
    s += "[" + std::string(b.Kind.name()) + "]";
    for (const auto& r : b.Runs) s += r.Br ? "<br>" : r.Text;
  }
  return s;
}

TEST(TextDoc, Paragraphs) {
  EXPECT_EQ(showDoc(dxTextDoc("a\r\nb\r\n\r\n\r\n  c  \n")), "[p]a<br>b[p]  c");
  EXPECT_EQ(showDoc(dxTextDoc("\n\n \n\t\n")), "");
  // A line of only spaces and tabs parts paragraphs as an empty one does.
  EXPECT_EQ(showDoc(dxTextDoc("x\n \t \ny")), "[p]x[p]y");
  EXPECT_TRUE(dxTextDoc("a").Title.empty());
}

// The text page is written straight from the text: the same bytes as the page of its document.
TEST(TextDoc, PageWithoutTheDocument) {
  for (const char* text : {"", "\n\n \n", "one", "a\r\nb & <c>\r\n\r\n\r\n  c\t d  \n", "x\n \t \ny\n\n\n",
                           "\n\nlead\n\ttab\"q'\n\nlast\n"}) {
    EXPECT_EQ(dxTextHTML(text, "T&t"), dxDocHTML(dxTextDoc(text), "T&t")) << text;
  }
  std::string many;
  for (int i = 0; i < 10000; ++i) many += i % 997 == 0 ? "\n\n" : "l" + std::to_string(i) + "  \n";
  EXPECT_EQ(dxTextHTML(many, ""), dxDocHTML(dxTextDoc(many), ""));
  // Millions of short lines: one paragraph, every line once.
  const int n = 3000000;
  std::string big, body = "<p>";
  // Three bytes are the most a line takes: z, < and the newline.
  big.reserve(size_t(n) * 3);
  for (int i = 0; i < n; ++i) {
    char c = static_cast<char>('a' + i % 26);
    big += c;
    big += c == 'z' ? "<\n" : "\n";
    // Breaks stand between lines, so the first line has none before it.
    if (i) body += "<br/>";
    body += c;
    if (c == 'z') body += "&lt;";
  }
  body += "</p>\n";
  EXPECT_EQ(dxTextHTML(big, "big"), dxPageHTML("big", body));
}

TEST(WriteFile, CreatesFolders) {
  ::umask(022);  // the modes asked for, as a desktop session sets them
  auto dir = makeTempDir("dxw");
  ASSERT_TRUE(dir);
  std::string p = *dir + "/a/b/c.txt";
  ASSERT_TRUE(dxWriteFile(p, "hi"));
  EXPECT_EQ(*readFile(p), "hi");
  // The mask leaves out the set-id and sticky bits.
  EXPECT_EQ(std::filesystem::status(p).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
  auto text = dxReadText(p);
  EXPECT_EQ(*text, "hi");
  EXPECT_FALSE(dxReadText(*dir + "/missing"));
  removeAll(*dir);
}

}  // namespace
}  // namespace mq
