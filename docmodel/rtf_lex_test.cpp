#include "docmodel/rtf_lex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "docmodel/rtf.h"

namespace mq {
namespace {

// Each token as a short line: its kind, what it carries, and where it stands.
std::vector<std::string> tokens(std::string_view data) {
  std::vector<std::string> out;
  dxRTFLexer lex(data);
  dxRTFToken t;
  while (lex.next(t)) {
    std::string s;
    switch (t.kind) {
      case dxRTFToken::Kind::Open: s = "{"; break;
      case dxRTFToken::Kind::Close: s = "}"; break;
      case dxRTFToken::Kind::Word:
        s = "w:" + std::string(t.text) + (t.hasParam ? "=" + std::to_string(t.param) : "");
        break;
      case dxRTFToken::Kind::Symbol: s = std::string("s:") + (t.symbol == '\n' ? 'n' : t.symbol); break;
      case dxRTFToken::Kind::Hex: s = t.valid ? sfmt("x:%02x", t.byte) : "x:bad"; break;
      case dxRTFToken::Kind::Text: s = "t:" + std::string(t.text); break;
      case dxRTFToken::Kind::Binary: s = "b:" + std::string(t.text); break;
    }
    out.push_back(s + sfmt("@%d+%d", int(t.at), int(t.len)));
  }
  return out;
}

TEST(RTFLexer, Tokens) {
  struct row {
    std::string in;
    std::vector<std::string> want;
  } rows[] = {
      {"{\\b1 bold\\b0}", {"{@0+1", "w:b=1@1+4", "t:bold@5+4", "w:b=0@9+3", "}@12+1"}},
      // One space after a word or its parameter belongs to it; line ends are dropped.
      {"\\par  a\r\nb", {"w:par@0+5", "t: a@5+2", "t:b@9+1"}},
      {"\\u-10179?\\uc0\\fi-", {"w:u=-10179@0+8", "t:?@8+1", "w:uc=0@9+4", "w:fi@13+4"}},
      {"\\f99999999999999999999 x", {"w:f@0+23", "t:x@23+1"}},
      {"\\'e9\\'zz\\'4", {"x:e9@0+4", "x:bad@4+4", "x:bad@8+3"}},
      // A damaged escape ends before a brace, a backslash or a line end.
      {"\\'{\\}\\'4}\\'a\\b\\'\n", {"x:bad@0+2", "{@2+1", "s:}@3+2", "x:bad@5+3", "}@8+1", "x:bad@9+3", "w:b@12+2", "x:bad@14+2"}},
      {"\\*\\~\\_\\\\\\{\\}\\-\\\n", {"s:*@0+2", "s:~@2+2", "s:_@4+2", "s:\\@6+2", "s:{@8+2", "s:}@10+2", "s:-@12+2", "s:n@14+2"}},
      // Binary data opens and escapes nothing, and is cut where the data ends.
      {"\\bin3 {\\}x\\bin0 y\\bin9 ab", {"w:bin=3@0+6", "b:{\\}@6+3", "t:x@9+1", "w:bin=0@10+6", "t:y@16+1", "w:bin=9@17+6", "b:ab@23+2"}},
      {"a\\", {"t:a@0+1"}},
      {"", {}},
  };
  for (const auto& r : rows) EXPECT_EQ(tokens(r.in), r.want) << r.in;
}

// The reader drops binary data instead of reading it as text.
TEST(RTFLexer, ReaderSkipsBinaryData) {
  auto r = dxReadRTF("{\\rtf1 before {\\*\\blob\\bin6 }{\\par}after\\par}");
  ASSERT_EQ(r->doc.Blocks.size(), 1u);
  std::string text;
  for (const auto& run : r->doc.Blocks[0].Runs) text += run.Text;
  EXPECT_EQ(text, "before after");
}

}  // namespace
}  // namespace mq
